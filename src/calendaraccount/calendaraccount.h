// The enrollment calendar: the iCalendar text of registration openings that the front end builds
// and the native side saves, opens or splits into single events. The accepted shape is strict:
// four header lines, 1 to 100 events of fixed layout (UID, DTSTAMP, DTSTART, SUMMARY,
// DESCRIPTION, TRANSP, 0 to 4 display alarms), CR LF line ends, lines folded at 75 bytes, at most
// 524,288 bytes. Every refusal reads "invalid enrollment calendar".
//
// Also the builder of such texts (tests, scenarios, the inspector) and the stable identity and
// digest of an event that calendar synchronisation uses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/errors/errors.h"

namespace tav::calendaraccount {

inline constexpr std::size_t kMaxCalendarBytes = 524288;
inline constexpr int kMaxEvents = 100;
inline constexpr std::size_t kMaxLineBytes = 75;
inline constexpr const char* kInvalidCalendar = "invalid enrollment calendar";
// The file name offered when the front end suggests none that fits the pattern below.
inline constexpr const char* kDefaultFileName = "tavolenda-enrollment.ics";

// The fixed domain of every event UID (config/calendar.json, shared with the front-end build).
std::string_view UIDDomain();

// One event of an enrollment calendar.
struct Event {
  std::string uid;
  std::string summary;      // unescaped
  std::string description;  // unescaped; line breaks are "\n"
  // A complete one-event calendar: the header lines, the event's physical lines as they stood
  // (folded), "END:VCALENDAR", each ended by CR LF.
  std::string ics;
  WallTime start{};
  std::vector<int> reminders;   // alarm offsets in minutes, in file order
  std::optional<int> reminder;  // the first of them
};

// Accepts or refuses a whole calendar text at `now`.
Error ValidateEnrollmentCalendar(std::string_view text, WallTime now);
// Checks one event given as its logical (unfolded) lines, from "BEGIN:VEVENT" to "END:VEVENT".
Error ValidateEnrollmentCalendarEvent(const std::vector<std::string>& lines, WallTime now);
// Validates, then reads the events in file order.
Result<std::vector<Event>> ParseEnrollmentCalendar(std::string_view text, WallTime now);

// UTC time in the calendar's basic form "20260203T080000Z" (fraction dropped), and back (none
// unless the text is exactly that form with an existing date and time).
std::string FormatBasicUTC(WallTime t);
std::optional<WallTime> ParseBasicUTC(std::string_view text);

// The escaped form of a text value (backslash, line breaks, semicolon, comma; a tab becomes a
// space), and its reverse for text that passed validation.
std::string EscapeText(std::string_view text);
std::string UnescapeText(std::string_view text);

// A suggested file name the native side takes as the dialog's default:
// ^tavolenda-(?:lv-[0-9]{4}|lvs)-[0-9]{8}T[0-9]{6}Z\.ics$
bool IsSuggestedFileName(std::string_view name);

// ---- Building -------------------------------------------------------------------------------

struct Course {
  std::string number;    // four digits
  std::string title;     // 1 to 500 code points, no control characters but tab and line breaks
  std::string semester;  // may be empty
};

// One registration opening to remind of.
struct Plan {
  Course course;
  WallTime opens{};  // whole seconds, after `now`
  std::optional<Course> backup;
  std::vector<int> alarms;  // minutes before the opening: 5, 15, 60 or 1440, each at most once
};

enum class Language { kGerman, kEnglish };

struct BuiltCalendar {
  std::string text;
  // "tavolenda-lv-<number>-<opening>.ics" for one plan, "tavolenda-lvs-<now>.ics" for several.
  std::string file_name;
  // The text read back by ParseEnrollmentCalendar.
  std::vector<Event> events;
};

// The calendar of `plans` at `now` in the front end's words. Alarms keep their order; those
// whose moment is not after `now` are dropped. Refusals name the plan ("plans[2]: ...").
// The result always passes ValidateEnrollmentCalendar at `now`.
Result<BuiltCalendar> BuildEnrollmentCalendar(const std::vector<Plan>& plans, WallTime now, Language language);

// ---- Identity and digest of an event in a provider's calendar --------------------------------

// 64 lower-case hex digits of SHA-256 over "tavolenda-calendar-1:" + uid.
std::string EventID(std::string_view uid);
// 64 lower-case hex digits of SHA-256 over the compact JSON object {"Version":2,"UID","Summary",
// "Description","Start" (RFC 3339, UTC, "Z"),"Reminders" (null when none)}, keys in this order,
// only the escapes JSON requires.
std::string EventDigest(const Event& event);

}  // namespace tav::calendaraccount
