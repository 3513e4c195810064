// The grade list import and the helpers it shares with the exam import.
#include "grades/grades.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/text/text.h"
#include "grades/internal.h"

namespace tav::grades {

namespace internal {

// Compiles the date pattern on the first call only; the function-local static is then reused by
// every later caller, and C++ makes that first initialization run once even when several threads
// call at the same time.
const RE2& DateRe() {
  static const RE2 kRe(kDatePattern);
  return kRe;
}

// Wraps the number pattern in one capture group, so that FindAndConsume and PartialMatch can hand
// back the matched text itself.
const RE2& NumberGroupRe() {
  static const RE2 kRe("(" + std::string(kNumberPattern) + ")");
  return kRe;
}

const RE2& TimeRangeRe() {
  static const RE2 kRe(kTimeRangePattern);
  return kRe;
}

// Folds only ASCII letters, so other bytes, including every byte of a multi-byte UTF-8 character,
// must match exactly; texts of different byte length are never equal.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

PageDoc CheckedPage(webfetch::Page page) {
  // session_ended starts false and is set below; only page.url is moved here, so page.html is
  // still intact for the raw-text check that follows.
  PageDoc out{html::Document::Parse(page.html), std::move(page.url), false};
  // A page that still shows the portal's expired-session status after the recovery is the
  // session's end too, not a page without the wanted link.
  out.session_ended =
      IsAuthOrLoginUrl(text::Lower(out.url)) || IsLoginPageContent(out.doc) || IsLPISSessionExpiredPage(page.html);
  return out;
}

}  // namespace internal

namespace {

const std::string kMojibakeDash = "\xC3\xA2\xE2\x82\xAC\xE2\x80\x9D";  // "â€”"

// This is a substring test, not a word test, so the needle "note" also matches inside "noten"; the
// header and grade checks below rely on this.
bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (s.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool EqualsAny(std::string_view s, std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (s == v) return true;
  }
  return false;
}

// Only a to z are raised; any non-ASCII byte passes through unchanged.
std::string AsciiUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// substr clamps at the end of s, so a prefix longer than s simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Removes leading and trailing runes of `set` (UTF-8 texts both).
std::string TrimRunes(std::string_view s, const std::vector<std::string_view>& set) {
  // Passes repeat until one full pass removes nothing, so mixed wrappers come off in any order:
  // with "(" and ")" in the set, "((1))" becomes "1".
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (std::string_view r : set) {
      if (StartsWith(s, r)) {
        s.remove_prefix(r.size());
        changed = true;
      }
      if (s.size() >= r.size() && s.substr(s.size() - r.size()) == r) {
        s.remove_suffix(r.size());
        changed = true;
      }
    }
  }
  return std::string(s);
}

// A whole decimal number ("2", "-1.5", "4e1"); infinities and NaN are not numbers here.
std::optional<double> ParseDecimal(std::string_view s) {
  // std::from_chars takes no leading plus sign, so one is stripped here first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // The character whitelist turns away words such as "inf" or "nan" and hex forms before
  // from_chars could accept them.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+')) return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be used up, so "1.5.2" fails because parsing stops at the second dot; an
  // overflowing exponent such as "1e999" fails through the out-of-range error code.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Every number of the text (with "," read as ".").
std::vector<double> Numbers(std::string_view text) {
  // Commas become dots before matching, so "2,5" is read as 2.5.
  std::string s(text);
  for (char& c : s) {
    if (c == ',') c = '.';
  }
  std::vector<double> out;
  re2::StringPiece input(s);
  re2::StringPiece match;
  // FindAndConsume moves input past each match; a match that ParseDecimal rejects is dropped
  // without stopping the scan.
  while (RE2::FindAndConsume(&input, internal::NumberGroupRe(), &match)) {
    if (auto v = ParseDecimal(std::string_view(match.data(), match.size()))) out.push_back(*v);
  }
  return out;
}

// The first date of the text as DD.MM.YYYY; empty when none.
std::string FirstDate(std::string_view text) {
  std::string day, month, year;
  // DateRe must yield three groups, read in order as day, month and year.
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), internal::DateRe(), &day, &month, &year)) {
    return "";
  }
  // A single-digit day or month gets a leading zero, so a day "3" and a month "4" become "03" and
  // "04"; the year stays as captured.
  if (day.size() < 2) day = "0" + day;
  if (month.size() < 2) month = "0" + month;
  return day + "." + month + "." + year;
}

