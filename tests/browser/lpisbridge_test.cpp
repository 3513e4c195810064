// The background portal browser in WebKitGTK against the simulated portal: exactly one report per
// navigation, the HTTP status of the main resource, sticky refusals, the sign-on interstitial,
// the submission guards, the login window and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "browser_world.h"
#include "lpissession/lpissession.h"
#include "pagescripts/pagescripts.h"

namespace tav::browsertest {
namespace {

using namespace std::chrono_literals;
using webfetch::Page;

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitDesktop(); }

  void Start(bool sign_in = true, const std::string& courses = "") {
    std::string list = courses.empty() ? "[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]" : courses;
    auto world = testbed::World::FromJson(EnrollScenario(list));
    ASSERT_TRUE(world.ok()) << world.error().Message();
    world_ = std::move(*world);
    login_ = world_->StudentAt(0).login;
    if (sign_in) SignInInMainWindow(*world_, world_->StudentAt(0));
    bridge_ = std::make_unique<lpisbridge::LpisBridge>(BridgeOptions(world_->PortalURL()));
  }

  void TearDown() override {
    if (bridge_) {
      OnWorker([&] {
        bridge_->ShutdownAndWait(30s);
        return 0;
      });
      bridge_.reset();
    }
    Spin([] { return !g_main_context_pending(nullptr); });
    world_.reset();
  }

  Result<Page> Load(const std::string& url) {
    return OnWorker([&] { return bridge_->LoadPage(Token::Background(), url); });
  }
  Result<Page> Submit(const Token& token, const webfetch::FormHint& hint) {
    return OnWorker([&] { return bridge_->SubmitFormByHint(token, hint); });
  }
  std::string Listing() const { return world_->SessionURL(login_, std::string("DLVO?SPP=") + kPoint + ";P=12_3"); }
  int Count(const std::string& route) const {
    int n = 0;
    for (const auto& r : world_->Requests()) n += r.route == route ? 1 : 0;
    return n;
  }

  std::unique_ptr<testbed::World> world_;
  std::unique_ptr<lpisbridge::LpisBridge> bridge_;
  std::string login_;
};

TEST_F(BridgeTest, LoginInTheMainWindowIsTheBrowsersLoginAndTheBarePortalAddressGoesToTheSessionStart) {
  Start();
  auto page = Load(Listing());
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->url, Listing());
  EXPECT_TRUE(lpissession::Authenticated(page->html, page->url, world_->PortalURL()));
  auto current = bridge_->CurrentPage();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->url, page->url);

  std::string start = bridge_->SessionNavigationURL(world_->PortalURL());
  EXPECT_EQ(start.rfind(world_->PortalOrigin() + "/kdcs/", 0), 0u) << start;
  int roots = Count("root");
  auto home = Load(world_->PortalURL());
  ASSERT_TRUE(home.ok()) << home.error().Message();
  EXPECT_EQ(home->url, start);
  EXPECT_EQ(Count("root"), roots) << "the bare portal address was not requested";
}

TEST_F(BridgeTest, TheSignOnInterstitialNeverCompletesALoad) {
  Start();
  // Signed in at the sign-on service, its login page answers with the redirect page at once.
  auto page = Load(world_->SignOnURL());
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_TRUE(lpissession::SameOrigin(page->url, world_->PortalURL())) << page->url;
  EXPECT_FALSE(lpissession::AwaitingRedirect(page->html));
}

TEST_F(BridgeTest, StatusOfTheMainResourceDecides) {
  Start();
  auto missing = Load(world_->PortalOrigin() + "/no/such/page");
  ASSERT_TRUE(missing.ok()) << "a 404 page is a page: " << missing.error().Message();
  EXPECT_FALSE(missing->html.empty());

  for (int status : {403, 429, 503}) {
    SCOPED_TRACE(status);
    testbed::FaultSpec fault;
    fault.route = "listing";
    fault.status = status;
    fault.count = 1;
    ASSERT_TRUE(world_->ArmFault(fault).ok());
    auto refused = Load(Listing());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().Is(webfetch::ErrPortalRefused())) << refused.error().Message();
    EXPECT_EQ(refused.error().Message(),
              std::string("portal refused requests (HTTP 403, 429 or 503): HTTP ") + std::to_string(status));

    // Sticky: the next load is refused without a request, until the application clears it.
    auto before = world_->Requests().size();
    auto again = Load(Listing());
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().Is(webfetch::ErrPortalRefused()));
    EXPECT_EQ(world_->Requests().size(), before);
    bridge_->ClearNavigationError();
    auto cleared = Load(Listing());
    EXPECT_TRUE(cleared.ok()) << cleared.error().Message();
  }
}

