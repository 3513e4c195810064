// A main window showing a small application-scheme page and the application's background portal
// browser on one real WebKitGTK engine with its own data folder, against the simulated portal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/testsupport/testsupport.h"
#include "browser_world.h"
#include "portal/portal.h"

namespace tav::browsertest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr const char* kAppPage = "tavolenda://app/index.html";
inline constexpr std::string_view kAppHtml =
    "<!doctype html><html><head><title>Tavolenda</title></head><body><h1>App</h1></body></html>";

// Tests call Start or StartWith first; until then every field is empty, and TearDown only shuts
// the app down when app_ was created.
class PortalBrowserFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitDesktop(); }

  // The enrollment scenario of the browser tests; persistent cookies when asked.
  void Start(bool persistent_cookies = false) {
    // Plain enrollment keeps the default cookies. With persistent_cookies, cookie_max_age is
    // spliced in right after the "answers":"row" pair, so the scenario text must contain that
    // exact pair.
    std::string scenario = EnrollScenario("[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]");
    if (persistent_cookies) {
      const std::string from = R"("answers":"row")";
      scenario.replace(scenario.find(from), from.size(), R"("answers":"row","cookie_max_age":"1h")");
    }
    StartWith(scenario);
  }

  void StartWith(const std::string& scenario) {
    // The world is the simulated portal. login_ is taken from the first student, and StartPage
    // builds its URL from it.
    auto world = testbed::World::FromJson(scenario);
    ASSERT_TRUE(world.ok()) << world.error().Message();
    world_ = std::move(*world);
    login_ = world_->StudentAt(0).login;

    // A fresh temporary folder per test holds the engine data, its cache, the run journal and the
    // cookie copy, so no test sees another's cookies or files.
    tmp_ = std::make_unique<testsupport::TempDir>("tav-portal-browser");
    ASSERT_TRUE(tmp_->Ok());
    dir_ = tmp_->Path();
    data_ = dir_ / "webview";
    platform::gtk::EngineOptions eo;
    eo.data_directory = data_.string();
    eo.cache_directory = (data_ / "cache").string();
    // The handler ignores the requested path, so every tavolenda URL gets the same small page.
    eo.schemes.emplace_back("tavolenda", [](std::string_view) {
      platform::SchemeResponse r;
      r.mime_type = "text/html; charset=utf-8";
      r.body = kAppHtml;
      return r;
    });
    auto engine = platform::gtk::WebEngine::Create(eo);
    ASSERT_TRUE(engine.ok()) << engine.error().Message();
    engine_ = *engine;
    platform::WindowOptions wo;
    wo.title = "Tavolenda test";
    wo.user_agent = kUserAgent;
    window_ = engine_->NewWindow(wo);
    // Finished loads are appended on the UI thread. WaitFinished reads them while spinning that
    // same loop, so finished_ needs no lock.
    window_->OnLoadEvent([this](platform::LoadEvent ev, const std::string& uri) {
      if (ev == platform::LoadEvent::kFinished) finished_.push_back(uri);
    });
    window_->Navigate(kAppPage);
    // The app is only started once the main window has finished loading the app page.
    ASSERT_TRUE(WaitFinished([](const std::string& u) { return u == kAppPage; }));

    environment::Profile profile;
    profile.name = "staging";
    profile.lpis_origin = world_->PortalOrigin();
    profile.sign_on_origin = world_->SignOnOrigin();
    app::AppOptions o;
    o.journal_dir = runjournal::FixedDir(dir_ / "runs");
    o.cookie_copy_file = (dir_ / "cookies-copy.db").string();
    app_ = app::NewApp(profile, SystemClock(), std::move(o));
    // Events may come from the app's own threads, so the logs_ and checks_ writes here are guarded
    // by mu_, and Logs copies logs_ under the same lock.
    app_->emit_event = [this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard<std::mutex> g(mu_);
      if (name == "log") logs_.push_back(payload.value("type", "") + ": " + payload.value("message", ""));
      if (name == "lpis_session_check") checks_.push_back(payload);
    };
    ctx_ = std::make_shared<app::ShellContext>();
    ctx_->ui = platform::gtk::MainDispatcher();
    ctx_->web_view_data_dir = data_.string();
    // Each portal view is made on the same engine as the main window. The lambda holds its own
    // copy of the engine pointer, which keeps the engine alive while ctx_ holds the lambda.
    ctx_->new_portal_view = [engine = engine_] {
      platform::gtk::PortalViewOptions v;
      v.title = lpisbridge::kWindowTitle;
      v.user_agent = kUserAgent;
      v.scripts = lpisbridge::PortalViewScripts();
      return platform::gtk::NewPortalView(engine, v);
    };
    // The callbacks hold a weak reference, so they do not keep the window alive. After TearDown
    // drops window_ they do nothing.
    std::weak_ptr<platform::WebViewHost> view = window_;
    ctx_->navigate_main = [this, view](const std::string& url) {
      {
        std::lock_guard<std::mutex> g(mu_);
        navigations_.push_back(url);
      }
      if (auto v = view.lock()) v->Navigate(url);
    };
    ctx_->evaluate_in_main = [view](const std::string& script, const std::string& script_world) {
      if (auto v = view.lock()) v->EvaluateScript(script, script_world, nullptr);
    };
    // Startup comes last, after every hook in ctx_ has been set.
    app_->Startup(ctx_);
  }

  void TearDown() override {
    if (app_) {
      // Any portal session is shut down first, waiting up to 30 s. Then the app is shut down and
      // destroyed, all inside OnWorker.
      OnWorker([&] {
        if (app_->lpis) app_->lpis->ShutdownAndWait(30s);
        app_->Shutdown(ctx_);
        app_.reset();  // waits for the watchers, which end at shutdown
        return 0;
      });
    }
    if (window_) window_->Close();
    window_.reset();
    engine_.reset();
    // The loop is spun until no events are pending, so the close and release above can finish
    // before the world goes away.
    Spin([] { return !g_main_context_pending(nullptr); });
    world_.reset();
    // The engine's helper processes may still be finishing their files.
    std::error_code ec;
    // Removal is retried up to 50 times, 100 ms apart, which gives the helper processes about 5 s
    // to let go of their files.
    for (int i = 0; i < 50 && !dir_.empty() && fs::exists(dir_); ++i) {
      fs::remove_all(dir_, ec);
      if (ec) std::this_thread::sleep_for(100ms);
    }
    tmp_.reset();
  }

  // Every load recorded so far counts, including earlier ones, unless finished_ was cleared first
  // as Show and SignInHere do.
  bool WaitFinished(const std::function<bool(const std::string&)>& match) {
    return SpinUntil([&] {
      for (const auto& u : finished_) {
        if (match(u)) return true;
      }
      return false;
    });
  }
  bool WaitCommitted(const std::string& uri) {
    // A commit can take up to 60 s here.
    return SpinUntil([&] { return window_->CommittedUri() == uri; }, std::chrono::seconds(60));
  }
  // Shows `url` in the main window and waits until it has loaded.
  void Show(const std::string& url) {
    finished_.clear();
    window_->Navigate(url);
    ASSERT_TRUE(WaitFinished([&](const std::string& u) { return u == url; })) << url;
  }
  // Runs a script in the main window's page (or the named world) and returns its text.
  std::string Eval(const std::string& js, const std::string& world = "") {
    std::optional<Result<std::string>> out;
    window_->EvaluateScript(js, world, [&](Result<std::string> r) { out = std::move(r); });
    SpinUntil([&] { return out.has_value(); });
    if (!out) return "<no answer>";
    return out->ok() ? **out : "<error: " + out->error().Message() + ">";
  }
  // Signs the student in on the sign-on page shown in the main window and waits for the portal.
  void SignInHere() {
    // rfind(prefix, 0) == 0 is a prefix test: some finished load must lie on the sign-on origin.
    ASSERT_TRUE(WaitFinished([&](const std::string& u) { return u.rfind(world_->SignOnOrigin(), 0) == 0; }));
    finished_.clear();
    const auto student = world_->StudentAt(0);
    Eval("document.getElementById('username').value=" + Quote(student.login) +
         ";document.getElementById('password').value=" + Quote(student.password) +
         ";document.getElementById('login').submit();");
    // Signing in counts as done once a page under the portal's /kdcs/ path has finished loading.
    ASSERT_TRUE(WaitFinished([&](const std::string& u) { return u.rfind(world_->PortalOrigin() + "/kdcs/", 0) == 0; }));
  }
  void SignIn() {
    window_->Navigate(world_->SignOnURL());
    SignInHere();
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> g(mu_);
    return logs_;
  }
  std::vector<std::string> Navigations() {
    std::lock_guard<std::mutex> g(mu_);
    return navigations_;
  }
  // Builds the URL of the student's "SP" page from the world, for login_.
  std::string StartPage() const { return world_->SessionURL(login_, "SP"); }

  std::unique_ptr<testbed::World> world_;
  std::string login_;
  std::unique_ptr<testsupport::TempDir> tmp_;
  fs::path dir_, data_;
  std::shared_ptr<platform::gtk::WebEngine> engine_;
  std::shared_ptr<platform::WebViewHost> window_;
  std::vector<std::string> finished_;  // UI thread only
  std::unique_ptr<app::App> app_;
  std::shared_ptr<app::ShellContext> ctx_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<nlohmann::json> checks_;
  std::vector<std::string> navigations_;
};

}  // namespace tav::browsertest
