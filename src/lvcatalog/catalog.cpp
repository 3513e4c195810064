/*
 * Turns a course-listing HTML page into Course records and serialises a Course to ordered JSON.
 * ParsePage takes type and title from the first heading that reads as a type abbreviation plus
 * title. It then keeps each table row whose first cell starts with a four-digit number and that
 * mentions registration, a seat ratio or a date window. For each kept row it fills in the seats,
 * the window dates (read as Vienna local time), the ECTS and a status derived from those dates and
 * the row text. Cell text always goes through SelectionText, so a <br> reads as a space.
 */
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/text/text.h"
#include "base/timeutil/timeutil.h"
#include "lvcatalog/internal.h"
#include "lvcatalog/lvcatalog.h"

namespace tav::lvcatalog {

namespace {

const RE2& CourseNumberPattern() {
  // Four digits at the start of the cell, followed by a non-digit or the end. "1234/5" matches,
  // while "12345" and "Nr. 1234" do not.
  static const RE2 kRe(R"(^\s*(\d{4})(?:\D|$))");
  return kRe;
}
const RE2& TermPattern() {
  // Matches "WiSe 2025", "SoSe 2026" or a standalone "SU", in any case.
  static const RE2 kRe(R"((?i)\b(?:WiSe|SoSe)\s+\d{4}\b|\bSU\b)");
  return kRe;
}
const RE2& SeatPattern() {
  // The first ratio in the row counts: "12 / 30" means 12 free seats out of 30.
  static const RE2 kRe(R"((\d+)\s*/\s*(\d+))");
  return kRe;
}
const RE2& WindowPattern() {
  // "ab" marks an opening and "bis" a closing. The captures are kind, day, month, year, hour and
  // minute, as in "ab 01.09.2025 10:00".
  static const RE2 kRe(R"((?i)\b(ab|bis)\s+(\d{1,2})\.(\d{1,2})\.(\d{4})\s+(\d{1,2}):(\d{2}))");
  return kRe;
}
const RE2& HeadingPattern() {
  // "VUE Grundlagen der Volkswirtschaft" gives the type VUE and the title. A heading like
  // "Willkommen" has no type and does not match.
  static const RE2 kRe(R"((?i)^\s*(VUE|LVP|PI|VO|UE|SE|VUW|FS|AG|KS|PRF|SU)\s+(.{2,140}?)\s*$)");
  return kRe;
}
const RE2& LineBreakPattern() {
  static const RE2 kRe(R"((?i)<br\s*/?>)");
  return kRe;
}
const RE2& EctsCellPattern() {
  // Either "ECTS-Punkte: 4,5" (first capture) or "4 ECTS" (second capture). The whole cell must
  // match.
  static const RE2 kRe(
      R"((?i)^(?:ECTS(?:-Punkte)?\s*:?\s*(\d+(?:[.,]\d{1,2})?)|(\d+(?:[.,]\d{1,2})?)\s*ECTS(?:-Punkte)?)$)");
  return kRe;
}
const RE2& BareNumberPattern() {
  // A bare number counts only in a column whose header reads "ECTS".
  static const RE2 kRe(R"(^\d+(?:[.,]\d{1,2})?$)");
  return kRe;
}

// The first `n` bytes of s, not cutting a UTF-8 sequence in half.
std::string CutBytes(const std::string& s, size_t n) {
  // Steps back over UTF-8 continuation bytes so the cut lands before a lead byte. For example,
  // with 139 'a' followed by "ää" and n=140, byte 140 is a continuation byte, so the result is the
  // 139 'a' alone.
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool ParseInt(const std::string& digits, long long* out) {
  // At most 18 digits always fit in a long long, so atoll cannot overflow. Callers pass only \d+
  // captures.
  if (digits.empty() || digits.size() > 18) return false;
  *out = std::atoll(digits.c_str());
  return true;
}

}  // namespace

// ordered_json keeps insertion order, which fixes the key order the JSON test expects. "ects" is
// written only when the value is set.
nlohmann::ordered_json ToJSON(const Course& c) {
  nlohmann::ordered_json j;
  j["number"] = c.number;
  j["type"] = c.type;
  j["title"] = c.title;
  j["semester"] = c.semester;
  j["status"] = c.status;
  j["opens_at"] = c.opens_at;
  j["closes_at"] = c.closes_at;
  j["free_seats"] = c.free_seats;
  j["total_seats"] = c.total_seats;
  j["target_url"] = c.target_url;
  if (c.ects) {
    double v = *c.ects;
    // Whole values are written as integers: 4.0 becomes 4, while 4.5 stays a float.
    if (v == static_cast<double>(static_cast<long long>(v))) {
      j["ects"] = static_cast<long long>(v);
    } else {
      j["ects"] = v;
    }
  }
  return j;
}

// The helper test shows non-breaking spaces and whitespace runs collapsing to single spaces,
// trimmed at both ends.
std::string NormalizedText(std::string_view s) { return text::Collapse(s); }

// Each <br> is replaced by a space and the fragment is parsed again, so "1234<br>SoSe 2026" reads
// as "1234 SoSe 2026" instead of running together.
std::string SelectionText(const html::Node& element) {
  static const html::Selector kBreak = html::Selector::MustParse("br");
  // Without a line break the re-parsed text is the element's own text.
  if (!element.SelectFirst(kBreak)) return NormalizedText(element.Text());
  std::string inner = element.InnerHtml();
  RE2::GlobalReplace(&inner, LineBreakPattern(), " ");
  return NormalizedText(html::Document::Parse(inner).Text());
}

std::pair<std::string, std::string> CourseCell(const html::Node& cell) {
  std::string s = SelectionText(cell);
  std::string number;
  // With no course number the pair is empty, and ParsePage skips the row.
  if (!RE2::PartialMatch(s, CourseNumberPattern(), &number)) return {"", ""};
  std::string term;
  re2::StringPiece input(s);
  re2::StringPiece match;
  if (TermPattern().Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) {
    term = NormalizedText(std::string_view(match.data(), match.size()));
  }
  return {number, term};
}

std::optional<WallTime> ParsePortalDate(int day, int month, int year, int hour, int minute) {
  // A time in the spring gap, such as 30.03.2025 02:30, is rejected. For a time repeated in
  // autumn, the first instant is taken.
  auto lookup = timeutil::Vienna().FromCivil(timeutil::CivilTime{year, month, day, hour, minute, 0});
  if (!lookup.ok() || lookup->kind == timeutil::CivilKind::kSkipped) return std::nullopt;
  WallTime t = lookup->first;
  // The round trip rejects inputs that FromCivil normalised. For example, "31.02." or "24:00"
  // would come back as a different date or time.
  timeutil::CivilTime shown = timeutil::Vienna().At(t).civil;
  if (shown.year != year || shown.month != month || shown.day != day || shown.hour != hour || shown.minute != minute) {
    return std::nullopt;
  }
  return t;
}

std::string DeriveStatus(std::string_view row_text, WallTime now, std::optional<WallTime> opening, long long free_seats,
                         std::optional<WallTime> closing) {
  std::string lower = text::Lower(row_text);
  auto has = [&](std::string_view p) { return lower.find(p) != std::string::npos; };
  // Checks run in a fixed order. A future opening always gives "upcoming". Next, a past closing or
  // a closing phrase gives "closed", then "Anmeldung möglich" gives "open" or "full". Zero free
  // seats means "full", while any other value, including −1, falls through to "unknown".
  if (opening && *opening > now) return "upcoming";
  if ((closing && *closing < now) || has("frist abgelaufen") || has("anmeldefrist beendet") ||
      has("anmeldung nicht möglich") || has("anmeldung nicht moeglich")) {
    return "closed";
  }
  if (has("anmeldung möglich") || has("anmeldung moeglich")) return free_seats != 0 ? "open" : "full";
  return free_seats != 0 ? "unknown" : "full";
}

std::optional<double> RowECTS(const html::Node& row) {
  static const html::Selector kFirstRow = html::Selector::MustParse("tr");
  std::vector<html::Node> header;
  // The header is the first tr of the nearest enclosing table, which in listings is the row of th
  // cells.
  for (html::Node p = row.Parent(); p; p = p.Parent()) {
    if (p.Is("table")) {
      if (html::Node first = p.SelectFirst(kFirstRow)) header = first.ElementChildren();
      break;
    }
  }
  std::set<double> values;
  size_t i = 0;
  // i counts only td cells, so it lines up with the header columns.
  for (const auto& cell : row.ElementChildren()) {
    if (!cell.Is("td")) continue;
    std::string s = SelectionText(cell);
    std::string a, b, value;
    if (RE2::FullMatch(s, EctsCellPattern(), &a, &b)) {
      value = a.empty() ? b : a;
    } else if (i < header.size() && text::Lower(NormalizedText(header[i].Text())) == "ects" &&
               RE2::FullMatch(s, BareNumberPattern())) {
      value = s;
    }
    ++i;
    if (value.empty()) continue;
    for (char& c : value) {
      if (c == ',') c = '.';
    }
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    // Skips text that does not parse and values outside 0 to 1000, such as "ECTS 1001".
    if (end == value.c_str() || *end != '\0' || v < 0 || v > 1000) continue;
    values.insert(v);
  }
  // Disagreeing values give no ECTS. "4 ECTS" and "4,0" both parse to 4 and so leave a single
  // value.
  if (values.size() != 1) return std::nullopt;
  return *values.begin();
}

Result<std::vector<Course>> ParsePage(std::string_view html_text, std::string_view page_url, WallTime now) {
  static const html::Selector kHeadings = html::Selector::MustParse("h1, h2, h3, h4, strong, b");
  static const html::Selector kRows = html::Selector::MustParse("tr");
  static const html::Selector kCells = html::Selector::MustParse("td");
  html::Document doc = html::Document::Parse(html_text);

  std::string page_type, page_title;
  // Only the first matching heading is used, and its type is upper-cased.
  for (const auto& h : doc.Select(kHeadings)) {
    std::string t = NormalizedText(h.Text());
    std::string type, title;
    if (RE2::PartialMatch(t, HeadingPattern(), &type, &title)) {
      for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      page_type = type;
      page_title = NormalizedText(title);
      break;
    }
  }

  std::vector<Course> courses;
  for (const auto& tr : doc.Select(kRows)) {
    std::vector<html::Node> cells = tr.Select(kCells);
    // Rows with fewer than two td cells are skipped, including header rows made only of th.
    if (cells.size() < 2) continue;
    auto [number, term] = CourseCell(cells[0]);
    if (number.empty()) continue;
    std::string joined;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) joined += ' ';
      joined += SelectionText(cells[i]);
    }
    std::string row_text = NormalizedText(joined);
    std::string lower = text::Lower(row_text);
    // For example, the cell texts "anmelden", "12 / 30" or "ab 01.09.2025 10:00" each qualify the
    // row.
    bool qualifies = lower.find("anmeld") != std::string::npos || RE2::PartialMatch(row_text, SeatPattern()) ||
                     RE2::PartialMatch(row_text, WindowPattern());
    if (!qualifies) continue;