TEST_F(BridgeTest, AFailedNavigationFailsOnlyThatLoad) {
  Start();
  // A stopped portal: nothing listens on its port any more, the connection is refused at once.
  auto gone = testbed::World::FromJson(EnrollScenario("[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]"));
  ASSERT_TRUE(gone.ok()) << gone.error().Message();
  std::string closed = (*gone)->PortalURL();
  (*gone)->Stop();
  auto failed = Load(closed);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message().rfind("browser navigation failed: ", 0), 0u) << failed.error().Message();
  auto next = Load(Listing());
  EXPECT_TRUE(next.ok()) << next.error().Message();
}

// At the opening a load may time out while its page still loads; the next load replaces that
// navigation, and WebKit's report of the replaced load (cancelled) must not fail it.
TEST_F(BridgeTest, ALoadThatReplacesATimedOutLoadGetsItsOwnPage) {
  Start();
  ASSERT_TRUE(Load(Listing()).ok());
  testbed::FaultSpec fault;
  fault.route = "listing";
  fault.kind = testbed::FaultKind::kDelay;
  fault.duration = 10min;  // not answered within the test; stopping the world ends the wait
  fault.count = 1;
  ASSERT_TRUE(world_->ArmFault(fault).ok());

  struct Case {
    const char* name;
    bool same_url;  // the retry at the opening loads the same page again
  } cases[] = {{"another page", false}, {"the same page", true}};
  int held = 0;  // the replaced loads' requests stay held at the portal
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.same_url) {
      ASSERT_TRUE(world_->ArmFault(fault).ok());
    }
    // The first load's deadline passes (on a test clock) only once its request waits at the portal.
    FakeClock clock(std::chrono::system_clock::now());
    auto [short_token, cancel] = WithTimeout(Token::Background(clock), 2s);
    auto late = std::async(std::launch::async, [&, t = short_token] { return bridge_->LoadPage(t, Listing()); });
    ++held;
    ASSERT_TRUE(SpinUntil([&] { return world_->WaitForDelayed("listing", held, 1ms); }));
    clock.Advance(2s);
    Spin([&] { return late.wait_for(0s) == std::future_status::ready; });
    auto first = late.get();
    cancel();
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(first.error().Is(ErrDeadlineExceeded())) << first.error().Message();

    // Issued while the first navigation still loads (its request is held at the portal).
    std::string mine = c.same_url ? Listing() : world_->SessionURL(login_, "AL");
    auto page = Load(mine);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    EXPECT_EQ(page->url, mine);
    EXPECT_TRUE(lpissession::Authenticated(page->html, page->url, world_->PortalURL()));
    auto current = bridge_->CurrentPage();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->url, mine);
    // Nothing of the replaced navigation is left over for the next one.
    auto next = Load(world_->SessionURL(login_, "NT"));
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_EQ(next->url, world_->SessionURL(login_, "NT"));
  }
}

TEST_F(BridgeTest, SubmissionsClickOnlyAFittingFormBeforeTheDeadline) {
  Start();
  ASSERT_FALSE(world_->OpenCourseNow(kWished));
  auto first = Load(Listing());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The form as the course page was analysed, before the page's forms change.
  webfetch::FormHint analysed = HintFor(*first, kWished);

  {
    SCOPED_TRACE("deadline passed by one millisecond on the page's clock");
    auto page = Load(Listing());
    ASSERT_TRUE(page.ok()) << page.error().Message();
    // A clock whose token deadline lies one millisecond before the real present.
    FakeClock clock(std::chrono::system_clock::now() - 1h - 1ms);
    auto [token, cancel] = WithTimeout(Token::Background(clock), 1h);
    auto r = Submit(token, HintFor(*page, kWished));
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "submit failed: submission deadline expired");
    EXPECT_EQ(Count("register"), 0);
  }
  {
    SCOPED_TRACE("the form changed before the click");
    testbed::FaultSpec fault;
    fault.route = "listing";
    fault.kind = testbed::FaultKind::kFormChange;
    fault.after = 1ms;
    fault.count = 1;
    ASSERT_TRUE(world_->ArmFault(fault).ok());
    auto page = Load(Listing());
    ASSERT_TRUE(page.ok()) << page.error().Message();
    auto r = OnWorker([&] {
      std::this_thread::sleep_for(300ms);  // the page's own script changes the forms meanwhile
      return bridge_->SubmitFormByHint(Token::Background(), analysed);
    });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(webfetch::ErrFormChanged())) << r.error().Message();
    EXPECT_EQ(Count("register"), 0) << "nothing was posted";
  }
  {
    SCOPED_TRACE("registration");
    auto page = Load(Listing());
    ASSERT_TRUE(page.ok()) << page.error().Message();
    auto [token, cancel] = WithTimeout(Token::Background(), 1min);
    auto r = Submit(token, HintFor(*page, kWished));
    cancel();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(Count("register"), 1);
    EXPECT_EQ(world_->Course(kWished)->registered, std::vector<std::string>{login_});
  }
  {
    SCOPED_TRACE("an invalid course number fails before anything is queued");
    webfetch::FormHint hint;
    hint.course_number = "51";
    auto r = Submit(Token::Background(), hint);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(webfetch::ErrFormChanged()));
  }
}

