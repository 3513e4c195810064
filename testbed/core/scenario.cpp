/*
 * Parses scenario JSON into a Scenario, checking every key and value and resolving every time
 * against the portal's start clock. A Reader builds the Scenario and keeps a where_ label that
 * each step sets before it checks anything, so every error names its place, including JSON type
 * errors caught in Read. ReadAll runs the sections in a fixed order. Portal comes first because it
 * fixes the start time and the term. Courses, studies, students, exams and faults follow, and each
 * later section checks its references against the earlier ones. The first error ends the read.
 */
#include "testbed/core/scenario.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "testbed/core/faults.h"

namespace tav::testbed::core {
namespace {

using nlohmann::json;

// True only for exactly n ASCII digits, e.g. "0815" with n=4. The cast keeps bytes above 127 from
// reaching isdigit as negative values.
bool AllDigits(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// Splits at the first underscore and needs non-empty digit runs on both sides, e.g. "12_3". "_3",
// "12_" and "123" fail, and so does "1_2_3", because its tail is not all digits.
bool IsPlanId(std::string_view s) {
  size_t u = s.find('_');
  if (u == 0 || u == std::string_view::npos || u + 1 == s.size()) return false;
  auto digits = [](std::string_view p) {
    return std::all_of(p.begin(), p.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  };
  return digits(s.substr(0, u)) && digits(s.substr(u + 1));
}

// Accepts "HH:MM" with hour below 24 and minute below 60, e.g. "09:30". "24:00" and "9:30" fail.
// Because the width is fixed, comparing two such strings orders them as times, and ReadExams
// relies on that.
bool IsClock(std::string_view s) {
  return s.size() == 5 && std::isdigit(static_cast<unsigned char>(s[0])) != 0 &&
         std::isdigit(static_cast<unsigned char>(s[1])) != 0 && s[2] == ':' &&
         std::isdigit(static_cast<unsigned char>(s[3])) != 0 && std::isdigit(static_cast<unsigned char>(s[4])) != 0 &&
         (s[0] - '0') * 10 + (s[1] - '0') < 24 && (s[3] - '0') * 10 + (s[4] - '0') < 60;
}

// Reading one scenario; every error names where in the file it is.
class Reader {
 public:
  Reader(WallTime real_now, const ViennaText& vienna) : real_now_(real_now), vienna_(vienna) {}

  // json::exception covers both syntax errors and type errors from get<T>. A type error is
  // reported with where_ as last set, because Get leaves type checking to the library.
  Result<Scenario> Read(std::string_view text) {
    json root;
    try {
      root = json::parse(text);
    } catch (const json::exception& e) {
      return Errorf("scenario: not valid JSON: %s", e.what());
    }
    try {
      if (Error e = ReadAll(root)) return e;
    } catch (const json::exception& e) {
      return Errorf("scenario: %s: %s", where_, e.what());
    }
    return std::move(s_);
  }

 private:
  // Any key outside the list fails, so a misspelt key is rejected instead of ignored. A value that
  // is not an object fails too, e.g. a course given as a string.
  Error Keys(const json& j, std::initializer_list<const char*> keys) {
    if (!j.is_object()) return Errorf("scenario: %s: must be an object", where_);
    for (const auto& [k, v] : j.items()) {
      bool known = false;
      for (const char* key : keys) known = known || k == key;
      if (!known) return Errorf("scenario: %s: unknown key %q", where_, k);
    }
    return Error();
  }

  // A missing key yields fallback. A present key of the wrong JSON type throws, and Read turns the
  // throw into an error naming where_.
  template <class T>
  T Get(const json& j, const char* key, T fallback) {
    if (!j.contains(key)) return fallback;
    return j.at(key).get<T>();
  }

  // Unlike Get, this keeps an absent key apart from every number, so a course or point can leave
  // its ECTS unset.
  std::optional<double> Number(const json& j, const char* key) {
    if (!j.contains(key)) return std::nullopt;
    return j.at(key).get<double>();
  }

  Error Fail(std::string_view message) { return Errorf("scenario: %s: %s", where_, message); }

  Error ReadAll(const json& root) {
    where_ = "top level";
    // "services" belongs to the standalone program (testbed/stack.h).
    if (Error e =
            Keys(root, {"name", "term", "portal", "studies", "courses", "students", "exams", "faults", "services"})) {
      return e;
    }
    s_.name = Get<std::string>(root, "name", "");
    s_.term = Get<std::string>(root, "term", s_.term);
    // A missing portal section is read as an empty object, so ReadPortal still runs and s_.start
    // is always set.
    if (Error e = ReadPortal(root.value("portal", json::object()))) return e;
    // "auto" is resolved here because it needs s_.start from ReadPortal. It must come before
    // ReadCourses, since courses default their term from s_.term. Example: a start in November of
    // year Y gives "SoSe Y+1", February of Y gives "SoSe Y", and June of Y gives "WiSe Y".
    if (s_.term == "auto") {
      // The term whose registration runs at the start: the summer term from October to March,
      // the winter term from April to September.
      Day d = vienna_.DayOf(s_.start);
      if (d.month >= 10) {
        s_.term = "SoSe " + std::to_string(d.year + 1);
      } else if (d.month <= 3) {
        s_.term = "SoSe " + std::to_string(d.year);
      } else {
        s_.term = "WiSe " + std::to_string(d.year);
      }
    }
    if (Error e = ReadCourses(root.value("courses", json::array()))) return e;
    if (Error e = ReadStudies(root.value("studies", json::array()))) return e;
    if (Error e = ReadStudents(root.value("students", json::array()))) return e;
    if (Error e = ReadExams(root.value("exams", json::array()))) return e;
    // Faults are parsed against s_.start, so relative fault times count from the portal's start.
    // %w wraps the fault parser's own error under the fault's index.
    const json& faults = root.value("faults", json::array());
    for (size_t i = 0; i < faults.size(); ++i) {
      where_ = "faults[" + std::to_string(i) + "]";
      auto f = ParseFault(faults.at(i), s_.start, vienna_);
      if (!f.ok()) return Errorf("scenario: %s: %w", where_, f.error());
      s_.faults.push_back(*f);
    }
    return Error();
  }

  Error ReadPortal(const json& p) {
    where_ = "portal";
    if (Error e = Keys(p, {"clock_offset", "clock_start", "session_idle", "segment", "answers", "ports", "tls",
                           "grades_layout", "exam_form", "cookie_max_age"})) {
      return e;
    }
    s_.tls = Get<bool>(p, "tls", false);
    Duration offset{};
    if (p.contains("clock_offset")) {
      auto d = ParseDuration(p.at("clock_offset").get<std::string>());
      if (!d.ok()) return Fail(d.error().Message());
      offset = *d;
    }
    // Example: clock_offset "-2h" starts the portal clock two hours behind real time.
    s_.start = real_now_ + std::chrono::duration_cast<WallTime::duration>(offset);
    if (p.contains("clock_start")) {
      // A relative clock_start counts from the already offset start: offset "+1d" with clock_start
      // "+2h" puts the portal 26 hours ahead. Passing false keeps the seconds instead of rounding
      // them up.
      auto t = ParseTime(p.at("clock_start").get<std::string>(), s_.start, vienna_, false);
      if (!t.ok()) return Fail(t.error().Message());
      s_.start = *t;
    }
    // offset is recomputed from the final start, so it also holds when clock_start replaced the
    // start.
    s_.offset = std::chrono::duration_cast<Duration>(s_.start - real_now_);
    if (p.contains("session_idle")) {
      auto d = ParseDuration(p.at("session_idle").get<std::string>());
      // Unparsable, zero and negative texts all fail here.
      if (!d.ok() || *d <= Duration::zero()) return Fail("session_idle must be a positive duration");
      s_.session_idle = *d;
    }
    if (p.contains("cookie_max_age")) {
      auto d = ParseDuration(p.at("cookie_max_age").get<std::string>());
      // "500ms" is rejected. "1500ms" passes and is truncated to one second by the cast.
      if (!d.ok() || *d < std::chrono::seconds(1)) return Fail("cookie_max_age must be at least one second");
      s_.cookie_max_age = std::chrono::duration_cast<std::chrono::seconds>(*d);
    }
    s_.segment = Get<std::string>(p, "segment", s_.segment);
    // Rejects empty text and any of / ? # ; & or space, e.g. "a/b".
    if (s_.segment.empty() || s_.segment.find_first_of("/?#;& ") != std::string::npos) {
      return Fail("segment must be one path segment");
    }
    if (p.contains("answers")) {
      auto a = Style(p.at("answers").get<std::string>());
      if (!a) return Fail("answers must be \"row\", \"page\" or \"unrecognized\"");
      s_.answers = *a;
    }
    if (p.contains("grades_layout")) {
      const std::string l = p.at("grades_layout").get<std::string>();
      if (l == "th") {
        s_.grades_layout = GradesLayoutSpec::kTh;
      } else if (l == "td_header") {
        s_.grades_layout = GradesLayoutSpec::kTdHeader;
      } else if (l == "plain") {
        s_.grades_layout = GradesLayoutSpec::kPlain;
      } else {
        return Fail("grades_layout must be \"th\", \"td_header\" or \"plain\"");
      }
    }
    if (p.contains("exam_form")) {
      const std::string f = p.at("exam_form").get<std::string>();
      if (f == "get") {
        s_.exam_form = ExamFormSpec::kGet;
      } else if (f == "post") {
        s_.exam_form = ExamFormSpec::kPost;
      } else if (f == "other_action") {
        s_.exam_form = ExamFormSpec::kOtherAction;
      } else {
        return Fail("exam_form must be \"get\", \"post\" or \"other_action\"");
      }
    }
    // where_ moves to portal.ports so that key errors name this object. A port that is not given
    // is read as 0.
    if (p.contains("ports")) {
      const json& ports = p.at("ports");
      where_ = "portal.ports";
      if (Error e = Keys(ports, {"portal", "signon", "control"})) return e;
      // Each pair holds a key and a pointer into s_, so one range check serves all three ports.
      // The pair is copied, but slot still points into s_.
      for (auto [key, slot] : {std::pair{"portal", &s_.portal_port}, std::pair{"signon", &s_.signon_port},
                               std::pair{"control", &s_.control_port}}) {
        int v = Get<int>(ports, key, 0);
        if (v < 0 || v > 65535) return Fail("ports must lie in 1..65535");
        *slot = static_cast<std::uint16_t>(v);
      }
    }
    return Error();
  }

  static std::optional<AnswerStyle> Style(std::string_view s) {
    if (s == "row") return AnswerStyle::kRow;
    if (s == "page") return AnswerStyle::kPage;
    if (s == "unrecognized") return AnswerStyle::kUnrecognized;
    return std::nullopt;
  }

  // The fallback is a relative text rounded up to a whole minute. Example: with a start at
  // 10:15:30, the default "-7d" opens at 10:16:00 seven days earlier.
  Result<WallTime> Time(const json& c, const char* key, const char* fallback) {
    std::string text = c.contains(key) ? c.at(key).get<std::string>() : fallback;
    return ParseTime(text, s_.start, vienna_, true);
  }

  // Numbers must be four digits and unique among the courses. seen lives only for this call.
  Error ReadCourses(const json& list) {
    std::set<std::string> seen;
    for (size_t i = 0; i < list.size(); ++i) {
      where_ = "courses[" + std::to_string(i) + "]";
      const json& c = list.at(i);
      if (Error e =
              Keys(c, {"number", "type", "title", "lecturer", "schedule", "term", "ects", "sst", "seats", "free",
                       "waitlist", "waitlist_taken", "opens", "closes", "answers", "closed_control", "description"})) {
        return e;
      }
      CourseSpec cs;
      cs.number = Get<std::string>(c, "number", "");
      if (!AllDigits(cs.number, 4)) return Fail("number must be four digits");
      if (!seen.insert(cs.number).second) return Fail("number " + cs.number + " appears twice");
      cs.type = Get<std::string>(c, "type", "");
      cs.title = Get<std::string>(c, "title", "");
      if (cs.type.empty() || cs.title.empty()) return Fail("type and title are required");
      cs.lecturer = Get<std::string>(c, "lecturer", "");
      cs.schedule = Get<std::string>(c, "schedule", "");
      cs.term = Get<std::string>(c, "term", s_.term);
      cs.ects = Number(c, "ects");
      cs.sst = Get<double>(c, "sst", cs.sst);
      cs.seats = Get<int>(c, "seats", cs.seats);
      // free is read after seats and defaults to it, so leaving free out means no seat is taken.
      cs.free = Get<int>(c, "free", cs.seats);
      cs.waitlist = Get<int>(c, "waitlist", 0);
      cs.waitlist_taken = Get<int>(c, "waitlist_taken", 0);
      if (cs.seats < 0 || cs.free < 0 || cs.free > cs.seats) return Fail("need 0 <= free <= seats");
      if (cs.waitlist < 0 || cs.waitlist_taken < 0 || cs.waitlist_taken > cs.waitlist) {
        return Fail("need 0 <= waitlist_taken <= waitlist");
      }
      auto opens = Time(c, "opens", "-7d");
      if (!opens.ok()) return Fail("opens: " + opens.error().Message());
      auto closes = Time(c, "closes", "+14d");
      if (!closes.ok()) return Fail("closes: " + closes.error().Message());
      // Equal times fail as well; the window needs a positive length.
      if (*closes <= *opens) return Fail("closes must lie after opens");
      cs.opens = *opens;
      cs.closes = *closes;
      if (c.contains("answers")) {
        cs.answers = Style(c.at("answers").get<std::string>());
        if (!cs.answers) return Fail("answers must be \"row\", \"page\" or \"unrecognized\"");
      }
      std::string closed = Get<std::string>(c, "closed_control", "disabled");
      if (closed == "disabled") {
        cs.closed_control = ClosedControl::kDisabled;
      } else if (closed == "absent") {
        cs.closed_control = ClosedControl::kAbsent;
      } else {
        return Fail("closed_control must be \"disabled\" or \"absent\"");
      }
      cs.description = Get<std::string>(c, "description", "");
      s_.courses.push_back(std::move(cs));
    }
    return Error();
  }

  // A linear scan over the courses read so far. Courses are read before studies and students, so
  // every course is present when those sections check their references.
  bool CourseExists(const std::string& n) const {
    return std::any_of(s_.courses.begin(), s_.courses.end(), [&](const CourseSpec& c) { return c.number == n; });
  }

  // Study ids are unique among studies. plan_ids sits outside the study loop, so plan ids are
  // unique across all studies. spps is rebuilt for each plan, so an spp only has to be unique
  // within its plan.
  Error ReadStudies(const json& list) {
    std::set<std::string> study_ids;
    std::set<std::string> plan_ids;
    for (size_t i = 0; i < list.size(); ++i) {
      where_ = "studies[" + std::to_string(i) + "]";
      const json& st = list.at(i);
      if (Error e = Keys(st, {"id", "code", "name", "short_name", "plans"})) return e;
      StudySpec study;
      study.id = Get<std::string>(st, "id", "");
      study.name = Get<std::string>(st, "name", "");
      if (study.id.empty() || study.name.empty()) return Fail("id and name are required");
      if (!study_ids.insert(study.id).second) return Fail("study id " + study.id + " appears twice");
      study.code = Get<std::string>(st, "code", study.id);
      study.short_name = Get<std::string>(st, "short_name", study.name);
      const json& plans = st.value("plans", json::array());
      for (size_t k = 0; k < plans.size(); ++k) {
        // plan_where is kept so deeper levels can build their labels from it. where_ is reset
        // after each plan, so the next plan's label starts from the study again.
        std::string plan_where = where_ + ".plans[" + std::to_string(k) + "]";
        where_ = plan_where;
        const json& pj = plans.at(k);
        if (Error e = Keys(pj, {"id", "name", "sections"})) return e;
        PlanSpec plan;
        plan.id = Get<std::string>(pj, "id", "");
        if (!IsPlanId(plan.id)) return Fail("plan id must look like 12_3");
        if (!plan_ids.insert(plan.id).second) return Fail("plan id " + plan.id + " appears twice");
        plan.name = Get<std::string>(pj, "name", plan.id);
        const json& sections = pj.value("sections", json::array());
        std::set<std::string> spps;
        for (size_t m = 0; m < sections.size(); ++m) {
          where_ = plan_where + ".sections[" + std::to_string(m) + "]";
          const json& sj = sections.at(m);
          if (Error e = Keys(sj, {"title", "points"})) return e;
          SectionSpec section;
          section.title = Get<std::string>(sj, "title", "");
          const json& points = sj.value("points", json::array());
          for (size_t p = 0; p < points.size(); ++p) {
            where_ = plan_where + ".sections[" + std::to_string(m) + "].points[" + std::to_string(p) + "]";
            const json& ptj = points.at(p);
            if (Error e = Keys(ptj, {"spp", "type", "title", "ects", "courses"})) return e;
            PointSpec point;
            point.spp = Get<std::string>(ptj, "spp", "");
            if (point.spp.empty() || !std::all_of(point.spp.begin(), point.spp.end(), [](char c) {
                  return std::isdigit(static_cast<unsigned char>(c)) != 0;
                })) {
              return Fail("spp must be digits");
            }
            if (!spps.insert(point.spp).second) return Fail("spp " + point.spp + " appears twice in this plan");
            point.courses = Get<std::vector<std::string>>(ptj, "courses", {});
            for (const auto& n : point.courses) {
              if (!CourseExists(n)) return Fail("unknown course " + n);
            }
            // first is the course listed first for the point. That course's type, title and ECTS
            // fill in whatever the point leaves out, e.g. a point listing ["1234"] without a type
            // takes course 1234's type.
            const CourseSpec* first = nullptr;
            for (const auto& c : s_.courses) {
              if (!point.courses.empty() && c.number == point.courses.front()) first = &c;
            }
            point.type = Get<std::string>(ptj, "type", first ? first->type : "");
            point.title = Get<std::string>(ptj, "title", first ? first->title : "");
            if (point.type.empty() || point.title.empty()) return Fail("type and title are required (or a course)");
            point.ects = Number(ptj, "ects");
            // Used only when the point has no ects of its own. A course without ects leaves the
            // point's ects unset too.
            if (!point.ects && first) point.ects = first->ects;
            section.points.push_back(std::move(point));
          }
          plan.sections.push_back(std::move(section));
        }
        study.plans.push_back(std::move(plan));
        where_ = "studies[" + std::to_string(i) + "]";
      }
      s_.studies.push_back(std::move(study));
    }
    return Error();
  }

  const StudySpec* FindStudy(const std::string& id) const {
    for (const auto& s : s_.studies) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }

  Error ReadStudents(const json& list) {
    std::set<std::string> logins;
    std::set<std::string> numbers;
    for (size_t i = 0; i < list.size(); ++i) {
      where_ = "students[" + std::to_string(i) + "]";
      const json& sj = list.at(i);
      if (Error e = Keys(sj, {"login", "password", "matriculation", "name", "studies", "plan", "registered",
                              "waitlisted", "grades"})) {
        return e;
      }
      StudentSpec st;
      st.info.login = Get<std::string>(sj, "login", "");
      st.info.password = Get<std::string>(sj, "password", "");
      st.info.matriculation = Get<std::string>(sj, "matriculation", "");
      st.info.name = Get<std::string>(sj, "name", "");
      if (st.info.login.empty() || st.info.password.empty() || st.info.name.empty()) {
        return Fail("login, password and name are required");
      }
      if (!logins.insert(st.info.login).second) return Fail("login " + st.info.login + " appears twice");
      if (!AllDigits(st.info.matriculation, 8)) return Fail("matriculation must be eight digits");
      if (!numbers.insert(st.info.matriculation).second) return Fail("matriculation number appears twice");
      st.studies = Get<std::vector<std::string>>(sj, "studies", {});
      // A student without studies gets the scenario's first study, if there is one.
      if (st.studies.empty() && !s_.studies.empty()) st.studies.push_back(s_.studies.front().id);
      st.plan = Get<std::string>(sj, "plan", "");
      // When no plan is given, the loop sets plan to the first plan it meets, and plan_ok is
      // already true. When a plan is given, it must belong to one of the listed studies, e.g. plan
      // "2_1" from the second study passes.
      bool plan_ok = st.plan.empty();
      for (const auto& id : st.studies) {
        const StudySpec* study = FindStudy(id);
        if (study == nullptr) return Fail("unknown study " + id);
        for (const auto& p : study->plans) {
          if (st.plan.empty()) st.plan = p.id;
          plan_ok = plan_ok || p.id == st.plan;
        }
      }
      if (!plan_ok) return Fail("plan " + st.plan + " is not a plan of the student's studies");
      st.registered = Get<std::vector<std::string>>(sj, "registered", {});
      st.waitlisted = Get<std::vector<std::string>>(sj, "waitlisted", {});
      for (const auto& n : st.registered) {
        if (!CourseExists(n)) return Fail("unknown course " + n);
      }
      for (const auto& n : st.waitlisted) {
        if (!CourseExists(n)) return Fail("unknown course " + n);
        // A student may not be both registered and waitlisted for the same course.
        if (std::find(st.registered.begin(), st.registered.end(), n) != st.registered.end()) {
          return Fail("course " + n + " is both registered and waitlisted");
        }
      }
      const json& grades = sj.value("grades", json::array());
      for (size_t g = 0; g < grades.size(); ++g) {
        where_ = "students[" + std::to_string(i) + "].grades[" + std::to_string(g) + "]";
        const json& gj = grades.at(g);
        if (Error e = Keys(gj, {"study", "type", "title", "lecturer", "sst", "ects", "date", "grade", "grade_text"})) {
          return e;
        }
        GradeSpec gr;
        // The default is the student's first study. When the student has no studies the default is
        // empty, the membership check below fails, and so every grade needs a study.
        gr.study = Get<std::string>(gj, "study", st.studies.empty() ? "" : st.studies.front());
        if (std::find(st.studies.begin(), st.studies.end(), gr.study) == st.studies.end()) {
          return Fail("study must be one of the student's studies");
        }
        gr.type = Get<std::string>(gj, "type", "");
        gr.title = Get<std::string>(gj, "title", "");
        if (gr.title.empty()) return Fail("title is required");
        gr.lecturer = Get<std::string>(gj, "lecturer", "");
        gr.sst = Get<double>(gj, "sst", gr.sst);
        gr.ects = Get<double>(gj, "ects", gr.ects);
        // The date defaults to 100 days before the portal's start day.
        auto day = ParseDay(Get<std::string>(gj, "date", "-100d"), s_.start, vienna_);
        if (!day.ok()) return Fail(day.error().Message());
        gr.day = *day;
        gr.grade = Get<int>(gj, "grade", 0);
        gr.grade_text = Get<std::string>(gj, "grade_text", "");
        // A grade of 0 means the text alone, so the next check requires grade_text in that case.
        if (gr.grade < 0 || gr.grade > 5) return Fail("grade must lie in 1..5");
        if (gr.grade == 0 && gr.grade_text.empty()) return Fail("grade or grade_text is required");
        st.grades.push_back(std::move(gr));
      }
      s_.students.push_back(std::move(st));
    }
    // The scenario students' registrations are among the taken seats and waiting-list places.
    for (const auto& c : s_.courses) {
      int registered = 0;
      int waitlisted = 0;
      for (const auto& st : s_.students) {
        registered += static_cast<int>(std::count(st.registered.begin(), st.registered.end(), c.number));
        waitlisted += static_cast<int>(std::count(st.waitlisted.begin(), st.waitlisted.end(), c.number));
      }
      // where_ names the course, since the mismatch is not tied to one student.
      where_ = "course " + c.number;
      if (registered > c.seats - c.free) return Fail("more registered students than taken seats (seats - free)");
      if (waitlisted > c.waitlist_taken) return Fail("more waitlisted students than waitlist_taken");
    }
    return Error();
  }

  Error ReadExams(const json& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      where_ = "exams[" + std::to_string(i) + "]";
      const json& ej = list.at(i);
      if (Error e = Keys(ej, {"study", "title", "room", "date", "from", "to", "ects", "cells", "undated"})) return e;
      ExamSpec ex;
      // The study defaults to the scenario's first study and must exist.
      ex.study = Get<std::string>(ej, "study", s_.studies.empty() ? "" : s_.studies.front().id);
      if (!FindStudy(ex.study)) return Fail("unknown study " + ex.study);
      ex.title = Get<std::string>(ej, "title", "");
      if (ex.title.empty()) return Fail("title is required");
      ex.room = Get<std::string>(ej, "room", "");
      // An exam without a date fails in ParseDay, because the fallback is neither relative nor ten
      // characters long.
      auto day = ParseDay(Get<std::string>(ej, "date", ""), s_.start, vienna_);
      if (!day.ok()) return Fail(day.error().Message());
      ex.day = *day;
      ex.from = Get<std::string>(ej, "from", "");
      ex.to = Get<std::string>(ej, "to", "");
      // Both values have passed IsClock, so string order is time order, e.g. "09:00" < "11:00".
      // Equal times fail.
      if (!IsClock(ex.from) || !IsClock(ex.to) || ex.to <= ex.from) return Fail("from and to must be HH:MM, from < to");
      ex.ects = Get<double>(ej, "ects", ex.ects);
      if (!(ex.ects > 0)) return Fail("ects must be positive");
      ex.undated = Get<bool>(ej, "undated", false);
      // Only the cell texts that are given override the computed ones. A given empty string is
      // kept as an override, unlike an absent key.
      if (ej.contains("cells")) {
        const json& cells = ej.at("cells");
        where_ += ".cells";
        if (Error e = Keys(cells, {"time", "title", "ects", "study"})) return e;
        for (auto [key, slot] : {std::pair{"time", &ex.cell_time}, std::pair{"title", &ex.cell_title},
                                 std::pair{"ects", &ex.cell_ects}, std::pair{"study", &ex.cell_study}}) {
          if (cells.contains(key)) *slot = cells.at(key).get<std::string>();
        }
      }
      s_.exams.push_back(std::move(ex));
    }
    return Error();
  }

  // real_now_ is the base for s_.offset. vienna_ is a reference that must outlive the Reader. Read
  // moves s_ out, so one Reader serves a single read.
  WallTime real_now_;
  const ViennaText& vienna_;
  Scenario s_;
  std::string where_;
};

}  // namespace

// A fresh Reader per call, so no state carries over between scenarios.
Result<Scenario> ParseScenario(std::string_view json_text, WallTime real_now, const ViennaText& vienna) {
  Reader r(real_now, vienna);
  return r.Read(json_text);
}

// The switch covers every enumerator; the final return handles a value outside the enum.
std::string AnswerStyleName(AnswerStyle s) {
  switch (s) {
    case AnswerStyle::kRow:
      return "row";
    case AnswerStyle::kPage:
      return "page";
    case AnswerStyle::kUnrecognized:
      return "unrecognized";
  }
  return "row";
}

}  // namespace tav::testbed::core
