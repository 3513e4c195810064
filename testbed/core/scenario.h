// A scenario file read into plain records; every time is resolved on the portal's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/core/timefmt.h"
#include "testbed/testbed.h"

namespace tav::testbed::core {

// How the portal words the answer to a registration (see README).
enum class AnswerStyle { kRow, kPage, kUnrecognized };
// What a course row shows outside its registration window.
enum class ClosedControl { kDisabled, kAbsent };

struct CourseSpec {
  std::string number;  // four digits
  std::string type;    // "PI", "VUE", ...
  std::string title;
  std::string lecturer;
  std::string schedule;  // "Mo 09:00-11:30, TC.3.12"
  std::string term;      // "WiSe 2025"; default: the scenario's term
  std::optional<double> ects;
  double sst = 2;
  int seats = 25;
  int free = 25;
  int waitlist = 0;  // capacity; 0: no waiting list
  int waitlist_taken = 0;
  WallTime opens{};
  WallTime closes{};
  std::optional<AnswerStyle> answers;
  ClosedControl closed_control = ClosedControl::kDisabled;
  std::string description;
};

struct PointSpec {
  std::string spp;  // study-plan point id
  std::string type;
  std::string title;
  std::optional<double> ects;
  std::vector<std::string> courses;  // course numbers listed on its page
};

struct SectionSpec {
  std::string title;
  std::vector<PointSpec> points;
};

struct PlanSpec {
  std::string id;  // "12_3"
  std::string name;
  std::vector<SectionSpec> sections;
};

struct StudySpec {
  std::string id;    // value of the exam page's study selector ("J033561")
  std::string code;  // "J 033 561"
  std::string name;  // "Bachelor Wirtschafts- und Sozialwissenschaften"
  std::string short_name;
  std::vector<PlanSpec> plans;
};

struct GradeSpec {
  std::string study;  // study id; default: the student's first study
  std::string type;
  std::string title;
  std::string lecturer;
  double sst = 2;
  double ects = 4;
  Day day;
  int grade = 0;           // 1..5; 0: the text alone
  std::string grade_text;  // shown instead of the standard word when set
};

struct ExamSpec {
  std::string study;
  std::string title;
  std::string room;
  Day day;
  std::string from;  // "09:00"
  std::string to;    // "11:00"
  double ects = 4;
  // Texts shown instead of the computed ones (empty allowed): time, title, ECTS, study.
  std::optional<std::string> cell_time, cell_title, cell_ects, cell_study;
  bool undated = false;  // listed before the first date row
};

// How the grade list and the exam page's study form are drawn (see README).
enum class GradesLayoutSpec { kTh, kTdHeader, kPlain };
enum class ExamFormSpec { kGet, kPost, kOtherAction };

struct StudentSpec {
  StudentInfo info;
  std::vector<std::string> studies;  // study ids
  std::string plan;                  // initially selected study plan id
  std::vector<std::string> registered;
  std::vector<std::string> waitlisted;
  std::vector<GradeSpec> grades;
};

struct Scenario {
  std::string name;
  std::string term = "WiSe 2025";
  WallTime start{};   // the portal's clock at the start
  Duration offset{};  // portal clock minus real time at the start
  Duration session_idle = std::chrono::minutes(30);
  std::string segment = "bach-s25w";
  // Set: the session and sign-on cookies are persistent (Max-Age) instead of session cookies.
  std::optional<std::chrono::seconds> cookie_max_age;
  AnswerStyle answers = AnswerStyle::kRow;
  GradesLayoutSpec grades_layout = GradesLayoutSpec::kTh;
  ExamFormSpec exam_form = ExamFormSpec::kGet;
  bool tls = false;  // the portal and the sign-on service speak HTTPS
  std::uint16_t portal_port = 0;
  std::uint16_t signon_port = 0;
  std::uint16_t control_port = 0;
  std::vector<StudySpec> studies;
  std::vector<CourseSpec> courses;
  std::vector<StudentSpec> students;
  std::vector<ExamSpec> exams;
  std::vector<FaultSpec> faults;
};

// Reads a scenario. `real_now` is the real wall time at which the world starts; the portal's
// clock starts at real_now + offset, or at "clock_start" when the scenario sets one.
Result<Scenario> ParseScenario(std::string_view json_text, WallTime real_now, const ViennaText& vienna);

std::string AnswerStyleName(AnswerStyle s);

}  // namespace tav::testbed::core
