// Time texts (RFC 3339) and the Europe/Vienna time zone. The zone's data (a TZif file from
// Debian's tzdata) is carried inside the executable; it is never read from the file system at
// run time. Zone rules come from cctz; nothing here knows a daylight-saving rule.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock/clock.h"
#include "base/errors/errors.h"

namespace cctz {
class time_zone;
}

namespace tav::timeutil {

// ---- RFC 3339 -------------------------------------------------------------------------------

// UTC with "Z" and a fraction of up to nine digits; trailing zeros are dropped and a whole
// second has no fraction ("2025-03-30T00:30:00Z", "2025-03-30T00:30:00.5Z").
std::string FormatRFC3339Nano(WallTime t);
// The same wall reading shown at `offset` east of UTC ("2025-10-26T02:30:00+02:00"). A zero offset
// is written "Z". Offsets are shown as hours and minutes (seconds truncated); |offset| < 24 h.
std::string FormatRFC3339Nano(WallTime t, std::chrono::seconds offset);
// Whole seconds, any fraction truncated ("2025-03-30T00:30:00Z").
std::string FormatRFC3339(WallTime t);
std::string FormatRFC3339(WallTime t, std::chrono::seconds offset);

struct ParsedTime {
  WallTime time{};
  std::chrono::seconds offset{0};  // offset east of UTC written in the text ("Z" and "-00:00": 0)
};

// Parses "YYYY-MM-DDTHH:MM:SS[.F]Z" or "...±hh:mm" with 1 to 9 fraction digits. Strict: upper-case
// "T" and "Z", two-digit fields, existing calendar dates, seconds 00-59, offset hours 00-23. Errors
// read "invalid RFC 3339 time \"...\": <reason>".
Result<ParsedTime> ParseRFC3339WithOffset(std::string_view text);
Result<WallTime> ParseRFC3339(std::string_view text);

// ---- Zones ----------------------------------------------------------------------------------

// A reading of a wall clock, without zone.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;   // 0-23
  int minute = 0;
  int second = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

enum class CivilKind {
  kUnique,    // the wall reading occurs exactly once
  kSkipped,   // the wall reading does not exist (the clock jumped over it, spring)
  kRepeated,  // the wall reading occurs twice (the clock was set back, autumn)
};

// A wall reading of a zone turned into instants.
struct CivilLookup {
  CivilKind kind = CivilKind::kUnique;
  // kUnique: all three are the one instant.
  // kRepeated: `first` is the earlier occurrence (offset before the change), `second` the later
  //   one (offset after the change), `transition` the moment the offset changed
  //   (first < transition <= second).
  // kSkipped: `transition` is the moment the clock jumped (the first existing instant after the
  //   gap); `first` reads the wall time with the offset before the jump and `second` with the
  //   offset after it (second < transition <= first); neither shows this wall reading in the zone.
  WallTime first{};
  WallTime transition{};
  WallTime second{};
};

// An instant seen in a zone.
struct ZonedTime {
  CivilTime civil;
  std::chrono::nanoseconds subsecond{0};  // 0 to 999'999'999
  std::chrono::seconds offset{0};         // east of UTC
  bool is_dst = false;
  std::string abbreviation;  // "CET", "CEST"
};

// The span of constant offset that holds an instant: start <= t < end. A missing bound means
// the zone has no further change on that side.
struct ZonePeriod {
  std::optional<WallTime> start;
  std::optional<WallTime> end;
  std::chrono::seconds offset{0};
};

// A loaded time zone. Cheap to copy; safe to use from several threads at once.
class Zone {
 public:
  // The zone name ("Europe/Vienna").
  std::string Name() const;
  // Version of the zone data ("2025b+embedded" for the data carried in the executable).
  std::string Version() const;

  // Turns a wall reading of this zone into instants. Fields out of range (month 13, 30 February,
  // hour 24, second 60) and readings outside the range of WallTime are errors.
  Result<CivilLookup> FromCivil(const CivilTime& civil) const;
  // The wall reading, offset and abbreviation of an instant in this zone.
  ZonedTime At(WallTime t) const;
  // The period of constant UTC offset that contains t.
  ZonePeriod PeriodAt(WallTime t) const;

 private:
  friend Result<Zone> LoadVienna();
  explicit Zone(std::shared_ptr<const cctz::time_zone> tz) : tz_(std::move(tz)) {}
  std::shared_ptr<const cctz::time_zone> tz_;
};

inline constexpr std::string_view kViennaZoneName = "Europe/Vienna";

// Loads Europe/Vienna from the data carried in the executable (never from disk). The first call
// parses the data; later calls are cheap. Fails when the embedded data is missing or unreadable.
Result<Zone> LoadVienna();
// The Vienna zone, loaded once for the process. The process start checks that LoadVienna works;
// should it fail here after all (a broken build), the reason goes to standard error and the
// process aborts.
const Zone& Vienna();
// RFC 3339 in Vienna time with its offset, whole seconds ("2026-01-12T09:00:00+01:00").
std::string ViennaRFC3339(WallTime t);

// The error that stops the process when LoadVienna fails at start:
// "embedded Europe/Vienna timezone unavailable: <cause>".
Error ViennaUnavailable(const Error& cause);

}  // namespace tav::timeutil
