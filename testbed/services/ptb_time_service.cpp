/*
 * Implements the PTB-style WebSocket time service on top of BeastServer. Impl is the handler that
 * BeastServer calls for plain HTTP requests, upgrade handshakes and incoming messages. The id in a
 * request message is echoed back in an answer that AnswerText builds from the chosen PtbAnswer,
 * the service clock plus its offset and the current error estimate. The public setters change
 * fields in Impl under one mutex. The queue of one-shot answer kinds is drained partly by
 * handshakes (kNoSubprotocol) and partly by messages (every other kind).
 */
#include "testbed/services/ptb_time_service.h"

#include <fmt/format.h>

#include <array>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "testbed/services/beast_server.h"

namespace tav::testbed {

namespace {

// One entry per PtbAnswer enumerator, in enumerator order. The array size must grow with the enum,
// or naming returns "unknown" and parsing fails for a new kind.
constexpr std::array<std::pair<PtbAnswer, std::string_view>, 25> kNames{{
    {PtbAnswer::kValid, "valid"},
    {PtbAnswer::kValidWithoutOptional, "valid_without_optional"},
    {PtbAnswer::kValidNumbersAsText, "valid_numbers_as_text"},
    {PtbAnswer::kValidLeapEmptyText, "valid_leap_empty_text"},
    {PtbAnswer::kValidPaddedTo1024, "valid_padded_to_1024"},
    {PtbAnswer::kNoSubprotocol, "no_subprotocol"},
    {PtbAnswer::kBinaryFrame, "binary_frame"},
    {PtbAnswer::kOversize, "oversize"},
    {PtbAnswer::kNotJson, "not_json"},
    {PtbAnswer::kNotObject, "not_object"},
    {PtbAnswer::kMissingC, "missing_c"},
    {PtbAnswer::kCNotText, "c_not_text"},
    {PtbAnswer::kWrongC, "wrong_c"},
    {PtbAnswer::kMissingS, "missing_s"},
    {PtbAnswer::kSNotNumber, "s_not_number"},
    {PtbAnswer::kSNotFinite, "s_not_finite"},
    {PtbAnswer::kSBefore2000, "s_before_2000"},
    {PtbAnswer::kSFrom2100, "s_from_2100"},
    {PtbAnswer::kENegative, "e_negative"},
    {PtbAnswer::kEAbove1000, "e_above_1000"},
    {PtbAnswer::kEAtLimit, "e_at_limit"},
    {PtbAnswer::kLOutOfRange, "l_out_of_range"},
    {PtbAnswer::kLNotInteger, "l_not_integer"},
    {PtbAnswer::kClose, "close"},
    {PtbAnswer::kSilent, "silent"},
}};

// Encodes the text as a JSON string literal, quotes and escapes included, so an id holding quotes
// or backslashes still yields valid JSON.
std::string Quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// Pads a JSON object text with blanks before its closing brace to `size` bytes.
std::string PadTo(std::string object_text, size_t size) {
  // Text already at or past `size` is returned unchanged. The spaces go in before the last byte,
  // which for the objects built here is the closing brace, so the JSON stays valid; e.g. a 70-byte
  // object padded to 1024 gains 954 spaces.
  if (object_text.size() >= size) return object_text;
  object_text.insert(object_text.size() - 1, size - object_text.size(), ' ');
  return object_text;
}

// The message text for one answer. `s_ms` is the service's time in ms since the epoch.
std::string AnswerText(PtbAnswer a, const std::string& id, double s_ms, double e_ms) {
  std::string c = Quoted(id);
  // s always carries three decimals, e.g. 1234.5 becomes "1234.500". e uses fmt's shortest form,
  // so the default 1 becomes "1" and 0.5 becomes "0.5".
  std::string s = fmt::format("{:.3f}", s_ms);
  std::string e = fmt::format("{}", e_ms);
  auto object = [](const std::string& cv, const std::string& sv, const std::string& ev, const std::string& lv) {
    return fmt::format(R"({{"c":{},"s":{},"e":{},"l":{}}})", cv, sv, ev, lv);
  };
  switch (a) {
    case PtbAnswer::kValid:
    // kNoSubprotocol and kBinaryFrame send a valid object; their fault lies in the handshake or in
    // the frame type chosen in OnMessage.
    case PtbAnswer::kNoSubprotocol:
    case PtbAnswer::kBinaryFrame:
      return object(c, s, e, "0");
    case PtbAnswer::kValidWithoutOptional:
      return fmt::format(R"({{"c":{},"s":{}}})", c, s);
    case PtbAnswer::kValidNumbersAsText:
      // Wraps the formatted numbers in quotes, so s and e arrive as JSON strings holding the same
      // digits.
      return object(c, Quoted(s), Quoted(e), "0");
    case PtbAnswer::kValidLeapEmptyText:
      return object(c, s, e, R"("")");
    case PtbAnswer::kValidPaddedTo1024:
      return PadTo(object(c, s, e, "0"), 1024);
    case PtbAnswer::kOversize:
      // Padding a valid answer to 1100 bytes breaks only the size limit.
      return PadTo(object(c, s, e, "0"), 1100);
    case PtbAnswer::kNotJson:
      return "time: " + s;
    case PtbAnswer::kNotObject:
      return fmt::format("[{},{},{},0]", c, s, e);
    case PtbAnswer::kMissingC:
      return fmt::format(R"({{"s":{},"e":{},"l":0}})", s, e);
    case PtbAnswer::kCNotText:
      return object("12345", s, e, "0");
    case PtbAnswer::kWrongC:
      // The reversed id with "0" appended is one byte longer than the id, so it differs from the
      // id even when the id reads the same backwards.
      return object(Quoted(id.empty() ? std::string("0") : std::string(id.rbegin(), id.rend()) + "0"), s, e, "0");
    case PtbAnswer::kMissingS:
      return fmt::format(R"({{"c":{},"e":{},"l":0}})", c, e);
    case PtbAnswer::kSNotNumber:
      return object(c, R"("soon")", e, "0");
    case PtbAnswer::kSNotFinite:
      return object(c, R"("NaN")", e, "0");
    // These fixed values sit one below the client's inclusive lower bound and exactly at its
    // exclusive upper bound.
    case PtbAnswer::kSBefore2000:
      return object(c, "946684799999", e, "0");
    case PtbAnswer::kSFrom2100:
      return object(c, "4102444800000", e, "0");
    case PtbAnswer::kENegative:
      return object(c, s, "-0.5", "0");
    case PtbAnswer::kEAbove1000:
      return object(c, s, "1000.5", "0");
    case PtbAnswer::kEAtLimit:
      // e = 1000 is still inside 0..1000, but any positive round trip then pushes e + rtt/2 past
      // 1000.
      return object(c, s, "1000", "0");
    case PtbAnswer::kLOutOfRange:
      return object(c, s, e, "3");
    case PtbAnswer::kLNotInteger:
      return object(c, s, e, "1.5");
    case PtbAnswer::kClose:
    // kClose and kSilent never send text; the make step in OnMessage returns before calling this
    // for them.
    case PtbAnswer::kSilent:
      break;
  }
  return "";
}

}  // namespace

// Linear search over kNames; a value with no entry gets "unknown".
std::string_view PtbAnswerName(PtbAnswer a) {
  for (const auto& [k, name] : kNames) {
    if (k == a) return name;
  }
  return "unknown";
}

// Exact, case-sensitive match on the name; *out is written only on success.
bool ParsePtbAnswer(std::string_view name, PtbAnswer* out) {
  for (const auto& [k, n] : kNames) {
    if (n == name) {
      *out = k;
      return true;
    }
  }
  return false;
}

// The handler BeastServer calls back into. Server threads read its settings and the setters write
// them, so every access to those fields holds mu.
class PtbTimeService::Impl : public detail::BeastHandler {
 public:
  // Uses the clock given in the options, else SystemClock(); only a reference is kept.
  explicit Impl(ServiceOptions options) : clock(options.clock ? *options.clock : SystemClock()) {}

