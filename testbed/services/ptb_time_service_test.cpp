/*
 * Tests the PTB-style WebSocket time service with WsExchange as the client. Each exchange opens a
 * connection to "/time", sends {"c": id} and reads one answer. Rejection replays a client's checks
 * in order and names the first one that fails, so the table test can show that each malformed
 * answer kind trips only its own rule. Other tests cover the clock offset, queued answers, delays,
 * a silent service, refused requests, plain ws without TLS, certificate trust and the request
 * observer.
 */
#include "testbed/services/ptb_time_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "testbed/services/test_clients.h"

namespace tav::testbed {
namespace {

using testing::WsAnswer;
using testing::WsCall;
using testing::WsExchange;
using json = nlohmann::json;
using std::chrono::milliseconds;

TestCa Ca() {
  auto ca = EnsureDefaultTestCa();
  EXPECT_TRUE(ca.ok()) << ca.error().Message();
  return *ca;
}

// Starts the service with TLS from the test CA, so its URLs use wss.
std::unique_ptr<PtbTimeService> StartTls() {
  ServiceOptions o;
  o.tls = Ca().Server();
  auto s = PtbTimeService::Start(o);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return std::move(*s);
}

constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// Sends the time request as JSON, trusting the test CA; the id defaults to kId.
WsAnswer Ask(const PtbTimeService& s, std::string id = kId) {
  WsCall call;
  call.url = s.TimeUrl();
  call.ca = Ca().ca_cert;
  call.send = json{{"c", id}}.dump();
  return WsExchange(call);
}

// The checks a client applies to one exchange, in the order it applies them; "" when the
// sample is usable. `rtt_ms` is the measured round trip.
std::optional<double> Number(const json& v) {
  double d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    try {
      size_t used = 0;
      d = std::stod(v.get<std::string>(), &used);
      if (used != v.get<std::string>().size()) return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::string Rejection(const WsAnswer& a, const std::string& id, double rtt_ms) {
  if (!a.error.empty()) return "read failed";
  if (a.subprotocol != "time") return "subprotocol";
  if (a.binary) return "not text";
  // Exactly 1024 bytes still passes; only longer text is oversize.
  if (a.text.size() > 1024) return "oversize";
  // A parse failure gives a discarded value, so text that is not JSON is also reported as "not
  // object".
  json j = json::parse(a.text, nullptr, false);
  if (!j.is_object()) return "not object";
  if (!j.contains("c") || !j["c"].is_string()) return "c";
  if (j["c"] != id) return "c differs";
  if (!j.contains("s")) return "s";
  auto s = Number(j["s"]);
  if (!s || *s < 946684800000.0 || *s >= 4102444800000.0) return "s";
  // e is optional and counts as 0 when absent; when present it must be a number in 0..1000, both
  // ends included.
  double e = 0;
  if (j.contains("e")) {
    auto ev = Number(j["e"]);
    if (!ev || *ev < 0 || *ev > 1000) return "e";
    e = *ev;
  }
  // l is optional and may be the empty string; otherwise it must be a whole number from 0 to 2, so
  // 3 and 1.5 fail.
  if (j.contains("l") && j["l"] != "") {
    auto l = Number(j["l"]);
    if (!l || *l != std::floor(*l) || *l < 0 || *l > 2) return "l";
  }
  // Half the round trip is added to e: e = 1000 with a 4 ms round trip gives 1002 and fails, while
  // the default e = 1 stays far below.
  if (e + rtt_ms / 2 > 1000) return "e + rtt/2";
  return "";
}

// The round trip in fractional milliseconds, from sending to the end of the exchange.
double RttMs(const WsAnswer& a) { return std::chrono::duration<double, std::milli>(a.done - a.sent).count(); }

TEST(PtbTimeService, AnswersWithItsClockOverWss) {
  auto s = StartTls();
  ASSERT_EQ(s->BaseUrl(), "wss://127.0.0.1:" + std::to_string(s->Port()));
  // With a +2500 ms offset, the reading must lie between the send and receive times moved forward
  // 2500 ms, with 1 ms of slack on each side.
  s->SetOffset(milliseconds(2500));
  WsAnswer a = Ask(*s);
  WallTime received = std::chrono::system_clock::now();
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.subprotocol, "time");
  EXPECT_EQ(Rejection(a, kId, RttMs(a)), "");
  json j = json::parse(a.text);
  EXPECT_EQ(j["c"], kId);
  // A valid answer carries the default error estimate of 1 ms and a leap indicator of 0.
  EXPECT_EQ(j["e"], 1);
  EXPECT_EQ(j["l"], 0);
  // The service read its clock between sending and receiving, 2.5 s ahead.
  double s_ms = j["s"].get<double>();
  EXPECT_GE(s_ms, testing::UnixMs(a.sent_wall) + 2500 - 1);
  EXPECT_LE(s_ms, testing::UnixMs(received) + 2500 + 1);

  auto reqs = s->Requests();
  // One exchange logs two entries: the GET handshake with its offered sub-protocol, then the
  // message as method "WS" with the request text as its body.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/time");
  EXPECT_EQ(HeaderValue(reqs[0], "Sec-WebSocket-Protocol"), "time");
  EXPECT_EQ(reqs[1].method, "WS");
  EXPECT_EQ(reqs[1].body, json({{"c", kId}}).dump());
  EXPECT_LE(reqs[0].arrival, reqs[1].arrival);
  EXPECT_GE(reqs[1].arrival, a.sent);
}

TEST(PtbTimeService, EachAnswerKindBreaksExactlyItsRule) {
  struct Case {
    PtbAnswer answer;
    std::string rejection;
  };
  const Case cases[] = {
      {PtbAnswer::kValid, ""},
      {PtbAnswer::kValidWithoutOptional, ""},
      {PtbAnswer::kValidNumbersAsText, ""},
      {PtbAnswer::kValidLeapEmptyText, ""},
      {PtbAnswer::kValidPaddedTo1024, ""},
      {PtbAnswer::kNoSubprotocol, "subprotocol"},
      {PtbAnswer::kBinaryFrame, "not text"},
      {PtbAnswer::kOversize, "oversize"},
      {PtbAnswer::kNotJson, "not object"},
      {PtbAnswer::kNotObject, "not object"},
      {PtbAnswer::kMissingC, "c"},
      {PtbAnswer::kCNotText, "c"},
      {PtbAnswer::kWrongC, "c differs"},
      {PtbAnswer::kMissingS, "s"},
      {PtbAnswer::kSNotNumber, "s"},
      {PtbAnswer::kSNotFinite, "s"},
      {PtbAnswer::kSBefore2000, "s"},
      {PtbAnswer::kSFrom2100, "s"},
      {PtbAnswer::kENegative, "e"},
      {PtbAnswer::kEAbove1000, "e"},
      {PtbAnswer::kEAtLimit, "e + rtt/2"},
      {PtbAnswer::kLOutOfRange, "l"},
      {PtbAnswer::kLNotInteger, "l"},
      {PtbAnswer::kClose, "read failed"},
  };
  // kSilent is left out because it never answers and has its own test.
  auto s = StartTls();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(PtbAnswerName(c.answer)));
    s->SetAnswer(c.answer);
    WsAnswer a = Ask(*s);
    EXPECT_EQ(Rejection(a, kId, RttMs(a)), c.rejection) << a.text;
    if (c.answer == PtbAnswer::kValidPaddedTo1024) {
      EXPECT_EQ(a.text.size(), 1024u);
    }
    if (c.answer == PtbAnswer::kOversize) {
      EXPECT_GT(a.text.size(), 1024u);
    }
  }
}

TEST(PtbTimeService, AnswerNamesRoundTrip) {
  // The loop covers every value up to kSilent, the last enumerator; "nonsense" checks that an
  // unknown name is refused.
  for (int i = 0; i <= static_cast<int>(PtbAnswer::kSilent); ++i) {
    auto a = static_cast<PtbAnswer>(i);
    PtbAnswer back;
    ASSERT_TRUE(ParsePtbAnswer(PtbAnswerName(a), &back)) << i;
    EXPECT_EQ(back, a);
  }
  PtbAnswer ignored;
  EXPECT_FALSE(ParsePtbAnswer("nonsense", &ignored));
}

TEST(PtbTimeService, QueuedAnswersComeFirstThenTheSetOne) {
  auto s = StartTls();
  // First ask: the handshake leaves kWrongC at the front and the message uses it up. Second ask:
  // the handshake uses up kNoSubprotocol, and the message, with the queue now empty, gets the set
  // kValid. Third ask: only kValid applies.
  s->QueueAnswers({PtbAnswer::kWrongC, PtbAnswer::kNoSubprotocol});
  WsAnswer first = Ask(*s);
  EXPECT_EQ(Rejection(first, kId, RttMs(first)), "c differs");
  WsAnswer second = Ask(*s);
  EXPECT_EQ(Rejection(second, kId, RttMs(second)), "subprotocol");
  WsAnswer third = Ask(*s);
  EXPECT_EQ(Rejection(third, kId, RttMs(third)), "");
}

TEST(PtbTimeService, DelaysSurroundTheClockReading) {
  auto s = StartTls();
  // 120 ms before plus 80 ms after the reading make the round trip at least 200 ms.
  s->SetDelay(milliseconds(120), milliseconds(80));
  WsAnswer a = Ask(*s);
  ASSERT_EQ(a.error, "");
  EXPECT_GE(a.done - a.sent, milliseconds(200));
  double s_ms = json::parse(a.text)["s"].get<double>();
  // Read no earlier than 120 ms after sending.
  EXPECT_GE(s_ms, testing::UnixMs(a.sent_wall) + 120 - 1);
}

TEST(PtbTimeService, SilentServiceKeepsTheConnectionAndStillStops) {
  auto s = StartTls();
  s->SetAnswer(PtbAnswer::kSilent);
  WsCall call;
  call.url = s->TimeUrl();
  call.ca = Ca().ca_cert;
  call.send = json{{"c", kId}}.dump();
  // The read gives up after 300 ms while the connection stays open.
  call.read_timeout = milliseconds(300);
  WsAnswer a = WsExchange(call);
  EXPECT_EQ(a.error, "read: timeout");
  s.reset();  // must not hang on the open connection
}

TEST(PtbTimeService, OtherPathsAndPlainRequestsAreRefused) {
  auto s = StartTls();
  WsCall call;
  call.url = s->BaseUrl() + "/other";
  call.ca = Ca().ca_cert;
  // With read turned off only the handshake runs, and its 404 status shows up in the error text.
  call.read = false;
  WsAnswer a = WsExchange(call);
  EXPECT_NE(a.error.find("status 404"), std::string::npos) << a.error;

  testing::HttpCall get;
  // A plain HTTPS GET to the same path gets 426 instead of an upgrade.
  get.url = "https://127.0.0.1:" + std::to_string(s->Port()) + "/time";
  get.ca = Ca().ca_cert;
  testing::HttpAnswer h = testing::Fetch(get);
  ASSERT_EQ(h.code, CURLE_OK);
  EXPECT_EQ(h.status, 426);
}

TEST(PtbTimeService, PlainWebSocketWithoutTlsAndUntrustedCa) {
  auto plain = PtbTimeService::Start(ServiceOptions{});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->BaseUrl().rfind("ws://", 0), 0u);
  WsCall call;
  call.url = (*plain)->TimeUrl();
  call.send = json{{"c", kId}}.dump();
  WsAnswer a = WsExchange(call);
  EXPECT_EQ(Rejection(a, kId, RttMs(a)), "");

  auto tls = StartTls();
  WsCall untrusted;
  untrusted.url = tls->TimeUrl();
  untrusted.send = call.send;
  WsAnswer refused = WsExchange(untrusted);  // system trust store only
  EXPECT_EQ(refused.error.rfind("tls:", 0), 0u) << refused.error;
}

TEST(PtbTimeService, ObserverSeesEveryRequest) {
  std::mutex mu;
  std::vector<std::string> seen;
  ServiceOptions o;
  // The observer runs on server threads, hence the mutex; it must see the handshake and the
  // message, both under service "ptb" and path "/time".
  o.observer = [&](const RecordedRequest& r) {
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(r.service + " " + r.method + " " + r.path);
  };
  auto s = PtbTimeService::Start(o);
  ASSERT_TRUE(s.ok());
  WsCall call;
  call.url = (*s)->TimeUrl();
  call.send = json{{"c", kId}}.dump();
  ASSERT_EQ(WsExchange(call).error, "");
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"ptb GET /time", "ptb WS /time"}));
}

}  // namespace
}  // namespace tav::testbed
