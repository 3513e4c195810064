// The exam dates import: the exam registration page of every study the student has.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "base/text/text.h"
#include "base/timeutil/timeutil.h"
#include "grades/grades.h"
#include "grades/internal.h"

namespace tav::grades {

namespace {

// Used to demand that resolved link and form paths end in "/GP": "/kdcs/x/GP" passes and
// "/kdcs/x/GPX" fails. A suffix longer than s returns false before substr is reached.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Only fed the \d{2} and \d{4} captures of ReadViennaTime, so every char is an ASCII digit. For
// example "09" gives 0*10+9 = 9, and no capture is long enough to overflow.
int Digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Reads "DD.MM.YYYY HH:MM" as Vienna wall-clock time. The text must print back unchanged, which
// refuses impossible dates and times inside the spring gap; a time the autumn change repeats is
// read with the offset after the change (+01:00).
std::optional<WallTime> ReadViennaTime(const std::string& text) {
  static const RE2 kLayout(R"((\d{2})\.(\d{2})\.(\d{4}) (\d{2}):(\d{2}))");
  std::string d, mo, y, h, mi;
  // FullMatch needs the whole text in this shape, with exactly two digits for day, month, hour and
  // minute, so "2.02.2026 09:00" gives nullopt.
  if (!RE2::FullMatch(text, kLayout, &d, &mo, &y, &h, &mi)) return std::nullopt;
  timeutil::CivilTime civil{Digits(y), Digits(mo), Digits(d), Digits(h), Digits(mi), 0};
  // Seconds are fixed at zero. A civil time the zone lookup rejects yields nullopt rather than a
  // guessed instant.
  auto lookup = timeutil::Vienna().FromCivil(civil);
  if (!lookup.ok()) return std::nullopt;
  const WallTime t = lookup->kind == timeutil::CivilKind::kRepeated ? lookup->second : lookup->first;
  // Printing the instant back and comparing it with the input refuses any civil time the lookup
  // accepted but shifted. The result therefore always shows the same wall-clock text the page
  // gave.
  const timeutil::CivilTime back = timeutil::Vienna().At(t).civil;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d", back.day, back.month, back.year, back.hour, back.minute);
  if (text != buf) return std::nullopt;
  return t;
}

// The form's presence is what marks a page as an exam registration page. ParseExamDocument refuses
// pages without it, and FetchExams follows the exam link only when it is absent. Returns an empty
// node when no such form exists.
html::Node StudyForm(const html::Node& doc) {
  static const html::Selector kForm = html::Selector::MustParse("form#gp_an_ab");
  return doc.SelectFirst(kForm);
}

// Picks the first data table whose thead text contains "ects" in any letter case. Tables without a
// thead are skipped, and an empty node means no table matched.
html::Node ExamTable(const html::Node& doc) {
  static const html::Selector kTables = html::Selector::MustParse("table.b3k-data");
  static const html::Selector kHead = html::Selector::MustParse("thead");
  for (const html::Node& t : doc.Select(kTables)) {
    html::Node head = t.SelectFirst(kHead);
    if (head && text::Lower(head.Text()).find("ects") != std::string::npos) return t;
  }
  return html::Node();
}

// A loaded page together with the URL the load ended at. That URL is the base for resolving the
// exam link and the study form's action.
struct ExamPage {
  html::Document doc;
  std::string url;
};

// One page of the import: the URL checked, loaded with session recovery, checked for the end
// of the session, and its final URL checked again.
Result<ExamPage> FetchExamPage(const Token& token, webfetch::Navigator& navigator, const std::string& target,
                               const std::string& portal_origin) {
  // Checking before the load means an off-portal target is refused without any request being made.
  auto checked = ExamPortalURL(target, portal_origin);
  if (!checked.ok()) return checked.error();
  auto loaded = LoadPageWithSessionRecovery(token, navigator, std::string(text::TrimSpace(target)));
  if (!loaded.ok()) return loaded.error();
  internal::PageDoc page = internal::CheckedPage(std::move(*loaded));
  // Reported even though LoadPageWithSessionRecovery already tried to recover, because the page it
  // returned still shows the ended session.
  if (page.session_ended) return ErrSessionExpired();
  // The second check uses the URL the load ended at, so it catches a redirect that left the
  // portal.
  auto final_url = ExamPortalURL(page.url, portal_origin);
  if (!final_url.ok()) return final_url.error();
  return ExamPage{std::move(page.doc), std::move(page.url)};
}

}  // namespace

// ordered_json keeps insertion order, so the keys always come out in this order. ects is a double
// and prints as 4.0 rather than 4.
nlohmann::ordered_json ToJSON(const ExamRecord& r) {
  nlohmann::ordered_json j;
  j["name"] = r.name;
  j["study"] = r.study;
  j["ects"] = r.ects;
  j["startsAt"] = r.starts_at;
  j["endsAt"] = r.ends_at;
  return j;
}

// An empty list gives the JSON array [] rather than null.
nlohmann::ordered_json ToJSON(const std::vector<ExamRecord>& records) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& r : records) j.push_back(ToJSON(r));
  return j;
}

