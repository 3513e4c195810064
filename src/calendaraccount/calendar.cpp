// Validation, parsing and building of enrollment calendar texts. UTF-8 checks and code-point
// steps come from GLib; the format itself is small and strict enough to read by hand.
#include <glib.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/timeutil/timeutil.h"
#include "calendaraccount/calendaraccount.h"

#ifndef TAVOLENDA_CALENDAR_UID_DOMAIN
#error "TAVOLENDA_CALENDAR_UID_DOMAIN must come from config/calendar.json"
#endif

namespace tav::calendaraccount {

namespace {

// The four lines every calendar must start with, in this order. Scan compares them exactly and the
// builder writes them.
constexpr std::array<std::string_view, 4> kHeader = {
    "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Tavolenda//Enrollment opening//EN", "CALSCALE:GREGORIAN"};
constexpr std::string_view kEnd = "END:VCALENDAR";
constexpr std::string_view kCRLF = "\r\n";
// The only reminder offsets allowed, in minutes before the start; each may appear at most once per
// event.
constexpr std::array<int, 4> kTriggers = {5, 15, 60, 1440};
constexpr std::size_t kMaxTitleCodePoints = 500;

// Every structural failure returns the same error, without saying which rule broke.
Error Invalid() { return Error::New(kInvalidCalendar); }

bool ValidUTF8(std::string_view s) { return g_utf8_validate_len(s.data(), static_cast<gssize>(s.size()), nullptr); }

// Built once on first use; QuoteMeta makes the domain's dots literal. A UID is "lv-", four digits,
// a YYYYMMDDTHHMMSSZ time, '@' and the domain.
const re2::RE2& UIDPattern() {
  static const re2::RE2 kPattern("^lv-[0-9]{4}-[0-9]{8}T[0-9]{6}Z@" + re2::RE2::QuoteMeta(UIDDomain()) + "$");
  return kPattern;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A value after `prefix` that is valid escaped text.
bool ValidEscaped(std::string_view line, std::string_view prefix) {
  // The value must be non-empty and contain no raw ',' or ';'. A backslash must be followed by a
  // backslash, n, N, ';' or ','.
  if (!StartsWith(line, prefix) || line.size() == prefix.size()) return false;
  std::string_view v = line.substr(prefix.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == ',' || c == ';') return false;
    if (c == '\\') {
      // A backslash as the last character has nothing to escape.
      if (i + 1 >= v.size()) return false;
      const char n = v[i + 1];
      if (n != '\\' && n != 'n' && n != 'N' && n != ';' && n != ',') return false;
      ++i;
    }
  }
  return true;
}

// The trigger's minutes, or 0 when the line is none of the four.
int TriggerMinutes(std::string_view line) {
  for (int m : kTriggers) {
    // Matches the whole line, so "TRIGGER:-PT15M" gives 15 while "TRIGGER:-PT30M" gives 0. Zero is
    // not an allowed offset, so callers can treat it as a miss.
    if (line == "TRIGGER:-PT" + std::to_string(m) + "M") return m;
  }
  return 0;
}

// One logical line and the physical lines it came from.
struct Logical {
  std::string text;
  // Index of the physical line that began this logical line; physical_count also counts its
  // continuation lines.
  std::size_t first_physical = 0;
  std::size_t physical_count = 0;
};

// Output of Scan: views into the caller's text, the unfolded lines, and where each event lies. The
// views stay valid only while that text lives.
struct Scanned {
  std::vector<std::string_view> physical;
  std::vector<Logical> logical;
  // Each event as [first, last] logical line indices.
  std::vector<std::pair<std::size_t, std::size_t>> events;
};

// Validates a whole calendar and records its layout in out. It splits the text on CR LF, unfolds
// continuation lines, and checks the fixed header and END line. It then cuts the rest into events
// at each END:VEVENT and validates each with ValidateEnrollmentCalendarEvent. On failure, out may
// be partly filled.
Error Scan(std::string_view text, WallTime now, Scanned* out) {
  if (text.empty() || text.size() > kMaxCalendarBytes || !ValidUTF8(text)) return Invalid();
  // The text must end in CR LF. The final pair is dropped so that splitting yields no trailing
  // empty line.
  if (text.size() < 2 || text.substr(text.size() - 2) != kCRLF) return Invalid();
  std::string_view body = text.substr(0, text.size() - 2);
  std::vector<std::string_view>& physical = out->physical;
  for (std::size_t pos = 0;;) {
    const std::size_t end = body.find(kCRLF, pos);
    // The piece after the last CR LF runs to the end of the body.
    physical.push_back(body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  std::vector<Logical>& logical = out->logical;
  for (std::size_t i = 0; i < physical.size(); ++i) {
    std::string_view line = physical[i];
    // Empty lines are refused, so two CR LF in a row fail. A bare CR, LF or tab left inside a line
    // fails the control-byte check below.
    if (line.empty() || line.size() > kMaxLineBytes) return Invalid();
    for (char ch : line) {
      const auto b = static_cast<unsigned char>(ch);
      if (b < 0x20 || b == 0x7F) return Invalid();
    }
    // A line starting with a space continues the previous logical line. The space itself is
    // dropped, undoing AppendFolded.
    if (line[0] == ' ') {
      if (logical.empty()) return Invalid();
      logical.back().text.append(line.substr(1));
      ++logical.back().physical_count;
    } else {
      logical.push_back({std::string(line), i, 1});
    }
  }
  // Thirteen logical lines is the minimum: four header lines, an eight-line event without alarms,
  // and END:VCALENDAR.
  if (logical.size() <= 12 || logical.back().text != kEnd) return Invalid();
  for (std::size_t i = 0; i < kHeader.size(); ++i) {
    if (logical[i].text != kHeader[i]) return Invalid();
  }
  std::set<std::string> uids;
  const std::size_t last = logical.size() - 1;  // "END:VCALENDAR"
  for (std::size_t i = kHeader.size(); i < last;) {
    // Checked before each event is added, so at most kMaxEvents events are accepted.
    if (out->events.size() >= static_cast<std::size_t>(kMaxEvents)) return Invalid();
    std::size_t j = i;
    while (j < last && logical[j].text != "END:VEVENT") ++j;
    // Lines after the last END:VEVENT that do not reach another END:VEVENT are an incomplete
    // event.
    if (j == last) return Invalid();
    std::vector<std::string> lines;
    for (std::size_t k = i; k <= j; ++k) lines.push_back(logical[k].text);
    if (Error e = ValidateEnrollmentCalendarEvent(lines, now)) return e;
    // lines[1] is the whole UID line; a UID already seen in this calendar is refused.
    if (!uids.insert(lines[1]).second) return Invalid();
    out->events.emplace_back(i, j);
    i = j + 1;
  }
  return Error();
}

// Appends `line` folded at 75 bytes (never inside a UTF-8 sequence) and its CR LF.
void AppendFolded(std::string& out, std::string_view line) {
  // used counts the bytes on the current physical line, without its CR LF.
  std::size_t used = 0;
  const char* p = line.data();
  const char* end = line.data() + line.size();
  while (p < end) {
    // Steps by whole UTF-8 characters, so a fold never splits one. A null return at the end of the
    // range is treated as end.
    const char* next = g_utf8_find_next_char(p, end);
    if (next == nullptr) next = end;
    const auto len = static_cast<std::size_t>(next - p);
    // A fold is inserted before a character that would pass the limit. The new line's leading
    // space counts as its first byte, so each physical line stays within kMaxLineBytes, as Scan
    // requires.
    if (used + len > kMaxLineBytes) {
      out.append("\r\n ");
      used = 1;
    }
    out.append(p, len);
    used += len;
    p = next;
  }
  out.append(kCRLF);
}

bool FourDigits(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A control character other than tab, CR and LF (C0, DEL and C1); the text is valid UTF-8.
bool HasForbiddenControl(std::string_view s) {
  // Decodes code points, so two-byte C1 controls U+0080 to U+009F are found too. Tab, CR and LF
  // are allowed because EscapeText rewrites them.
  const char* p = s.data();
  const char* end = s.data() + s.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char(p);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || (c >= 0x7F && c <= 0x9F)) return true;
    p = g_utf8_next_char(p);
  }
  return false;
}

// Code points are counted only after the UTF-8 check has passed, so g_utf8_strlen always sees
// valid text.
Error CheckText(const std::string& where, const std::string& field, std::string_view s, bool required, bool limited) {
  if (!ValidUTF8(s)) return Errorf("%s: %s is not UTF-8 text", where, field);
  if (required && s.empty()) return Errorf("%s: %s is empty", where, field);
  if (limited &&
      static_cast<std::size_t>(g_utf8_strlen(s.data(), static_cast<gssize>(s.size()))) > kMaxTitleCodePoints) {
    return Errorf("%s: %s is longer than %d characters", where, field, static_cast<std::int64_t>(kMaxTitleCodePoints));
  }
  if (HasForbiddenControl(s)) return Errorf("%s: %s contains a control character", where, field);
  return Error();
}

// Only the title is required and length-limited; the semester may be empty and has no limit.
Error CheckCourse(const std::string& where, const Course& c) {
  if (!FourDigits(c.number)) return Errorf("%s: number must be four digits", where);
  if (Error e = CheckText(where, "title", c.title, true, true)) return e;
  return CheckText(where, "semester", c.semester, false, false);
}

// Gives, for example, "Main course: 1234 · Title (semester)". The parentheses are left out for an
// empty semester.
std::string CourseLine(std::string_view label, const Course& c) {
  std::string s = std::string(label) + ": " + c.number + " · " + c.title;
  if (!c.semester.empty()) s += " (" + c.semester + ")";
  return s;
}

}  // namespace

std::string_view UIDDomain() { return TAVOLENDA_CALENDAR_UID_DOMAIN; }

// Removes '-' and ':' from the RFC 3339 text, turning YYYY-MM-DDTHH:MM:SSZ into YYYYMMDDTHHMMSSZ.
std::string FormatBasicUTC(WallTime t) {
  std::string s = timeutil::FormatRFC3339(t);
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '-' || c == ':'; }), s.end());
  return s;
}

