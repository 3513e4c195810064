/*
 * Formats instants as Vienna wall-clock text, with day.month.year dates, 24-hour times and German
 * weekday names. It also parses the scenario's duration, time and day texts. Texts starting with
 * "+" or "-" are offsets from a base instant. Absolute times are read either as RFC 3339 or as
 * Vienna local time through ViennaText::At, which refuses times skipped by a clock change.
 * ParseTime and ParseDay share ParseDuration and the fixed-width Digits reader.
 */
#include "testbed/core/timefmt.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tav::testbed::core {
namespace {

// Zero-pads to at least two digits, e.g. 7 gives "07". Wider values keep all their digits.
std::string Two(int v) {
  std::array<char, 8> b{};
  std::snprintf(b.data(), b.size(), "%02d", v);
  return b.data();
}

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Fails on text that is too short or on any non-digit, and out is then left unchanged. Example:
  // "2025-9-01" fails at the month, because the two characters there are "9-".
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string ViennaText::DateTime(WallTime t) const {
  auto z = zone_.At(t);
  return Two(z.civil.day) + "." + Two(z.civil.month) + "." + std::to_string(z.civil.year) + " " + Two(z.civil.hour) +
         ":" + Two(z.civil.minute);
}

// The seconds come from a second zone lookup of the same instant.
std::string ViennaText::DateTimeSec(WallTime t) const { return DateTime(t) + ":" + Two(zone_.At(t).civil.second); }

std::string ViennaText::Date(WallTime t) const { return DateOf(DayOf(t)); }

std::string ViennaText::Time(WallTime t) const {
  auto z = zone_.At(t);
  return Two(z.civil.hour) + ":" + Two(z.civil.minute);
}

std::string ViennaText::DateOf(const Day& d) { return Two(d.day) + "." + Two(d.month) + "." + std::to_string(d.year); }

std::string ViennaText::Weekday(const Day& d) const {
  static constexpr std::array<const char*, 7> kNames{"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                                                     "Donnerstag", "Freitag", "Samstag"};
  std::chrono::year_month_day ymd{std::chrono::year(d.year), std::chrono::month(static_cast<unsigned>(d.month)),
                                  std::chrono::day(static_cast<unsigned>(d.day))};
  std::chrono::weekday wd{std::chrono::sys_days(ymd)};
  // c_encoding maps Sunday to 0, so the table starts with Sonntag.
  return kNames[wd.c_encoding()];
}

Day ViennaText::DayOf(WallTime t) const {
  auto z = zone_.At(t);
  return Day{z.civil.year, z.civil.month, z.civil.day};
}

Result<WallTime> ViennaText::At(const Day& d, int hour, int minute, int second) const {
  auto r = zone_.FromCivil(timeutil::CivilTime{d.year, d.month, d.day, hour, minute, second});
  if (!r.ok()) return r.error();
  // Times skipped by a clock change fail. For any other kind, the result's first instant is
  // returned.
  if (r->kind == timeutil::CivilKind::kSkipped) {
    return Errorf("%s %s:%s does not exist in Vienna (clock change)", DateOf(d), Two(hour), Two(minute));
  }
  return r->first;
}

std::int64_t ViennaText::OffsetMs(WallTime t) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(zone_.At(t).offset).count();
}

bool IsRelative(std::string_view text) { return !text.empty() && (text[0] == '+' || text[0] == '-'); }

// Example: "+1.5h" strips the sign, reads "1.5" and unit "h", and gives 1.5 × 3600e9 = 5.4e12 ns.
// ".5s" and "5.s" fail the dot check. "1.2.3s" fails because from_chars stops before the end of
// the number.
Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t i = 0;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) != 0 || s[i] == '.')) ++i;
  std::string number(s.substr(0, i));
  std::string_view unit = s.substr(i);
  if (number.empty() || number.front() == '.' || number.back() == '.') {
    return Errorf("invalid duration %q (want e.g. \"+120s\", \"30m\", \"1500ms\")", text);
  }
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return Errorf("invalid duration %q", text);
  double unit_ns = 0;
  if (unit == "ms") {
    unit_ns = 1e6;
  } else if (unit == "s") {
    unit_ns = 1e9;
  } else if (unit == "m") {
    unit_ns = 60e9;
  } else if (unit == "h") {
    unit_ns = 3600e9;
  } else if (unit == "d") {
    unit_ns = 86400e9;
  } else {
    return Errorf("invalid duration %q: unit must be ms, s, m, h or d", text);
  }
  double ns = value * unit_ns;
  // The 1e18 ns cap, about 31.7 years, stays well inside the signed 64-bit range that the cast
  // needs.
  if (!std::isfinite(ns) || ns > 1e18) return Errorf("invalid duration %q: too large", text);
  Duration d(static_cast<std::int64_t>(std::llround(ns)));
  return negative ? -d : d;
}

