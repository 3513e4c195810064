// The grade and exam imports end to end against the simulated portal, over plain HTTP: the three
// grade list layouts over two studies, the study walk of the exam page, and the portal's faults.
#include <gtest/gtest.h>

#include "grades/grades.h"
#include "httpnavigator.h"
#include "testbed/testbed.h"

namespace tav::grades {
namespace {

// Checks the grade and exam imports against a simulated portal. Scenario builds a two-study world
// with one student and two grades, plus the caller's portal options and exam list. Portal signs
// that student in over an HttpNavigator, and each test calls FetchGrades or FetchExams and
// compares the returned records or error text. Faults are armed on the world before a fetch, and
// MoveClock ages the portal session to test expiry.
std::string Scenario(const std::string& portal, const std::string& exams) {
  return R"({"name":"grades","portal":)" + portal + R"(,
    "studies":[{"id":"J033561","code":"J 033 561","name":"Bachelor WiSo","short_name":"BaWiSo",
                "plans":[{"id":"12_3","name":"Studienplan 2023","sections":[]}]},
               {"id":"J066914","code":"J 066 914","name":"Master Finance","short_name":"MaFin",
                "plans":[{"id":"14_1","name":"Studienplan 2014","sections":[]}]}],
    "courses":[],
    "students":[{"login":"h12345678","password":"demo-anna","matriculation":"12345678","name":"Anna Berger",
      "studies":["J033561","J066914"],
      "grades":[{"study":"J033561","type":"PI","title":"Marketing","sst":2,"ects":4,"date":"2025-03-12","grade":2},
                {"study":"J066914","type":"VUE","title":"Corporate Finance","sst":3,"ects":7.5,"date":"2025-06-30",
                 "grade":1}]}],
    "exams":)" +
         exams + "}";
}

// The last two exams are identical, so a fetch that keeps each exam only once returns a single
// Derivate entry.
const char* k_exams = R"([
  {"study":"J033561","title":"Mathematik","room":"TC.0.10","date":"2026-01-12","from":"09:00","to":"11:00","ects":4},
  {"study":"J066914","title":"Derivate","room":"D4","date":"2026-06-15","from":"18:00","to":"19:30","ects":6},
  {"study":"J066914","title":"Derivate","room":"D4","date":"2026-06-15","from":"18:00","to":"19:30","ects":6}])";

// Holds a world and a signed-in navigator. If the scenario fails to load, the constructor returns
// early and leaves nav null, which each test checks first.
struct Portal {
  std::unique_ptr<testbed::World> world;
  std::unique_ptr<httpnavigator::HttpNavigator> nav;

  explicit Portal(const std::string& scenario) {
    auto w = testbed::World::FromJson(scenario);
    EXPECT_TRUE(w.ok()) << w.error().Message();
    if (!w.ok()) return;
    world = std::move(*w);
    auto n = httpnavigator::HttpNavigator::New();
    EXPECT_TRUE(n.ok());
    nav = std::move(*n);
    auto landing = nav->SignIn(Token::Background(), world->SignOnURL(), "h12345678", "demo-anna");
    EXPECT_TRUE(landing.ok()) << landing.error().Message();
  }
};

TEST(GradesWorldTest, ThreeLayoutsOverTwoStudies) {
  // The same two records must come out of each of the three table layouts the simulated portal can
  // render.
  for (const char* layout : {"th", "td_header", "plain"}) {
    SCOPED_TRACE(layout);
    // Each layout gets a fresh world and a fresh sign-in, so no state carries over from one layout
    // to the next.
    Portal p(Scenario(std::string(R"({"grades_layout":")") + layout + "\"}", "[]"));
    ASSERT_TRUE(p.nav);
    auto got = FetchGrades(Token::Background(), p.nav.get(), p.world->PortalURL(), p.world->PortalOrigin());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), 2u);
    // Grade 2 maps to the text "gut", and the date is expected in day.month.year form.
    EXPECT_EQ((*got)[0], (GradeRecord{"Marketing", "PI", 2, 4, 2, "gut", "12.03.2025", "Marketing 12.03.2025"}));
    // The second study's table has one "SSt / ECTS" column.
    EXPECT_EQ((*got)[1], (GradeRecord{"Corporate Finance", "VUE", 3, 7.5, 1, "sehr gut", "30.06.2025",
                                      "Corporate Finance 30.06.2025"}));
  }
}