std::optional<WallTime> ParseBasicUTC(std::string_view text) {
  // Accepts only the 16-character YYYYMMDDTHHMMSSZ form. The text is rebuilt as RFC 3339, so the
  // remaining checks are left to ParseRFC3339.
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  }
  std::string rfc = std::string(text.substr(0, 4)) + "-" + std::string(text.substr(4, 2)) + "-" +
                    std::string(text.substr(6, 2)) + "T" + std::string(text.substr(9, 2)) + ":" +
                    std::string(text.substr(11, 2)) + ":" + std::string(text.substr(13, 2)) + "Z";
  auto t = timeutil::ParseRFC3339(rfc);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// Escapes a text value: a backslash, ';' and ',' get a backslash in front; CR LF, a lone CR and LF
// each become \n; and a tab becomes a space. "a;b" becomes "a\;b".
std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        // A CR followed by LF is one line break, so the LF is skipped.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n':
        out += "\\n";
        break;
      case ';':
        out += "\\;";
        break;
      case ',':
        out += "\\,";
        break;
      case '\t':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Reverses the escapes. \n or \N gives a line break, any other escaped character stands for
// itself, and a backslash at the very end is kept.
std::string UnescapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char n = text[++i];
    out += (n == 'n' || n == 'N') ? '\n' : n;
  }
  return out;
}

