/*
 * Tests the Paris-style time service over HTTPS with the shared test CA. Each test starts a fresh
 * service, asks it for the time with a fixed timer id and checks the answer against the same rules
 * a client applies. Rejection names the first rule an answer breaks, so the table test can show
 * that each deliberate answer kind breaks only its own rule. Other tests cover the clock offset,
 * delays, queued answers, a silent service, refused requests and certificate trust.
 */
#include "testbed/services/paris_time_service.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testbed/services/test_clients.h"

namespace tav::testbed {
namespace {

using std::chrono::milliseconds;
using testing::Fetch;
using testing::Fields;
using testing::HttpAnswer;
using testing::HttpCall;

// Reports a failure in the current test when the default test CA cannot be set up; both the server
// certificate and the client's trust root come from it.
TestCa Ca() {
  auto ca = EnsureDefaultTestCa();
  EXPECT_TRUE(ca.ok()) << ca.error().Message();
  return *ca;
}

// Starts a service with TLS from the test CA, so every URL is https and only clients that trust
// that CA can connect.
std::unique_ptr<ParisTimeService> Start() {
  ServiceOptions o;
  o.tls = Ca().Server();
  auto s = ParisTimeService::Start(o);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return std::move(*s);
}

constexpr const char* kId = "4821937465012";

// Sends the GET a client would send: the timer id in the query, no-cache headers and text/plain
// accepted; only the silent-service test overrides the 20 s timeout.
HttpAnswer Ask(const ParisTimeService& s, milliseconds timeout = milliseconds(20000)) {
  HttpCall call;
  call.url = s.TimeUrl() + "?timer=" + kId;
  call.ca = Ca().ca_cert;
  call.headers = {"Cache-Control: no-cache, no-store", "Pragma: no-cache", "Accept: text/plain"};
  call.timeout = timeout;
  return Fetch(call);
}

// Accepts a field only when std::stod consumes all of it and the value is finite, so "12x", "" and
// "inf" all fail; exceptions from stod on non-numeric text become false.
bool IsNumber(const std::string& f, double* out) {
  try {
    size_t used = 0;
    double d = std::stod(f, &used);
    if (used != f.size() || !std::isfinite(d)) return false;
    *out = d;
    return true;
  } catch (...) {
    return false;
  }
}

// The checks a client applies to the answer, in order; "" when the sample is usable.
std::string Rejection(const HttpAnswer& a, const std::string& id) {
  if (a.code != CURLE_OK) return "transport";
  if (a.status != 200) return "status";
  // A missing Age header passes; a present one must hold only digits, all of them zeros, so "0"
  // and "000" pass while "3", "" and " 0" fail.
  if (auto age = a.headers.find("age"); age != a.headers.end()) {
    if (age->second.empty() || age->second.find_first_not_of("0123456789") != std::string::npos ||
        age->second.find_first_not_of('0') != std::string::npos) {
      return "age";
    }
  }
  // The limit applies to the raw body, so kValidPaddedTo512 at exactly 512 bytes still passes.
  if (a.body.size() > 512) return "oversize";
  std::vector<std::string> f = Fields(a.body);
  if (f.size() != 5) return "field count";
  if (f[0] != id) return "id";
  // Index 0 is the id, so n[0] stays 0; f[1] through f[4] must all parse as numbers, though only
  // n[1] and n[3] get a range check.
  double n[5] = {};
  for (int i = 1; i < 5; ++i) {
    if (!IsNumber(f[static_cast<size_t>(i)], &n[i])) return "not a number";
  }
  // Bounds are in milliseconds since the epoch, lower one inclusive and upper one exclusive; n[3]
  // may also be exactly 0, which skips its range check.
  auto in_range = [](double v) { return v >= 946684800000.0 && v < 4102444800000.0; };
  if (!in_range(n[1])) return "time range";
  if (n[3] != 0 && !in_range(n[3])) return "field 4";
  return "";
}

TEST(ParisTimeService, AnswersFiveFieldsWithItsClock) {
  auto s = Start();
  EXPECT_EQ(s->TimeUrl(), "https://127.0.0.1:" + std::to_string(s->Port()) + "/gettime.php");
  s->SetOffset(milliseconds(-1500));
  HttpAnswer a = Ask(*s);
  WallTime received = std::chrono::system_clock::now();
  ASSERT_EQ(a.code, CURLE_OK);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Rejection(a, kId), "");
  EXPECT_EQ(a.headers["content-type"].rfind("text/plain", 0), 0u);
  std::vector<std::string> f = Fields(a.body);
  ASSERT_EQ(f.size(), 5u);
  double server_ms = std::stod(f[1]);
  // The reading must fall between the local send and receive times, both moved back 1500 ms by the
  // offset, with 1 ms of slack on each side for rounding.
  EXPECT_GE(server_ms, testing::UnixMs(a.sent_wall) - 1500 - 1);
  EXPECT_LE(server_ms, testing::UnixMs(received) - 1500 + 1);

  // The log must hold exactly this one GET, with its query and headers, and it must have arrived
  // between the send and the end of the transfer.
  auto reqs = s->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].service, "paris");
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/gettime.php");
  EXPECT_EQ(reqs[0].query, std::string("timer=") + kId);
  EXPECT_EQ(HeaderValue(reqs[0], "accept"), "text/plain");
  EXPECT_EQ(HeaderValue(reqs[0], "Pragma"), "no-cache");
  EXPECT_GE(reqs[0].arrival, a.sent);
  EXPECT_LE(reqs[0].arrival, a.done);
}