// The configured origin and the trimmed text must both parse, and OnPortalOrigin must accept the
// pair. Every failure, including a bad origin, gives the same kExamPortalRequired error.
Result<url::URL> ExamPortalURL(std::string_view text, const std::string& portal_origin) {
  auto origin = ParsePortalOrigin(portal_origin);
  auto u = url::Parse(text::TrimSpace(text));
  if (!origin.ok() || !u.ok() || !OnPortalOrigin(*u, *origin)) return Error::New(kExamPortalRequired);
  return *u;
}

// Rows are read in order. A date row (td.thd with colspan) sets the date for the exam rows below
// it, a row with a td.ver_title cell is an exam, and any other row is skipped. One bad exam row
// fails the whole page, so no partial list is returned.
Result<std::vector<ExamRecord>> ParseExamDocument(const html::Document& doc) {
  static const html::Selector kRows = html::Selector::MustParse("tbody tr");
  static const html::Selector kDateCell = html::Selector::MustParse("td.thd[colspan]");
  static const html::Selector kTitleCell = html::Selector::MustParse("td.ver_title");
  html::Node table = ExamTable(doc);
  // Both the study form and the ECTS table are required, so a page lacking either is refused
  // rather than read as having no exams.
  if (!StudyForm(doc) || !table) return Error::New(kExamPlanNotRecognised);

  std::vector<ExamRecord> out;
  std::string date;
  for (const html::Node& row : table.Select(kRows)) {
    if (row.SelectFirst(kDateCell)) {
      // The date is cleared first, so a date row without a readable date leaves the exams below it
      // dateless. Those exams then fail with kExamInvalidDate instead of inheriting the previous
      // date.
      date.clear();
      const std::string t = row.Text();
      static const RE2 kWholeDate("(" + std::string(kDatePattern) + ")");
      re2::StringPiece match;
      // Only the matched date text is kept; the tests' "Montag, 12.01.2026" leaves "12.01.2026".
      if (RE2::PartialMatch(t, kWholeDate, &match)) date = std::string(match);
      continue;
    }
    html::Node title = row.SelectFirst(kTitleCell);
    if (!title) continue;
    std::vector<html::Node> cells;
    // Only direct td children count. Cell 0 holds the time range, cell 2 the ECTS and cell 4 the
    // study.
    for (const html::Node& c : row.ElementChildren()) {
      if (c.Is("td")) cells.push_back(c);
    }
    std::string from, to;
    const bool has_range =
        !cells.empty() && RE2::PartialMatch(CleanWhitespace(cells[0].Text()), internal::TimeRangeRe(), &from, &to);
    const std::string name = CleanWhitespace(title.Text());
    std::optional<double> ects;
    if (cells.size() > 2) ects = ParseGermanFloat(cells[2].Text());
    // These completeness checks run before any date is read, so a row with no time range reports
    // kExamIncomplete even under a missing date. ECTS must be finite and above zero, so "0,0"
    // fails and so does an unparsable "-".
    if (!has_range || name.empty() || !ects || !(*ects > 0) || !std::isfinite(*ects) || cells.size() < 5 ||
        text::TrimSpace(cells[4].Text()).empty()) {
      return Error::New(kExamIncomplete);
    }
    // Before any date row, date is empty and " 09:00" fails ReadViennaTime's layout, which gives
    // kExamInvalidDate.
    auto start = ReadViennaTime(date + " " + from);
    auto end = ReadViennaTime(date + " " + to);
    // The end must be strictly later than the start, so "09:00 - 09:00" is refused.
    if (!start || !end || !(*end > *start)) return Error::New(kExamInvalidDate);
    out.push_back(ExamRecord{name, CleanWhitespace(cells[4].Text()), *ects, timeutil::ViennaRFC3339(*start),
                             timeutil::ViennaRFC3339(*end)});
  }
  return out;
}

