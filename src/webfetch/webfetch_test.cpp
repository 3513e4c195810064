/*
 * Tests the error sentinels and their wrapped messages, the course-number rule, and run-time
 * capability discovery on the scripted navigators. It also tests that
 * UninterruptedCatalogNavigator shields loads from cancellation while passing submissions through
 * unchanged.
 */
#include "webfetch/webfetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "webfetch/testing/fake_navigator.h"

namespace tav::webfetch {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedNavigator;
using testing::ScriptedSessionNavigator;

TEST(WebfetchTest, SentinelMessagesAndWrapForms) {
  EXPECT_EQ(ErrPortalRefused().Message(), "portal refused requests (HTTP 403, 429 or 503)");
  EXPECT_EQ(ErrFormChanged().Message(), "live registration form changed before click");
  Error refused = PortalRefused(429);
  EXPECT_EQ(refused.Message(), "portal refused requests (HTTP 403, 429 or 503): HTTP 429");
  // Is() still finds the sentinel through two layers of %w wrapping.
  EXPECT_TRUE(Errorf("load: %w", refused).Is(ErrPortalRefused()));
  EXPECT_FALSE(refused.Is(ErrFormChanged()));
  Error changed = FormChanged("form changed before submit: no form with action");
  EXPECT_EQ(changed.Message(),
            "live registration form changed before click: form changed before submit: no form with action");
  EXPECT_TRUE(changed.Is(ErrFormChanged()));
  EXPECT_EQ(InvalidCourseNumber().Message(), "live registration form changed before click: invalid course number");
  EXPECT_TRUE(InvalidCourseNumber().Is(ErrFormChanged()));
}

TEST(WebfetchTest, CourseNumberRule) {
  struct Case {
    const char* number;
    bool valid;
  };
  // " 123" and "12.4" are four bytes long but fail the digit check, while "12345" and "123" fail
  // the length check first.
  const Case cases[] = {{"", true},      {"1234", true},  {"0007", true},      {"12345", false}, {"123", false},
                        {"12a4", false}, {" 123", false}, {"１２３４", false}, {"12.4", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidCourseNumber(c.number), c.valid) << c.number;
}

TEST(WebfetchTest, CapabilitiesDiscoveredAtRunTime) {
  ScriptedNavigator plain;
  ScriptedSessionNavigator full;
  EXPECT_EQ(As<SessionChecker>(plain), nullptr);
  EXPECT_EQ(As<ScheduledLoginPrompter>(plain), nullptr);
  EXPECT_NE(As<SessionChecker>(full), nullptr);
  EXPECT_NE(As<LoginConfirmer>(full), nullptr);
  EXPECT_NE(As<LoginPolicy>(full), nullptr);
  EXPECT_NE(As<LoginPrompter>(full), nullptr);
  EXPECT_NE(As<ScheduledLoginPrompter>(full), nullptr);
}

TEST(WebfetchTest, ScriptedNavigatorInvalidCourseNumberTouchesNothing) {
  ScriptedNavigator nav;
  nav.QueueSubmit(Page{"<html></html>", "https://portal/result"});
  // Both bad numbers fail before the navigator records anything, so the queued answer stays unused
  // and Submissions() stays 0.
  for (const char* bad : {"12345", "12a4"}) {
    auto r = nav.SubmitFormByHint(Token::Background(), FormHint{"https://portal/a", 0, bad, false});
    EXPECT_TRUE(r.error().Is(ErrFormChanged()));
    EXPECT_EQ(r.error().Message(), "live registration form changed before click: invalid course number");
  }
  EXPECT_EQ(nav.Submissions(), 0);
}

TEST(UninterruptedCatalogNavigatorTest, CancellationDuringLoadWaitsForTheLoadThenReturnsCallerError) {
  auto inner = std::make_shared<ScriptedNavigator>();
  std::atomic<bool> inner_started{false}, inner_saw_cancel{false};
  std::optional<MonoTime> inner_deadline;
  std::atomic<bool> release{false};
  // The handler blocks until release, so the caller's cancel lands while the inner load is still
  // running.
  inner->OnLoad([&](const Token& t, const std::string& url) -> Result<Page> {
    inner_deadline = t.Deadline();
    inner_started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    inner_saw_cancel = t.Done();
    return Page{"<html>catalog</html>", url};
  });
  UninterruptedCatalogNavigator nav(inner);
  auto [caller, cancel] = WithCancel(Token::Background());
  Result<Page> result = Error::New("unset");
  std::thread loader([&, t = caller] { result = nav.LoadPage(t, "https://portal/DLVO"); });
  while (!inner_started) std::this_thread::sleep_for(1ms);
  // The inner deadline was fixed before this point, so deadline minus before is at most 15s; the
  // 14s lower bound leaves room for thread scheduling.
  auto before = SystemClock().Now().mono;
  cancel();
  // Gives the cancellation time to reach any token it can reach before the load is let go.
  std::this_thread::sleep_for(5ms);
  release = true;
  loader.join();
  EXPECT_FALSE(inner_saw_cancel) << "the inner load is detached from the caller's cancellation";
  ASSERT_TRUE(inner_deadline.has_value());
  EXPECT_LE(*inner_deadline - before, 15s);
  EXPECT_GT(*inner_deadline - before, 14s);
  EXPECT_TRUE(result.error().Is(ErrCanceled())) << "the page is discarded";
  // Exactly one inner call, made before the cancel.
  EXPECT_EQ(inner->Calls().size(), 1u);
}

TEST(UninterruptedCatalogNavigatorTest, AlreadyCancelledDoesNotNavigateAndResultsPassThrough) {
  auto inner = std::make_shared<ScriptedNavigator>();
  inner->SetPage("https://portal/SP", "<html>plan</html>", "https://portal/kdcs/x/1/SP");
  inner->QueueSubmit(Page{"<html>ok</html>", "https://portal/result"});
  UninterruptedCatalogNavigator nav(inner);
  auto [caller, cancel] = WithCancel(Token::Background());
  cancel();
  // An already cancelled caller gets ErrCanceled from the wrapper's first check, before the inner
  // navigator records any call.
  EXPECT_TRUE(nav.LoadPage(caller, "https://portal/SP").error().Is(ErrCanceled()));
  EXPECT_TRUE(inner->Calls().empty());

  auto page = nav.LoadPage(Token::Background(), "https://portal/SP");
  ASSERT_TRUE(page.ok());
  // The final URL given to SetPage passes through the wrapper unchanged.
  EXPECT_EQ(page->url, "https://portal/kdcs/x/1/SP");
  // A queued answer takes precedence over the fixed page for the same URL.
  inner->QueueLoad("https://portal/SP", PortalRefused(503));
  EXPECT_TRUE(nav.LoadPage(Token::Background(), "https://portal/SP").error().Is(ErrPortalRefused()));

  // Submissions keep the caller's token (a cancelled caller reaches the inner navigator's check).
  auto sub = nav.SubmitFormByHint(Token::Background(), FormHint{"https://portal/a", 1, "", false});
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->html, "<html>ok</html>");
  // FormHint{} has an empty course number, which is valid, so the call reaches the inner
  // navigator; it records the call and then returns the cancelled token's error.
  EXPECT_TRUE(nav.SubmitFormByHint(caller, FormHint{}).error().Is(ErrCanceled()));
}

}  // namespace
}  // namespace tav::webfetch
