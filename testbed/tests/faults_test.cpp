// Scheduled faults, one kind at a time, through plain HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "testbed/tests/fixture.h"

namespace tav::testbed::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test starts from a new world with student 0 already logged in on b_, so the session cookie
// is in b_'s jar and session URLs from Url(0, ...) are accepted.
class FaultTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A fatal failure in SetUp skips the test body, so no test runs without a session.
    ASSERT_EQ(LoginAs(b_, 0).status, 200);
    // The listing page of point 101 in plan 1_1, the page that shows course 1010.
    listing_ = Url(0, "DLVO?SPP=101;P=1_1");
  }
  // On failure this records a non-fatal error and returns 0, so the test goes on and fails at its
  // later checks.
  std::uint64_t Arm(const FaultSpec& f) {
    auto id = world().ArmFault(f);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.ok() ? *id : 0;
  }
  Browser b_;
  std::string listing_;
};

TEST_F(FaultTest, RefusalStatusesByCountSkipAndTime) {
  struct Case {
    int status;
    int count;
    int skip;
    std::vector<long> expected;  // statuses of four requests in a row
  };
  // Tracing {429, 2, 1}: the first request is skipped and answered 200, the next two are refused,
  // and once the count is used up the fourth gets 200 again. Count -1 refuses all four.
  const Case cases[] = {
      {403, 1, 0, {403, 200, 200, 200}},
      {429, 2, 1, {200, 429, 429, 200}},
      {503, -1, 0, {503, 503, 503, 503}},
  };
  for (const auto& c : cases) {
    // Clearing before each case keeps the earlier case's fault from still applying, the unlimited
    // 503 above all.
    world().ClearFaults();
    FaultSpec f;
    f.route = "listing";
    f.status = c.status;
    f.count = c.count;
    f.skip = c.skip;
    Arm(f);
    std::vector<long> got;
    for (int i = 0; i < 4; ++i) got.push_back(b_.Get(listing_).status);
    EXPECT_EQ(got, c.expected) << "status " << c.status;
  }
  world().ClearFaults();
  // Other routes are not affected; the refusal page says what happened.
  FaultSpec f;
  // A fault on the register route only; the listing GET below must still get 200.
  f.route = "register";
  f.status = 503;
  Arm(f);
  EXPECT_EQ(b_.Get(listing_).status, 200);
  Reply refused = Submit(b_, 0, "101", "1_1", "1010", "anmelden");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("retry-after"), "30");
  EXPECT_EQ(LastRecord("register")->fault, "status");
  // Course 1010 has five seats in the scenario, so five free shows the refusal came before the
  // registration was handled.
  EXPECT_EQ(world().Course("1010")->free, 5);  // refused before anything happened

  // A window on the portal's clock.
  world().ClearFaults();
  FaultSpec w;
  w.route = "any";
  w.status = 429;
  // A one-minute window that starts a minute ahead on the portal clock. Each MoveClock of a minute
  // puts the clock first inside the window and then past its end.
  w.from = world().PortalNow() + std::chrono::minutes(1);
  w.until = *w.from + std::chrono::minutes(1);
  Arm(w);
  EXPECT_EQ(b_.Get(listing_).status, 200);
  world().MoveClock(std::chrono::minutes(1));
  EXPECT_EQ(b_.Get(listing_).status, 429);
  world().MoveClock(std::chrono::minutes(1));
  EXPECT_EQ(b_.Get(listing_).status, 200);
}

// The portal carries out the registration and only then answers 503, so the seat is taken and the
// log still says "registered".
TEST_F(FaultTest, StatusAfterProcessingLosesOnlyTheAnswer) {
  FaultSpec f;
  f.route = "register";
  f.status = 503;
  f.after_processing = true;
  Arm(f);
  EXPECT_EQ(Submit(b_, 0, "101", "1_1", "1010", "anmelden").status, 503);
  EXPECT_EQ(world().Course("1010")->registered, std::vector<std::string>{"s01"});
  EXPECT_EQ(LastRecord("register")->outcome, "registered");
}

// Elapsed time is checked both at the client and in the portal's record, from arrival to finish.
TEST_F(FaultTest, DelayWaitsBeforeHandling) {
  FaultSpec f;
  f.route = "listing";
  f.kind = FaultKind::kDelay;
  f.duration = std::chrono::milliseconds(250);
  f.count = 1;
  Arm(f);
  auto t0 = std::chrono::steady_clock::now();
  Reply r = b_.Get(listing_);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  auto rec = LastRecord("listing");
  EXPECT_EQ(rec->fault, "delay");
  EXPECT_GE(rec->finished_mono - rec->arrival_mono, std::chrono::milliseconds(250));
}

// The drop closes the connection with no answer, so libcurl reports either no data or a receive
// error, and the logged status is 0.
TEST_F(FaultTest, DropResetsTheConnection) {
  FaultSpec f;
  f.route = "register";
  f.kind = FaultKind::kDrop;
  f.count = 1;
  Arm(f);
  // Set before the first Submit so the dropped POST is not sent a second time; the setting stays
  // on for the rest of this test.
  b_.FreshConnections();
  Reply r = Submit(b_, 0, "101", "1_1", "1010", "anmelden");
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_TRUE(r.code == CURLE_GOT_NOTHING || r.code == CURLE_RECV_ERROR) << curl_easy_strerror(r.code);
  auto rec = LastRecord("register");
  EXPECT_EQ(rec->status, 0);
  EXPECT_EQ(rec->fault, "drop");
  EXPECT_EQ(world().Course("1010")->free, 5);

  // Dropped after the portal acted: the seat is taken, the answer lost.
  f.after_processing = true;
  // The same one-shot spec armed again, now applied after processing: free goes from 5 to 4
  // although the client got no answer.
  Arm(f);
  Reply lost = Submit(b_, 0, "101", "1_1", "1010", "anmelden");
  EXPECT_NE(lost.code, CURLE_OK);
  EXPECT_EQ(world().Course("1010")->free, 4);
  // The next request gets through again.
  EXPECT_EQ(b_.Get(listing_).status, 200);
}