TEST_F(BridgeTest, ScheduledLogin) {
  Start();
  EXPECT_FALSE(bridge_->BeginScheduledLogin(Token::Background()).has_value()) << "no deadline";
  auto page = Load(Listing());
  ASSERT_TRUE(page.ok()) << page.error().Message();
  auto shown = [] { return WindowShown(lpisbridge::kWindowTitle); };
  auto hidden = [&] { return !shown(); };
  EXPECT_TRUE(hidden());

  // While a load holds the navigation lock (its request waits at the portal) the answer is false
  // at once.
  testbed::FaultSpec fault;
  fault.route = "listing";
  fault.kind = testbed::FaultKind::kDelay;
  fault.duration = 2s;
  fault.count = 1;
  ASSERT_TRUE(world_->ArmFault(fault).ok());
  auto slow = std::async(std::launch::async, [&] { return bridge_->LoadPage(Token::Background(), Listing()); });
  ASSERT_TRUE(SpinUntil([&] { return world_->WaitForDelayed("listing", 1, 1ms); }));
  {
    auto [token, cancel] = WithTimeout(Token::Background(), 1min);
    EXPECT_FALSE(OnWorker([&] { return bridge_->BeginScheduledLogin(token).has_value(); }));
    cancel();
  }
  Spin([&] { return slow.wait_for(0s) == std::future_status::ready; });
  EXPECT_TRUE(slow.get().ok());

  auto [token, cancel] = WithTimeout(Token::Background(), 1min);
  auto end = OnWorker([&] { return bridge_->BeginScheduledLogin(token); });
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(SpinUntil(shown));
  EXPECT_FALSE(OnWorker([&] { return bridge_->BeginScheduledLogin(token).has_value(); })) << "already shown";
  (*end)();
  (*end)();
  EXPECT_TRUE(SpinUntil(hidden));
  auto second = OnWorker([&] { return bridge_->BeginScheduledLogin(token); });
  ASSERT_TRUE(second.has_value()) << "the first one ended";
  EXPECT_TRUE(SpinUntil(shown));
  // The token's end (here after the window was shown) ends the login at once, before its queued
  // hide has run: a new scheduled login begins right away, and the old hide leaves its window.
  cancel();
  auto [third, third_cancel] = WithTimeout(Token::Background(), 1min);
  EXPECT_TRUE(OnWorker([&] { return bridge_->BeginScheduledLogin(third).has_value(); }));
  EXPECT_TRUE(SpinUntil([&] { return shown() && !g_main_context_pending(nullptr); }));
  EXPECT_TRUE(shown());

  // A deadline that passes ends the login by itself.
  third_cancel();
  EXPECT_TRUE(SpinUntil(hidden));
  FakeClock clock(std::chrono::system_clock::now());
  auto [timed, timed_cancel] = WithTimeout(Token::Background(clock), 1min);
  EXPECT_TRUE(OnWorker([&] { return bridge_->BeginScheduledLogin(timed).has_value(); }));
  EXPECT_TRUE(SpinUntil(shown));
  clock.Advance(1min);
  EXPECT_TRUE(SpinUntil(hidden));
  EXPECT_FALSE(OnWorker([&] { return bridge_->BeginScheduledLogin(timed).has_value(); })) << "its token has ended";
  timed_cancel();
  auto [fourth, fourth_cancel] = WithTimeout(Token::Background(), 1min);
  EXPECT_TRUE(OnWorker([&] { return bridge_->BeginScheduledLogin(fourth).has_value(); }));
  fourth_cancel();
}