  detail::Plan OnHttp(const detail::HttpRequest& req) override {
    std::string_view target = detail::Std(req.target());
    // "/time" matches with or without a query, but "/timer" does not.
    bool time_path = target == "/time" || target.starts_with("/time?");
    // A plain HTTP request to the time path gets 426, advertising Upgrade: websocket and the
    // "time" sub-protocol; any other path gets 404.
    unsigned status = time_path ? 426 : 404;
    std::string body = time_path ? "WebSocket upgrade required\n" : "not found\n";
    detail::Plan plan;
    plan.make = [status, body] {
      detail::Reply r;
      r.response = detail::MakeResponse(status, "text/plain", body);
      if (status == 426) {
        r.response.set(boost::beast::http::field::upgrade, "websocket");
        r.response.set(boost::beast::http::field::sec_websocket_protocol, "time");
      }
      return r;
    };
    return plan;
  }

  detail::UpgradeDecision OnUpgrade(const detail::HttpRequest& req) override {
    detail::UpgradeDecision d;
    std::string_view target = detail::Std(req.target());
    // Handshakes on any other path are refused with 404 before the connection upgrades.
    if (!(target == "/time" || target.starts_with("/time?"))) {
      d.refusal = detail::MakeResponse(404, "text/plain", "not found\n");
      return d;
    }
    d.accept = true;
    bool offered = false;
    std::string_view list = detail::Std(req[boost::beast::http::field::sec_websocket_protocol]);
    // Splits the comma-separated Sec-WebSocket-Protocol offer and trims spaces and tabs, so "chat,
    // time" or " time " both count as offering "time".
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item == "time") offered = true;
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    std::lock_guard<std::mutex> g(mu);
    bool refuse_subprotocol = false;
    // A queued kNoSubprotocol at the front is used up by this handshake; any other queued kind
    // stays for the next message. With an empty queue the set answer decides, so a set
    // kNoSubprotocol refuses the sub-protocol on every handshake.
    if (!queue.empty() && queue.front() == PtbAnswer::kNoSubprotocol) {
      queue.pop_front();
      refuse_subprotocol = true;
    } else if (queue.empty() && answer == PtbAnswer::kNoSubprotocol) {
      refuse_subprotocol = true;
    }
    // The sub-protocol is echoed only when the client offered it, so a client that offers none
    // gets none even with a valid answer.
    if (offered && !refuse_subprotocol) d.subprotocol = "time";
    return d;
  }