// The text of the nodes below `node` before its first line break element, in document order.
void TextBeforeBreak(const html::Node& node, std::string* out, bool* stop) {
  // stop is shared by every level of the recursion, so a br nested deep inside an element ends the
  // walk in all the enclosing calls too.
  for (const html::Node& c : node.Children()) {
    if (*stop) return;
    if (c.Is("br")) {
      *stop = true;
      return;
    }
    // Only text nodes add to the output; any other node kind that is not an element, such as a
    // comment, is skipped.
    if (c.Kind() == html::NodeKind::kText) {
      *out += c.Data();
    } else if (c.IsElement()) {
      TextBeforeBreak(c, out, stop);
    }
  }
}

// Yields the cell's first visual line, e.g. "Analysis<br>Lecturer" gives "Analysis", with its
// whitespace collapsed.
std::string CollapsedBeforeBreak(const html::Node& node) {
  std::string s;
  bool stop = false;
  TextBeforeBreak(node, &s, &stop);
  return CleanWhitespace(s);
}

// Column positions of one table's header rows.
struct Columns {
  // -1 marks a column no header named; ReadRow's bounds check turns any negative position into
  // "absent".
  int title = -1;
  int sst = -1;
  int ects = -1;
  int date = -1;
  int grade = -1;
  // Set when one header names both hours and credits; that cell is then read as two numbers, SSt
  // first and ECTS second.
  bool combined = false;
};

bool InsideThead(const html::Node& row, const html::Node& table) {
  // The walk stops at the table itself, so a thead of an enclosing outer table never makes a
  // nested table's row count as a header.
  for (html::Node p = row.Parent(); p && !(p == table); p = p.Parent()) {
    if (p.Is("thead")) return true;
  }
  return false;
}

// Positions are only ever overwritten, never cleared, so a later header row in the same table
// replaces earlier positions and keeps the rest.
void ReadHeader(const std::vector<html::Node>& cells, Columns* c) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string t = text::CollapseLower(cells[i].Text());
    const int at = static_cast<int>(i);
    // "cp" and "lp" must be the whole header text, because as substrings they would match far too
    // many words.
    const bool credits = ContainsAny(t, {"ects", "credits", "leistungspunkte"}) || t == "cp" || t == "lp";
    const bool hours = ContainsAny(t, {"sst", "semesterstunde"});
    // Title words are tested first, so a header that holds both a title word and a grade word
    // counts as the title column.
    if (ContainsAny(
            t, {"titel", "lehrveranstaltung", "veranstaltung", "bezeichnung", "lv-name", "kurs", "fach", "modul"})) {
      c->title = at;
    } else if (hours && credits) {
      c->sst = at;
      c->ects = at;
      c->combined = true;
    } else if (hours) {
      c->sst = at;
    } else if (credits) {
      c->ects = at;
    } else if (ContainsAny(t, {"datum", "date", "termin"})) {
      c->date = at;
    } else if (ContainsAny(t, {"note", "beurteilung", "ergebnis", "grade", "bewertung"})) {
      c->grade = at;
    }
  }
}

// Because these are substring tests, "sehr gut" and "nicht genügend" are caught as well.
bool HasGradeWord(std::string_view lower) {
  return ContainsAny(lower, {"gut", "genügend", "genuegend", "befriedigend"});
}