TEST_F(BridgeTest, FetchRunsInThePageWithItsCookies) {
  Start();
  ASSERT_TRUE(Load(Listing()).ok());
  auto r = OnWorker([&] { return bridge_->Fetch(Token::Background(), "GET", Listing(), {}, std::nullopt); });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_TRUE(lpissession::Authenticated(r->body, r->url, world_->PortalURL()));
  EXPECT_FALSE(r->headers["content-type"].empty());
}

TEST_F(BridgeTest, AfterShutdownEveryOperationAnswersUnavailableAtOnce) {
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "after a start" : "never started");
    Start(false);
    if (started) {
      ASSERT_TRUE(Load(world_->PortalOrigin() + "/no/such/page").ok());
    }
    bridge_->Shutdown();
    auto load = Load(world_->PortalURL());
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error().Message(), webfetch::kBrowserUnavailable);
    webfetch::FormHint hint;
    hint.action_url = world_->PortalURL();
    auto submit = Submit(Token::Background(), hint);
    ASSERT_FALSE(submit.ok());
    EXPECT_EQ(submit.error().Message(), webfetch::kBrowserUnavailable);
    auto fetch = OnWorker([&] { return bridge_->Fetch(Token::Background(), "GET", world_->PortalURL(), {}, {}); });
    ASSERT_FALSE(fetch.ok());
    EXPECT_EQ(fetch.error().Message(), webfetch::kBrowserUnavailable);
    auto [token, cancel] = WithTimeout(Token::Background(), 1min);
    EXPECT_FALSE(bridge_->BeginScheduledLogin(token).has_value());
    cancel();
    TearDown();
  }
}

// The view itself: reports of older navigations and submissions are dropped.
TEST_F(BridgeTest, TheViewReportsEachNavigationOnceAndDropsOlderReports) {
  Start(false);
  struct Seen {
    std::vector<std::string> ready, failed, submit_failed, probes;
  };
  auto seen = std::make_shared<Seen>();
  platform::gtk::PortalViewOptions o;
  o.scripts = lpisbridge::PortalViewScripts();
  auto made = platform::gtk::NewPortalView(Engine(), o);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto view = *made;
  view->Bind("__tavolendaPageReady", [seen](const std::vector<std::string>& a) { seen->ready.push_back(a.at(0)); });
  view->Bind("__tavolendaNavigationFailed",
             [seen](const std::vector<std::string>& a) { seen->failed.push_back(a.at(0)); });
  view->Bind("__tavolendaSubmitFailed",
             [seen](const std::vector<std::string>& a) { seen->submit_failed.push_back(a.at(0)); });
  // A bound name the page can call, used to know that earlier messages have been handled.
  view->Bind(std::string(pagescripts::kDeliverFetchResult),
             [seen](const std::vector<std::string>& a) { seen->probes.push_back(a.at(0)); });
  auto settle = [&](const std::string& mark) {
    view->Eval("deliverFetchResult(" + Quote(mark) + ",0,'','','','')");
    Spin([&] { return !seen->probes.empty() && seen->probes.back() == mark; });
  };

  std::string a = world_->PortalOrigin() + "/a", b = world_->PortalOrigin() + "/b";
  view->Navigate(a);
  Spin([&] { return seen->ready.size() == 1; });
  view->Navigate(b);
  Spin([&] { return seen->ready.size() == 2; });
  EXPECT_EQ(seen->ready, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(seen->failed.empty()) << seen->failed.front();

  ASSERT_TRUE(view->RegisterNavigation(false, [] { return true; }));  // evaluation 1
  struct Case {
    const char* name;
    std::string script;  // evaluated in the view's world
    bool reported;
  } cases[] = {
      {"a ready report of the older navigation", "__tavolendaWindowsDocumentReady('1','x','<p>','200')", false},
      {"a second ready report of the current one", "__tavolendaWindowsDocumentReady('2','x','<p>','200')", false},
      {"a submission built for the older document", o.scripts.wrap_submission(1, 1, "__tavolendaSubmitFailed('s')"),
       false},
      {"a failure of the older document", "__tavolendaWindowsSubmitFailed('1','1','s')", false},
      {"a failure of an older submission", "__tavolendaWindowsSubmitFailed('2','0','s')", false},
      {"a submission in the current document", o.scripts.wrap_submission(2, 1, "__tavolendaSubmitFailed('s')"), true},
  };
  int mark = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = seen->ready.size() + seen->submit_failed.size();
    view->Eval(c.script);
    settle(std::to_string(++mark));
    EXPECT_EQ(seen->ready.size() + seen->submit_failed.size() - before, c.reported ? 1u : 0u);
  }
  view->Destroy();
}

}  // namespace
}  // namespace tav::browsertest
