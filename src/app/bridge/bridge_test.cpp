/*
 * Exercises the bridge between the embedded page and native code against a fake web-view host and
 * a fake desktop. Each test builds a bridge over a worker pool and installs it, then commits page
 * addresses to the fake view. It posts raw handler messages the way the page would and waits on
 * the recorded replies. The tests cover script and handler installation, call results and errors,
 * refusal of every page outside the app prefix, events in both directions, opening outside
 * addresses, window functions, and that a slow bound method does not hold back a quick one.
 */
#include "app/bridge/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/diag/diag.h"
#include "base/testsupport/testsupport.h"
#include "platform/fakes/fakes.h"

namespace tav::bridge {
namespace {

using nlohmann::json;
using platform::fakes::RecordedReply;

// Waits (without a time limit of its own; ctest ends a stuck test) until the reply settled.
json Settled(const std::shared_ptr<RecordedReply>& r) {
  // Polls every 2 ms instead of waiting on a signal. The reply's settled, ok and text fields are
  // read only under its mutex because another thread may settle it.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(r->mu);
      // A rejected reply becomes {"rejected": text} so both outcomes compare as JSON. An answered
      // reply is parsed from its text.
      if (r->settled) return r->ok ? json::parse(r->text) : json{{"rejected", r->text}};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Owns a bridge with three bound methods over fake hosts and a three-thread pool. The destructor
// stops the pool before the members are destroyed, so no worker is still running bound methods
// against them.
struct Fixture {
  std::shared_ptr<platform::fakes::FakeWebViewHost> view = std::make_shared<platform::fakes::FakeWebViewHost>();
  std::shared_ptr<platform::fakes::FakeDesktop> desktop = std::make_shared<platform::fakes::FakeDesktop>();
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(3);
  std::unique_ptr<Bridge> bridge;

  Fixture() {
    // Echo returns its arguments, Fail returns an error and Throw raises an exception, so all
    // three outcomes a bound method can have are reachable.
    std::vector<BoundMethod> methods{
        {"Echo", [](const json& args) -> Result<json> { return args; }},
        {"Fail", [](const json&) -> Result<json> { return Errorf("portal refused: %q", "x"); }},
        {"Throw", [](const json&) -> Result<json> { throw std::runtime_error("boom"); }},
    };
    // The trailing address is the app page prefix. The installed scripts' allow list is this
    // prefix with "*" appended, as the first test checks.
    bridge = std::make_unique<Bridge>(view, desktop, pool, std::move(methods), "tavolenda://app/");
    bridge->Install();
  }
  ~Fixture() { pool->Stop(); }
  // Serialises the message and posts it under the bridge's handler name. Returns the reply record
  // that Settled waits on.
  std::shared_ptr<RecordedReply> Send(const json& msg) { return view->Post(kHandlerName, msg.dump()); }
  json Call(const std::string& method, const json& args) {
    // A call message has kind "call" and a body holding the method name and its argument array.
    return Settled(Send({{"kind", "call"}, {"body", {{"method", method}, {"args", args}}}}));
  }
};

TEST(Bridge, InstallsPageScriptRelayAndHandlerForTheAppSchemeOnly) {
  Fixture f;
  // Holds the fake view's lock while its recorded scripts and handlers are read.
  auto lock = f.view->Lock();
  ASSERT_EQ(f.view->scripts.size(), 2u);
  // Two scripts are installed. The one in the main world (empty world name) carries the bound
  // method names. The other runs in the relay world, which is also the only world the handler is
  // registered in. Both scripts are limited to the app prefix and test location.protocol
  // themselves.
  EXPECT_EQ(f.view->scripts[0].world, "");
  EXPECT_EQ(f.view->scripts[1].world, kRelayWorld);
  for (const auto& s : f.view->scripts) {
    EXPECT_EQ(s.allow_list, std::vector<std::string>{"tavolenda://app/*"});
    EXPECT_NE(s.source.find("location.protocol !== \"tavolenda:\""), std::string::npos);
  }
  EXPECT_NE(f.view->scripts[0].source.find(R"(["Echo","Fail","Throw"])"), std::string::npos);
  ASSERT_EQ(f.view->handlers.count(kHandlerName), 1u);
  EXPECT_EQ(f.view->handlers[kHandlerName].first, kRelayWorld);
}

TEST(Bridge, CallsResolveOrRejectWithTheErrorMessage) {
  Fixture f;
  f.view->Commit("tavolenda://app/index.html");
  EXPECT_EQ(f.Call("Echo", json::array({1, "two", {{"x", true}}})),
            (json{{"ok", true}, {"value", json::array({1, "two", {{"x", true}}})}}));
  EXPECT_EQ(f.Call("Fail", json::array()), (json{{"ok", false}, {"error", "portal refused: \"x\""}}));
  // The exception's own text is not passed to the page; only the method name and a generic message
  // are.
  EXPECT_EQ(f.Call("Throw", json::array()), (json{{"ok", false}, {"error", "Throw: internal error"}}));
  EXPECT_EQ(f.Call("Missing", json::array()), (json{{"ok", false}, {"error", "unknown method \"Missing\""}}));
  // Text that is not JSON still gets an answer, with ok false, rather than a rejection.
  EXPECT_EQ(Settled(f.view->Post(kHandlerName, "not json")),
            (json{{"ok", false}, {"error", "malformed bridge message"}}));
  json wrong_type = Settled(f.Send({{"kind", "call"}, {"body", {{"method", 5}}}}));
  EXPECT_EQ(wrong_type["ok"], false);
  // Only the prefix is checked; the detail after it is not pinned down.
  EXPECT_EQ(wrong_type["error"].get<std::string>().rfind("malformed bridge message: ", 0), 0u);
}

TEST(Bridge, OtherPagesGetNoCallsAndNoEvents) {
  Fixture f;
  const json call = {{"kind", "call"}, {"body", {{"method", "Echo"}, {"args", json::array()}}}};
  // Before any page, on a portal page, and on a look-alike address.
  for (const char* uri : {"", "https://lpis.example/portal", "tavolenda://app.evil/x", "tavolenda://other/"}) {
    SCOPED_TRACE(uri);
    // The first entry skips Commit, so the bridge is checked before any page has been committed.
    if (*uri != '\0') f.view->Commit(uri);
    EXPECT_FALSE(f.bridge->OnAppPage());
    EXPECT_EQ(Settled(f.Send(call)), (json{{"rejected", "the application bridge is not available on this page"}}));
    f.bridge->Emit("log", {{"type", "info"}, {"message", "secret"}});
    EXPECT_TRUE(f.view->Evaluations().empty());
  }
  // Committing the app page enables calls. Committing another page afterwards disables them again.
  f.view->Commit("tavolenda://app/index.html");
  EXPECT_TRUE(f.bridge->OnAppPage());
  EXPECT_EQ(f.Call("Echo", json::array()), (json{{"ok", true}, {"value", json::array()}}));
  f.view->Commit("https://lpis.example/portal");
  EXPECT_EQ(Settled(f.Send(call)), (json{{"rejected", "the application bridge is not available on this page"}}));
}

TEST(Bridge, EventsAreEvaluatedInTheRelayWorld) {
  Fixture f;
  f.view->Commit("tavolenda://app/index.html");
  f.bridge->Emit("log", {{"type", "info"}, {"message", "a \"quoted\" </script> text"}});
  auto ev = f.view->Evaluations();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].world, kRelayWorld);
  // The payload is serialised as JSON with sorted keys and escaped quotes. The call is guarded so
  // nothing happens when the page has no deliver function.
  EXPECT_EQ(ev[0].script, R"(globalThis.__tavolendaDeliver && globalThis.__tavolendaDeliver("log", )"
                          R"({"message":"a \"quoted\" </script> text","type":"info"});)");
  // After Close, Emit evaluates nothing more, so the count stays at one.
  f.bridge->Close();
  f.bridge->Emit("log", json::object());
  EXPECT_EQ(f.view->Evaluations().size(), 1u);
}