// Builds one record from a data row, or returns nullopt when no name is found or the row carries
// too little data.
std::optional<GradeRecord> ReadRow(const std::vector<html::Node>& cells, const Columns& col) {
  const int n = static_cast<int>(cells.size());
  auto in = [n](int pos) { return pos >= 0 && pos < n; };
  // The selectors are parsed once and reused for every row.
  static const html::Selector kTitleCell = html::Selector::MustParse("td.erg_title");
  static const html::Selector kTypeElement = html::Selector::MustParse("b, span");
  static const html::Selector kSstCell = html::Selector::MustParse("td.erg_sst, td[class*='sst']");
  static const html::Selector kEctsCell = html::Selector::MustParse("td.erg_ects, td[class*='ects']");

  GradeRecord r;
  // Name and type.
  int title_cell = -1;
  // A cell with the erg_title class wins over the title column taken from the header.
  for (int i = 0; i < n; ++i) {
    if (cells[i].Matches(kTitleCell)) {
      title_cell = i;
      break;
    }
  }
  if (title_cell >= 0) {
    // A clone is edited, so removing the type element never changes the caller's document.
    html::Node copy = cells[title_cell].Clone();
    // The course type comes from the first b or span, from its text or else from its title
    // attribute, and it must be a whole known code.
    if (html::Node first = copy.SelectFirst(kTypeElement)) {
      const std::string own = first.Text();
      const std::string title = first.AttrOr("title");
      std::string type;
      if (IsCourseType(own)) {
        type = AsciiUpper(CleanWhitespace(own));
      } else if (IsCourseType(title)) {
        type = AsciiUpper(CleanWhitespace(title));
      }
      if (!type.empty()) {
        r.type = type;
        // When the type element sits inside another b or span, the wrapper is removed so that none
        // of its text is left in the name.
        html::Node parent = first.Parent();
        if (parent.Is("b") || parent.Is("span")) {
          parent.Remove();
        } else {
          first.Remove();
        }
      }
    }
    r.name = CollapsedBeforeBreak(copy);
    // A cell that opens with a br has nothing before it; the breaks are then read as spaces and
    // the whole text is used, and as a last resort the untouched original cell, type included.
    if (r.name.empty()) {
      for (html::Node br : copy.Select(html::Selector::MustParse("br"))) br.ReplaceWithText(" ");
      r.name = CleanWhitespace(copy.Text());
    }
    if (r.name.empty()) r.name = CleanWhitespace(cells[title_cell].Text());
  } else if (in(col.title)) {
    r.name = CollapsedBeforeBreak(cells[col.title]);
    if (r.name.empty()) r.name = CleanWhitespace(cells[col.title].Text());
  }
  if (r.name.empty()) return std::nullopt;

  // Without a marked type, a leading code followed by a space is split off: "VO Analysis" becomes
  // type VO and name "Analysis".
  if (r.type.empty()) {
    for (std::string_view code : {"PI", "LVP", "VUE", "VO", "KS", "AG", "SE"}) {
      const std::string prefix = std::string(code) + " ";
      if (StartsWith(r.name, prefix)) {
        r.type = std::string(code);
        r.name = std::string(text::TrimSpace(std::string_view(r.name).substr(prefix.size())));
        break;
      }
    }
  }

  // SSt and ECTS.
  bool has_sst = false;
  bool has_ects = false;
  // A combined cell such as "2 / 4" gives SSt 2 and ECTS 4; with only one number, the ECTS stays
  // open for the steps below.
  if (col.combined && in(col.sst)) {
    const std::vector<double> nums = Numbers(cells[col.sst].Text());
    if (nums.size() >= 1) {
      r.sst = nums[0];
      has_sst = true;
    }
    if (nums.size() >= 2) {
      r.ects = nums[1];
      has_ects = true;
    }
  }
  // In combined mode col.ects equals col.sst, so any value still missing is read again from that
  // same cell.
  if (!has_sst && in(col.sst)) {
    if (auto v = ParseGermanFloat(cells[col.sst].Text())) {
      r.sst = *v;
      has_sst = true;
    }
  }
  if (!has_ects && in(col.ects)) {
    if (auto v = ParseGermanFloat(cells[col.ects].Text())) {
      r.ects = *v;
      has_ects = true;
    }
  }
  // Returns a null Node when no cell matches, which makes the if tests below fail.
  auto first_matching = [&cells](const html::Selector& sel) -> html::Node {
    for (const html::Node& c : cells) {
      if (c.Matches(sel)) return c;
    }
    return html::Node();
  };
  if (!has_sst) {
    if (html::Node c = first_matching(kSstCell)) {
      if (auto v = ParseGermanFloat(c.Text())) {
        r.sst = *v;
        has_sst = true;
      }
    }
  }
  if (!has_ects) {
    if (html::Node c = first_matching(kEctsCell)) {
      if (auto v = ParseGermanFloat(c.Text())) {
        r.ects = *v;
        has_ects = true;
      }
    }
  }
  // Only cells without a known role are scanned here; cells holding a date or a grade word are
  // skipped, and numbers above 40 are dropped, so a year or a long course number never becomes SSt
  // or ECTS.
  if (!has_sst || !has_ects) {
    std::vector<double> collected;
    for (int i = 0; i < n; ++i) {
      if (i == col.title || i == title_cell || i == col.date || i == col.grade || i == col.sst || i == col.ects) {
        continue;
      }
      const std::string cell_text = cells[i].Text();
      const std::string_view trimmed = text::TrimSpace(cell_text);
      if (RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), internal::DateRe())) continue;
      if (HasGradeWord(text::Lower(cell_text))) continue;
      for (double v : Numbers(cell_text)) {
        if (v <= 40) collected.push_back(v);
      }
    }
    // With both missing, the first two numbers are used in order: unlabeled cells "2" and "4" give
    // SSt 2 and ECTS 4. With only ECTS missing, the first number is taken; a missing SSt is filled
    // only when an SSt column exists.
    if (!has_sst && !has_ects) {
      if (collected.size() >= 1) {
        r.sst = collected[0];
        has_sst = true;
      }
      if (collected.size() >= 2) {
        r.ects = collected[1];
        has_ects = true;
      }
    } else if (!has_ects) {
      if (!collected.empty()) {
        r.ects = collected[0];
        has_ects = true;
      }
    } else if (in(col.sst) && !collected.empty()) {
      r.sst = collected[0];
      has_sst = true;
    }
  }

  // Date.
  if (in(col.date)) r.date = FirstDate(cells[col.date].Text());
  // Without a date column, or with no date in it, the first date found in any cell is used,
  // scanning left to right and including the title cell.
  if (r.date.empty()) {
    for (const html::Node& c : cells) {
      r.date = FirstDate(c.Text());
      if (!r.date.empty()) break;
    }
  }

  // Grade.
  if (in(col.grade)) {
    // A grade column is trusted as is; text that ParseGermanGrade does not know leaves grade 0 and
    // keeps that text.
    GermanGrade g = ParseGermanGrade(CleanWhitespace(cells[col.grade].Text()));
    r.grade = g.grade;
    r.grade_text = std::move(g.text);
  } else {
    // col.grade is -1 on this branch, so only cells with another known role are left out.
    std::vector<int> eligible;
    for (int i = 0; i < n; ++i) {
      if (i == col.title || i == title_cell || i == col.sst || i == col.ects || i == col.date) continue;
      eligible.push_back(i);
    }
    bool found = false;
    // The first pass takes only cells holding grade words or "bestanden"/"erfolg", so that a bare
    // count in some cell is not read as a grade.
    for (int i : eligible) {
      const std::string t = CleanWhitespace(cells[i].Text());
      const std::string lower = text::Lower(t);
      if (!HasGradeWord(lower) && !ContainsAny(lower, {"bestanden", "erfolg"})) continue;
      GermanGrade g = ParseGermanGrade(t);
      if (g.grade > 0) {
        r.grade = g.grade;
        r.grade_text = std::move(g.text);
        found = true;
        break;
      }
    }
    // The second pass accepts a cell that, once every date is removed, is just one digit from 1 to
    // 5: a cell reading "2" gives grade 2, "gut". The loop ends as soon as found is set.
    for (std::size_t k = 0; !found && k < eligible.size(); ++k) {
      std::string t = cells[eligible[k]].Text();
      RE2::GlobalReplace(&t, internal::DateRe(), "");
      const std::string digit(text::TrimSpace(t));
      if (digit.size() != 1 || digit[0] < '1' || digit[0] > '5') continue;
      GermanGrade g = ParseGermanGrade(digit);
      if (g.grade > 0) {
        r.grade = g.grade;
        r.grade_text = std::move(g.text);
        found = true;
      }
    }
  }

  // A row of at most two cells, with nothing but a name, is not a record.
  if (!(n > 2 || r.grade > 0 || has_sst || has_ects || !r.date.empty())) return std::nullopt;
  // The date is part of the key, so the same course taken on two dates gives two distinct keys.
  r.key = r.date.empty() ? r.name : r.name + " " + r.date;
  return r;
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------------

