/*
 * Table-driven tests for the registration-time parser, the clock result's JSON form, the
 * clock-sample stability check, the numeric reading of clock replies, the deadline adjustment, the
 * build profile's endpoints and the choice of proxy from environment variables. Most tests build a
 * list of cases and check each through the public functions. The clock tests use a FakeClock whose
 * Advance moves time forward and whose StepWall changes the wall reading. Together they show how a
 * monotonic reading keeps a deadline in place when the wall clock is changed.
 */
#include "universitytime/universitytime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/timeutil/timeutil.h"
#include "universitytime/internal.h"

namespace tav::universitytime {
namespace {

using namespace std::chrono_literals;

// Parses fixed RFC 3339 text for expected values; a bad literal is reported as a non-fatal failure
// and yields a default WallTime, so the remaining checks still run.
WallTime Utc(std::string_view rfc3339) {
  auto t = timeutil::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : WallTime{};
}

// ---- ParseEnrollmentTime ----

struct TimeCase {
  std::string text;
  std::string utc;    // expected instant; empty when an error is expected
  // Compared only when `utc` is empty, and then as the whole message, prefix included.
  std::string error;  // expected message
};

// Vienna is UTC+1 in winter and UTC+2 in summer, so 14:00 on 2025-02-10 is 13:00Z. In the spring
// gap, 02:30 is read with the earlier +1 offset as 01:30Z, which shows as 03:30, so the round trip
// fails and the text is invalid. In autumn, 02:30 is taken at +1 as 01:30Z, and the earlier +2
// period also shows 02:30 at 00:30Z, so it is ambiguous.
TEST(ParseEnrollmentTime, LayoutsGapRepetitionAndSpelling) {
  const std::string inv = "invalid Vienna enrollment time: ";
  const std::string amb = "ambiguous Vienna enrollment time: ";
  // The invalid cases cover the wrong width, a wrong separator, a sign, a non-digit, an
  // out-of-range field and year 0. Each is rejected either by the fixed layout or by the zone
  // lookup and round trip.
  const std::vector<TimeCase> cases = {
      // Both layouts, winter and summer time.
      {"2025-02-10 14:00", "2025-02-10T13:00:00Z", ""},
      {"2025-02-10 14:00:00", "2025-02-10T13:00:00Z", ""},
      {"2025-02-10 14:00:59", "2025-02-10T13:00:59Z", ""},
      {"2025-07-01 09:30:15", "2025-07-01T07:30:15Z", ""},
      {"2024-02-29 00:00", "2024-02-28T23:00:00Z", ""},
      // Spring forward: 02:00 to 02:59:59 do not exist on 2025-03-30.
      {"2025-03-30 01:59:59", "2025-03-30T00:59:59Z", ""},
      {"2025-03-30 02:00", "", inv + "2025-03-30 02:00"},
      {"2025-03-30 02:30", "", inv + "2025-03-30 02:30"},
      {"2025-03-30 02:59:59", "", inv + "2025-03-30 02:59:59"},
      {"2025-03-30 03:00", "2025-03-30T01:00:00Z", ""},
      // Autumn: 02:00 to 02:59:59 occur twice on 2025-10-26.
      {"2025-10-26 01:59:59", "2025-10-25T23:59:59Z", ""},
      {"2025-10-26 02:00", "", amb + "2025-10-26 02:00"},
      {"2025-10-26 02:30", "", amb + "2025-10-26 02:30"},
      {"2025-10-26 02:30:00", "", amb + "2025-10-26 02:30:00"},
      {"2025-10-26 02:59:59", "", amb + "2025-10-26 02:59:59"},
      {"2025-10-26 03:00", "2025-10-26T02:00:00Z", ""},
      // Non-canonical spellings and impossible fields.
      {"2025-2-10 14:00", "", inv + "2025-2-10 14:00"},
      {"2025-02-10 4:00", "", inv + "2025-02-10 4:00"},
      {"2025-02-10 14:00:0", "", inv + "2025-02-10 14:00:0"},
      {"2025-02-10 14:00:00.000", "", inv + "2025-02-10 14:00:00.000"},
      {"2025-02-10T14:00", "", inv + "2025-02-10T14:00"},
      {"2025-02-10  14:00", "", inv + "2025-02-10  14:00"},
      {" 2025-02-10 14:00", "", inv + " 2025-02-10 14:00"},
      {"2025-02-10 14:00 ", "", inv + "2025-02-10 14:00 "},
      {"+025-02-10 14:00", "", inv + "+025-02-10 14:00"},
      {"2025-02-10 14:-1", "", inv + "2025-02-10 14:-1"},
      {"2025-02-30 10:00", "", inv + "2025-02-30 10:00"},
      {"2025-13-01 10:00", "", inv + "2025-13-01 10:00"},
      {"2025-00-10 10:00", "", inv + "2025-00-10 10:00"},
      {"2025-02-10 24:00", "", inv + "2025-02-10 24:00"},
      {"2025-02-10 14:60", "", inv + "2025-02-10 14:60"},
      {"2025-02-10 14:00:60", "", inv + "2025-02-10 14:00:60"},
      {"0000-01-01 00:00", "", inv + "0000-01-01 00:00"},
      {"now", "", inv + "now"},
      {"", "", inv},
  };
  // An empty `utc` selects the error branch, so a success case must always give an expected
  // instant.
  for (const auto& c : cases) {
    auto got = ParseEnrollmentTime(c.text);
    if (c.utc.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(timeutil::FormatRFC3339Nano(*got), c.utc) << c.text;
    }
  }
}

// ---- Result ----

TEST(ClockResult, JsonCarriesOnlyTheSentMembersInOrder) {
  // The clock members are set to non-default values to show they are left out of the JSON.
  // `session_valid` and `status_code` still appear with their defaults.
  Result r;
  r.success = true;
  r.ping_ms = 42;
  r.message = "PTB clock confirmed";
  r.time_delta_ms = -1234;
  r.clock_valid = true;
  r.clock_source = "ptb";
  r.clock_measured_at = Instant{WallTime(1s), MonoTime(1s)};
  // The exact dump text also fixes the member order, which ordered_json keeps as inserted.
  EXPECT_EQ(ToJson(r).dump(), R"({"success":true,"ping_ms":42,"session_valid":false,"message":"PTB clock confirmed",)"
                              R"("status_code":0,"time_delta_ms":-1234})");
}

// ---- StableClockSample ----

TEST(StableClockSample, Bounds) {
  // The end reading adds `wall_diff` to the wall part and `elapsed` to the monotonic part, so the
  // two can disagree. The check uses elapsed minus wall: {140ms, 40ms} gives -100 ms and passes,
  // {141ms, 40ms} gives -101 ms and fails, and {-61ms, 40ms} gives +101 ms and fails. A negative
  // elapsed fails before any comparison.
  const Instant start{WallTime(1000s), MonoTime(5s)};
  struct Case {
    Duration wall_diff;
    Duration elapsed;
    bool stable;
  };
  const std::vector<Case> cases = {
      {40ms, 40ms, true},   {0ms, 0ms, true},    {140ms, 40ms, true}, {141ms, 40ms, false}, {-60ms, 40ms, true},
      {-61ms, 40ms, false}, {40ms, -1ns, false}, {2s, 500ms, false},  {500ms, 2s, false},   {100ms, 0ms, true},
  };
  for (const auto& c : cases) {
    // The wall part takes WallTime's own duration type, so the test durations are converted with
    // duration_cast.
    Instant end{start.wall + std::chrono::duration_cast<WallTime::duration>(c.wall_diff), start.mono + c.elapsed};
    EXPECT_EQ(StableClockSample(start, end, c.elapsed), c.stable)
        << "wall " << c.wall_diff.count() << " elapsed " << c.elapsed.count();
  }
}

// Each step comes after 30 ms of elapsed time. A 101 ms step gives a wall difference of 131 ms
// against 30 ms elapsed, which is 1 ms past the tolerance.
TEST(StableClockSample, WallStepDuringTheSampleIsDiscarded) {
  FakeClock clock(Utc("2025-02-10T12:00:00Z"));
  for (Duration step : {Duration(2s), Duration(-2s), Duration(101ms)}) {
    const Instant t0 = clock.Now();
    clock.Advance(30ms);
    clock.StepWall(step);
    const Instant t1 = clock.Now();
    EXPECT_FALSE(StableClockSample(t0, t1, t1.Sub(t0))) << step.count();
  }
  const Instant t0 = clock.Now();
  clock.Advance(30ms);
  clock.StepWall(50ms);  // within the tolerance
  const Instant t1 = clock.Now();
  EXPECT_TRUE(StableClockSample(t0, t1, t1.Sub(t0)));
}

// ---- ClockNumber ----

TEST(ClockNumber, NumbersAndNumericTexts) {
  // Keys are raw JSON texts. JSON numbers are checked only for finiteness, while strings go
  // through ParseFiniteFloat. That is why a quoted "1e-400" underflows to 0, while "1e400" is
  // rejected in either form. "0x10" has no binary exponent, "+-1" has a second sign, and
  // "NaN"/"Inf" parse but are not finite.
  const std::map<std::string, std::optional<double>> cases = {
      {"1739188800000", 1739188800000.0},
      {"1739188800000.5", 1739188800000.5},
      {"-0.5", -0.5},
      {"1e3", 1000.0},
      {R"("1739188800000.25")", 1739188800000.25},
      {R"("+12")", 12.0},
      {R"("-12.5e1")", -125.0},
      {R"("0x1p4")", 16.0},
      {R"(".5")", 0.5},
      {R"("1e-400")", 0.0},
      {R"("1e400")", std::nullopt},
      {"1e400", std::nullopt},
      {R"("NaN")", std::nullopt},
      {R"("Inf")", std::nullopt},
      {R"("infinity")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"(" 12")", std::nullopt},
      {R"("12 ")", std::nullopt},
      {R"("1_000")", std::nullopt},
      {R"("+-1")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("soon")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"s":1})", std::nullopt},
      {"", std::nullopt},
      {"01", std::nullopt},
  };
  // EXPECT_EQ on optional<double> also separates nullopt from 0.0, which matters for the underflow
  // case.
  for (const auto& [json, want] : cases) {
    EXPECT_EQ(ClockNumber(json), want) << json;
  }
}

// ---- AdjustTargetTimeForClockDelta ----

TEST(AdjustTargetTime, PositiveDeltaMovesTheDeadlineEarlier) {
  FakeClock clock(Utc("2025-02-10T12:59:00Z"));
  const Instant target = Instant::FromWall(Utc("2025-02-10T13:00:00Z"));
  const Instant measured = clock.Now();
  clock.Advance(10s);
  const Instant now = clock.Now();

  // Reference time at the measurement is 12:59:02.4, so 57.6 s remain to the target. 10 s have
  // passed since, so the deadline is now plus 47.6 s, which on the wall clock is 12:59:57.6.
  const Instant deadline = AdjustTargetTimeForClockDelta(clock, target, 2400, measured);
  // 60 s to the opening on the local clock, 2.4 s less on the reference clock's.
  EXPECT_EQ(deadline.mono, now.mono + 50s - 2400ms);
  EXPECT_EQ(deadline.wall, Utc("2025-02-10T12:59:57.6Z"));

  // With -300 ms the reference reads 12:58:59.7. That leaves 60.3 s, minus the 10 s elapsed, so
  // now plus 50.3 s.
  const Instant behind = AdjustTargetTimeForClockDelta(clock, target, -300, measured);
  EXPECT_EQ(behind.mono, now.mono + 50s + 300ms);
}

// The first call sees 0 s elapsed and gives now plus 57.6 s. After 5 s of monotonic time and a -3
// s wall step, elapsed is still 5 s by the monotonic readings. The deadline is now plus 52.6 s,
// the same monotonic point.
TEST(AdjustTargetTime, WallStepAfterTheMeasurementDoesNotMoveTheDeadline) {
  FakeClock clock(Utc("2025-02-10T12:59:00Z"));
  const Instant target = Instant::FromWall(Utc("2025-02-10T13:00:00Z"));
  const Instant measured = clock.Now();
  const Instant before_step = AdjustTargetTimeForClockDelta(clock, target, 2400, measured);
  clock.Advance(5s);
  clock.StepWall(-3s);  // the user sets the system clock back
  const Instant after_step = AdjustTargetTimeForClockDelta(clock, target, 2400, measured);
  EXPECT_EQ(after_step.mono, before_step.mono);
}

// A zero `measured_at` skips the elapsed-time path. The target's wall time is moved back by 2.4 s,
// and because the target has no monotonic reading one is taken from the clock. With the clock at
// 12:59:00 that is 57.6 s ahead.
TEST(AdjustTargetTime, WithoutMeasurementTimeShiftsTheTarget) {
  FakeClock clock(Utc("2025-02-10T12:59:00Z"));
  const Instant target = Instant::FromWall(Utc("2025-02-10T13:00:00Z"));
  const Instant deadline = AdjustTargetTimeForClockDelta(clock, target, 2400, Instant{});
  EXPECT_EQ(deadline.wall, Utc("2025-02-10T12:59:57.6Z"));
  ASSERT_TRUE(deadline.HasMono());
  EXPECT_EQ(deadline.mono, clock.Now().mono + 57600ms);

  // A target that carries a monotonic reading keeps it, shifted.
  const Instant live = clock.Now().Add(60s);
  // A negative delta moves a target that already has a monotonic reading later by the same amount,
  // here +1 s.
  const Instant shifted = AdjustTargetTimeForClockDelta(clock, live, -1000, Instant{});
  EXPECT_EQ(shifted.mono, live.mono + 1s);
}

// The measurement sits an hour before the largest wall time, and adding a 2 h delta in nanoseconds
// overflows 64 bits. The function therefore only shifts: 13:00 minus 2 h is 11:00, and the
// monotonic reading still comes from the clock.
TEST(AdjustTargetTime, UnrepresentableDifferenceFallsBackToTheShift) {
  FakeClock clock(Utc("2025-02-10T12:59:00Z"));
  const Instant target = Instant::FromWall(Utc("2025-02-10T13:00:00Z"));
  // measured_at.wall + delta overflows: the plain shift applies.
  const Instant measured{WallTime::max() - std::chrono::hours(1), clock.Now().mono};
  const Instant deadline = AdjustTargetTimeForClockDelta(clock, target, 7'200'000, measured);
  EXPECT_EQ(deadline.wall, Utc("2025-02-10T11:00:00Z"));
  EXPECT_TRUE(deadline.HasMono());
}

// ---- Settings ----

TEST(DefaultClockEndpoints, FollowTheBuildProfile) {
  // Production expects the public services and no extra CA file. Other builds expect loopback test
  // services and a CA bundle for their certificates.
  const ClockEndpoints e = DefaultClockEndpoints();
  if (environment::BuildEnvironment() == "production") {
    EXPECT_EQ(e.ptb_url, "wss://uhr.ptb.de/time");
    EXPECT_EQ(e.paris_url, "https://www.horloge-parlante.fr/gettime.php");
    EXPECT_EQ(e.extra_ca_file, "");
  } else {
    EXPECT_EQ(e.ptb_url, "ws://127.0.0.1:18475/time");
    EXPECT_EQ(e.paris_url, "https://127.0.0.1:18476/gettime.php");
    EXPECT_NE(e.extra_ca_file, "");
  }
}

// ---- Proxy from the environment ----

TEST(ProxyFromEnvironment, Selection) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme;
    std::string host;
    std::string proxy;  // host:port of the chosen proxy; empty: direct; "error"
  };
  // The cases expect the following. The upper-case variable wins when both spellings are set, and
  // HTTP_PROXY is not used for https. Loopback hosts go direct. NO_PROXY matches whole labels, so
  // "tb.de" does not cover uhr.ptb.de, and a leading dot covers subdomains but not the bare
  // domain. A port in an entry still matches, CIDR ranges match addresses, and a socks5 proxy is
  // an error.
  const std::vector<Case> cases = {
      {{}, "https", "uhr.ptb.de", ""},
      {{{"HTTPS_PROXY", "http://proxy:3128"}}, "https", "uhr.ptb.de", "proxy:3128"},
      {{{"https_proxy", "proxy:8080"}}, "https", "uhr.ptb.de", "proxy:8080"},
      {{{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}}, "https", "uhr.ptb.de", "a:1"},
      {{{"HTTP_PROXY", "http://proxy:3128"}}, "https", "uhr.ptb.de", ""},
      {{{"HTTP_PROXY", "http://proxy:3128"}}, "http", "uhr.ptb.de", "proxy:3128"},
      {{{"HTTPS_PROXY", "http://proxy:3128"}}, "https", "127.0.0.1", ""},
      {{{"HTTPS_PROXY", "http://proxy:3128"}}, "https", "localhost", ""},
      {{{"HTTPS_PROXY", "http://proxy:3128"}}, "https", "::1", ""},
      {{{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "*"}}, "https", "uhr.ptb.de", ""},
      {{{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "example.org, ptb.de"}}, "https", "uhr.ptb.de", ""},
      {{{"HTTPS_PROXY", "http://proxy:3128"}, {"no_proxy", ".ptb.de"}}, "https", "uhr.ptb.de", ""},
      {{{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", ".ptb.de"}}, "https", "ptb.de", "proxy:3128"},
      {{{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "tb.de"}}, "https", "uhr.ptb.de", "proxy:3128"},
      {{{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "uhr.ptb.de:443"}}, "https", "uhr.ptb.de", ""},
      {{{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "10.0.0.0/8"}}, "https", "10.1.2.3", ""},
      {{{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "10.0.0.0/8"}}, "https", "11.1.2.3", "proxy:3128"},
      {{{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "2001:db8::/32"}}, "https", "2001:db8::5", ""},
      {{{"HTTPS_PROXY", "socks5://proxy:1080"}}, "https", "uhr.ptb.de", "error"},
  };
  for (const auto& c : cases) {
    // A variable that is not set reads as an empty string, so unset and empty cannot be told
    // apart.
    environment::EnvReader env = [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    auto got = internal::ProxyFromEnvironment(c.scheme, c.host, env);
    if (c.proxy == "error") {
      EXPECT_FALSE(got.ok()) << c.host;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.host << ": " << got.error().Message();
    // The result holds an optional proxy; no value means a direct connection, written as the empty
    // string here.
    EXPECT_EQ(got->has_value() ? (*got)->HostPort() : "", c.proxy) << c.host;
  }
}

}  // namespace
}  // namespace tav::universitytime
