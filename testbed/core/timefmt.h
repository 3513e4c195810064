// The portal's wall clock, the Vienna texts the portal shows, and the time texts of scenario
// files ("+120s", "2025-09-01 10:00", RFC 3339).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/timeutil/timeutil.h"

namespace tav::testbed::core {

// Real time plus an offset that the scenario sets and the control interface moves.
class PortalClock {
 public:
  explicit PortalClock(Duration offset) : offset_ns_(offset.count()) {}

  WallTime Now() const { return At(std::chrono::system_clock::now()); }
  // The portal's reading at the real wall time `real`.
  WallTime At(WallTime real) const {
    return real + std::chrono::duration_cast<WallTime::duration>(Duration(offset_ns_.load()));
  }
  Duration Offset() const { return Duration(offset_ns_.load()); }
  void Move(Duration by) { offset_ns_.fetch_add(by.count()); }
  void Set(WallTime portal_now) {
    offset_ns_.store(std::chrono::duration_cast<Duration>(portal_now - std::chrono::system_clock::now()).count());
  }
  // The steady-clock reading at which this clock shows `t` under the current offset.
  MonoTime MonoFor(WallTime t) const {
    auto mono_now = std::chrono::steady_clock::now();
    return mono_now + std::chrono::duration_cast<Duration>(t - Now());
  }

 private:
  std::atomic<std::int64_t> offset_ns_;
};

// A calendar day (Vienna).
struct Day {
  int year = 1970;
  int month = 1;
  int day = 1;
};

// Texts of Vienna wall-clock readings, as the portal writes them.
class ViennaText {
 public:
  explicit ViennaText(timeutil::Zone zone) : zone_(std::move(zone)) {}
  const timeutil::Zone& zone() const { return zone_; }

  std::string DateTime(WallTime t) const;     // "01.09.2025 10:00"
  std::string DateTimeSec(WallTime t) const;  // "01.09.2025 10:00:05"
  std::string Date(WallTime t) const;         // "01.09.2025"
  std::string Time(WallTime t) const;         // "10:00"
  std::string Weekday(const Day& d) const;    // "Montag"
  static std::string DateOf(const Day& d);    // "12.01.2026"
  Day DayOf(WallTime t) const;
  // The instant of a Vienna wall reading; readings in the spring gap are errors, repeated ones
  // take the earlier instant.
  Result<WallTime> At(const Day& d, int hour, int minute, int second) const;
  // Milliseconds east of UTC at t (for the page script that shows the ticking server time).
  std::int64_t OffsetMs(WallTime t) const;

 private:
  timeutil::Zone zone_;
};

// "+120s", "-3d", "1500ms", "30m", "2h", "+1.5s": a sign (optional), a decimal number and one
// of the units ms, s, m, h, d.
Result<Duration> ParseDuration(std::string_view text);
bool IsRelative(std::string_view text);  // starts with '+' or '-'

// An absolute time ("2025-09-01 10:00", "2025-09-01 10:00:30" in Vienna, or RFC 3339) or one
// relative to `base` ("+120s"). When `round_up_to_minute` is set, a relative time is moved up to
// the next whole minute of the Vienna clock (the portal shows minutes only).
Result<WallTime> ParseTime(std::string_view text, WallTime base, const ViennaText& vienna, bool round_up_to_minute);

// A day: "2026-01-12" or relative to the Vienna day of `base` ("+30d", "-200d").
Result<Day> ParseDay(std::string_view text, WallTime base, const ViennaText& vienna);

}  // namespace tav::testbed::core
