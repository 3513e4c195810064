// The enrollment engine end to end against the simulated portal, through the HTTP navigator:
// real time, real HTTP, the portal's own pages and answers.
#include <gtest/gtest.h>

#include <cstdio>

#include "coursepage/coursepage.h"
#include "enroll_world.h"

namespace tav::httpnavigator {
namespace {

using namespace std::chrono_literals;

// Drives the enrollment engine end to end against a simulated portal. Each test builds a world
// from a JSON scenario and signs the first student in through a fresh HttpNavigator. It then sets
// the course windows and runs one enroll::Run under a timeout, recording every reported event in
// events_. Start must run first, because RunPlan, RunWished, Registrations and TearDown all use
// world_, nav_ and login_. Assertions read the terminal event from events_.End(), the portal's
// request log and its course state; when a test fails, TearDown prints all three.
class EnrollE2ETest : public ::testing::Test {
 protected:
  void Start(const std::string& courses, const std::string& answers = "row") {
    auto world = testbed::World::FromJson(EnrollScenario(courses, answers));
    // A fatal assertion in this helper returns from Start only, not from the test that called it.
    ASSERT_TRUE(world.ok()) << world.error().Message();
    world_ = std::move(*world);
    auto nav = HttpNavigator::New();
    ASSERT_TRUE(nav.ok()) << nav.error().Message();
    nav_ = std::move(*nav);
    auto student = world_->StudentAt(0);
    login_ = student.login;
    // Signs in as the scenario's first student, so the navigator already holds a portal session
    // when RunPlan or RunWished starts the engine.
    auto landing = nav_->SignIn(Token::Background(), world_->SignOnURL(), student.login, student.password);
    ASSERT_TRUE(landing.ok()) << landing.error().Message();
  }

  // Opens both courses at the next whole second at least `lead` ahead and runs a plan for them.
  void RunPlan(bool with_backup, Duration lead = 4s) {
    // The opening is rounded up on the portal's clock: with the portal at 10:00:00.300 and the
    // default 4 s lead, 10:00:04.300 becomes an opening of 10:00:05.
    opening_ = OpeningAhead(*world_, lead);
    for (const char* lv : {kWished, kBackup}) {
      // Both courses open exactly at opening_ and close a day later; the assertion expects
      // SetWindow to return an empty result.
      ASSERT_FALSE(world_->SetWindow(lv, opening_, opening_ + std::chrono::hours(24)));
    }
    enroll::Params p;
    // The engine targets the listing of point kPoint under plan 12_3, which is the one point the
    // scenario defines and which holds both courses.
    p.target_url = world_->SessionURL(login_, std::string("DLVO?SPP=") + kPoint + ";P=12_3");
    p.target_lv = kWished;
    if (with_backup) {
      // The backup sits on the same point, so its listing page has the same URL as the wished
      // course's.
      p.fallback_url = p.target_url;
      p.fallback_lv = kBackup;
    }
    // The start is handed over as Vienna wall-clock text for the same moment as opening_.
    p.start_time = ViennaText(opening_);
    p.server_clock_source = "local";
    // Debug lines land as "log:debug" events, which TearDown prints when the test fails.
    p.debug = [this](const std::string& line) { events_.Log("debug", line); };
    // Caps the whole run at 60 s; cancel is called once Run returns.
    auto [token, cancel] = WithTimeout(Token::Background(), 60s);
    enroll::Run(token, *nav_, events_, p);
    cancel();
  }

  // Runs a plan for the wished course only, opening at `opening_` (local time), within `limit`.
  void RunWished(Duration limit) {
    // Unlike RunPlan, this sets no fallback and no debug sink, and it relies on the caller having
    // set opening_ and the course windows beforehand.
    enroll::Params p;
    p.target_url = world_->SessionURL(login_, std::string("DLVO?SPP=") + kPoint + ";P=12_3");
    p.target_lv = kWished;
    p.start_time = ViennaText(opening_);
    p.server_clock_source = "local";
    auto [token, cancel] = WithTimeout(Token::Background(), limit);
    enroll::Run(token, *nav_, events_, p);
    cancel();
  }

  // Keeps only the requests the world routed to "register", in the order Requests() returns them.
  std::vector<testbed::RequestRecord> Registrations() const {
    std::vector<testbed::RequestRecord> out;
    for (const auto& r : world_->Requests()) {
      if (r.route == "register") out.push_back(r);
    }
    return out;
  }

