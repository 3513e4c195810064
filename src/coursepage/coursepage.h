// Reading course pages: finding a course's table row, its capacity and registration form,
// describing the form to submit, recognising "full" markers and registration links, the
// read-only pre-start check that a course exists on its page, and the classification of the
// portal's answer to a submission. All matching of portal wording is on lower-cased text.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/html/html.h"
#include "base/token/token.h"
#include "webfetch/webfetch.h"

namespace tav::coursepage {

// ---- Course rows ----------------------------------------------------------------------------

// The cell is the first `td` child of a `tr`, and its trimmed text is `lv`, or the first word of
// its text (line breaks read as blanks) is `lv`.
bool MatchesCourseNumber(const html::Node& cell, std::string_view lv);
// Every `tr` whose first `td` child passes MatchesCourseNumber.
std::vector<html::Node> MatchingCourseRows(const html::Node& document, std::string_view lv);

struct Capacity {
  long long free = 0;
  long long total = 0;
};
// Free and total seats from the row's first non-empty capacity cell.
std::optional<Capacity> ParseRowCapacity(const html::Node& row);

// The lower-cased label contains "anmeld", "registrier", "teilnehmen" or "eintragen".
bool IsRegisterButtonLabel(std::string_view lower);
// The form has an enabled submit input or submit button with a register label.
bool FindEnabledRegisterButton(const html::Node& form);

struct FormTarget {
  std::string action_url;
  int index = 0;
};
// The form's resolved action URL and its position among the document's forms with that action.
// Errors: the page URL's parse error; "couldn't locate the matched form among forms sharing
// action %s".
Result<FormTarget> BuildFormHint(const html::Node& document, const html::Node& form, std::string_view page_url);

// `spp` is not empty and href carries [;&?]SPP=<spp> followed by a non-digit or the end.
bool HrefHasSPP(std::string_view href, std::string_view spp);
// The study-plan point id of a URL ([;&?]SPP=(\d+)), or empty.
std::string SppOf(std::string_view url);

bool ContainsAny(std::string_view text, const std::vector<std::string_view>& phrases);
// "ausgebucht", "keine freien", "keine plätze", "keine plaetze", "warteliste", or the word "voll".
bool HasFullMarker(std::string_view lower);

// ---- Row inspection -------------------------------------------------------------------------

// Logs capacity changes per run label: "[%s] LV %s capacity: %s free." (type "info") whenever the
// value for a label differs from the last one logged. Thread-safe.
class CapacityLog {
 public:
  using LogFn = std::function<void(const std::string& type, const std::string& message)>;
  explicit CapacityLog(LogFn log) : log_(std::move(log)) {}
  void Report(const std::string& label, std::string_view lv, const std::string& value);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> last_;
  LogFn log_;
};

struct RowInspection {
  bool row_seen = false;
  bool waitlist_possible = false;
  bool full = false;
  std::optional<Capacity> capacity;
  html::Node form;             // the first form with an enabled registration control (null: none)
  bool form_waitlist = false;  // the form's waiting-list flag (= waitlist_possible)
  std::string register_link;   // href of a registration link (course pages only)
};

// Inspects one matching row of a course page (`listing`: the page is a listing page).
RowInspection InspectCourseRow(const html::Node& row, const std::string& label, std::string_view lv, bool listing,
                               CapacityLog* capacity_log);

// ---- Pre-flight -----------------------------------------------------------------------------

struct PreflightResult {
  bool lv_found = false;
  bool session_expired = false;
};

// Loads the course page read-only and checks that the course `lv` is on it exactly once.
Result<PreflightResult> PreflightCheck(const Token& token, webfetch::Navigator& navigator, const std::string& url,
                                       const std::string& lv);

// Whether the course `lv` is on a page that was read: exactly one matching row, or, without a
// row, a registration link carrying the study-plan point `spp`. An empty `lv` is always found.
bool LVFoundOnPage(const html::Node& document, const std::string& lv, const std::string& spp);

// scheme + "://" + host + "/" of a URL; nullopt when it does not parse.
std::optional<std::string> RootOf(std::string_view url);

// ---- Result classification ------------------------------------------------------------------

enum class ResultKind { kNotOpen, kFull, kSuccess, kUncertain };

struct Classification {
  ResultKind kind = ResultKind::kUncertain;
  // "registration_not_open", "course_full", "" (registered), "waitlisted",
  // "session_expired_mid_submit", "result_unrecognized".
  std::string reason;
};

// Decides from the portal's answer what a submission did. `result_url` is the final URL after
// the submission, `page_url` the URL of the page the form was submitted from.
Classification ClassifySubmissionResult(std::string_view page, std::string_view result_url, std::string_view page_url,
                                        const std::vector<std::string>& course_numbers);

std::string_view KindName(ResultKind kind);  // "not_open", "full", "success", "uncertain"

}  // namespace tav::coursepage
