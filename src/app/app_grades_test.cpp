// The grade and exam bound methods: campus reads through the catalog's navigator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/app.h"
#include "webfetch/testing/fake_navigator.h"

namespace tav::app {
namespace {

using nlohmann::json;

// The fake clock starts at a fixed wall time, and the scripted navigator is injected as the
// catalog navigator, so every page load is recorded. The journal lives under a per-process temp
// directory so concurrent test processes do not share entries. The profile's LPIS origin is the
// host the imports are tied to.
struct Fixture {
  FakeClock clock{WallTime(std::chrono::seconds(1'760'000'000))};
  std::shared_ptr<webfetch::testing::ScriptedSessionNavigator> navigator =
      std::make_shared<webfetch::testing::ScriptedSessionNavigator>();
  std::unique_ptr<App> app;

  Fixture() {
    AppOptions options;
    options.journal_dir = runjournal::FixedDir(std::filesystem::temp_directory_path() /
                                               ("tav-app-grades-test-" + std::to_string(::getpid())) / "runs");
    options.catalog_navigator = navigator;
    environment::Profile profile;
    profile.name = "staging";
    profile.lpis_origin = "https://lpis.test";
    app = NewApp(profile, clock, std::move(options));
  }

  // Calls a method the way the page does: by name, with a JSON argument array. An unknown name
  // returns an error rather than failing the test.
  Result<json> Call(const std::string& name, const json& args) {
    for (const auto& m : BoundMethods(*app)) {
      if (m.name == name) return m.call(args);
    }
    return Error::New("no such method");
  }
};

TEST(GradesBoundMethods, EmptyListsAreArrays) {
  Fixture f;
  f.navigator->SetPage("https://lpis.test/x",
                       "<table><tr><th>Titel</th></tr><tr><td class=erg_title></td></tr></table>");
  auto grades = f.Call("FetchStudentGrades", json::array({" lpis.test/x "}));
  ASSERT_TRUE(grades.ok()) << grades.error().Message();
  EXPECT_EQ(grades->dump(), "[]");

  f.navigator->SetPage("https://lpis.test/GP",
                       "<form id=gp_an_ab><select name=SH><option value=A selected></select></form>"
                       "<table class=b3k-data><thead><tr><th>ECTS</th></tr></thead><tbody></tbody></table>");
  auto exams = f.Call("FetchStudentExams", json::array({"https://lpis.test/GP"}));
  ASSERT_TRUE(exams.ok()) << exams.error().Message();
  EXPECT_EQ(exams->dump(), "[]");

  ASSERT_EQ(f.navigator->Calls().size(), 2u);
  EXPECT_EQ(f.navigator->Calls()[0].url, "https://lpis.test/x");
}

// One grade row yields one record. The test expects the leading "PI " stripped from the name and
// the grade as the number 2.
TEST(GradesBoundMethods, RecordsAndErrorsReachThePage) {
  Fixture f;
  f.navigator->SetPage("https://lpis.test/x",
                       "<table><tr><td class=erg_title>PI Marketing</td><td>2</td><td>4</td><td>gut</td></tr></table>");
  auto grades = f.Call("FetchStudentGrades", json::array({"https://lpis.test/x"}));
  ASSERT_TRUE(grades.ok()) << grades.error().Message();
  ASSERT_EQ(grades->size(), 1u);
  EXPECT_EQ((*grades)[0]["name"], "Marketing");
  EXPECT_EQ((*grades)[0]["grade"], 2);

  // Another host and plain HTTP load nothing.
  auto foreign = f.Call("FetchStudentExams", json::array({"https://elsewhere.test/GP"}));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Message(), "Prüfungsimport benötigt das offizielle WU-LPIS-Portal");
  auto plain = f.Call("FetchStudentGrades", json::array({"http://lpis.test/x"}));
  ASSERT_FALSE(plain.ok());
  // Still one call: neither the foreign host nor the plain-HTTP URL reached the navigator.
  EXPECT_EQ(f.navigator->Calls().size(), 1u);

  // A missing argument and a non-string argument are both rejected by the binding.
  EXPECT_FALSE(f.Call("FetchStudentGrades", json::array()).ok());
  EXPECT_FALSE(f.Call("FetchStudentExams", json::array({1})).ok());
}

// With a plan installed, both imports fail with kCampusReadWhileArmed before any navigation. The
// plan is detached at the end so the fixture's app is left idle.
TEST(GradesBoundMethods, RefusedWhileAnEnrollmentIsArmed) {
  Fixture f;
  auto run = f.app->plans.Install(Token::Background(f.clock), "owner", "0f8fad5b-d9cb-469f-a165-70867728950e", "");
  for (const char* method : {"FetchStudentGrades", "FetchStudentExams"}) {
    auto r = f.Call(method, json::array({"https://lpis.test/GP"}));
    ASSERT_FALSE(r.ok()) << method;
    EXPECT_EQ(r.error().Message(), kCampusReadWhileArmed) << method;
  }
  EXPECT_TRUE(f.navigator->Calls().empty());
  f.app->plans.Detach(run);
}

}  // namespace
}  // namespace tav::app