  void TearDown() override {
    // Diagnostics are printed only for failed tests.
    if (!HasFailure()) return;
    for (const auto& e : events_.All()) {
      // Texts longer than 300 characters are cut to 300 plus "...", so a logged page does not
      // flood the output.
      std::string text = e.text.size() > 300 ? e.text.substr(0, 300) + "..." : e.text;
      std::printf("  event %s: %s\n", e.kind.c_str(), text.c_str());
    }
    // This listing load goes through the same navigator and is recorded by the world, so it also
    // shows up in the request dump below.
    auto listing = nav_->LoadPage(Token::Background(), world_->SessionURL(login_, std::string("DLVO?SPP=") + kPoint));
    if (listing.ok()) {
      auto doc = html::Document::Parse(listing->html);
      for (const auto& row : coursepage::MatchingCourseRows(doc, kWished))
        std::printf("  row: %s\n", row.OuterHtml().c_str());
    }
    for (const auto& r : world_->Requests()) {
      std::printf("  request %s %s?%s -> %d %s %s\n", r.method.c_str(), r.path.c_str(), r.query.c_str(), r.status,
                  r.route.c_str(), r.outcome.c_str());
    }
  }

  std::unique_ptr<testbed::World> world_;
  std::unique_ptr<HttpNavigator> nav_;
  std::string login_;
  WallTime opening_{};
  RecordingEvents events_;
};

TEST_F(EnrollE2ETest, RegistersAtTheOpeningNotBefore) {
  Start("[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]");
  RunPlan(false);
  auto end = events_.End();
  EXPECT_EQ(end.kind, "success") << end.text;
  auto regs = Registrations();
  ASSERT_FALSE(regs.empty());
  // Both arrival_portal and opening_ come from the portal's clock, so the 2 s margin compares
  // moments on the same clock.
  for (const auto& r : regs) EXPECT_GE(r.arrival_portal, opening_ - 2s) << "no submission earlier than 2 s before";
  EXPECT_EQ(regs.back().outcome, "registered");
  int registered = 0;
  // Earlier registration requests may carry other outcomes; only one request in the whole run may
  // end as "registered".
  for (const auto& r : regs) registered += r.outcome == "registered" ? 1 : 0;
  EXPECT_EQ(registered, 1);
  auto state = world_->Course(kWished);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->registered, std::vector<std::string>{login_});
}

TEST_F(EnrollE2ETest, FullCourseSwitchesToTheBackupInTheSameAttempt) {
  // The wished course starts with no free seat while the backup keeps its defaults, so the only
  // seat available comes through the fallback.
  Start("[" + CourseJson(kWished, R"(,"free":0)") + "," + CourseJson(kBackup) + "]");
  RunPlan(true);
  auto end = events_.End();
  EXPECT_EQ(end.kind, "success") << end.text;
  auto backup = world_->Course(kBackup);
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ(backup->registered, std::vector<std::string>{login_});
  EXPECT_TRUE(world_->Course(kWished)->registered.empty());
}

TEST_F(EnrollE2ETest, BothFullCollectsBothWaitingLists) {
  Start("[" + CourseJson(kWished, R"(,"free":0,"waitlist":10)") + "," +
        CourseJson(kBackup, R"(,"free":0,"waitlist":10,"waitlist_taken":3)") + "]");
  // Both courses are full but have waiting lists, so the run must end waitlisted, with a terminal
  // text that names both course numbers.
  RunPlan(true);
  auto end = events_.End();
  ASSERT_EQ(end.kind, "waitlisted") << end.text;
  EXPECT_NE(end.text.find(kWished), std::string::npos);
  EXPECT_NE(end.text.find(kBackup), std::string::npos);
  EXPECT_NE(end.text.find("Auf beiden Wartelisten eingetragen"), std::string::npos);
  EXPECT_EQ(world_->Course(kWished)->waitlisted, std::vector<std::string>{login_});
  EXPECT_EQ(world_->Course(kBackup)->waitlisted, std::vector<std::string>{login_});
}

TEST_F(EnrollE2ETest, RefusalStopsTheRun) {
  Start("[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]");
  // A 429 on listing loads; the navigator turns 403, 429 and 503 into a stored refusal that it
  // returns again without sending, so the engine fails before any registration.
  testbed::FaultSpec fault;
  fault.route = "listing";
  fault.kind = testbed::FaultKind::kStatus;
  fault.status = 429;
  ASSERT_TRUE(world_->ArmFault(fault).ok());
  RunPlan(false);
  auto end = events_.End();
  EXPECT_EQ(end.kind, "fail");
  EXPECT_EQ(end.text, enroll::kFailPortalRefused);
  EXPECT_TRUE(Registrations().empty());
}

TEST_F(EnrollE2ETest, UnrecognisedAnswerIsUncertainWithExactlyOnePost) {
  // With the "unrecognized" answers, the engine cannot classify the portal's reply to its
  // submission.
  Start("[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]", "unrecognized");
  RunPlan(true);
  auto end = events_.End();
  EXPECT_EQ(end.kind, "uncertain");
  // rfind with position 0 is a prefix test: the reason must start with "result_unrecognized".
  EXPECT_EQ(end.text.rfind("result_unrecognized", 0), 0u) << end.text;
  int posted = 0;
  // The portal still takes the seat, so exactly one "registered" record shows that the engine sent
  // the registration only once.
  for (const auto& r : Registrations()) posted += r.outcome == "registered" ? 1 : 0;
  EXPECT_EQ(posted, 1) << "an unknown outcome is never submitted again";
}

TEST_F(EnrollE2ETest, DroppedSubmissionIsUncertainDispatchError) {
  Start("[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]");
  testbed::FaultSpec fault;
  fault.route = "register";
  // The portal processes the registration and then drops the connection, so no answer arrives;
  // because the navigator posts on a fresh connection, the transfer library does not resend it.
  fault.kind = testbed::FaultKind::kDrop;
  fault.after_processing = true;
  ASSERT_TRUE(world_->ArmFault(fault).ok());
  RunPlan(false);
  auto end = events_.End();
  EXPECT_EQ(end.kind, "uncertain");
  EXPECT_EQ(end.text.rfind(std::string(enroll::kReasonDispatchError), 0), 0u) << end.text;
  EXPECT_EQ(world_->Course(kWished)->registered.size(), 1u) << "the portal took the seat, the answer was lost";
}

TEST_F(EnrollE2ETest, SessionExpiredWhileArmedIsRenewedThroughTheSignOnService) {
  Start("[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]");
  // The portal ends sessions after 30 idle minutes on its own clock; the run keeps local time.
  world_->MoveClock(31min);
  // opening_ is taken from the local system clock, which the run keeps, and not from the moved
  // portal clock.
  opening_ = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now() + 4s);
  for (const char* lv : {kWished, kBackup}) {
    // The windows open at the portal's current time, so on the portal the courses are already open
    // when the run starts.
    ASSERT_FALSE(world_->SetWindow(lv, world_->PortalNow(), world_->PortalNow() + std::chrono::hours(24)));
  }
  RunWished(60s);
  auto end = events_.End();
  EXPECT_EQ(end.kind, "success") << end.text;
  // The portal session ended; the sign-on service still knew the student and opened a new one.
  int entries = 0;
  // Exactly two "entry" requests are expected: the sign-in from Start and one renewal after the
  // session ended.
  for (const auto& r : world_->Requests()) entries += r.route == "entry" ? 1 : 0;
  EXPECT_EQ(entries, 2);
  ASSERT_EQ(Registrations().size(), 1u);
  EXPECT_EQ(Registrations()[0].outcome, "registered");
}