nlohmann::ordered_json ToJSON(const GradeRecord& r) {
  // ordered_json keeps insertion order, so the fields always come out in this order.
  nlohmann::ordered_json j;
  j["name"] = r.name;
  j["type"] = r.type;
  j["sst"] = r.sst;
  j["ects"] = r.ects;
  j["grade"] = r.grade;
  j["grade_text"] = r.grade_text;
  j["date"] = r.date;
  j["key"] = r.key;
  return j;
}

nlohmann::ordered_json ToJSON(const std::vector<GradeRecord>& records) {
  // An empty list gives an empty JSON array, not null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& r : records) j.push_back(ToJSON(r));
  return j;
}

// ---- Errors ----------------------------------------------------------------------------------

const Error& ErrSessionExpired() {
  // Built once; every call returns a reference to that same object.
  static const Error kE = Error::New("Sitzung abgelaufen, bitte im Portal neu einloggen");
  return kE;
}

const Error& ErrGradesLinkNotFound() {
  static const Error kE = Error::New("Noten-Link nicht gefunden");
  return kE;
}

// ---- Shared helpers --------------------------------------------------------------------------

const std::vector<std::string>& CourseTypes() {
  // IsCourseType checks against this list; it is longer than the list of prefixes that ReadRow
  // splits off names.
  static const std::vector<std::string> kTypes = {"PI", "LVP", "VUE", "VO", "VU", "KS", "AG", "SE", "UE", "PR",
                                                  "EX", "RE",  "PUE", "KU", "KO", "FS", "VL", "PS", "PK", "IK",
                                                  "GK", "VK",  "FK",  "KV", "PV", "RV", "FA", "FP", "IV", "DP"};
  return kTypes;
}

