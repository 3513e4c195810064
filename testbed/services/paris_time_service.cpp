/*
 * Simulates a reference time service over cpp-httplib. Handle answers GET "/gettime.php?timer=ID"
 * with a five-field text body that Body builds from the timer, the clock plus offset in
 * milliseconds, and the chosen answer kind. Each request takes the next queued kind, or the
 * standing one, together with both delays, under one mutex. The delays run through
 * HttplibServer::Wait, so stopping the server cuts them short. kNames maps each kind to a text
 * name in both directions, and the service resets its server first on destruction.
 */
#include "testbed/services/paris_time_service.h"

#include <fmt/format.h>

#include <array>
#include <deque>
#include <mutex>
#include <utility>

#include "testbed/services/httplib_server.h"

namespace tav::testbed {

namespace {

// One entry per enumerator; both lookups scan it in order.
constexpr std::array<std::pair<ParisAnswer, std::string_view>, 18> kNames{{
    {ParisAnswer::kValid, "valid"},
    {ParisAnswer::kValidAgeZero, "valid_age_zero"},
    {ParisAnswer::kValidPaddedTo512, "valid_padded_to_512"},
    {ParisAnswer::kValidLeapAnnounced, "valid_leap_announced"},
    {ParisAnswer::kAgeNonZero, "age_non_zero"},
    {ParisAnswer::kAgeNotDecimal, "age_not_decimal"},
    {ParisAnswer::kServerError, "server_error"},
    {ParisAnswer::kRedirect, "redirect"},
    {ParisAnswer::kOversize, "oversize"},
    {ParisAnswer::kTooFewFields, "too_few_fields"},
    {ParisAnswer::kTooManyFields, "too_many_fields"},
    {ParisAnswer::kWrongId, "wrong_id"},
    {ParisAnswer::kFieldNotNumber, "field_not_number"},
    {ParisAnswer::kTimeBefore2000, "time_before_2000"},
    {ParisAnswer::kTimeFrom2100, "time_from_2100"},
    {ParisAnswer::kField4OutOfRange, "field4_out_of_range"},
    {ParisAnswer::kDropConnection, "drop_connection"},
    {ParisAnswer::kSilent, "silent"},
}};

// Third and fifth fields of every answer, and the announced instant of kValidLeapAnnounced
// (2027-01-01T00:00:00Z).
constexpr const char* kField3 = "2";
constexpr const char* kField5 = "37";
constexpr const char* kAnnouncedInstant = "1798761600000";

std::string Body(ParisAnswer a, const std::string& id, long long ms) {
  // Joins four given fields and the fixed fifth with single spaces.
  auto fields = [&](const std::string& f1, const std::string& f2, const std::string& f3, const std::string& f4) {
    return fmt::format("{} {} {} {} {}", f1, f2, f3, f4, kField5);
  };
  std::string now = std::to_string(ms);
  switch (a) {
    case ParisAnswer::kValidPaddedTo512: {
      std::string b = fields(id, now, kField3, "0");
      // resize pads the end with blanks, so the fields still parse.
      b.resize(512, ' ');
      return b;
    }
    case ParisAnswer::kOversize: {
      std::string b = fields(id, now, kField3, "0");
      // The same padding, up to 600 bytes.
      b.resize(600, ' ');
      return b;
    }
    case ParisAnswer::kValidLeapAnnounced:
      return fields(id, now, kField3, kAnnouncedInstant);
    case ParisAnswer::kTooFewFields:
      // Four fields: the fifth is left out.
      return fmt::format("{} {} {} 0", id, now, kField3);
    case ParisAnswer::kTooManyFields:
      // Appends a sixth field.
      return fields(id, now, kField3, "0") + " 1";
    case ParisAnswer::kWrongId:
      // Picks whichever of two fixed ids differs from the one sent, so field 1 never matches:
      // "1000000000000" sent gives "1000000000001", and anything else gives "1000000000000".
      return fields(id == "1000000000000" ? "1000000000001" : "1000000000000", now, kField3, "0");
    case ParisAnswer::kFieldNotNumber:
      return fields(id, now, "x", "0");
    case ParisAnswer::kTimeBefore2000:
      // For these two kinds, fixed instants replace the clock reading in field 2.
      return fields(id, "946684799999", kField3, "0");
    case ParisAnswer::kTimeFrom2100:
      return fields(id, "4102444800000", kField3, "0");
    case ParisAnswer::kField4OutOfRange:
      return fields(id, now, kField3, "5");
    // All other kinds, including those that change only headers or status, get the valid body.
    default:
      return fields(id, now, kField3, "0");
  }
}

}  // namespace

// Returns "unknown" for a value not in kNames.
std::string_view ParisAnswerName(ParisAnswer a) {
  for (const auto& [k, name] : kNames) {
    if (k == a) return name;
  }
  return "unknown";
}

// Leaves *out unchanged when no name matches.
bool ParseParisAnswer(std::string_view name, ParisAnswer* out) {
  for (const auto& [k, n] : kNames) {
    if (n == name) {
      *out = k;
      return true;
    }
  }
  return false;
}

class ParisTimeService::Impl {
 public:
  explicit Impl(const ServiceOptions& options) : clock(options.clock ? *options.clock : SystemClock()) {}