// The answer comes chunked over at least 300 ms; the closing tag and the row of 1010 show that the
// full page arrived.
TEST_F(FaultTest, SlowResultPageArrivesInPieces) {
  FaultSpec f;
  f.route = "register";
  f.kind = FaultKind::kSlow;
  f.duration = std::chrono::milliseconds(300);
  Arm(f);
  auto t0 = std::chrono::steady_clock::now();
  Reply r = Submit(b_, 0, "101", "1_1", "1010", "anmelden");
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_THAT(r.body, HasSubstr("</html>"));
  EXPECT_THAT(RowOf(r.body, "1010"), HasSubstr("angemeldet"));
}

// After 200 ms the page's script moves its forms to version 2. Posting version 1 is logged as
// "stale_form"; posting to the URL with ";FV=2" and version 2 registers.
TEST_F(FaultTest, FormChangesBetweenLoadAndClick) {
  FaultSpec f;
  f.route = "listing";
  f.kind = FaultKind::kFormChange;
  f.after = std::chrono::milliseconds(200);
  f.count = 1;
  Arm(f);
  Reply page = b_.Get(listing_);
  // The page goes out with version 1 and a script that moves its forms to version 2.
  EXPECT_THAT(RowOf(page.body, "1010"), HasSubstr("name=\"FV\" value=\"1\""));
  EXPECT_THAT(page.body, HasSubstr("+';FV=2')"));
  EXPECT_THAT(page.body, HasSubstr("setTimeout(c,200)"));
  // The form as loaded is stale now; the changed one is accepted.
  Reply stale = b_.Post(listing_, {{"SPP", "101"}, {"LV", "1010"}, {"FV", "1"}, {"bt", "anmelden"}});
  EXPECT_THAT(stale.body, HasSubstr("nicht mehr aktuell"));
  EXPECT_EQ(LastRecord("register")->outcome, "stale_form");
  // Only the log outcome is checked here; the answer page is not read.
  b_.Post(listing_ + ";FV=2", {{"SPP", "101"}, {"LV", "1010"}, {"FV", "2"}, {"bt", "anmelden"}});
  EXPECT_EQ(LastRecord("register")->outcome, "registered");
}

// With student set, the start page shows that student's row (s02 is 12000002). With student
// cleared, it shows a row that is not s01's. Each fault has count 1, so the third GET shows s01's
// own page again.
TEST_F(FaultTest, AnotherStudentsPageAndAnEnglishStartPage) {
  FaultSpec other;
  other.route = "start";
  other.kind = FaultKind::kOtherStudent;
  other.student = "s02";
  other.count = 1;
  Arm(other);
  EXPECT_THAT(b_.Get(Url(0, "SP")).body, HasSubstr("<td class=\"stud\">12000002 Student 02</td>"));
  other.student.clear();
  Arm(other);
  std::string stranger = b_.Get(Url(0, "SP")).body;
  EXPECT_THAT(stranger, Not(HasSubstr("12000001")));
  EXPECT_THAT(stranger, HasSubstr("<td class=\"stud\">11833004 Maximilian Muster</td>"));
  EXPECT_THAT(b_.Get(Url(0, "SP")).body, HasSubstr("12000001 Student 01"));

  // The one-shot English page keeps a German label and the "anzeigen" control out, so it has to be
  // read as English.
  FaultSpec english;
  english.route = "start";
  english.kind = FaultKind::kEnglish;
  english.count = 1;
  Arm(english);
  std::string en = b_.Get(Url(0, "SP")).body;
  EXPECT_THAT(en, HasSubstr("<html lang=\"en\">"));
  EXPECT_THAT(en, HasSubstr(">Logout</a>"));
  EXPECT_THAT(en, HasSubstr("Study plan"));
  EXPECT_THAT(en, Not(HasSubstr("Gro&szlig;pr&uuml;fungsanmeldung")));
  EXPECT_THAT(en, Not(HasSubstr("value=\"anzeigen\"")));
}

// Each JSON text goes to ArmFaultJson; an empty error means it must be accepted, otherwise the
// message must contain the text.
TEST_F(FaultTest, FaultsFromJsonAreChecked) {
  struct Case {
    const char* json;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"route": "listing", "kind": "status", "status": 429, "from": "+0s", "until": "+1m"})", ""},
      {R"({"route": "register", "kind": "slow", "duration": "20s"})", ""},
      {R"({"route": "listing", "kind": "sideways"})", "unknown kind"},
      {R"({"route": "nowhere", "kind": "drop"})", "unknown route"},
      {R"({"route": "listing", "kind": "status", "status": 200})", "not an error status"},
      {R"({"route": "listing", "kind": "delay"})", "needs a duration"},
      {R"({"route": "listing", "kind": "drop", "count": 0})", "count must be positive"},
      {R"({"route": "listing", "kind": "drop", "colour": "red"})", "unknown key"},
      {R"({"route": "listing", "kind": "drop", "from": "+1m", "until": "+0s"})", "until must lie after from"},
  };
  for (const auto& c : cases) {
    auto id = world().ArmFaultJson(c.json);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(id.ok()) << c.json << ": " << id.error().Message();
    } else {
      // ASSERT here stops the test, so error() is never read from an accepted result.
      ASSERT_FALSE(id.ok()) << c.json;
      EXPECT_THAT(id.error().Message(), HasSubstr(c.error)) << c.json;
    }
  }
}

}  // namespace
}  // namespace tav::testbed::testing
