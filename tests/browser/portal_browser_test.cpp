// The portal utilities in real WebKitGTK: a main window showing a small application-scheme page
// and the application's background portal browser on one engine with its own data folder,
// against the simulated portal. The back button in portal pages, the sign-in round trip through
// the application, the connection test, the course target in the main window and the copy of the
// engine's cookies into the application's HTTP client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portal_fixture.h"

namespace tav::browsertest {
namespace {

using nlohmann::json;

class PortalBrowserTest : public PortalBrowserFixture {};

constexpr const char* kDockState = R"(JSON.stringify({
  docks: document.querySelectorAll('#tavolenda-nav-dock').length,
  buttons: document.querySelectorAll('#tavolenda-back-btn').length,
  role: (document.getElementById('tavolenda-nav-dock') || {getAttribute() { return null; }}).getAttribute('role'),
  label: (document.getElementById('tavolenda-back-btn') || {getAttribute() { return null; }}).getAttribute('aria-label'),
  text: (document.getElementById('tavolenda-back-btn') || {}).textContent || null}))";

TEST_F(PortalBrowserTest, TheBackButtonInPortalPages) {
  Start();
  SignIn();
  const std::string origin = world_->PortalOrigin();

  // Two evaluations on one page: one dock with one button.
  Show(StartPage());
  const std::string script = portal::BuildInjectedNavButtonsJS(kAppPage, "Back to app", origin);
  EXPECT_EQ(Eval(script, portal::kNavButtonWorld), "dock");
  EXPECT_EQ(Eval(script, portal::kNavButtonWorld), "dock");
  EXPECT_EQ(json::parse(Eval(kDockState)),
            json({{"docks", 1}, {"buttons", 1}, {"role", "group"}, {"label", "Back to app"}, {"text", "Back to app"}}));

  struct Case {
    std::string what;
    std::string return_url;
    std::string prepare;  // run in the page first
    std::string origin;   // the portal origin the script is built with
    std::string want;     // where the click leads
  };
  const Case cases[] = {
      {"signed in", kAppPage, "", origin, std::string(kAppPage) + "?tavolenda_login_success=true"},
      {"query and fragment", std::string(kAppPage) + "?view=access#top", "", origin,
       std::string(kAppPage) + "?view=access&tavolenda_login_success=true#top"},
      {"password field", kAppPage,
       "document.body.appendChild(Object.assign(document.createElement('input'), {type: 'PASSWORD'}));", origin,
       kAppPage},
      {"expired marker", kAppPage,
       "document.body.appendChild(document.createTextNode('Ihre LPIS Session ist abgelaufen'));", origin, kAppPage},
      {"another host", kAppPage, "", "http://127.0.0.1:1", kAppPage},
      {"no return URL: back through the history", "", "", origin, kAppPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Show(StartPage());
    if (!c.prepare.empty()) Eval(c.prepare);
    ASSERT_EQ(Eval(portal::BuildInjectedNavButtonsJS(c.return_url, "Back to app", c.origin), portal::kNavButtonWorld),
              "dock");
    Eval("document.getElementById('tavolenda-back-btn').click();");
    EXPECT_TRUE(WaitCommitted(c.want)) << window_->CommittedUri();
    EXPECT_TRUE(WaitFinished([&](const std::string& u) { return u == c.want; }));
  }

  // The application's own page loses a dock left there.
  Eval("var d = document.createElement('div'); d.id = 'tavolenda-nav-dock'; document.body.appendChild(d);");
  EXPECT_EQ(Eval(script, portal::kNavButtonWorld), "own");
  EXPECT_EQ(json::parse(Eval(kDockState))["docks"], 0);
}

TEST_F(PortalBrowserTest, OpenPortalLoginSignsInAndTheButtonReturnsToTheApp) {
  Start();
  OnWorker([&] {
    app_->OpenPortalLogin(world_->PortalURL(), kAppPage, "de");
    return 0;
  });
  EXPECT_EQ(Navigations(), std::vector<std::string>{world_->PortalURL()});
  SignInHere();
  // The watcher puts the button into the portal page within a tick or two.
  ASSERT_TRUE(
      SpinUntil([&] { return Eval("String(!!document.getElementById('tavolenda-back-btn'))") == "true"; }, 60s));
  EXPECT_EQ(json::parse(Eval(kDockState))["label"], "Zurück zur App");
  EXPECT_TRUE(app_->ActivePortalWatchers().nav_button);
  Eval("document.getElementById('tavolenda-back-btn').click();");
  EXPECT_TRUE(WaitCommitted(std::string(kAppPage) + "?tavolenda_login_success=true")) << window_->CommittedUri();
  EXPECT_EQ(Logs(), std::vector<std::string>{"info: Opening university portal."});
}

TEST_F(PortalBrowserTest, TestSessionConnectionThroughTheBackgroundBrowser) {
  Start();
  auto test = [&](const std::string& url) { return OnWorker([&] { return app_->TestSessionConnection(url); }); };
  auto roots = [&] {
    int n = 0;
    for (const auto& r : world_->Requests()) n += r.route == "root" ? 1 : 0;
    return n;
  };

  // Not signed in, the empty URL: the portal origin answers with the sign-on page.
  portal::Result invalid = test("");
  EXPECT_TRUE(invalid.success);
  EXPECT_FALSE(invalid.session_valid);
  EXPECT_EQ(invalid.status_code, 200);
  EXPECT_EQ(invalid.message, Sprintf("WebView2: %dms", invalid.ping_ms));
  const int before = roots();
  EXPECT_GE(before, 1);

  // Without a scheme the address is tried over https, which the plain-HTTP portal does not speak.
  const std::string bare = world_->PortalOrigin().substr(std::string("http://").size()) + "/";
  EXPECT_EQ(test(bare).message, "University browser check unavailable");
  EXPECT_EQ(roots(), before);

  SignIn();
  portal::Result valid = test(world_->PortalURL());
  EXPECT_TRUE(valid.success);
  EXPECT_TRUE(valid.session_valid);
  {
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_EQ(checks_.size(), 2u);
    EXPECT_EQ(checks_[0]["ok"], false);
    EXPECT_EQ(checks_[1]["ok"], true);
  }

  auto run = app_->plans.Install(Token::Background(), "owner", "", "");
  portal::Result armed = test("");
  EXPECT_FALSE(armed.success);
  EXPECT_EQ(armed.message, app::kCampusReadWhileArmed);
  app_->plans.Detach(run);

  // Without the background browser.
  OnWorker([&] {
    app_->lpis->ShutdownAndWait(30s);
    return 0;
  });
  portal::Result unavailable = test("");
  EXPECT_FALSE(unavailable.success);
  EXPECT_EQ(unavailable.message, "University browser check unavailable");
}

TEST_F(PortalBrowserTest, ShowLPISBrowserOpensTheCourseTargetOrTheRegistrations) {
  Start();
  SignIn();
  auto show = [&] {
    OnWorker([&] {
      app_->ShowLPISBrowser();
      return 0;
    });
  };
  auto target = [&](const std::string& url) {
    app_->plans.Detach(app_->plans.Install(Token::Background(), "o", "", url));
  };

  // Armed: nothing happens.
  auto run = app_->plans.Install(Token::Background(), "o", "", "");
  show();
  EXPECT_TRUE(Navigations().empty());
  EXPECT_TRUE(Logs().empty());
  app_->plans.Detach(run);

  // No target: the session's registrations ("AL").
  show();
  ASSERT_EQ(Navigations().size(), 1u);
  EXPECT_EQ(Navigations()[0], world_->SessionURL(login_, "AL"));
  EXPECT_TRUE(WaitCommitted(world_->SessionURL(login_, "AL")));

  // A listing of the course: its live URL.
  const std::string listing = world_->SessionURL(login_, std::string("DLVO?SPP=") + kPoint + ";P=12_3");
  target(listing);
  show();
  ASSERT_EQ(Navigations().size(), 2u);
  EXPECT_EQ(Navigations()[1], listing);
  EXPECT_TRUE(WaitCommitted(listing));

  // A target outside the portal.
  target("https://evil.test/kdcs/bach-s25w/1/DLVO");
  show();
  EXPECT_EQ(Navigations().size(), 2u);
  EXPECT_EQ(Logs(),
            (std::vector<std::string>{"info: Opening university portal.", "info: Opening university portal.",
                                      "warning: No course target is available. Please select the course again."}));
}

TEST_F(PortalBrowserTest, PersistentCookiesReachTheHTTPClient) {
  Start(/*persistent_cookies=*/true);
  SignIn();
  EXPECT_TRUE(OnWorker([&] { return app_->ExtractNativeCookies(world_->PortalURL(), false); }));
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "info: Extracting native HttpOnly Session-Cookies...");
  EXPECT_EQ(logs[1].rfind("success: Successfully extracted and decrypted ", 0), 0u) << logs[1];
  EXPECT_FALSE(fs::exists(dir_ / "cookies-copy.db"));

  world_->ClearRequests();
  http::Request get = http::Request::Get(StartPage());
  get.headers.emplace_back("User-Agent", kUserAgent);
  auto page = app_->http_client->Do(Token::Background(), get);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->status, 200);
  auto requests = world_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].route, "start");
  EXPECT_EQ(requests[0].student, login_);
  EXPECT_EQ(requests[0].user_agent, kUserAgent);
}

TEST_F(PortalBrowserTest, SessionCookiesNeverReachTheStore) {
  Start();
  SignIn();
  EXPECT_FALSE(OnWorker([&] { return app_->ExtractNativeCookies(world_->PortalURL(), false); }));
  EXPECT_EQ(Logs(), (std::vector<std::string>{"info: Extracting native HttpOnly Session-Cookies...",
                                              "error: No cookies found in database!"}));
  EXPECT_TRUE(app_->http_client->Cookies().empty());
}

}  // namespace
}  // namespace tav::browsertest
