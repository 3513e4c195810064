/*
 * Runs HttpNavigator against a testbed world loaded from the demo scenario. Before each test, the
 * fixture signs the first student in through the sign-on page and checks that the landing page
 * counts as authenticated on the portal. The tests build a form hint from a course listing page,
 * submit it, and count the "register" requests in the world's log to see what actually reached the
 * portal. One test arms a one-shot status fault to show that a refusal persists until
 * ClearRefusal.
 */
#include "httpnavigator.h"

#include <gtest/gtest.h>

#include "coursepage/coursepage.h"
#include "lpissession/lpissession.h"
#include "testbed/testbed.h"

namespace tav::httpnavigator {
namespace {

class HttpNavigatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto world = testbed::World::FromFile(testbed::DemoScenarioPath());
    ASSERT_TRUE(world.ok()) << world.error().Message();
    world_ = std::move(*world);
    auto nav = HttpNavigator::New();
    ASSERT_TRUE(nav.ok()) << nav.error().Message();
    nav_ = std::move(*nav);
    student_ = world_->StudentAt(0);
    auto landing = nav_->SignIn(Token::Background(), world_->SignOnURL(), student_.login, student_.password);
    ASSERT_TRUE(landing.ok()) << landing.error().Message();
    // Authenticated judges the landing page's HTML and URL against the portal URL; the URL is
    // printed on failure to show where sign-in stopped.
    ASSERT_TRUE(lpissession::Authenticated(landing->html, landing->url, world_->PortalURL())) << landing->url;
  }

  // Loads the listing page of `lv` and describes its registration form.
  webfetch::FormHint HintFor(const std::string& lv, webfetch::Page* page) {
    // Uses the course's first study plan point; at(0) throws if the course has none, which fails
    // the test.
    std::string spp = world_->PointsOfCourse(lv).at(0);
    auto loaded = nav_->LoadPage(Token::Background(), world_->SessionURL(student_.login, "DLVO?SPP=" + spp));
    EXPECT_TRUE(loaded.ok()) << loaded.error().Message();
    *page = *loaded;
    auto doc = html::Document::Parse(page->html);
    // Exactly one row may match the course number; with none, at(0) below throws.
    auto rows = coursepage::MatchingCourseRows(doc, lv);
    EXPECT_EQ(rows.size(), 1u);
    auto r = coursepage::InspectCourseRow(rows.at(0), "Main", lv, true, nullptr);
    EXPECT_TRUE(r.form) << "no registration form for " << lv;
    // BuildFormHint resolves the row's form to an action URL and the form's index in the document,
    // relative to the page URL; SubmitFormByHint must find a form matching these again, together
    // with the course number and waitlist flag.
    auto target = coursepage::BuildFormHint(doc, r.form, page->url);
    EXPECT_TRUE(target.ok());
    return webfetch::FormHint{target->action_url, target->index, lv, r.form_waitlist};
  }

  // Counts the requests the world logged on the "register" route, i.e. registration posts that
  // reached the simulated portal.
  int Registrations() {
    int n = 0;
    for (const auto& r : world_->Requests()) n += r.route == "register" ? 1 : 0;
    return n;
  }

  std::unique_ptr<testbed::World> world_;
  std::unique_ptr<HttpNavigator> nav_;
  testbed::StudentInfo student_;
};

TEST_F(HttpNavigatorTest, RegistersThroughTheInjectedScriptsFormChoice) {
  webfetch::Page page;
  webfetch::FormHint hint = HintFor("4101", &page);
  // The token expires after 15 seconds; cancel releases it once the call returns.
  auto [token, cancel] = WithTimeout(Token::Background(), std::chrono::seconds(15));
  auto result = nav_->SubmitFormByHint(token, hint);
  cancel();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  // ClassifySubmissionResult judges the result page for course 4101 relative to the listing page
  // URL; exactly one register request shows the form was posted once.
  auto c = coursepage::ClassifySubmissionResult(result->html, result->url, page.url, {"4101"});
  EXPECT_EQ(c.kind, coursepage::ResultKind::kSuccess) << result->html;
  EXPECT_EQ(Registrations(), 1);
  ASSERT_TRUE(nav_->CurrentPage().has_value());
  // A submission also makes the result page the navigator's current page.
  EXPECT_EQ(nav_->CurrentPage()->url, result->url);
}

TEST_F(HttpNavigatorTest, ChangedFormOrPassedDeadlineClicksNothing) {
  webfetch::Page page;
  webfetch::FormHint hint = HintFor("4101", &page);
  webfetch::FormHint wrong = hint;
  // An appended parameter makes the action URL match no form on the page, so the lookup fails with
  // ErrFormChanged and a "form not found" message.
  wrong.action_url += "&stale=1";
  auto changed = nav_->SubmitFormByHint(Token::Background(), wrong);
  EXPECT_TRUE(changed.error().Is(webfetch::ErrFormChanged())) << changed.error().Message();
  EXPECT_NE(changed.error().Message().find("form not found: wanted action="), std::string::npos);
  webfetch::FormHint other_course = hint;
  // The right form under a different course number is also treated as a changed form.
  other_course.course_number = "9999";
  EXPECT_TRUE(nav_->SubmitFormByHint(Token::Background(), other_course).error().Is(webfetch::ErrFormChanged()));
  auto bg = Token::Background();
  // The deadline lies 1 ms in the past on the monotonic clock, so the token is already expired
  // when submission starts.
  auto [late, cancel] = WithDeadline(bg, bg.clock().Now().mono - std::chrono::milliseconds(1));
  auto expired = nav_->SubmitFormByHint(late, hint);
  cancel();
  EXPECT_FALSE(expired.ok());
  // Zero registrations after all three attempts shows that none of them posted anything.
  EXPECT_EQ(Registrations(), 0) << "nothing may reach the portal";
}

TEST_F(HttpNavigatorTest, RefusalIsSticky) {
  // One-shot fault: only the first "listing" request answers HTTP 429.
  testbed::FaultSpec fault;
  fault.route = "listing";
  fault.kind = testbed::FaultKind::kStatus;
  fault.status = 429;
  fault.count = 1;
  ASSERT_TRUE(world_->ArmFault(fault).ok());
  std::string url = world_->SessionURL(student_.login, "DLVO?SPP=271101");
  auto first = nav_->LoadPage(Token::Background(), url);
  EXPECT_TRUE(first.error().Is(webfetch::ErrPortalRefused()));
  EXPECT_EQ(first.error().Message(), "portal refused requests (HTTP 403, 429 or 503): HTTP 429");
  // The second load must add no entry to this log, because the stored refusal answers it without a
  // request.
  size_t before = world_->Requests().size();
  EXPECT_TRUE(nav_->LoadPage(Token::Background(), url).error().Is(webfetch::ErrPortalRefused()));
  EXPECT_EQ(world_->Requests().size(), before) << "a refused navigator does not touch the portal";
  nav_->ClearRefusal();
  // The fault was armed with count 1 and is spent, so after ClearRefusal the same URL loads.
  EXPECT_TRUE(nav_->LoadPage(Token::Background(), url).ok());
}

}  // namespace
}  // namespace tav::httpnavigator
