/*
 * Decides from the page returned after a registration submit whether it succeeded, was waitlisted,
 * was full, was not yet open, or stays uncertain. An expired session or a foreign origin ends it
 * at once; otherwise hidden elements are stripped and, when a course number is given, the single
 * table row whose first cell begins with it is judged alone. If no single row decides, every row
 * that starts with four digits is removed, so that other courses' statuses cannot sway the
 * verdict. The remaining page text, without form controls, then goes through ordered phrase checks
 * where negatives come before any success.
 */
#include <re2/re2.h>

#include <cstdlib>

#include "base/text/text.h"
#include "coursepage/coursepage.h"
#include "lpissession/lpissession.h"

namespace tav::coursepage {

namespace {

// A row containing one of these decides nothing, so the page-level checks take over.
const std::vector<std::string_view> kRowNegatives = {
    "nicht angemeldet", "nicht erfolgreich", "konnte nicht",      "wurden nicht",
    "sind nicht",       "nicht eingetragen", "nicht aufgenommen", "kein wartelisteneintrag",
};
const std::vector<std::string_view> kRowSuccesses = {"sie sind angemeldet", "erfolgreich angemeldet",
                                                     "anmeldung erfolgreich", "status: angemeldet"};
// Checked before every success: "wurden nicht angemeldet" would otherwise match RegisteredPattern.
const std::vector<std::string_view> kPageNegatives = {
    "nicht erfolgreich", "nicht angemeldet",  "konnte nicht angemeldet", "wurden nicht",
    "sind nicht",        "nicht eingetragen", "nicht aufgenommen",       "kein wartelisteneintrag",
};
// Used only to let a page that mentions "warteliste" reach the later checks instead of ending as
// uncertain.
const std::vector<std::string_view> kFullWords = {"ausgebucht", "keine freien", "keine plätze", "keine plaetze"};
const std::vector<std::string_view> kPageSuccesses = {
    "registrierung erfolgreich",   "anmeldung erfolgreich",       "erfolgreich angemeldet",
    "erfolgreich registriert",     "anmeldung wurde erfolgreich", "anmeldung wurde durchgeführt",
    "anmeldung wurde gespeichert", "sie sind angemeldet",         "status: angemeldet",
};
const std::vector<std::string_view> kNotOpen = {
    "anmeldung ist noch nicht möglich", "anmeldung ist noch nicht moeglich", "anmeldung nicht möglich",
    "anmeldung nicht moeglich",         "anmeldezeitraum noch nicht",        "anmeldung geschlossen",
};

// Runs on lower-cased, collapsed text; e.g. "sie wurden auf die warteliste eingetragen" matches,
// with the gaps bounded at 120 and 60 characters.
const RE2& WaitlistPattern() {
  static const RE2 kRe(
      "(?:sie (?:sind|wurden).{0,120}warteliste.{0,60}(?:eingetragen|aufgenommen)|"
      "wartelisteneintrag (?:war |wurde )?(?:erfolgreich|gespeichert|durchgeführt))");
  return kRe;
}
// E.g. "sie wurden erfolgreich zur lehrveranstaltung angemeldet".
const RE2& RegisteredPattern() {
  static const RE2 kRe("wurden.{0,120}angemeldet");
  return kRe;
}
// "1234 Mathematik" and "1234" match; "12345" does not, since the fifth character must not be a
// digit.
const RE2& CourseRowPattern() {
  static const RE2 kRe(R"(^\s*\d{4}(?:\D|$))");
  return kRe;
}
// "voll" as a whole word: "kurs ist voll." matches, "vollständig" does not.
const RE2& FullWordPattern() {
  static const RE2 kRe(R"((^|[^[:alnum:]])voll([^[:alnum:]]|$))");
  return kRe;
}

bool EqualFold(std::string_view a, std::string_view b) { return text::Lower(a) == text::Lower(b); }

// Without this, "1234<br>Title" would read as "1234Title" and no longer split into the course
// number and title.
void BreaksToBlanks(html::Node& node) {
  static const html::Selector kBr = html::Selector::MustParse("br");
  for (auto& br : node.Select(kBr)) br.ReplaceWithText(" ");
}

// The text of the row's first `td` child with line breaks read as blanks; nullopt without td.
std::optional<std::string> FirstCellText(const html::Node& row) {
  for (const auto& child : row.ElementChildren()) {
    if (!child.Is("td")) continue;
    // A clone, so the document's own br elements stay in place.
    html::Node copy = child.Clone();
    BreaksToBlanks(copy);
    return copy.Text();
  }
  return std::nullopt;
}

Classification Success(std::string reason) { return {ResultKind::kSuccess, std::move(reason)}; }
Classification Uncertain(std::string reason) { return {ResultKind::kUncertain, std::move(reason)}; }

// The row-level decision for the one row of the submitted course; nullopt when the row decides
// nothing.
std::optional<Classification> ClassifyRow(const html::Node& row) {
  static const html::Selector kControls = html::Selector::MustParse("input[type=submit], button, a");
  static const html::Selector kWaitlistBox = html::Selector::MustParse(".box.waitlist");
  static const html::Selector kStripped = html::Selector::MustParse("form, input, button, script, style");
  static const html::Selector kStatusCells = html::Selector::MustParse("td, span, strong, b, div");
  // Both the deregister and the remove-from-waitlist controls count as a waitlist only when the
  // row holds a waitlist box.
  bool has_box = static_cast<bool>(row.SelectFirst(kWaitlistBox));
  bool deregister = false;
  bool waitlist_entry = false;
  for (const auto& control : row.Select(kControls)) {
    if (control.HasAttr("disabled")) continue;
    // An input's label is its value attribute; other controls use their text.
    std::string label = control.HasAttr("value") ? control.AttrOr("value") : control.Text();
    std::string_view trimmed = text::TrimSpace(label);
    if (EqualFold(trimmed, "abmelden")) deregister = true;
    if (EqualFold(trimmed, "austragen") && has_box) waitlist_entry = true;
  }
  if (waitlist_entry) return Success("waitlisted");
  if (deregister && has_box) return Success("waitlisted");
  if (deregister) return Success("");

  // Form, control and script text are stripped so that a label such as "Abmelden" cannot match the
  // phrase checks below.
  html::Node copy = row.Clone();
  copy.RemoveAll(kStripped);
  BreaksToBlanks(copy);
  std::string row_text = text::CollapseLower(copy.Text());
  if (ContainsAny(row_text, kRowNegatives)) return std::nullopt;
  if (RE2::PartialMatch(row_text, WaitlistPattern())) return Success("waitlisted");
  for (const auto& box : row.Select(kWaitlistBox)) {
    std::string box_text = box.Text();
    if (EqualFold(text::TrimSpace(box_text), "Auf der Warteliste")) return Success("waitlisted");
  }
  // Only a cell whose whole text is "angemeldet" counts; "nicht angemeldet" has already been
  // excluded by the negatives.
  for (const auto& cell : copy.Select(kStatusCells)) {
    std::string cell_text = cell.Text();
    if (EqualFold(text::TrimSpace(cell_text), "angemeldet")) return Success("");
  }
  if (ContainsAny(row_text, kRowSuccesses)) return Success("");
  return std::nullopt;
}

}  // namespace

std::string_view KindName(ResultKind kind) {
  switch (kind) {
    case ResultKind::kNotOpen:
      return "not_open";
    case ResultKind::kFull:
      return "full";
    case ResultKind::kSuccess:
      return "success";
    case ResultKind::kUncertain:
      return "uncertain";
  }
  return "uncertain";
}

Classification ClassifySubmissionResult(std::string_view page, std::string_view result_url, std::string_view page_url,
                                        const std::vector<std::string>& course_numbers) {
  static const html::Selector kHidden = html::Selector::MustParse("script, style, template, noscript");
  static const html::Selector kRows = html::Selector::MustParse("tr");
  static const html::Selector kControls = html::Selector::MustParse("form, input, button");
  // Checked before parsing, so any text on an expired or foreign page is never classified.
  if (lpissession::IsExpired(page) || !lpissession::SameOrigin(result_url, page_url)) {
    return Uncertain("session_expired_mid_submit");
  }
  html::Document doc = html::Document::Parse(page);
  doc.RemoveAll(kHidden);

  // Only the first course number selects a row.
  std::string lv = course_numbers.empty() ? "" : course_numbers.front();
  if (!lv.empty()) {
    std::vector<html::Node> rows;
    for (const auto& tr : doc.Select(kRows)) {
      auto cell = FirstCellText(tr);
      if (!cell) continue;
      auto fields = text::Fields(*cell);
      // The first whitespace field must equal the number exactly: "1234 Mathematik" gives "1234".
      if (!fields.empty() && fields.front() == lv) rows.push_back(tr);
    }
    // Zero or duplicate rows are ambiguous and go straight to the page text.
    if (rows.size() == 1) {
      if (auto decided = ClassifyRow(rows.front())) return *decided;
    }
    // Runs when the row decided nothing too, so its own undecided text does not count again at
    // page level.
    for (auto& tr : doc.Select(kRows)) {
      auto cell = FirstCellText(tr);
      if (cell && RE2::PartialMatch(*cell, CourseRowPattern())) tr.Remove();
    }
  }

  doc.RemoveAll(kControls);
  BreaksToBlanks(doc);
  std::string page_text = text::CollapseLower(doc.Text());
  if (ContainsAny(page_text, kPageNegatives)) return Uncertain("result_unrecognized");
  if (RE2::PartialMatch(page_text, WaitlistPattern())) return Success("waitlisted");
  bool full_word = ContainsAny(page_text, kFullWords) || RE2::PartialMatch(page_text, FullWordPattern());
  // A waitlist mention that carries no success phrase and no full wording cannot be read either
  // way.
  if (page_text.find("warteliste") != std::string::npos && !full_word) return Uncertain("result_unrecognized");
  if (ContainsAny(page_text, kPageSuccesses) || RE2::PartialMatch(page_text, RegisteredPattern())) return Success("");
  if (HasFullMarker(page_text)) return {ResultKind::kFull, "course_full"};
  if (ContainsAny(page_text, kNotOpen)) return {ResultKind::kNotOpen, "registration_not_open"};
  return Uncertain("result_unrecognized");
}

}  // namespace tav::coursepage