// Matches both names BuildEnrollmentCalendar gives: one for a single course and one for several
// plans.
bool IsSuggestedFileName(std::string_view name) {
  static const re2::RE2 kPattern(R"(^tavolenda-(?:lv-[0-9]{4}|lvs)-[0-9]{8}T[0-9]{6}Z\.ics$)");
  return re2::RE2::FullMatch(name, kPattern);
}

// Checks one event's unfolded lines in a fixed order: BEGIN, UID, DTSTAMP, DTSTART, SUMMARY,
// DESCRIPTION, TRANSP, zero to four five-line alarms, then END.
Error ValidateEnrollmentCalendarEvent(const std::vector<std::string>& lines, WallTime now) {
  const std::size_t n = lines.size();
  // Eight fixed lines plus five per alarm, so 8, 13, 18, 23 or 28 lines.
  if (n < 8 || n > 28 || (n - 8) % 5 != 0) return Invalid();
  if (lines[0] != "BEGIN:VEVENT" || lines[6] != "TRANSP:TRANSPARENT" || lines[n - 1] != "END:VEVENT") {
    return Invalid();
  }
  if (!StartsWith(lines[1], "UID:")) return Invalid();
  const std::string_view uid = std::string_view(lines[1]).substr(4);
  if (!re2::RE2::FullMatch(uid, UIDPattern())) return Invalid();
  if (!StartsWith(lines[2], "DTSTAMP:") || !StartsWith(lines[3], "DTSTART:")) return Invalid();
  const auto stamp = ParseBasicUTC(std::string_view(lines[2]).substr(8));
  const auto start = ParseBasicUTC(std::string_view(lines[3]).substr(8));
  if (!stamp || !start) return Invalid();
  // The start must lie after now, and the stamp may be at most 60 seconds later than now.
  if (!(*start > now) || *stamp > now + std::chrono::seconds(60)) return Invalid();
  // The UID must carry the start time it announces, written as -YYYYMMDDTHHMMSSZ@.
  if (uid.find("-" + FormatBasicUTC(*start) + "@") == std::string_view::npos) return Invalid();
  if (!ValidEscaped(lines[4], "SUMMARY:") || !ValidEscaped(lines[5], "DESCRIPTION:")) return Invalid();
  std::set<int> used;
  for (std::size_t a = 7; a + 1 < n; a += 5) {
    if (lines[a] != "BEGIN:VALARM") return Invalid();
    const int minutes = TriggerMinutes(lines[a + 1]);
    // Each alarm offset must be one of kTriggers and must not repeat within the event.
    if (minutes == 0 || !used.insert(minutes).second) return Invalid();
    // Every reminder must still be in the future. A 60-minute alarm on an event starting 30
    // minutes from now is refused.
    if (!(*start - std::chrono::minutes(minutes) > now)) return Invalid();
    if (lines[a + 2] != "ACTION:DISPLAY" || !ValidEscaped(lines[a + 3], "DESCRIPTION:") ||
        lines[a + 4] != "END:VALARM") {
      return Invalid();
    }
  }
  return Error();
}