  void Handle(const httplib::Request& req, httplib::Response& res, detail::HttplibServer& http) {
    // When it returns true, RefuseUnlessGet has already set 404 or 405.
    if (detail::HttplibServer::RefuseUnlessGet(req, res, "/gettime.php")) return;
    std::string id = req.get_param_value("timer");
    // A missing or empty timer gets 400, and the answer queue is not consumed.
    if (id.empty()) {
      res.status = 400;
      res.set_content("missing timer\n", "text/plain");
      return;
    }
    ParisAnswer chosen;
    Duration before, after;
    {
      std::lock_guard<std::mutex> g(mu);
      // A queued kind wins over the standing one and is used only once.
      chosen = answer;
      if (!queue.empty()) {
        chosen = queue.front();
        queue.pop_front();
      }
      before = delay_before;
      after = delay_after;
    }
    // Set before the other branches, so every answer past the timer check carries it, kSilent's
    // included.
    res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
    if (chosen == ParisAnswer::kSilent) {
      // Blocks until the server stops or an hour passes; only then is the 503 set.
      http.Wait(std::chrono::hours(1));
      res.status = 503;
      return;
    }
    // A false Wait means the server is stopping, and the handler returns with the response as it
    // stands.
    if (!http.Wait(before)) return;
    // The offset is read after the first delay, so a SetOffset during that delay shows in the
    // sample.
    WallTime now = clock.Now().wall + std::chrono::duration_cast<WallTime::duration>(Offset());
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // The body is built before the second delay, so its time is older than the answer by at least
    // `after`.
    std::string body = Body(chosen, id, ms);
    if (!http.Wait(after)) return;

    switch (chosen) {
      case ParisAnswer::kValidAgeZero:
        res.set_header("Age", "0");
        break;
      case ParisAnswer::kAgeNonZero:
        res.set_header("Age", "3");
        break;
      case ParisAnswer::kAgeNotDecimal:
        res.set_header("Age", "-0");
        break;
      case ParisAnswer::kServerError:
        res.status = 500;
        break;
      case ParisAnswer::kRedirect:
        res.status = 302;
        // Points back at the same path and query; the valid body is still set below.
        res.set_header("Location", http.BaseUrl() + req.target);
        break;
      case ParisAnswer::kDropConnection:
        // The provider declares body.size() bytes and returns false, which cpp-httplib takes as a
        // failed write, so the promised body is never sent.
        res.set_content_provider(
            body.size(), "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; }, nullptr);
        return;
      default:
        break;
    }
    res.set_content(body, "text/plain");
  }

  Duration Offset() {
    std::lock_guard<std::mutex> g(mu);
    return offset;
  }

  Clock& clock;
  RequestLog log;
  // Declared before mu and queue, which default destruction would remove first; the outer
  // destructor resets it explicitly.
  std::unique_ptr<detail::HttplibServer> server;

  std::mutex mu;
  Duration offset{};
  Duration delay_before{};
  Duration delay_after{};
  ParisAnswer answer = ParisAnswer::kValid;
  std::deque<ParisAnswer> queue;
};

Result<std::unique_ptr<ParisTimeService>> ParisTimeService::Start(ServiceOptions options) {
  auto impl = std::make_unique<Impl>(options);
  // The raw pointer stays valid after impl moves into the service, because only the unique_ptr
  // moves.
  Impl* raw = impl.get();
  auto server = detail::HttplibServer::Start({"paris", std::move(options),
                                              [raw](const httplib::Request& req, httplib::Response& res,
                                                    detail::HttplibServer& srv) { raw->Handle(req, res, srv); },
                                              &impl->log});
  if (!server.ok()) return server.error();
  impl->server = std::move(*server);
  return std::unique_ptr<ParisTimeService>(new ParisTimeService(std::move(impl)));
}

ParisTimeService::ParisTimeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Joins the server's threads while Handle's mutex, queue and log still exist.
ParisTimeService::~ParisTimeService() { impl_->server.reset(); }

std::uint16_t ParisTimeService::Port() const { return impl_->server->Port(); }
std::string ParisTimeService::BaseUrl() const { return impl_->server->BaseUrl(); }
std::string ParisTimeService::TimeUrl() const { return BaseUrl() + "/gettime.php"; }

void ParisTimeService::SetOffset(Duration offset) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->offset = offset;
}
void ParisTimeService::SetDelay(Duration before_sample, Duration after_sample) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->delay_before = before_sample;
  impl_->delay_after = after_sample;
}
void ParisTimeService::SetAnswer(ParisAnswer answer) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->answer = answer;
}
void ParisTimeService::QueueAnswers(std::vector<ParisAnswer> answers) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Appends, so kinds queued by several calls are used in call order.
  impl_->queue.insert(impl_->queue.end(), answers.begin(), answers.end());
}
std::vector<RecordedRequest> ParisTimeService::Requests() const { return impl_->log.Snapshot(); }
void ParisTimeService::ClearRequests() { impl_->log.Clear(); }

}  // namespace tav::testbed