    Course c;
    c.ects = RowECTS(tr);
    c.number = number;
    c.semester = term;
    c.type = page_type;
    c.title = page_title;
    c.target_url = std::string(page_url);
    std::string free_text, total_text;
    // If either number has more than 18 digits, the seats keep their Course defaults.
    if (RE2::PartialMatch(row_text, SeatPattern(), &free_text, &total_text)) {
      long long f = 0, t = 0;
      if (ParseInt(free_text, &f) && ParseInt(total_text, &t)) {
        c.free_seats = f;
        c.total_seats = t;
      }
    }
    std::optional<WallTime> opening, closing;
    re2::StringPiece input(row_text);
    std::string kind, d, mo, y, h, mi;
    // Scans every window in the row: a later match of the same kind overrides an earlier one, and
    // invalid dates are skipped while the row still counts.
    while (RE2::FindAndConsume(&input, WindowPattern(), &kind, &d, &mo, &y, &h, &mi)) {
      auto t = ParsePortalDate(std::atoi(d.c_str()), std::atoi(mo.c_str()), std::atoi(y.c_str()), std::atoi(h.c_str()),
                               std::atoi(mi.c_str()));
      if (!t) continue;
      if (text::Lower(kind) == "ab") {
        opening = t;
        c.opens_at = timeutil::ViennaRFC3339(*t);
      } else {
        closing = t;
        c.closes_at = timeutil::ViennaRFC3339(*t);
      }
    }
    c.status = DeriveStatus(row_text, now, opening, c.free_seats, closing);
    // Without a page heading, the title comes from the second cell, cut to 140 bytes.
    if (c.title.empty()) c.title = CutBytes(SelectionText(cells[1]), 140);
    courses.push_back(std::move(c));
  }
  return courses;
}

}  // namespace tav::lvcatalog
