// The HTML of the simulated portal and sign-on service: plain view records in, German (and
// for some pages English) pages out, in the style of an old university registration portal.
// Nothing here decides anything; the portal fills the views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::testbed::portal {

// The frame of every page inside a session: header with the student, navigation, footer.
struct FrameView {
  std::string title;          // "Studienplan" (the document title reads "LPIS – <title>")
  std::string matriculation;  // eight digits
  std::string name;
  std::string study;                  // "Bachelor WiSo (J 033 561)"
  std::string server_time;            // "01.09.2025 10:00:05"
  std::int64_t server_ms = 0;         // portal clock, ms since 1970 (for the ticking clock)
  std::int64_t vienna_offset_ms = 0;  // Vienna's UTC offset at that time
  bool english = false;
  bool no_grades_link = false;  // navigation without the grades link
  bool no_exam_link = false;    // navigation without the exam registration link
};

// A message box above a page's content.
struct MessageView {
  std::string css;   // "ok", "warn" or "err"
  std::string html;  // already escaped
};

// One course row of a listing or course page.
struct RowView {
  enum class State { kBefore, kOpen, kWaitlistOpen, kFull, kWaitlistFull, kClosed, kRegistered, kWaitlisted };
  State state = State::kBefore;
  std::string number;
  std::string term;
  std::string title;
  std::string lecturer;
  std::string schedule;
  std::string ects;  // "4", "4,5" or ""
  int free = 0;
  int total = 0;
  int waitlist_capacity = 0;
  int waitlist_taken = 0;
  int waitlist_position = 0;  // kWaitlisted
  std::string opens;          // "01.09.2025 10:00"
  std::string closes;
  bool disabled_control_before = true;  // kBefore / kClosed: disabled button (else no form)
  std::string action;                   // form action, relative to the page
  std::string spp;
  int form_version = 1;
  std::string course_href;      // link of the number to the course's own page ("" none)
  bool capacity_entry = false;  // capacity in a div.capacity_entry instead of td.capacity
};

struct FormChangeView {
  int next_version = 2;
  std::int64_t after_ms = 300;
};

struct ListingView {
  std::string type;
  std::string title;
  std::string spp;
  std::string plan;  // "Studienplan 2023 (J 033 561)"
  std::optional<MessageView> message;
  std::vector<RowView> rows;
  std::optional<FormChangeView> form_change;
  std::string back_href;
};

struct CourseView {
  std::string type;
  std::string title;
  std::string description;
  std::string spp;
  std::optional<MessageView> message;
  RowView row;
  std::optional<FormChangeView> form_change;
  std::string listing_href;
};

struct PlanOption {
  std::string id;
  std::string label;
  bool selected = false;
};

struct PointView {
  std::string spp;
  std::string type;
  std::string title;
  std::string ects;
  std::string listing_href;
  int courses = 0;
  bool has_exam = false;
};

struct SectionView {
  std::string title;
  std::vector<PointView> points;
};

struct StudyPlanView {
  bool detail = false;  // DSP rather than SP
  std::vector<PlanOption> plans;
  std::string plan_name;
  std::string study_name;
  std::vector<SectionView> sections;
};

// A course in "Meine Anmeldungen" and in the registration result page.
struct EntryView {
  std::string number;
  std::string term;
  std::string type;
  std::string title;
  bool waitlisted = false;
  int position = 0;
  int waitlist_capacity = 0;
  std::string action;  // form action for abmelden/austragen ("" none)
  std::string spp;
  int form_version = 1;
};

struct RegistrationsView {
  std::optional<MessageView> message;
  std::vector<EntryView> entries;
};

// The separate answer page of a registration ("page" wording).
struct ResultView {
  std::string heading;
  std::string css;                 // "ok", "warn", "err"
  std::vector<std::string> lines;  // escaped HTML
  std::vector<EntryView> others;   // the student's other registrations
  std::string back_href;
};

struct GradeRowView {
  std::string type;
  std::string title;
  std::string lecturer;
  std::string sst;
  std::string ects;
  std::string date;
  std::string grade;
};

// How the grade tables are drawn: header cells `th` (with `td.erg_title`), the header as the
// first row of `td` cells, or plain cells (no erg_title, a "Titel" column reading "PI Name").
enum class GradesLayout { kTh, kTdHeader, kPlain };

struct GradeGroupView {
  std::string study;
  bool combined_columns = false;  // one "SSt / ECTS" column
  std::vector<GradeRowView> rows;
};

struct ExamRowView {
  std::string from;
  std::string to;
  std::string title;
  std::string ects;
  std::string room;
  std::string study;
  std::string status;
};

struct ExamDayView {
  std::string label;  // "Montag, 12.01.2026"
  std::vector<ExamRowView> exams;
};

// The exam page's study form: GET to GP, POST to GP, or GET to another page (SP).
enum class ExamForm { kGet, kPost, kOtherAction };

struct ExamsView {
  std::vector<PlanOption> studies;
  ExamForm form = ExamForm::kGet;
  std::vector<ExamRowView> undated;  // rows before the first date row
  std::vector<ExamDayView> days;
};

// ---- pages inside a session (with FrameView) ---------------------------------------------
std::string StudyPlanPage(const FrameView& f, const StudyPlanView& v);
std::string ListingPage(const FrameView& f, const ListingView& v);
std::string CoursePage(const FrameView& f, const CourseView& v);
std::string RegistrationsPage(const FrameView& f, const RegistrationsView& v);
std::string ResultPage(const FrameView& f, const ResultView& v);
std::string UnrecognizedAnswerPage(const FrameView& f, std::string_view back_href);
std::string GradesPage(const FrameView& f, const std::vector<GradeGroupView>& groups,
                       GradesLayout layout = GradesLayout::kTh);
std::string ExamsPage(const FrameView& f, const ExamsView& v);

// ---- pages outside a session ----------------------------------------------------------
enum class ExpiredReason { kIdle, kLogout, kSecondSession, kNoCookie };
// LPIS's login-status page ("b3k_pagestatus_login") for a session that ended.
std::string ExpiredPage(ExpiredReason reason, std::string_view signon_url);
std::string LoggedOutPage(std::string_view signon_url);
std::string ErrorPage(int status);
std::string NotFoundPage();

// ---- the sign-on service ------------------------------------------------------------------
// The login form; `error` shows the wrong-password notice.
std::string SignOnLoginPage(std::string_view action, std::string_view username, bool error);
// The page that announces the redirection to LPIS and continues to `target` by itself.
std::string SignOnInterstitialPage(std::string_view target);
std::string SignOnSocialPage(std::string_view back);

}  // namespace tav::testbed::portal
