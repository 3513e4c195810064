// The enrollment engine end to end through the background portal browser (a real WebKitGTK view)
// against the simulated portal: real time, the portal's own pages, answers and request log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "browser_world.h"

namespace tav::browsertest {
namespace {

using namespace std::chrono_literals;
using httpnavigator::RecordingEvents;

// Each test gets a fresh simulated portal, the first student signed in through the main window,
// and a new background browser aimed at the portal; TearDown takes them down in reverse.
class EnrollBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitDesktop(); }

  void Start(const std::string& courses, const std::string& answers = "row") {
    auto world = testbed::World::FromJson(EnrollScenario(courses, answers));
    ASSERT_TRUE(world.ok()) << world.error().Message();
    world_ = std::move(*world);
    login_ = world_->StudentAt(0).login;
    SignInInMainWindow(*world_, world_->StudentAt(0));
    // The bridge is built only after the main-window sign-in, so its first load already finds the
    // student signed in.
    bridge_ = std::make_unique<lpisbridge::LpisBridge>(BridgeOptions(world_->PortalURL()));
  }

  void RunPlan(bool with_backup, Duration lead = 5s) {
    opening_ = httpnavigator::OpeningAhead(*world_, lead);
    for (const char* lv : {kWished, kBackup}) {
      // Both courses open at the same instant for 24 hours; a truthy answer from SetWindow fails
      // the test.
      ASSERT_FALSE(world_->SetWindow(lv, opening_, opening_ + std::chrono::hours(24)));
    }
    enroll::Params p;
    // With a backup, the fallback uses this same listing URL and differs only in the course it
    // picks.
    p.target_url = world_->SessionURL(login_, std::string("DLVO?SPP=") + kPoint + ";P=12_3");
    p.target_lv = kWished;
    if (with_backup) {
      p.fallback_url = p.target_url;
      p.fallback_lv = kBackup;
    }
    p.start_time = httpnavigator::ViennaText(opening_);
    p.server_clock_source = "local";
    // Debug lines land in the same event record, so a failing test prints them in TearDown.
    p.debug = [this](const std::string& line) { events_.Log("debug", line); };
    // The engine runs on the worker under a 60 s timeout; cancel() releases the timeout once Run
    // returns.
    OnWorker([&] {
      auto [token, cancel] = WithTimeout(Token::Background(), 60s);
      enroll::Run(token, *bridge_, events_, p);
      cancel();
      return 0;
    });
  }

  std::vector<testbed::RequestRecord> Registrations() const {
    std::vector<testbed::RequestRecord> out;
    for (const auto& r : world_->Requests()) {
      if (r.route == "register") out.push_back(r);
    }
    return out;
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& e : events_.All()) {
        // Long event texts are cut to 300 characters plus "..." so the failure output stays
        // readable.
        std::string text = e.text.size() > 300 ? e.text.substr(0, 300) + "..." : e.text;
        std::printf("  event %s: %s\n", e.kind.c_str(), text.c_str());
      }
      for (const auto& r : world_->Requests()) {
        std::printf("  request %s %s?%s -> %d %s %s\n", r.method.c_str(), r.path.c_str(), r.query.c_str(), r.status,
                    r.route.c_str(), r.outcome.c_str());
      }
    }
    // The bridge shuts down on the worker, waiting up to 30 s, and is dropped before the portal
    // world it talks to.
    if (bridge_) {
      OnWorker([&] {
        bridge_->ShutdownAndWait(30s);
        return 0;
      });
      bridge_.reset();
    }
    // Pending main-loop callbacks are drained first, so none of them runs against a destroyed
    // world.
    Spin([] { return !g_main_context_pending(nullptr); });
    world_.reset();
  }

  std::unique_ptr<testbed::World> world_;
  std::unique_ptr<lpisbridge::LpisBridge> bridge_;
  std::string login_;
  WallTime opening_{};
  RecordingEvents events_;
};

TEST_F(EnrollBrowserTest, RegistersAtTheOpeningNotBefore) {
  Start("[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]");
  RunPlan(false);
  auto end = events_.End();
  EXPECT_EQ(end.kind, "success") << end.text;
  auto regs = Registrations();
  ASSERT_FALSE(regs.empty());
  // The only slack allowed is 2 s: with the opening at 10:00:05, an arrival at 10:00:03 passes and
  // one at 10:00:02.9 fails.
  for (const auto& r : regs) EXPECT_GE(r.arrival_portal, opening_ - 2s) << "no submission earlier than 2 s before";
  int registered = 0;
  for (const auto& r : regs) registered += r.outcome == "registered" ? 1 : 0;
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(world_->Course(kWished)->registered, std::vector<std::string>{login_});
}

TEST_F(EnrollBrowserTest, FullCourseSwitchesToTheBackup) {
  // With no free places on the wished course, success has to come from the backup.
  Start("[" + CourseJson(kWished, R"(,"free":0)") + "," + CourseJson(kBackup) + "]");
  RunPlan(true);
  auto end = events_.End();
  EXPECT_EQ(end.kind, "success") << end.text;
  EXPECT_EQ(world_->Course(kBackup)->registered, std::vector<std::string>{login_});
  EXPECT_TRUE(world_->Course(kWished)->registered.empty());
}

TEST_F(EnrollBrowserTest, BothFullCollectsBothWaitingLists) {
  // Both courses are full but keep waiting lists, so the run ends "waitlisted" with the student on
  // both lists.
  Start("[" + CourseJson(kWished, R"(,"free":0,"waitlist":10)") + "," +
        CourseJson(kBackup, R"(,"free":0,"waitlist":10,"waitlist_taken":3)") + "]");
  RunPlan(true);
  auto end = events_.End();
  ASSERT_EQ(end.kind, "waitlisted") << end.text;
  EXPECT_EQ(world_->Course(kWished)->waitlisted, std::vector<std::string>{login_});
  EXPECT_EQ(world_->Course(kBackup)->waitlisted, std::vector<std::string>{login_});
}

TEST_F(EnrollBrowserTest, UnrecognisedAnswerIsUncertainWithExactlyOnePost) {
  Start("[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]", "unrecognized");
  RunPlan(true);
  auto end = events_.End();
  EXPECT_EQ(end.kind, "uncertain");
  // rfind(..., 0) == 0 checks that the text starts with the result code.
  EXPECT_EQ(end.text.rfind("result_unrecognized", 0), 0u) << end.text;
  // A single register request shows an answer the engine could not classify was not posted a
  // second time.
  EXPECT_EQ(Registrations().size(), 1u) << "an unknown outcome is never submitted again";
}

}  // namespace
}  // namespace tav::browsertest
