// The bridge in a real WebKitGTK view (needs a display): calls and their error path from the
// application's page, events both ways, and no access at all for another page shown in the
// same view.
#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "app/bridge/bridge.h"
#include "platform/fakes/fakes.h"
#include "platform/linux/linux.h"

namespace tav::bridge {
namespace {

using nlohmann::json;
namespace gtk = platform::gtk;

constexpr std::string_view kAppPage = R"(<!doctype html><html><head><title>app</title></head>
<body><p id="x">app page</p></body></html>)";

// A stand-in for a portal page: it tries every way to reach the bridge it can think of and
// records what it saw.
constexpr const char* kPortalPage = R"(<!doctype html><html><head><title>portal</title><script>
window.seen = [];
window.addEventListener('message', function (e) { window.seen.push(e.data); });
</script></head><body>portal</body></html>)";

class BrowserBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Error e = gtk::Init();
    ASSERT_FALSE(e) << e.Message();
  }

  void SetUp() override {
    server_.Get("/portal",
                [](const httplib::Request&, httplib::Response& res) { res.set_content(kPortalPage, "text/html"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });

    gtk::EngineOptions eo;
    eo.schemes.emplace_back("tavolenda", [](std::string_view path) {
      platform::SchemeResponse r;
      if (path == "/index.html") {
        r.mime_type = "text/html";
        r.body = kAppPage;
      } else {
        r.status = 404;
        r.mime_type = "text/plain";
        r.body = "not found";
      }
      return r;
    });
    auto engine = gtk::WebEngine::Create(eo);
    ASSERT_TRUE(engine.ok()) << engine.error().Message();
    engine_ = engine.value();
    platform::WindowOptions wo;
    wo.title = "bridge test";
    view_ = engine_->NewWindow(wo);
    view_->OnLoadEvent([this](platform::LoadEvent ev, const std::string&) {
      if (ev == platform::LoadEvent::kFinished || ev == platform::LoadEvent::kFailed) ++loads_;
    });
    pool_ = std::make_shared<WorkerPool>(3);
    std::vector<BoundMethod> methods{
        {"Echo", [](const json& args) -> Result<json> { return args; }},
        {"Fail", [](const json&) -> Result<json> { return Error::New("portal refused the request"); }},
    };
    bridge_ = std::make_unique<Bridge>(view_, desktop_, pool_, std::move(methods), "tavolenda://app/");
    bridge_->Install();
    view_->Show();
  }

  void TearDown() override {
    bridge_->Close();
    pool_->Stop();
    bridge_.reset();
    view_.reset();
    engine_.reset();
    Spin([] { return true; });
    server_.stop();
    server_thread_.join();
  }

  // Runs the main loop until done() (ctest's time-out ends a stuck test).
  static void Spin(const std::function<bool()>& done) {
    while (!done()) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  void Load(const std::string& url) {
    int before = loads_;
    view_->Navigate(url);
    Spin([&] { return loads_ > before; });
  }

  // Evaluates an expression in the page's world and returns its value as JSON text.
  std::string Eval(const std::string& script) {
    std::optional<Result<std::string>> out;
    view_->EvaluateScript(script, "", [&](Result<std::string> r) { out.emplace(std::move(r)); });
    Spin([&] { return out.has_value(); });
    EXPECT_TRUE(out->ok()) << out->error().Message();
    return out->ok() ? out->value() : "";
  }

  // Starts an asynchronous script that stores its outcome in window.__out, and waits for it.
  json Await(const std::string& promise_expr) {
    Eval("window.__out = undefined; Promise.resolve().then(function () { return " + promise_expr +
         "; }).then(function (v) { window.__out = JSON.stringify({ok: v === undefined ? null : v}); },"
         " function (e) { window.__out = JSON.stringify({err: String(e)}); }); 0");
    std::string text;
    Spin([&] {
      text = Eval("window.__out === undefined ? '' : window.__out");
      if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return !text.empty();
    });
    return json::parse(text);
  }

  std::string AppUrl() const { return "tavolenda://app/index.html"; }
  std::string PortalUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/portal"; }

  httplib::Server server_;
  int port_ = 0;
  std::thread server_thread_;
  std::shared_ptr<gtk::WebEngine> engine_;
  std::shared_ptr<platform::WebViewHost> view_;
  std::shared_ptr<platform::fakes::FakeDesktop> desktop_ = std::make_shared<platform::fakes::FakeDesktop>();
  std::shared_ptr<WorkerPool> pool_;
  std::unique_ptr<Bridge> bridge_;
  int loads_ = 0;
};

TEST_F(BrowserBridge, CallsResolveAndFailuresRejectWithTheMessage) {
  Load(AppUrl());
  EXPECT_EQ(Eval("Object.keys(window.tavolenda.App).sort().join(',')"), "Echo,Fail");
  EXPECT_EQ(Await("window.tavolenda.App.Echo(1, 'two', {three: [3]})"),
            (json{{"ok", json::array({1, "two", {{"three", json::array({3})}}})}}));
  EXPECT_EQ(Await("window.tavolenda.App.Fail()"), (json{{"err", "portal refused the request"}}));
  // Several calls at once all come back to their own promise.
  EXPECT_EQ(Await("Promise.all([1,2,3,4,5].map(function (i) { return window.tavolenda.App.Echo(i); }))"),
            (json{{"ok", json::array({json::array({1}), json::array({2}), json::array({3}), json::array({4}),
                                      json::array({5})})}}));
  // Arguments that are not JSON reject instead of throwing.
  EXPECT_EQ(Await("window.tavolenda.App.Echo(function () {}).then(function () { return 'resolved'; }, "
                  "function () { return 'rejected'; })"),
            (json{{"ok", "rejected"}}));
  // The page's own world cannot reach the native handler directly.
  EXPECT_EQ(Eval("String(!!(window.webkit && window.webkit.messageHandlers && "
                 "window.webkit.messageHandlers.tavolenda))"),
            "false");
}

TEST_F(BrowserBridge, EventsTravelBothWays) {
  Load(AppUrl());
  Eval(
      "window.got = []; window.off = window.tavolenda.runtime.EventsOn('log', function (p) { window.got.push(p); }); "
      "0");
  bridge_->Emit("log", {{"type", "success"}, {"message", "eins"}});
  bridge_->Emit("log", {{"type", "info"}, {"message", "zwei"}});
  json got;
  Spin([&] {
    got = json::parse(Eval("JSON.stringify(window.got)"));
    return got.size() == 2;
  });
  EXPECT_EQ(got[1], (json{{"type", "info"}, {"message", "zwei"}}));

  Eval("window.off(); 0");
  bridge_->Emit("log", {{"type", "info"}, {"message", "drei"}});
  EXPECT_EQ(Await("new Promise(function (r) { setTimeout(function () { r(window.got.length); }, 50); })"),
            (json{{"ok", 2}}));

  std::atomic<bool> ready{false};
  bridge_->OnPageEvent(
      "tavolenda:splash-ready", [&](const json&) { ready = true; }, true);
  EXPECT_EQ(Await("window.tavolenda.runtime.EventsEmit('tavolenda:splash-ready')"), (json{{"ok", nullptr}}));
  Spin([&] { return ready.load(); });

  EXPECT_EQ(Await("window.tavolenda.runtime.BrowserOpenURL('https://tavolenda.app/terms')"), (json{{"ok", nullptr}}));
  EXPECT_EQ(Await("window.tavolenda.runtime.BrowserOpenURL('file:///etc/passwd')").count("err"), 1u);
  auto opened = desktop_->Opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].second, "https://tavolenda.app/terms");
}