std::string CleanWhitespace(std::string_view text) { return text::Collapse(text); }

bool IsCourseType(std::string_view text) {
  // Only an exact, case-insensitive match of the whole text counts: " vo " is a type, "VO
  // Analysis" is not.
  const std::string t = AsciiUpper(CleanWhitespace(text));
  for (const std::string& code : CourseTypes()) {
    if (t == code) return true;
  }
  return false;
}

bool IsAuthOrLoginUrl(std::string_view lower_url) {
  // Expects an already lowercased URL; the markers match anywhere in it, path and query included.
  return ContainsAny(lower_url, {"login", "auth", "sso", "idp", "saml"});
}

bool IsLoginPageContent(const html::Document& doc) {
  static const html::Selector kPassword = html::Selector::MustParse("input[type='password']");
  static const html::Selector kTitle = html::Selector::MustParse("title");
  static const html::Selector kBody = html::Selector::MustParse("body");
  // Any password input field is enough to treat the page as a login page.
  if (doc.SelectFirst(kPassword)) return true;
  if (html::Node title = doc.SelectFirst(kTitle)) {
    if (ContainsAny(text::Lower(title.Text()), {"anmeldung", "login", "sign in", "auth"})) return true;
  }
  if (html::Node body = doc.SelectFirst(kBody)) {
    const std::string t = text::CollapseLower(body.Text());
    if (ContainsAny(t, {"sitzung abgelaufen", "session expired", "nicht angemeldet", "nicht eingeloggt",
                        "bitte im portal neu einloggen", "bitte neu anmelden", "bitte anmelden", "bitte einloggen",
                        "anmeldung erforderlich"})) {
      return true;
    }
  }
  return false;
}

bool IsLPISSessionExpiredPage(std::string_view html) {
  // Works on the raw HTML, lowercased as a whole, so the status marker is found even inside
  // attributes or scripts.
  const std::string lower = text::Lower(html);
  return ContainsAny(lower, {"b3k_pagestatus_login", "lpis session ist abgelaufen"});
}