TEST(Bridge, PageEventsReachNativeListeners) {
  Fixture f;
  f.view->Commit("tavolenda://app/index.html");
  std::promise<json> got;
  std::atomic<int> once_calls{0};
  f.bridge->OnPageEvent(
      "tavolenda:splash-ready", [&](const json&) { ++once_calls; }, true);
  f.bridge->OnPageEvent("custom", [&](const json& p) { got.set_value(p); });
  const json emit_ready = {{"kind", "emit"}, {"body", {{"name", "tavolenda:splash-ready"}, {"payload", nullptr}}}};
  // Emit messages are answered at once with ok and a null value. The listeners themselves run
  // apart from that answer.
  EXPECT_EQ(Settled(f.Send(emit_ready)), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(Settled(f.Send(emit_ready)), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(Settled(f.Send({{"kind", "emit"}, {"body", {{"name", "custom"}, {"payload", {{"a", 1}}}}}})),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(got.get_future().get(), (json{{"a", 1}}));
  // The once counter is read only after the pool has stopped, while the custom payload is awaited
  // through the promise.
  f.pool->Stop();
  EXPECT_EQ(once_calls.load(), 1);
}

TEST(Bridge, BrowserOpenUrlOpensOnlyWebAndMailAddresses) {
  Fixture f;
  f.view->Commit("tavolenda://app/index.html");
  auto open = [&](const std::string& url) { return Settled(f.Send({{"kind", "open"}, {"body", {{"url", url}}}})); };
  EXPECT_EQ(open("https://tavolenda.app/legal"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(open("mailto:help@tavolenda.app"), (json{{"ok", true}, {"value", nullptr}}));
  // File and javascript addresses, a scheme with no host, a relative path and the app scheme
  // itself are each refused before reaching the desktop.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https://", "/relative", "tavolenda://app/x"}) {
    SCOPED_TRACE(bad);
    json r = open(bad);
    EXPECT_EQ(r["ok"], false);
  }
  f.desktop->FailWith(Error::New("no handler"));
  // A desktop failure's message becomes the reply's error.
  EXPECT_EQ(open("https://example.org"), (json{{"ok", false}, {"error", "no handler"}}));
  auto opened = f.desktop->Opened();
  // Three opens were recorded: the two accepted addresses plus the failed attempt.
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], (std::pair<std::string, std::string>{"url", "https://tavolenda.app/legal"}));
}

TEST(Bridge, WindowFunctionsAndQuitRunWhenTheShellProvidesThem) {
  Fixture f;
  f.view->Commit("tavolenda://app/index.html");
  auto window = [&](const std::string& op) { return Settled(f.Send({{"kind", "window"}, {"body", {{"op", op}}}})); };
  // Without a window runtime every function is refused by name.
  EXPECT_EQ(window("maximise"), (json{{"ok", false}, {"error", "window function \"maximise\" is not available"}}));

  // A second fixture gets a runtime whose callbacks change a local flag and a counter. Each window
  // op is then checked to reach exactly its callback.
  Fixture g;
  bool maximised = false;
  int quits = 0;
  WindowRuntime runtime;
  runtime.set_maximised = [&](bool on) { maximised = on; };
  runtime.is_maximised = [&] { return maximised; };
  runtime.quit = [&] { ++quits; };
  g.bridge->SetWindowRuntime(runtime);
  g.view->Commit("tavolenda://app/index.html");
  auto call = [&](const std::string& op) { return Settled(g.Send({{"kind", "window"}, {"body", {{"op", op}}}})); };
  EXPECT_EQ(call("maximise"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("is-maximised"), (json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(call("unmaximise"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("is-maximised"), (json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(call("quit"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(quits, 1);
  // An op with no mapping, such as close, fails.
  EXPECT_EQ(call("close")["ok"], false);
  // Another page in the view reaches none of them.
  g.view->Commit("https://lpis.example.org/");
  // After a non-app page is committed, quit neither succeeds nor reaches the runtime.
  EXPECT_NE(call("quit")["ok"], true);
  EXPECT_EQ(quits, 1);
}

TEST(Bridge, QuickBoundMethodAnswersWhileSlowOnesWaitForTheNetwork) {
  auto view = std::make_shared<platform::fakes::FakeWebViewHost>();
  // Four threads for five Slow calls. All five still start together and block at once, and Quick
  // answers while they wait.
  auto pool = std::make_shared<WorkerPool>(4);
  testsupport::Gate network;
  auto wait_for_network = network.Task();
  std::vector<BoundMethod> methods{
      {"Slow",
       [&](const json&) -> Result<json> {
         // Blocks until network.Open(), standing in for a slow network response.
         wait_for_network();
         return json("late");
       }},
      {"Quick", [](const json&) -> Result<json> { return json("now"); }},
  };
  Bridge bridge(view, std::make_shared<platform::fakes::FakeDesktop>(), pool, std::move(methods), "tavolenda://app/");
  bridge.Install();
  view->Commit("tavolenda://app/index.html");
  auto call = [&](const char* method) {
    return view->Post(kHandlerName,
                      json{{"kind", "call"}, {"body", {{"method", method}, {"args", json::array()}}}}.dump());
  };
  std::vector<std::shared_ptr<RecordedReply>> slow;
  for (int i = 0; i < 5; ++i) slow.push_back(call("Slow"));
  // Waits until all five Slow calls are inside the method before Quick is sent.
  network.AwaitStarted(5);
  EXPECT_EQ(Settled(call("Quick")), (json{{"ok", true}, {"value", "now"}}));
  network.Open();
  for (const auto& r : slow) EXPECT_EQ(Settled(r), (json{{"ok", true}, {"value", "late"}}));
  // Stops the pool while the gate and the methods capturing it are still alive.
  pool->Stop();
}

}  // namespace
}  // namespace tav::bridge