// Loads the start page and follows the exam link when that page is not yet the exam page. It
// parses the study that page shows, then submits the study form once for each other study listed
// and appends those exams. Any failure along the way ends the import with no partial result.
Result<std::vector<ExamRecord>> FetchExams(const Token& token, webfetch::Navigator* navigator,
                                           const std::string& portal_url, const std::string& portal_origin) {
  if (navigator == nullptr) return Error::New(kNavigatorNil);
  // Refuses an off-portal start URL before anything is loaded.
  if (auto checked = ExamPortalURL(portal_url, portal_origin); !checked.ok()) return checked.error();
  auto current = FetchExamPage(token, *navigator, portal_url, portal_origin);
  if (!current.ok()) return current.error();

  if (!StudyForm(current->doc)) {
    // The link is found by its exact title attribute, and its href is resolved against the URL the
    // start page ended at.
    static const html::Selector kExamLink = html::Selector::MustParse("a[title=\"Großprüfungsanmeldung\"]");
    html::Node link = current->doc.SelectFirst(kExamLink);
    if (!link || !link.HasAttr("href")) return Error::New(kExamLinkNotFound);
    auto resolved = url::ResolveText(current->url, text::TrimSpace(link.AttrOr("href")));
    // Only a path ending in "/GP" is followed; for example, href "GPX" fails here. The host is
    // checked afterwards by FetchExamPage.
    if (!resolved.ok() || !EndsWith(resolved->Path(), "/GP")) return Error::New(kExamLinkInvalid);
    current = FetchExamPage(token, *navigator, resolved->String(), portal_origin);
    if (!current.ok()) return current.error();
  }

  // This first page covers the study the form currently shows.
  auto first = ParseExamDocument(current->doc);
  if (!first.ok()) return first.error();
  std::vector<ExamRecord> records = std::move(*first);

  html::Node form = StudyForm(current->doc);
  std::string method(text::TrimSpace(form.AttrOr("method")));
  if (method.empty()) method = "get";  // HTML's default, also for an empty attribute
  // Further studies are requested by building a GET query, so a form with any other method cannot
  // be submitted this way.
  if (!internal::EqualsIgnoreAsciiCase(method, "get")) return Error::New(kStudyFormUnknown);
  static const html::Selector kOptions = html::Selector::MustParse("select[name=\"SH\"] option");
  std::vector<std::string> studies;
  std::string shown;
  // The list of studies comes from this first form only. shown is the first option marked
  // selected, or else the first option.
  for (const html::Node& option : form.Select(kOptions)) {
    studies.push_back(option.AttrOr("value"));
    if (shown.empty() && option.HasAttr("selected")) shown = option.AttrOr("value");
  }
  if (shown.empty() && !studies.empty()) shown = studies.front();
  // Seeding done with the shown study keeps its page from being loaded a second time.
  std::set<std::string> done{shown};

  static const html::Selector kHidden = html::Selector::MustParse("input[type=\"hidden\"][name]");
  static const html::Selector kSubmit = html::Selector::MustParse("input[type=\"submit\"][name=\"cmd\"]");
  for (const std::string& study : studies) {
    // Options with empty values and repeated values are skipped.
    if (study.empty() || done.count(study) > 0) continue;
    done.insert(study);
    // The action is read from the current form each time, since form is replaced by the page just
    // loaded. A missing or blank action falls back to "GP".
    std::string action(text::TrimSpace(form.AttrOr("action", "GP")));
    if (action.empty()) action = "GP";
    auto resolved = url::ResolveText(current->url, action);
    // The path must end in "/GP", and FetchExamPage then checks the host.
    if (!resolved.ok() || !EndsWith(resolved->Path(), "/GP")) return Error::New(kStudyFormInvalid);

    // A later hidden input with the same name overwrites an earlier one, and SH and cmd overwrite
    // any hidden inputs of those names. The sorted keys fix the query order, giving for example
    // "LANG=d+e&MODE=GP&SH=A&cmd=anzeigen" in the tests.
    std::map<std::string, std::string> query;  // sorted keys
    for (const html::Node& input : form.Select(kHidden)) query[input.AttrOr("name")] = input.AttrOr("value");
    query["SH"] = study;
    html::Node submit = form.SelectFirst(kSubmit);
    const std::string cmd = submit.AttrOr("value");
    // A submit button without a value, or no submit button at all, sends "anzeigen".
    query["cmd"] = cmd.empty() ? "anzeigen" : cmd;
    std::string encoded;
    for (const auto& [k, v] : query) {
      if (!encoded.empty()) encoded += '&';
      encoded += url::QueryEscape(k) + "=" + url::QueryEscape(v);
    }
    // The resolved action keeps its path, while its query is replaced and any fragment is dropped.
    url::URL request = *resolved;
    request.has_query = true;
    request.raw_query = encoded;
    request.has_fragment = false;
    request.fragment.clear();

    auto next = FetchExamPage(token, *navigator, request.String(), portal_origin);
    if (!next.ok()) return next.error();
    auto parsed = ParseExamDocument(next->doc);
    // The prefix tells a failure on a further study apart from a failure on the first page.
    if (!parsed.ok()) return Errorf("weiteres Studium: %w", parsed.error());
    records.insert(records.end(), parsed->begin(), parsed->end());
    // ParseExamDocument succeeded on this page, so it has the study form that the next round
    // reads.
    current = std::move(next);
    form = StudyForm(current->doc);
  }

  // Keeps the first of equal records in fetch order, comparing with ExamRecord's operator==. A
  // study page that repeats another study's exam adds nothing.
  std::vector<ExamRecord> unique;
  for (auto& r : records) {
    if (std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(std::move(r));
  }
  return unique;
}

}  // namespace tav::grades