  detail::Plan OnMessage(const std::string&, const std::string& text, bool) override {
    detail::Plan plan;
    std::string id;
    // Parsing without exceptions yields a discarded value on bad text, which is not an object, so
    // malformed input falls through to the close below.
    nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
    if (msg.is_object() && msg.contains("c") && msg["c"].is_string()) id = msg["c"].get<std::string>();
    // An empty or missing "c" counts as no request, so {"c":""} also closes the connection.
    if (id.empty()) {
      // Not a time request: the service hangs up, as a strict server would.
      plan.make = [] { return detail::Reply{detail::Reply::Kind::kClose, {}, {}, false}; };
      return plan;
    }
    PtbAnswer chosen;
    double e_ms;
    {
      std::lock_guard<std::mutex> g(mu);
      chosen = answer;
      if (!queue.empty()) {
        chosen = queue.front();
        queue.pop_front();
      }
      plan.before = delay_before;
      plan.after = delay_after;
      e_ms = error_ms;
    }
    // The clock is read inside make rather than here, so that the plan's before and after delays
    // surround the reading.
    plan.make = [this, chosen, id, e_ms] {
      detail::Reply r;
      if (chosen == PtbAnswer::kClose) {
        r.kind = detail::Reply::Kind::kClose;
        return r;
      }
      if (chosen == PtbAnswer::kSilent) {
        r.kind = detail::Reply::Kind::kSilent;
        return r;
      }
      // The offset is fetched through Offset(), which takes mu briefly; mu is not held at this
      // point.
      WallTime now = clock.Now().wall + std::chrono::duration_cast<WallTime::duration>(Offset());
      double s_ms = std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
      r.text = AnswerText(chosen, id, s_ms, e_ms);
      // Only kBinaryFrame sends its valid text in a binary frame.
      r.binary = chosen == PtbAnswer::kBinaryFrame;
      return r;
    };
    return plan;
  }

  Duration Offset() {
    std::lock_guard<std::mutex> g(mu);
    return offset;
  }

  Clock& clock;
  RequestLog log;
  std::unique_ptr<detail::BeastServer> server;

  std::mutex mu;
  Duration offset{};
  Duration delay_before{};
  Duration delay_after{};
  PtbAnswer answer = PtbAnswer::kValid;
  // One-shot kinds, taken from the front before `answer` applies again.
  std::deque<PtbAnswer> queue;
  // The value sent as "e" by answers that include it; starts at 1 ms.
  double error_ms = 1;
};

// The Impl is built before options are moved into the server, so it reads the clock setting first.
// The server gets raw pointers to the handler and its log, which impl_ owns for the service's
// lifetime.
Result<std::unique_ptr<PtbTimeService>> PtbTimeService::Start(ServiceOptions options) {
  auto impl = std::make_unique<Impl>(options);
  auto server = detail::BeastServer::Start({"ptb", std::move(options), impl.get(), &impl->log});
  if (!server.ok()) return server.error();
  impl->server = std::move(*server);
  return std::unique_ptr<PtbTimeService>(new PtbTimeService(std::move(impl)));
}

PtbTimeService::PtbTimeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stops the server first, so no handler call can run against Impl while its other members are
// destroyed.
PtbTimeService::~PtbTimeService() { impl_->server.reset(); }

std::uint16_t PtbTimeService::Port() const { return impl_->server->Port(); }
std::string PtbTimeService::BaseUrl() const {
  // The scheme follows whether the server runs TLS: "wss" with it, "ws" without.
  return fmt::format("{}://127.0.0.1:{}", impl_->server->Tls() ? "wss" : "ws", Port());
}
std::string PtbTimeService::TimeUrl() const { return BaseUrl() + "/time"; }

void PtbTimeService::SetOffset(Duration offset) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->offset = offset;
}
void PtbTimeService::SetDelay(Duration before_sample, Duration after_sample) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->delay_before = before_sample;
  impl_->delay_after = after_sample;
}
void PtbTimeService::SetAnswer(PtbAnswer answer) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->answer = answer;
}
void PtbTimeService::QueueAnswers(std::vector<PtbAnswer> answers) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Appends after anything already queued, so repeated calls queue their kinds in call order.
  impl_->queue.insert(impl_->queue.end(), answers.begin(), answers.end());
}
void PtbTimeService::SetErrorEstimateMs(double e) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->error_ms = e;
}
std::vector<RecordedRequest> PtbTimeService::Requests() const { return impl_->log.Snapshot(); }
void PtbTimeService::ClearRequests() { impl_->log.Clear(); }

}  // namespace tav::testbed