Error ValidateEnrollmentCalendar(std::string_view text, WallTime now) {
  // Runs the full scan and discards the layout.
  Scanned s;
  return Scan(text, now, &s);
}

Result<std::vector<Event>> ParseEnrollmentCalendar(std::string_view text, WallTime now) {
  Scanned s;
  if (Error e = Scan(text, now, &s)) return e;
  std::string header;
  // The physical lines before the first event's first line form the header, copied still folded.
  const std::size_t header_end = s.logical[kHeader.size()].first_physical;
  for (std::size_t i = 0; i < header_end; ++i) header.append(s.physical[i]).append(kCRLF);
  std::vector<Event> events;
  for (const auto& [first, last] : s.events) {
    Event ev;
    const auto& lines = s.logical;
    // The offsets skip the already validated prefixes: 4 for UID:, 8 for DTSTART: and SUMMARY:,
    // and 12 for DESCRIPTION:.
    ev.uid = lines[first + 1].text.substr(4);
    // Scan already parsed this DTSTART, so the optional holds a value.
    ev.start = *ParseBasicUTC(std::string_view(lines[first + 3].text).substr(8));
    ev.summary = UnescapeText(std::string_view(lines[first + 4].text).substr(8));
    ev.description = UnescapeText(std::string_view(lines[first + 5].text).substr(12));
    for (std::size_t a = first + 7; a < last; a += 5) {
      std::string_view t = lines[a + 1].text;
      // Strips "TRIGGER:-PT" and the trailing M, leaving the validated minutes, such as 15.
      t.remove_prefix(std::string_view("TRIGGER:-PT").size());
      t.remove_suffix(1);
      ev.reminders.push_back(std::stoi(std::string(t)));
    }
    // reminder is the first alarm in file order.
    if (!ev.reminders.empty()) ev.reminder = ev.reminders.front();
    ev.ics = header;
    // p_end is one past the last physical line of END:VEVENT, so the event's folded continuation
    // lines are copied too.
    const std::size_t p_end = lines[last].first_physical + lines[last].physical_count;
    for (std::size_t p = lines[first].first_physical; p < p_end; ++p) ev.ics.append(s.physical[p]).append(kCRLF);
    ev.ics.append(kEnd).append(kCRLF);
    events.push_back(std::move(ev));
  }
  return events;
}