Result<WallTime> ParseTime(std::string_view text, WallTime base, const ViennaText& vienna, bool round_up_to_minute) {
  if (IsRelative(text)) {
    auto d = ParseDuration(text);
    if (!d.ok()) return d.error();
    WallTime t = base + std::chrono::duration_cast<WallTime::duration>(*d);
    // Rounding up only applies to relative times. Example: a result at 10:15:30 Vienna time floors
    // to 10:15:00 and becomes 10:16:00, while an exact 10:15:00 is returned as it is.
    if (!round_up_to_minute) return t;
    auto z = vienna.zone().At(t);
    if (z.civil.second == 0 && z.subsecond.count() == 0) return t;
    auto floor = t - std::chrono::seconds(z.civil.second) - std::chrono::duration_cast<WallTime::duration>(z.subsecond);
    return floor + std::chrono::minutes(1);
  }
  // Any 'T' in the text selects RFC 3339 parsing, which carries its own offset and ignores base.
  if (text.find('T') != std::string_view::npos) {
    auto r = timeutil::ParseRFC3339(text);
    if (!r.ok()) return r.error();
    return *r;
  }
  // "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS", Vienna wall clock.
  Day d;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // Only lengths 16 and 19 pass, e.g. "2025-09-01 10:00" or the same text with ":SS" added.
  bool ok = (text.size() == 16 || text.size() == 19) && Digits(text, 0, 4, d.year) && text[4] == '-' &&
            Digits(text, 5, 2, d.month) && text[7] == '-' && Digits(text, 8, 2, d.day) && text[10] == ' ' &&
            Digits(text, 11, 2, hour) && text[13] == ':' && Digits(text, 14, 2, minute);
  if (ok && text.size() == 19) ok = text[16] == ':' && Digits(text, 17, 2, second);
  if (!ok) {
    return Errorf("invalid time %q (want \"+120s\", \"2025-09-01 10:00\" (Vienna) or RFC 3339)", text);
  }
  auto t = vienna.At(d, hour, minute, second);
  if (!t.ok()) return Errorf("invalid time %q: %s", text, t.error().Message());
  return *t;
}

Result<Day> ParseDay(std::string_view text, WallTime base, const ViennaText& vienna) {
  if (IsRelative(text)) {
    auto d = ParseDuration(text);
    if (!d.ok()) return d.error();
    return vienna.DayOf(base + std::chrono::duration_cast<WallTime::duration>(*d));
  }
  Day d;
  bool ok = text.size() == 10 && Digits(text, 0, 4, d.year) && text[4] == '-' && Digits(text, 5, 2, d.month) &&
            text[7] == '-' && Digits(text, 8, 2, d.day);
  // ymd.ok() rejects days the calendar lacks, e.g. "2026-02-30", which the digit checks alone
  // would accept.
  std::chrono::year_month_day ymd{std::chrono::year(d.year), std::chrono::month(static_cast<unsigned>(d.month)),
                                  std::chrono::day(static_cast<unsigned>(d.day))};
  if (!ok || !ymd.ok()) return Errorf("invalid day %q (want \"2026-01-12\" or \"+30d\")", text);
  return d;
}

}  // namespace tav::testbed::core
