// Grades and exam dates read end to end: the application's imports through the real background
// portal browser, signed in through the main window, against the simulated portal showing the
// demo student's two studies.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "grades/grades.h"
#include "portal_fixture.h"

namespace tav::browsertest {
namespace {

using nlohmann::json;

// The demo scenario with `patch` merged into it (objects merged, arrays replaced).
std::string DemoWith(const json& patch) {
  std::ifstream in(testbed::DemoScenarioPath());
  json scenario = json::parse(in);
  scenario.merge_patch(patch);
  return scenario.dump();
}

class ImportsBrowserTest : public PortalBrowserFixture {
 protected:
  Result<std::vector<grades::GradeRecord>> Grades(const std::string& url) {
    return OnWorker([&] { return app_->FetchStudentGrades(url); });
  }
  Result<std::vector<grades::ExamRecord>> Exams(const std::string& url) {
    return OnWorker([&] { return app_->FetchStudentExams(url); });
  }
  int RequestsOf(const std::string& route) {
    int n = 0;
    for (const auto& r : world_->Requests()) n += r.route == route ? 1 : 0;
    return n;
  }
  std::vector<std::string> URLsOf(const std::string& route) {
    std::vector<std::string> out;
    for (const auto& r : world_->Requests()) {
      if (r.route == route) out.push_back(r.path + "?" + r.query);
    }
    return out;
  }
};

// Anna's eight grades over her two studies, as every layout of the grade list must give them.
struct Want {
  std::string name, type;
  double sst, ects;
  int grade;
  std::string grade_text;
};
const std::vector<Want> kAnnasGrades = {
    {"Betriebswirtschaftslehre", "VUE", 2, 4, 2, "gut"},
    {"Mathematik", "PI", 2, 4, 1, "sehr gut"},
    {"Wirtschaft im rechtlichen Kontext", "VUE", 2, 4, 3, "befriedigend"},
    {"Mikroökonomik", "VUE", 2, 4, 4, "genügend"},
    {"Wirtschaftsenglisch", "PI", 2, 4, 4, "genügend"},  // "mit Erfolg teilgenommen"
    {"Statistik", "VUE", 2, 4, 5, "nicht genügend"},
    {"Informationsmanagement", "VUE", 4, 6, 2, "gut"},
    {"Geschäftsprozessmanagement", "PI", 2, 6, 1, "sehr gut"},
};

void ExpectAnnasGrades(const std::vector<grades::GradeRecord>& got) {
  ASSERT_EQ(got.size(), kAnnasGrades.size());
  const std::regex date(R"(\d{2}\.\d{2}\.\d{4})");
  for (size_t i = 0; i < got.size(); ++i) {
    const Want& w = kAnnasGrades[i];
    const grades::GradeRecord& g = got[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.type, w.type);
    EXPECT_EQ(g.sst, w.sst);
    EXPECT_EQ(g.ects, w.ects);
    EXPECT_EQ(g.grade, w.grade);
    EXPECT_EQ(g.grade_text, w.grade_text);
    EXPECT_TRUE(std::regex_match(g.date, date)) << g.date;
    EXPECT_EQ(g.key, g.name + " " + g.date);
  }
}

class GradeLayouts : public ImportsBrowserTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(GradeLayouts, EveryLayoutOfTheGradeListGivesTheSameRecords) {
  StartWith(DemoWith({{"portal", {{"grades_layout", GetParam()}}}}));
  SignIn();
  auto got = Grades(world_->PortalURL());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ExpectAnnasGrades(*got);
  EXPECT_EQ(RequestsOf("grades"), 1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GradeLayouts, ::testing::Values("th", "td_header", "plain"));

TEST_F(ImportsBrowserTest, GradesFromTheListItselfAndTheirFailures) {
  StartWith(DemoWith(json::object()));
  SignIn();

  // Given the grade list as the start page: one GET of it, nothing else. (The background browser
  // joins the session at its first read: the portal root, which leads to the start page.)
  world_->ClearRequests();
  auto direct = Grades(world_->SessionURL(login_, "NT"));
  ASSERT_TRUE(direct.ok()) << direct.error().Message();
  ExpectAnnasGrades(*direct);
  std::vector<std::string> routes;
  for (const auto& r : world_->Requests()) routes.push_back(r.route + " " + r.method);
  EXPECT_EQ(routes, (std::vector<std::string>{"root GET", "start GET", "grades GET"}));

  // The navigation lacks the grades link.
  auto fault = world_->ArmFaultJson(R"({"route":"any","kind":"no_link","link":"NT"})");
  ASSERT_TRUE(fault.ok()) << fault.error().Message();
  auto no_link = Grades(world_->PortalURL());
  ASSERT_FALSE(no_link.ok());
  EXPECT_EQ(no_link.error().Message(), grades::ErrGradesLinkNotFound().Message());
  world_->ClearFaults();

  // The session ran out: the sign-on service still knows the student, so the import signs in
  // again through the portal root and reads the list.
  world_->MoveClock(std::chrono::minutes(31));
  auto renewed = Grades(world_->PortalURL());
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  ExpectAnnasGrades(*renewed);

  // Ran out while the portal root fails: the import says so rather than that the link is missing.
  world_->MoveClock(std::chrono::minutes(31));
  ASSERT_TRUE(world_->ArmFaultJson(R"({"route":"root","kind":"status","status":503})").ok());
  auto expired = Grades(world_->PortalURL());
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().Message(), grades::ErrSessionExpired().Message());
}

TEST_F(ImportsBrowserTest, ExamsOverBothStudiesWithoutDuplicates) {
  json exams = json::parse(std::ifstream(testbed::DemoScenarioPath()))["exams"];
  exams.push_back(exams[0]);  // listed twice on the page
  StartWith(DemoWith({{"exams", exams}}));
  SignIn();

  world_->ClearRequests();
  auto got = Exams(world_->PortalURL());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 6u);
  std::vector<std::string> names;
  const std::regex instant(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+0[12]:00)");
  for (const auto& e : *got) {
    names.push_back(e.name);
    EXPECT_TRUE(std::regex_match(e.starts_at, instant)) << e.starts_at;
    EXPECT_TRUE(std::regex_match(e.ends_at, instant)) << e.ends_at;
    EXPECT_LT(e.starts_at, e.ends_at);
    EXPECT_GT(e.ects, 0);
  }
  // The shown study first, then the other one, read once by the form's own GET.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Betriebswirtschaftslehre", "Wirtschaft im rechtlichen Kontext", "Mathematik",
                                      "Mikroökonomik", "Informationsmanagement", "IT-Governance"}));
  auto exam_pages = URLsOf("exams");
  ASSERT_EQ(exam_pages.size(), 2u);
  EXPECT_NE(exam_pages[1].find("SH=J066926"), std::string::npos) << exam_pages[1];
  EXPECT_NE(exam_pages[1].find("cmd=anzeigen"), std::string::npos) << exam_pages[1];

  // An English frame has no link to the exam registration.
  auto english = world_->ArmFaultJson(R"({"route":"any","kind":"english"})");
  ASSERT_TRUE(english.ok()) << english.error().Message();
  auto no_link = Exams(world_->PortalURL());
  ASSERT_FALSE(no_link.ok());
  EXPECT_EQ(no_link.error().Message(), grades::kExamLinkNotFound);
}

