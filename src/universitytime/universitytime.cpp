#include "universitytime/universitytime.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/timeutil/timeutil.h"
#include "universitytime/internal.h"

namespace tav::universitytime {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two accepted layouts of an opening time.
enum class Layout { kWithSeconds, kWithoutSeconds };

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Reads the text in one layout: fixed-width digits and separators. Range checks are left to the
// zone lookup; the canonical round trip decides the rest.
std::optional<timeutil::CivilTime> ParseLayout(std::string_view s, Layout layout) {
  const std::size_t want = layout == Layout::kWithSeconds ? 19 : 16;
  if (s.size() != want) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':') return std::nullopt;
  timeutil::CivilTime c;
  if (!Digits(s, 0, 4, &c.year) || !Digits(s, 5, 2, &c.month) || !Digits(s, 8, 2, &c.day) ||
      !Digits(s, 11, 2, &c.hour) || !Digits(s, 14, 2, &c.minute)) {
    return std::nullopt;
  }
  c.second = 0;
  if (layout == Layout::kWithSeconds) {
    if (s[16] != ':' || !Digits(s, 17, 2, &c.second)) return std::nullopt;
  }
  return c;
}

std::string FormatLayout(const timeutil::CivilTime& c, Layout layout) {
  char buf[48];
  if (layout == Layout::kWithSeconds) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
  }
  return buf;
}

// The instant a layout gives for the text, if the layout accepts it (canonical round trip).
std::optional<WallTime> AcceptLayout(const timeutil::Zone& zone, std::string_view text, Layout layout) {
  auto civil = ParseLayout(text, layout);
  if (!civil) return std::nullopt;
  auto lookup = zone.FromCivil(*civil);
  if (!lookup.ok()) return std::nullopt;
  // A reading in the spring gap is read with the offset before the jump (it then shows a later
  // wall time and fails the round trip); a repeated reading is taken with the offset after the
  // change (the ambiguity test below finds the other occurrence).
  WallTime t = lookup->first;
  if (lookup->kind == timeutil::CivilKind::kRepeated) t = lookup->second;
  if (FormatLayout(zone.At(t).civil, layout) != text) return std::nullopt;
  return t;
}

// True when the wall reading of t also occurs under the offset of a neighbouring period.
bool Ambiguous(const timeutil::Zone& zone, WallTime t, std::string_view text, Layout layout) {
  const seconds offset = zone.At(t).offset;
  const timeutil::ZonePeriod period = zone.PeriodAt(t);
  auto same_reading_under = [&](seconds other) {
    WallTime shifted = t + (offset - other);
    return shifted != t && FormatLayout(zone.At(shifted).civil, layout) == text;
  };
  if (period.start && same_reading_under(zone.At(*period.start - seconds(1)).offset)) return true;
  if (period.end && same_reading_under(zone.At(*period.end).offset)) return true;
  return false;
}

bool CheckedAdd(std::int64_t a, std::int64_t b, std::int64_t* out) { return !__builtin_add_overflow(a, b, out); }
bool CheckedSub(std::int64_t a, std::int64_t b, std::int64_t* out) { return !__builtin_sub_overflow(a, b, out); }
bool CheckedMul(std::int64_t a, std::int64_t b, std::int64_t* out) { return !__builtin_mul_overflow(a, b, out); }

std::int64_t WallNanos(WallTime t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

WallTime WallFromNanos(std::int64_t ns) { return WallTime(duration_cast<WallTime::duration>(nanoseconds(ns))); }

}  // namespace

// ---- Registration time ----

tav::Result<WallTime> ParseEnrollmentTime(std::string_view text) {
  auto zone = timeutil::LoadVienna();
  if (!zone.ok()) return timeutil::ViennaUnavailable(zone.error());
  for (Layout layout : {Layout::kWithSeconds, Layout::kWithoutSeconds}) {
    auto t = AcceptLayout(*zone, text, layout);
    if (!t) continue;
    if (Ambiguous(*zone, *t, text, layout)) return Errorf("ambiguous Vienna enrollment time: %s", text);
    return *t;
  }
  return Errorf("invalid Vienna enrollment time: %s", text);
}

// ---- Result ----

nlohmann::ordered_json ToJson(const Result& r) {
  nlohmann::ordered_json j;
  j["success"] = r.success;
  j["ping_ms"] = r.ping_ms;
  j["session_valid"] = r.session_valid;
  j["message"] = r.message;
  j["status_code"] = r.status_code;
  j["time_delta_ms"] = r.time_delta_ms;
  return j;
}

// ---- Sample checks ----

bool StableClockSample(const Instant& start, const Instant& end, Duration elapsed) {
  if (elapsed < Duration::zero()) return false;
  const Duration wall = duration_cast<Duration>(end.wall - start.wall);
  const Duration diff = elapsed - wall;
  return diff <= milliseconds(100) && diff >= -milliseconds(100);
}

