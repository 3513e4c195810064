// Grades and exam dates from the portal: the grade list ("Notenliste") and the exam schedule of
// the exam registration page ("Großprüfungsanmeldung"), read through a page navigator and turned
// into records for the front end. Also the session checks, the page loader with session
// recovery and the number and grade readers that both imports share.
//
// Every URL either import loads lies on the configured portal origin (scheme, host and, when the
// origin names one, port): the hidden browser carries the student's portal login, so it never
// follows a link or a caller's URL elsewhere.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/html/html.h"
#include "base/token/token.h"
#include "base/url/url.h"
#include "webfetch/webfetch.h"

namespace tav::grades {

// ---- Records ---------------------------------------------------------------------------------

// One line of the grade list.
struct GradeRecord {
  std::string name;        // course name without the course-type prefix
  std::string type;        // course-type code, upper case; empty when none was recognised
  double sst = 0;          // weekly semester hours; 0 when unknown
  double ects = 0;         // 0 when unknown
  int grade = 0;           // 1 (best) to 5 (fail); 0 when none was recognised
  std::string grade_text;  // the grade's standard word, the unrecognised cell text, or empty
  std::string date;        // DD.MM.YYYY or empty
  std::string key;         // name, then a blank and the date when there is one
  bool operator==(const GradeRecord&) const = default;
};

// Keys in order: "name", "type", "sst", "ects", "grade", "grade_text", "date", "key".
nlohmann::ordered_json ToJSON(const GradeRecord& r);
nlohmann::ordered_json ToJSON(const std::vector<GradeRecord>& records);

// One exam slot.
struct ExamRecord {
  std::string name;       // exam title, whitespace collapsed
  std::string study;      // the study as the page shows it
  double ects = 0;        // above 0
  std::string starts_at;  // RFC 3339, Vienna time with numeric offset
  std::string ends_at;    // after starts_at
  bool operator==(const ExamRecord&) const = default;
};

// Keys in order: "name", "study", "ects", "startsAt", "endsAt".
nlohmann::ordered_json ToJSON(const ExamRecord& r);
nlohmann::ordered_json ToJSON(const std::vector<ExamRecord>& records);

// ---- Errors ----------------------------------------------------------------------------------

// "Sitzung abgelaufen, bitte im Portal neu einloggen"
const Error& ErrSessionExpired();
// "Noten-Link nicht gefunden"
const Error& ErrGradesLinkNotFound();

inline constexpr const char* kNavigatorNil = "navigator is nil";
inline constexpr const char* kExamPortalRequired = "Prüfungsimport benötigt das offizielle WU-LPIS-Portal";
inline constexpr const char* kExamLinkNotFound = "Prüfungswoche-Link nicht gefunden; bitte deutsches LPIS öffnen";
inline constexpr const char* kExamLinkInvalid = "Ungültiger Prüfungswoche-Link";
inline constexpr const char* kExamPlanNotRecognised = "LPIS-Prüfungsplan nicht erkannt; bitte erneut importieren";
inline constexpr const char* kExamIncomplete =
    "LPIS-Prüfung enthält unvollständige Daten; bisheriger Timer bleibt erhalten";
inline constexpr const char* kExamInvalidDate = "Ungültiger LPIS-Prüfungstermin; bisheriger Timer bleibt erhalten";
inline constexpr const char* kStudyFormUnknown = "Unbekannte LPIS-Studienauswahl";
inline constexpr const char* kStudyFormInvalid = "Ungültige LPIS-Studienauswahl";

// ---- Shared helpers --------------------------------------------------------------------------

// The 30 course-type codes, in table order.
const std::vector<std::string>& CourseTypes();

// Patterns (RE2 syntax).
inline constexpr const char* kDatePattern = R"((\d{1,2})\.(\d{1,2})\.(\d{4}))";
inline constexpr const char* kNumberPattern = R"(\d+(?:\.\d+)?)";
inline constexpr const char* kTimeRangePattern = R"((\d{2}:\d{2})\s*-\s*(\d{2}:\d{2}))";

// The text trimmed, split at runs of white space and joined with single blanks.
std::string CleanWhitespace(std::string_view text);
// Whitespace-collapsed and upper-cased, one of the course-type codes.
bool IsCourseType(std::string_view text);
// `lower_url` (already lower-cased) contains "login", "auth", "sso", "idp" or "saml".
bool IsAuthOrLoginUrl(std::string_view lower_url);
// A password field, a login word in the title, or a session phrase in the body text.
bool IsLoginPageContent(const html::Document& doc);
// The lower-cased HTML contains "b3k_pagestatus_login" or "lpis session ist abgelaufen".
bool IsLPISSessionExpiredPage(std::string_view html);

// Loads `url`; when the page shows an expired portal session, loads the portal root (the URL's
// scheme, host and port with path "/") and, unless that is expired too (then a login is
// prompted where the navigator offers it), the URL again. Only the first load's failure is an
// error; otherwise the best page reached is returned.
Result<webfetch::Page> LoadPageWithSessionRecovery(const Token& token, webfetch::Navigator& navigator,
                                                   const std::string& url);

// The portal origin the imports stay on, from the profile's origin ("https://lpis.wu.ac.at").
struct PortalOrigin {
  std::string scheme;  // lower case
  std::string host;    // compared ignoring ASCII case
  std::string port;    // empty: any port (the production rule)
};
// Fails when the text is not an absolute http(s) origin without user information.
Result<PortalOrigin> ParsePortalOrigin(std::string_view origin);
// The URL has the origin's scheme and host (and port, when the origin names one) and no user
// information.
bool OnPortalOrigin(const url::URL& u, const PortalOrigin& origin);

// ---- Grades ----------------------------------------------------------------------------------

struct GermanGrade {
  int grade = 0;  // 0 to 5
  std::string text;
  bool operator==(const GermanGrade&) const = default;
};
// The Austrian grade a cell text names (number or word), with its standard word; (0, the text
// unchanged) when none.
GermanGrade ParseGermanGrade(std::string_view text);
// A decimal number with "," or "." as separator, else the first number in the text.
std::optional<double> ParseGermanFloat(std::string_view text);

// The link to the grade list on a start page (both passes); the null node when none.
html::Node FindGradesLink(const html::Document& doc);

// The records of every table of a grade page, in document order.
std::vector<GradeRecord> ParseGradesDocument(const html::Document& doc);

// Reads the grade list, from `portal_url` directly or through its grades link. `portal_origin`
// is the configured portal origin: the start URL and the link must lie on it.
Result<std::vector<GradeRecord>> FetchGrades(const Token& token, webfetch::Navigator* navigator,
                                             const std::string& portal_url, const std::string& portal_origin);

// ---- Exams -----------------------------------------------------------------------------------

// The parsed URL when it is a portal URL over the origin's scheme (https in production) on the
// portal's host; else kExamPortalRequired.
Result<url::URL> ExamPortalURL(std::string_view text, const std::string& portal_origin);

// The exam slots of one exam page, in page order (not deduplicated).
Result<std::vector<ExamRecord>> ParseExamDocument(const html::Document& doc);

// Reads the exam slots of every study the page's study selector offers, without duplicates.
Result<std::vector<ExamRecord>> FetchExams(const Token& token, webfetch::Navigator* navigator,
                                           const std::string& portal_url, const std::string& portal_origin);

}  // namespace tav::grades