struct ExamPageCase {
  const char* what;
  json patch;
  std::string want;
};

class ExamPages : public ImportsBrowserTest, public ::testing::WithParamInterface<ExamPageCase> {};

TEST_P(ExamPages, AnUnusableExamPageFailsTheImport) {
  StartWith(DemoWith(GetParam().patch));
  SignIn();
  auto got = Exams(world_->PortalURL());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExamPages,
    ::testing::Values(ExamPageCase{"post", {{"portal", {{"exam_form", "post"}}}}, grades::kStudyFormUnknown},
                      ExamPageCase{"broken_row_in_the_second_study",
                                   {{"exams",
                                     {{{"study", "J033561"},
                                       {"title", "Mathematik"},
                                       {"room", "TC"},
                                       {"date", "+33d"},
                                       {"from", "09:00"},
                                       {"to", "11:00"},
                                       {"ects", 4}},
                                      {{"study", "J066926"},
                                       {"title", "Informationsmanagement"},
                                       {"room", "D2"},
                                       {"date", "+32d"},
                                       {"from", "10:00"},
                                       {"to", "12:00"},
                                       {"ects", 6},
                                       {"cells", {{"time", ""}}}}}}},
                                   std::string("weiteres Studium: ") + grades::kExamIncomplete}),
    [](const ::testing::TestParamInfo<ExamPageCase>& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace tav::browsertest