// Checks every plan and writes the folded calendar text. It then parses its own output with
// ParseEnrollmentCalendar, so the result meets the same rules an imported calendar must meet, and
// the returned events come from that parse.
Result<BuiltCalendar> BuildEnrollmentCalendar(const std::vector<Plan>& plans, WallTime now, Language language) {
  if (plans.empty()) return Error::New("no plans");
  if (plans.size() > static_cast<std::size_t>(kMaxEvents)) {
    return Errorf("more than %d plans", static_cast<std::int64_t>(kMaxEvents));
  }
  const bool de = language == Language::kGerman;
  // DTSTAMP is now cut to whole seconds, the precision the basic UTC form holds.
  const WallTime stamp = std::chrono::floor<std::chrono::seconds>(now);
  std::string text;
  for (std::string_view h : kHeader) AppendFolded(text, h);
  std::set<std::string> uids;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const Plan& p = plans[i];
    const std::string where = Sprintf("plans[%d]", static_cast<std::int64_t>(i));
    if (Error e = CheckCourse(where, p.course)) return e;
    if (p.backup) {
      if (Error e = CheckCourse(where + ".backup", *p.backup)) return e;
    }
    // DTSTART is written in the seconds-only form and read back with ParseBasicUTC, so the opening
    // must fall on a whole second.
    if (std::chrono::floor<std::chrono::seconds>(p.opens) != p.opens) {
      return Errorf("%s: opening must be a whole second", where);
    }
    if (!(p.opens > now)) return Errorf("%s: opening is not after now", where);
    std::vector<int> alarms;
    std::set<int> seen;
    for (int m : p.alarms) {
      if (std::find(kTriggers.begin(), kTriggers.end(), m) == kTriggers.end()) {
        return Errorf("%s: alarm %d is not one of 5, 15, 60, 1440 minutes", where, m);
      }
      if (!seen.insert(m).second) return Errorf("%s: alarm %d repeated", where, m);
      // Alarms already due are left out rather than refused, since validation would reject them.
      // The order follows p.alarms.
      if (p.opens - std::chrono::minutes(m) > now) alarms.push_back(m);
    }
    const std::string opening = FormatBasicUTC(p.opens);
    // The UID holds the course number and the opening, so two plans for the same course and
    // opening clash.
    const std::string uid = "lv-" + p.course.number + "-" + opening + "@" + std::string(UIDDomain());
    if (!uids.insert(uid).second) return Errorf("%s: repeated UID %s", where, uid);

    const std::string summary =
        std::string(de ? "Anmeldestart LV " : "Enrollment opens: ") + p.course.number + " · " + p.course.title;
    std::string description = CourseLine(de ? "Haupt-LV" : "Main course", p.course);
    // Description lines are joined with LF, which EscapeText turns into \n.
    if (p.backup) description += "\n" + CourseLine(de ? "Ersatz-LV" : "Backup course", *p.backup);
    description += de ? "\nTavolenda öffnen und die LV-Anmeldung vorbereiten."
                      : "\nOpen Tavolenda and prepare your course enrollment.";
    description += de ? "\nDieser Kalendereintrag startet keine Anmeldung. Erinnerungen werden von deiner "
                        "Kalender-App gesteuert."
                      : "\nThis calendar entry does not start an enrollment. Your calendar app controls reminders.";
    // Escaped once, then used for SUMMARY and as each alarm's DESCRIPTION.
    const std::string summary_escaped = EscapeText(summary);
    AppendFolded(text, "BEGIN:VEVENT");
    AppendFolded(text, "UID:" + uid);
    AppendFolded(text, "DTSTAMP:" + FormatBasicUTC(stamp));
    AppendFolded(text, "DTSTART:" + opening);
    AppendFolded(text, "SUMMARY:" + summary_escaped);
    AppendFolded(text, "DESCRIPTION:" + EscapeText(description));
    AppendFolded(text, "TRANSP:TRANSPARENT");
    for (int m : alarms) {
      AppendFolded(text, "BEGIN:VALARM");
      AppendFolded(text, "TRIGGER:-PT" + std::to_string(m) + "M");
      AppendFolded(text, "ACTION:DISPLAY");
      AppendFolded(text, "DESCRIPTION:" + summary_escaped);
      AppendFolded(text, "END:VALARM");
    }
    AppendFolded(text, "END:VEVENT");
    // Once the text is too large, the remaining plans are skipped. The size check after END then
    // refuses the whole calendar.
    if (text.size() > kMaxCalendarBytes) break;  // refused below
  }
  AppendFolded(text, kEnd);
  if (text.size() > kMaxCalendarBytes) {
    return Errorf("calendar text is larger than %d bytes", static_cast<std::int64_t>(kMaxCalendarBytes));
  }
  // Re-parses the built text against the same now; on failure, the scan error is returned.
  auto events = ParseEnrollmentCalendar(text, now);
  if (!events.ok()) return events.error();
  BuiltCalendar built;
  // A single plan names the file after its course and opening; several plans use the stamp
  // instead.
  built.file_name = plans.size() == 1
                        ? "tavolenda-lv-" + plans[0].course.number + "-" + FormatBasicUTC(plans[0].opens) + ".ics"
                        : "tavolenda-lvs-" + FormatBasicUTC(stamp) + ".ics";
  built.text = std::move(text);
  built.events = std::move(*events);
  return built;
}

// Hashes a fixed prefix together with the UID, so the ID depends only on the UID.
std::string EventID(std::string_view uid) { return crypto::Sha256Hex("tavolenda-calendar-1:" + std::string(uid)); }

// ordered_json keeps keys in insertion order, so the dump and its hash are the same for the same
// event. Reminders are null rather than an empty array when there are none. The ics text is not
// part of the digest.
std::string EventDigest(const Event& event) {
  nlohmann::ordered_json j;
  j["Version"] = 2;
  j["UID"] = event.uid;
  j["Summary"] = event.summary;
  j["Description"] = event.description;
  j["Start"] = timeutil::FormatRFC3339(event.start);
  j["Reminders"] = event.reminders.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(event.reminders);
  return crypto::Sha256Hex(j.dump());
}

}  // namespace tav::calendaraccount