Result<webfetch::Page> LoadPageWithSessionRecovery(const Token& token, webfetch::Navigator& navigator,
                                                   const std::string& target) {
  // A failed load is returned as its error; recovery is tried only for a page that loaded but
  // shows the expired status.
  Result<webfetch::Page> first = navigator.LoadPage(token, target);
  if (!first.ok()) return first.error();
  if (!IsLPISSessionExpiredPage(first->html)) return first;

  auto parsed = url::Parse(target);
  // When the target has no usable scheme and host, the expired page is returned as is, and the
  // caller's CheckedPage then marks the session as ended.
  if (!parsed.ok() || parsed->scheme.empty() || parsed->host.empty()) return first;
  // The root keeps the port: on a portal with a port of its own, the host alone is elsewhere.
  const std::string root = parsed->scheme + "://" + parsed->HostPort() + "/";
  // Loading the portal root is the recovery step; if it fails, the first expired page goes back to
  // the caller.
  Result<webfetch::Page> root_page = navigator.LoadPage(token, root);
  if (!root_page.ok()) return first;
  // Still expired at the root means the login is gone: the user is asked to log in, and the
  // expired root page is returned so the caller reports the session's end.
  if (IsLPISSessionExpiredPage(root_page->html)) {
    auto* prompter = webfetch::As<webfetch::LoginPrompter>(navigator);
    // The campus reads wrap the browser so that a cancellation never cuts a navigation; the
    // login prompt is the browser's, behind the wrapper.
    if (prompter == nullptr) {
      if (auto* wrapper = webfetch::As<webfetch::UninterruptedCatalogNavigator>(navigator)) {
        prompter = webfetch::As<webfetch::LoginPrompter>(wrapper->Inner());
      }
    }
    if (prompter != nullptr) prompter->PromptLogin();
    return root_page;
  }
  // After the root load, the target is tried once more; if that retry fails, the root page goes
  // back in its place.
  Result<webfetch::Page> again = navigator.LoadPage(token, target);
  if (again.ok()) return again;
  return root_page;
}

Result<PortalOrigin> ParsePortalOrigin(std::string_view origin) {
  auto u = url::Parse(text::TrimSpace(origin));
  // Only http or https with a host and no user info is accepted; the port is kept as given and may
  // be empty.
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_user) {
    return Errorf("invalid portal origin: %q", std::string(origin));
  }
  return PortalOrigin{u->scheme, u->host, u->port};
}

bool OnPortalOrigin(const url::URL& u, const PortalOrigin& origin) {
  // The scheme must match exactly, so an http URL never passes for an https origin; the host is
  // compared ignoring ASCII case.
  if (u.scheme != origin.scheme || u.has_user || !u.has_authority) return false;
  if (!internal::EqualsIgnoreAsciiCase(u.host, origin.host)) return false;
  // An origin without a port accepts any port on its host.
  if (origin.port.empty()) return true;
  // A missing port counts as the scheme's default, so for an https origin with port "443" a URL
  // without a port still matches.
  auto effective = [](const std::string& scheme, const std::string& port) {
    if (!port.empty()) return port;
    return std::string(scheme == "https" ? "443" : "80");
  };
  return effective(u.scheme, u.port) == effective(origin.scheme, origin.port);
}

// ---- Grades ----------------------------------------------------------------------------------