std::optional<double> ClockNumber(std::string_view json_bytes) {
  return internal::JsonNumber(nlohmann::json::parse(json_bytes, nullptr, /*allow_exceptions=*/false));
}

// ---- Deadlines ----

Instant AdjustTargetTimeForClockDelta(Clock& clock, const Instant& target, std::int64_t delta_ms,
                                      const Instant& measured_at) {
  std::int64_t delta_ns = 0;
  const bool delta_fits = CheckedMul(delta_ms, 1'000'000, &delta_ns);
  if (!measured_at.IsZero() && delta_fits) {
    // The reference clock's reading at the measurement, and the time from it to the target.
    std::int64_t reference_ns = 0;
    std::int64_t until_target_ns = 0;
    if (CheckedAdd(WallNanos(measured_at.wall), delta_ns, &reference_ns) &&
        CheckedSub(WallNanos(target.wall), reference_ns, &until_target_ns)) {
      const Instant now = clock.Now();
      const std::int64_t elapsed_ns = now.Sub(measured_at).count();  // monotonic when both have it
      std::int64_t remaining_ns = 0;
      if (CheckedSub(until_target_ns, elapsed_ns, &remaining_ns)) return now.Add(nanoseconds(remaining_ns));
    }
  }
  // No usable measurement time: shift the target by the delta.
  Instant out = target;
  if (delta_fits) {
    std::int64_t wall_ns = 0;
    if (CheckedSub(WallNanos(target.wall), delta_ns, &wall_ns)) {
      out.wall = WallFromNanos(wall_ns);
      if (target.HasMono()) out.mono = target.mono - nanoseconds(delta_ns);
    }
  }
  if (!out.HasMono()) out.mono = clock.MonoFor(out.wall);
  return out;
}

// ---- Scheduling check ----

Result CheckSchedulingClock(const Token& token, const ClockEndpoints& endpoints) {
  auto [overall, cancel] = WithTimeout(token, std::chrono::seconds(4));
  if (overall.Err()) {
    cancel();
    return internal::Failed(kClockCanceled);
  }
  Result ptb;
  {
    auto [ptb_token, cancel_ptb] = WithTimeout(overall, std::chrono::seconds(2));
    ptb = QueryPtbClock(ptb_token, endpoints.ptb_url, endpoints.extra_ca_file);
    cancel_ptb();
  }
  if (overall.Err()) {
    cancel();
    return internal::Failed(kClockCanceled);
  }
  if (ptb.clock_valid) {
    cancel();
    return ptb;
  }
  Result paris = QueryParisClock(overall, endpoints.paris_url, endpoints.extra_ca_file);
  cancel();
  return paris;
}

Result CheckSchedulingClock(const Token& token, const http::Client* /*client*/, std::string_view /*user_agent*/,
                            std::string_view /*root_url*/) {
  return CheckSchedulingClock(token, DefaultClockEndpoints());
}

// ---- Shared pieces ----

namespace internal {

std::optional<double> ParseFiniteFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::chars_format format = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    // A hexadecimal float needs its binary exponent.
    if (s.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    format = std::chars_format::hex;
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, format);
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is not a number.
    std::size_t exp = s.find_first_of(format == std::chars_format::hex ? "pP" : "eE");
    if (exp == std::string_view::npos || exp + 1 >= s.size() || s[exp + 1] != '-') return std::nullopt;
    v = 0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

std::optional<double> JsonNumber(const nlohmann::json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (v.is_string()) return ParseFiniteFloat(v.get_ref<const std::string&>());
  return std::nullopt;
}

double UnixMillisWithFraction(WallTime t) {
  const std::int64_t ns = WallNanos(t);
  // Whole milliseconds and the rest apart, so the fraction keeps its precision.
  return static_cast<double>(ns / 1'000'000) + static_cast<double>(ns % 1'000'000) / 1e6;
}

std::int64_t UnixMillis(WallTime t) { return std::chrono::floor<milliseconds>(t.time_since_epoch()).count(); }

double Millis(Duration d) { return static_cast<double>(d.count()) / 1e6; }

bool RoundHalfAwayFromZero(double v, std::int64_t* out) {
  if (!std::isfinite(v)) return false;
  const double r = std::round(v);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) return false;
  *out = static_cast<std::int64_t>(r);
  return true;
}

Result Failed(std::string_view message) {
  Result r;
  r.message = std::string(message);
  return r;
}

Result Confirmed(std::string_view message, std::string_view source, std::int64_t ping_ms, std::int64_t delta_ms,
                 const Instant& measured_at) {
  Result r;
  r.success = true;
  r.clock_valid = true;
  r.message = std::string(message);
  r.clock_source = std::string(source);
  r.ping_ms = ping_ms;
  r.time_delta_ms = delta_ms;
  r.clock_measured_at = measured_at;
  return r;
}

}  // namespace internal

}  // namespace tav::universitytime