TEST(ParisTimeService, EachAnswerKindBreaksExactlyItsRule) {
  struct Case {
    ParisAnswer answer;
    std::string rejection;
  };
  const Case cases[] = {
      {ParisAnswer::kValid, ""},
      {ParisAnswer::kValidAgeZero, ""},
      {ParisAnswer::kValidPaddedTo512, ""},
      {ParisAnswer::kValidLeapAnnounced, ""},
      {ParisAnswer::kAgeNonZero, "age"},
      {ParisAnswer::kAgeNotDecimal, "age"},
      {ParisAnswer::kServerError, "status"},
      {ParisAnswer::kRedirect, "status"},
      {ParisAnswer::kOversize, "oversize"},
      {ParisAnswer::kTooFewFields, "field count"},
      {ParisAnswer::kTooManyFields, "field count"},
      {ParisAnswer::kWrongId, "id"},
      {ParisAnswer::kFieldNotNumber, "not a number"},
      {ParisAnswer::kTimeBefore2000, "time range"},
      {ParisAnswer::kTimeFrom2100, "time range"},
      {ParisAnswer::kField4OutOfRange, "field 4"},
      {ParisAnswer::kDropConnection, "transport"},
  };
  auto s = Start();
  // One service runs through every listed kind; kSilent is left to the timeout test. SCOPED_TRACE
  // tags each failure with the kind's name, and the switch adds checks that only some kinds have,
  // such as the exact 512-byte body or a Location pointing back to the same URL.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ParisAnswerName(c.answer)));
    s->SetAnswer(c.answer);
    HttpAnswer a = Ask(*s);
    EXPECT_EQ(Rejection(a, kId), c.rejection) << a.status << " " << a.body;
    switch (c.answer) {
      case ParisAnswer::kValidPaddedTo512:
        EXPECT_EQ(a.body.size(), 512u);
        break;
      case ParisAnswer::kValidAgeZero:
        EXPECT_EQ(a.headers["age"], "0");
        break;
      case ParisAnswer::kAgeNonZero:
        EXPECT_EQ(a.headers["age"], "3");
        break;
      case ParisAnswer::kRedirect:
        EXPECT_EQ(a.status, 302);
        EXPECT_EQ(a.headers["location"], s->TimeUrl() + "?timer=" + kId);
        break;
      default:
        break;
    }
  }
}

TEST(ParisTimeService, AnswerNamesRoundTrip) {
  // Walks every enumerator value from 0 to kSilent and requires that naming and parsing map each
  // one back to itself.
  for (int i = 0; i <= static_cast<int>(ParisAnswer::kSilent); ++i) {
    auto a = static_cast<ParisAnswer>(i);
    ParisAnswer back;
    ASSERT_TRUE(ParseParisAnswer(ParisAnswerName(a), &back)) << i;
    EXPECT_EQ(back, a);
  }
}

TEST(ParisTimeService, QueuedAnswersComeFirst) {
  auto s = Start();
  // Only one kind is queued, so the first ask uses it up and fails on its Age header. The second
  // falls back to the set answer, which on a fresh service passes every check.
  s->QueueAnswers({ParisAnswer::kAgeNonZero});
  EXPECT_EQ(Rejection(Ask(*s), kId), "age");
  EXPECT_EQ(Rejection(Ask(*s), kId), "");
}

TEST(ParisTimeService, DelaysSurroundTheClockReading) {
  auto s = Start();
  // 100 ms before and 100 ms after the reading make the round trip at least 200 ms and put the
  // reading at least 100 ms after the send, less 1 ms of rounding slack.
  s->SetDelay(milliseconds(100), milliseconds(100));
  HttpAnswer a = Ask(*s);
  ASSERT_EQ(a.code, CURLE_OK);
  EXPECT_GE(a.done - a.sent, milliseconds(200));
  EXPECT_GE(std::stod(Fields(a.body)[1]), testing::UnixMs(a.sent_wall) + 100 - 1);
}

TEST(ParisTimeService, SilentServiceTimesOutAndStillStops) {
  auto s = Start();
  s->SetAnswer(ParisAnswer::kSilent);
  // The 300 ms timeout makes curl give up; resetting the service afterwards checks that stopping
  // it still returns after a request it never answered.
  HttpAnswer a = Ask(*s, milliseconds(300));
  EXPECT_EQ(a.code, CURLE_OPERATION_TIMEDOUT);
  s.reset();
}

TEST(ParisTimeService, RefusesRequestsItCannotAnswer) {
  auto s = Start();
  HttpCall call;
  call.ca = Ca().ca_cert;
  call.url = s->TimeUrl();
  // A missing timer query gives 400, an unknown path 404, and a POST to the right URL with a timer
  // 405.
  EXPECT_EQ(Fetch(call).status, 400) << "no timer";
  call.url = s->BaseUrl() + "/other.php?timer=1";
  EXPECT_EQ(Fetch(call).status, 404);
  call.url = s->TimeUrl() + "?timer=1";
  call.method = "POST";
  call.body = "";
  EXPECT_EQ(Fetch(call).status, 405);
}

TEST(ParisTimeService, TrustedOnlyThroughTheTestCa) {
  auto s = Start();
  HttpCall call;
  call.url = s->TimeUrl() + "?timer=1";
  // Without the test CA as trust root, curl cannot verify the service's certificate, so the
  // transfer fails before any HTTP exchange.
  EXPECT_EQ(Fetch(call).code, CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
}  // namespace tav::testbed