GermanGrade ParseGermanGrade(std::string_view input) {
  const std::string t = text::Lower(text::TrimSpace(input));
  // Empty text and dash markers mean "no grade", with empty text.
  if (t.empty() || t == "-" || t == kMojibakeDash) return {0, ""};
  // u is t with wrapping marks and spaces stripped, so "(2)" or "1*" still match the digit forms
  // below.
  const std::string u = TrimRunes(t, {" ", "*", "#", "(", ")", "\xC2\xA0", "\xC3\xA2", "\xE2\x82\xAC", "\xC2\xA1"});
  auto equals = [&t, &u](std::initializer_list<std::string_view> values) {
    return EqualsAny(t, values) || EqualsAny(u, values);
  };
  // The failing phrases come first, because "nicht genügend", "ungenügend" and "nicht bestanden"
  // contain "genügend" and "bestanden".
  if (ContainsAny(
          t, {"nicht genügend", "nicht genuegend", "ungenügend", "ungenuegend", "nicht bestanden", "ohne erfolg"}) ||
      equals({"5", "5.0", "5,0", "5.00", "5,00"})) {
    return {5, "nicht genügend"};
  }
  if (ContainsAny(t, {"sehr gut", "ausgezeichnet"}) || equals({"1", "1.0", "1,0", "1.00", "1,00"})) {
    return {1, "sehr gut"};
  }
  if (ContainsAny(t, {"befriedigend"}) || equals({"3", "3.0", "3,0", "3.00", "3,00"})) return {3, "befriedigend"};
  if (ContainsAny(t, {"genügend", "genuegend", "bestanden", "mit erfolg"}) ||
      equals({"4", "4.0", "4,0", "4.00", "4,00"})) {
    return {4, "genügend"};
  }
  // "gut" comes last, since "sehr gut" contains it.
  if (ContainsAny(t, {"gut"}) || equals({"2", "2.0", "2,0", "2.00", "2,00"})) return {2, "gut"};
  // Unknown text gives grade 0 and keeps the input exactly as passed in, untrimmed.
  return {0, std::string(input)};
}

std::optional<double> ParseGermanFloat(std::string_view input) {
  const std::string_view trimmed = text::TrimSpace(input);
  if (trimmed.empty() || trimmed == "-" || trimmed == kMojibakeDash) return std::nullopt;
  std::string s(trimmed);
  for (char& c : s) {
    if (c == ',') c = '.';
  }
  // The whole text is tried first; otherwise the first number inside it is used, so "3,0 ECTS"
  // gives 3.0.
  if (auto v = ParseDecimal(s)) return v;
  std::string match;
  if (RE2::PartialMatch(s, internal::NumberGroupRe(), &match)) return ParseDecimal(match);
  return std::nullopt;
}

// Two passes: a strict one that needs both a grade name and a matching href, then a looser one on
// the name alone. A null Node is returned when neither finds a link.
html::Node FindGradesLink(const html::Document& doc) {
  static const html::Selector kLinks = html::Selector::MustParse("a");
  const std::vector<html::Node> links = doc.Select(kLinks);
  for (const html::Node& a : links) {
    const std::string href = std::string(text::TrimSpace(a.AttrOr("href")));
    if (href.empty()) continue;
    const std::string h = text::Lower(href);
    // Script and bare "#" links are skipped in the strict pass only.
    if (StartsWith(h, "javascript:") || h == "#") continue;
    const std::string t = text::CollapseLower(a.AttrOr("title"));
    const std::string x = text::CollapseLower(a.Text());
    const bool named = ContainsAny(t, {"noten"}) || ContainsAny(x, {"noten"}) || x == "grades";
    // href containing "nt?", or exactly "nt", counts as pointing at the grade page; a link of that
    // kind is also taken when its title contains "listen".
    const bool grade_page = ContainsAny(h, {"nt?"}) || h == "nt";
    if ((named && (grade_page || ContainsAny(h, {"noten", "grade"}))) || (grade_page && ContainsAny(t, {"listen"}))) {
      return a;
    }
  }
  for (const html::Node& a : links) {
    if (text::TrimSpace(a.AttrOr("href")).empty()) continue;
    const std::string t = text::CollapseLower(a.AttrOr("title"));
    const std::string x = text::CollapseLower(a.Text());
    // Any non-empty href passes here, as long as the title has "notenlisten" or the text has
    // "noten".
    if (ContainsAny(t, {"notenlisten"}) || ContainsAny(x, {"noten"})) return a;
  }
  return html::Node();
}