TEST(GradesWorldTest, ExpiredSessionAndMissingLinks) {
  Portal p(Scenario("{}", k_exams));
  ASSERT_TRUE(p.nav);
  const std::string origin = p.world->PortalOrigin();
  const std::string start = p.world->SessionURL("h12345678", "SP");

  // With count 1 the fault applies once: the start page lacks its NT link, and the grades fetch
  // must fail with ErrGradesLinkNotFound.
  ASSERT_TRUE(p.world->ArmFaultJson(R"({"route":"start","kind":"no_link","link":"NT","count":1})").ok());
  auto no_grades = FetchGrades(Token::Background(), p.nav.get(), start, origin);
  ASSERT_FALSE(no_grades.ok());
  EXPECT_TRUE(no_grades.error().Is(ErrGradesLinkNotFound()));

  // The same kind of one-shot fault removes the GP link, which the exam fetch reports with the
  // kExamLinkNotFound message.
  ASSERT_TRUE(p.world->ArmFaultJson(R"({"route":"start","kind":"no_link","link":"GP","count":1})").ok());
  auto no_exams = FetchExams(Token::Background(), p.nav.get(), start, origin);
  ASSERT_FALSE(no_exams.ok());
  EXPECT_EQ(no_exams.error().Message(), kExamLinkNotFound);

  // The session ends: the recovery finds the sign-on page at the root and the page stays expired.
  p.world->MoveClock(std::chrono::hours(2));
  auto expired = FetchGrades(Token::Background(), p.nav.get(), start, origin);
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(expired.error().Is(ErrSessionExpired())) << expired.error().Message();
  // The exam fetch fails the same way, so the expiry persists after the grades fetch's failed
  // recovery.
  auto expired_exams = FetchExams(Token::Background(), p.nav.get(), start, origin);
  ASSERT_FALSE(expired_exams.ok());
  EXPECT_TRUE(expired_exams.error().Is(ErrSessionExpired())) << expired_exams.error().Message();
}

TEST(GradesWorldTest, ExamsOverTwoStudiesWithoutDuplicates) {
  Portal p(Scenario("{}", k_exams));
  ASSERT_TRUE(p.nav);
  auto got =
      FetchExams(Token::Background(), p.nav.get(), p.world->SessionURL("h12345678", "SP"), p.world->PortalOrigin());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The duplicate Derivate row appears once, and the offsets follow the season: +01:00 on 12
  // January and +02:00 on 15 June.
  EXPECT_EQ(*got, (std::vector<ExamRecord>{
                      {"Mathematik", "BaWiSo", 4, "2026-01-12T09:00:00+01:00", "2026-01-12T11:00:00+01:00"},
                      {"Derivate", "MaFin", 6, "2026-06-15T18:00:00+02:00", "2026-06-15T19:30:00+02:00"}}));
  int exam_pages = 0;
  for (const auto& r : p.world->Requests()) exam_pages += r.route == "exams" ? 1 : 0;
  // One exam page is loaded per study, so the walk over the student's two studies yields exactly
  // two.
  EXPECT_EQ(exam_pages, 2);
}

TEST(GradesWorldTest, ExamFormAndCells) {
  struct Case {
    std::string portal;
    std::string exams;
    std::string error;
  } cases[] = {
      {R"({"exam_form":"post"})", k_exams, kStudyFormUnknown},
      {R"({"exam_form":"other_action"})", k_exams, kStudyFormInvalid},
      {"{}", R"([{"study":"J033561","title":"M","date":"2026-01-12","from":"09:00","to":"11:00","undated":true}])",
       kExamInvalidDate},
      {"{}", R"([{"study":"J033561","title":"M","date":"2026-01-12","from":"09:00","to":"11:00",
                 "cells":{"ects":""}}])",
       kExamIncomplete},
      {"{}", R"([{"study":"J033561","title":"M","date":"2026-03-29","from":"02:00","to":"03:00"}])", kExamInvalidDate},
  };
  // Each case gets its own world. In the last case, 02:00 on 2026-03-29 falls in the hour skipped
  // at the spring clock change, so that local time has no instant and must be rejected with
  // kExamInvalidDate.
  for (const auto& c : cases) {
    Portal p(Scenario(c.portal, c.exams));
    ASSERT_TRUE(p.nav);
    auto got =
        FetchExams(Token::Background(), p.nav.get(), p.world->SessionURL("h12345678", "SP"), p.world->PortalOrigin());
    // Every case must fail, and with exactly the listed message.
    ASSERT_FALSE(got.ok()) << c.portal << c.exams;
    EXPECT_EQ(got.error().Message(), c.error) << c.portal << c.exams;
  }
}

}  // namespace
}  // namespace tav::grades