TEST_F(BrowserBridge, PortalPageInTheSameViewHasNoAccess) {
  Load(AppUrl());
  ASSERT_EQ(Eval("typeof window.tavolenda"), "object");

  Load(PortalUrl());
  EXPECT_EQ(view_->CommittedUri(), PortalUrl());
  EXPECT_FALSE(bridge_->OnAppPage());
  EXPECT_EQ(Eval("typeof window.tavolenda"), "undefined");
  EXPECT_EQ(Eval("typeof globalThis.__tavolendaDeliver"), "undefined");
  EXPECT_EQ(Eval("String(!!(window.webkit && window.webkit.messageHandlers && "
                 "window.webkit.messageHandlers.tavolenda))"),
            "false");
  // A forged request in the bridge's message format finds no relay to answer it.
  Eval(
      "window.postMessage({__tavolendaBridge: 'request', id: 1, kind: 'call', body: {method: 'Echo', args: [1]}}, "
      "'*'); 0");
  bridge_->Emit("log", {{"type", "info"}, {"message", "private"}});
  json seen = Await("new Promise(function (r) { setTimeout(function () { r(window.seen); }, 100); })");
  ASSERT_EQ(seen["ok"].size(), 1u);  // only the page's own forged message
  EXPECT_EQ(seen["ok"][0]["__tavolendaBridge"], "request");

  // Back on the application's page, the bridge works again.
  Load(AppUrl());
  EXPECT_TRUE(bridge_->OnAppPage());
  EXPECT_EQ(Await("window.tavolenda.App.Echo('back')"), (json{{"ok", json::array({"back"})}}));
}

}  // namespace
}  // namespace tav::bridge