std::vector<GradeRecord> ParseGradesDocument(const html::Document& doc) {
  static const html::Selector kTables = html::Selector::MustParse("table");
  static const html::Selector kRows = html::Selector::MustParse("tr");
  static const html::Selector kTh = html::Selector::MustParse("th");
  static const html::Selector kTd = html::Selector::MustParse("td");
  std::vector<GradeRecord> out;
  // Each table starts with fresh columns, and records from all tables are appended in document
  // order.
  for (const html::Node& table : doc.Select(kTables)) {
    Columns col;
    const std::vector<html::Node> rows = table.Select(kRows);
    for (std::size_t ri = 0; ri < rows.size(); ++ri) {
      const html::Node& row = rows[ri];
      const std::vector<html::Node> th = row.Select(kTh);
      const std::vector<html::Node> td = row.Select(kTd);
      // Any row with th cells is read as a header and produces no record.
      if (!th.empty()) {
        ReadHeader(th, &col);
        continue;
      }
      // A td row counts as a header only when it is the first row, has the header class or sits in
      // a thead, and also holds a header word.
      if (ri == 0 || row.HasClass("header") || InsideThead(row, table)) {
        bool header_words = false;
        for (const html::Node& c : td) {
          if (ContainsAny(text::CollapseLower(c.Text()), {"titel", "sst", "ects", "note"})) {
            header_words = true;
            break;
          }
        }
        if (header_words) {
          ReadHeader(td, &col);
          continue;
        }
      }
      // A row with no td cells has nothing to read and is skipped.
      if (td.empty()) continue;
      if (auto r = ReadRow(td, col)) out.push_back(std::move(*r));
    }
  }
  return out;
}

Result<std::vector<GradeRecord>> FetchGrades(const Token& token, webfetch::Navigator* navigator,
                                             const std::string& portal_url, const std::string& portal_origin) {
  if (navigator == nullptr) return Error::New(kNavigatorNil);
  std::string start(text::TrimSpace(portal_url));
  if (start.empty()) return Error::New("portal URL is empty");
  // Input without a scheme is given https.
  if (!StartsWith(start, "http://") && !StartsWith(start, "https://")) start = "https://" + start;
  auto parsed = url::Parse(start);
  if (!parsed.ok() || parsed->scheme.empty() || parsed->host.empty()) {
    return Errorf("invalid portal URL: %s", start);
  }
  // The student's portal login must not be carried to another site, nor over plain HTTP to a
  // portal that speaks HTTPS: only URLs on the configured portal origin are loaded.
  auto origin = ParsePortalOrigin(portal_origin);
  if (!origin.ok()) return origin.error();
  if (!OnPortalOrigin(*parsed, *origin)) return Errorf("portal URL is not the LPIS portal: %s", start);

  auto loaded = LoadPageWithSessionRecovery(token, *navigator, start);
  if (!loaded.ok()) return Errorf("portal request failed: %w", loaded.error());
  // Parsing cannot fail (see CheckedPage), so there is no "failed to parse portal response".
  const internal::PageDoc page = internal::CheckedPage(std::move(*loaded));
  if (page.session_ended) return ErrSessionExpired();

  static const html::Selector kGradeCell = html::Selector::MustParse("td.erg_title");
  // When the start page already lists grades, it is parsed directly and the link is not followed.
  if (page.doc.SelectFirst(kGradeCell)) return ParseGradesDocument(page.doc);

  html::Node link = FindGradesLink(page.doc);
  if (!link) return ErrGradesLinkNotFound();
  // The link is resolved against the URL of the loaded page, not against the configured start URL.
  auto base = url::Parse(page.url);
  if (!base.ok()) return Errorf("invalid response URL (%s): %w", page.url, base.error());
  const std::string href = link.AttrOr("href");
  auto ref = url::Parse(text::TrimSpace(href));
  if (!ref.ok()) return Errorf("invalid Noten link URL (%s): %w", href, ref.error());
  const url::URL target = url::Resolve(*base, *ref);
  // The resolved link must be on the same origin too, or nothing more is loaded.
  if (!OnPortalOrigin(target, *origin)) {
    return Errorf("invalid Noten link URL (%s): %w", href, Error::New("not on the LPIS portal"));
  }

  auto grades_loaded = LoadPageWithSessionRecovery(token, *navigator, target.String());
  if (!grades_loaded.ok()) return Errorf("failed to fetch Noten page: %w", grades_loaded.error());
  const internal::PageDoc grades_page = internal::CheckedPage(std::move(*grades_loaded));
  if (grades_page.session_ended) return ErrSessionExpired();
  return ParseGradesDocument(grades_page.doc);
}

}  // namespace tav::grades