TEST_F(EnrollE2ETest, RetryDeadlineEndsTheRunWithItsAttemptCount) {
  // The course does not open at the plan's time, and every listing page takes a while.
  Start("[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]");
  // Listing answers are delayed by 250 ms, which slows each retry.
  testbed::FaultSpec slow;
  slow.route = "listing";
  slow.kind = testbed::FaultKind::kDelay;
  slow.duration = 250ms;
  ASSERT_TRUE(world_->ArmFault(slow).ok());
  opening_ = OpeningAhead(*world_, 4s);
  for (const char* lv : {kWished, kBackup}) {
    // The windows open an hour after opening_, so no retry before the deadline can find the course
    // open.
    ASSERT_FALSE(world_->SetWindow(lv, opening_ + std::chrono::hours(1), opening_ + std::chrono::hours(24)));
  }
  RunWished(90s);
  auto end = events_.End();
  EXPECT_EQ(end.kind, "fail") << end.text;
  EXPECT_EQ(end.text, enroll::kFailRetryDeadline);
  bool counted = false;
  for (const auto& e : events_.All()) {
    // The error line must start with the 20 s deadline text and carry the attempt count just
    // before " attempts).".
    if (e.kind == "log:error" && e.text.rfind("No confirmation before the 20s retry deadline (", 0) == 0 &&
        e.text.find(" attempts).") != std::string::npos) {
      counted = true;
    }
  }
  EXPECT_TRUE(counted);
  EXPECT_TRUE(Registrations().empty());
}

}  // namespace
}  // namespace tav::httpnavigator
