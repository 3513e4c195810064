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
#include "platform/fakes/fakes.h"

namespace tav::bridge {
namespace {

using nlohmann::json;
using platform::fakes::RecordedReply;

// Waits (without a time limit of its own; ctest ends a stuck test) until the reply settled.
json Settled(const std::shared_ptr<RecordedReply>& r) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(r->mu);
      if (r->settled) return r->ok ? json::parse(r->text) : json{{"rejected", r->text}};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct Fixture {
  std::shared_ptr<platform::fakes::FakeWebViewHost> view = std::make_shared<platform::fakes::FakeWebViewHost>();
  std::shared_ptr<platform::fakes::FakeDesktop> desktop = std::make_shared<platform::fakes::FakeDesktop>();
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(3);
  std::unique_ptr<Bridge> bridge;

  Fixture() {
    std::vector<BoundMethod> methods{
        {"Echo", [](const json& args) -> Result<json> { return args; }},
        {"Fail", [](const json&) -> Result<json> { return Errorf("portal refused: %q", "x"); }},
        {"Throw", [](const json&) -> Result<json> { throw std::runtime_error("boom"); }},
    };
    bridge = std::make_unique<Bridge>(view, desktop, pool, std::move(methods), "tavolenda://app/");
    bridge->Install();
  }
  ~Fixture() { pool->Stop(); }
  std::shared_ptr<RecordedReply> Send(const json& msg) { return view->Post(kHandlerName, msg.dump()); }
  json Call(const std::string& method, const json& args) {
    return Settled(Send({{"kind", "call"}, {"body", {{"method", method}, {"args", args}}}}));
  }
};

TEST(Bridge, InstallsPageScriptRelayAndHandlerForTheAppSchemeOnly) {
  Fixture f;
  auto lock = f.view->Lock();
  ASSERT_EQ(f.view->scripts.size(), 2u);
  EXPECT_EQ(f.view->scripts[0].world, "");
  EXPECT_EQ(f.view->scripts[1].world, kRelayWorld);
  for (const auto& s : f.view->scripts) {
    EXPECT_EQ(s.allowList, std::vector<std::string>{"tavolenda://app/*"});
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
  EXPECT_EQ(f.Call("Throw", json::array()), (json{{"ok", false}, {"error", "Throw: internal error"}}));
  EXPECT_EQ(f.Call("Missing", json::array()), (json{{"ok", false}, {"error", "unknown method \"Missing\""}}));
  EXPECT_EQ(Settled(f.view->Post(kHandlerName, "not json")),
            (json{{"ok", false}, {"error", "malformed bridge message"}}));
  json wrongType = Settled(f.Send({{"kind", "call"}, {"body", {{"method", 5}}}}));
  EXPECT_EQ(wrongType["ok"], false);
  EXPECT_EQ(wrongType["error"].get<std::string>().rfind("malformed bridge message: ", 0), 0u);
}

TEST(Bridge, OtherPagesGetNoCallsAndNoEvents) {
  Fixture f;
  const json call = {{"kind", "call"}, {"body", {{"method", "Echo"}, {"args", json::array()}}}};
  // Before any page, on a portal page, and on a look-alike address.
  for (const char* uri : {"", "https://lpis.example/portal", "tavolenda://app.evil/x", "tavolenda://other/"}) {
    SCOPED_TRACE(uri);
    if (*uri != '\0') f.view->Commit(uri);
    EXPECT_FALSE(f.bridge->OnAppPage());
    EXPECT_EQ(Settled(f.Send(call)), (json{{"rejected", "the application bridge is not available on this page"}}));
    f.bridge->Emit("log", {{"type", "info"}, {"message", "secret"}});
    EXPECT_TRUE(f.view->Evaluations().empty());
  }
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
  EXPECT_EQ(ev[0].script, R"(globalThis.__tavolendaDeliver && globalThis.__tavolendaDeliver("log", )"
                          R"({"message":"a \"quoted\" </script> text","type":"info"});)");
  f.bridge->Close();
  f.bridge->Emit("log", json::object());
  EXPECT_EQ(f.view->Evaluations().size(), 1u);
}

TEST(Bridge, PageEventsReachNativeListeners) {
  Fixture f;
  f.view->Commit("tavolenda://app/index.html");
  std::promise<json> got;
  std::atomic<int> onceCalls{0};
  f.bridge->OnPageEvent(
      "tavolenda:splash-ready", [&](const json&) { ++onceCalls; }, true);
  f.bridge->OnPageEvent("custom", [&](const json& p) { got.set_value(p); });
  const json emitReady = {{"kind", "emit"}, {"body", {{"name", "tavolenda:splash-ready"}, {"payload", nullptr}}}};
  EXPECT_EQ(Settled(f.Send(emitReady)), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(Settled(f.Send(emitReady)), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(Settled(f.Send({{"kind", "emit"}, {"body", {{"name", "custom"}, {"payload", {{"a", 1}}}}}})),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(got.get_future().get(), (json{{"a", 1}}));
  f.pool->Stop();
  EXPECT_EQ(onceCalls.load(), 1);
}

TEST(Bridge, BrowserOpenUrlOpensOnlyWebAndMailAddresses) {
  Fixture f;
  f.view->Commit("tavolenda://app/index.html");
  auto open = [&](const std::string& url) { return Settled(f.Send({{"kind", "open"}, {"body", {{"url", url}}}})); };
  EXPECT_EQ(open("https://tavolenda.app/legal"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(open("mailto:help@tavolenda.app"), (json{{"ok", true}, {"value", nullptr}}));
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https://", "/relative", "tavolenda://app/x"}) {
    SCOPED_TRACE(bad);
    json r = open(bad);
    EXPECT_EQ(r["ok"], false);
  }
  f.desktop->FailWith(Error::New("no handler"));
  EXPECT_EQ(open("https://example.org"), (json{{"ok", false}, {"error", "no handler"}}));
  auto opened = f.desktop->Opened();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], (std::pair<std::string, std::string>{"url", "https://tavolenda.app/legal"}));
}

TEST(WorkerPool, RunsSeveralCallsAtOnce) {
  WorkerPool pool(3);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::promise<void> all;
  for (int i = 0; i < 3; ++i) {
    pool.Submit("t", [&] {
      std::unique_lock<std::mutex> lock(mu);
      if (++inside == 3) all.set_value();
      cv.wait(lock, [&] { return inside == 3; });
      cv.notify_all();
    });
  }
  all.get_future().wait();  // would hang if calls ran one at a time
  pool.Stop();
  EXPECT_FALSE(pool.Submit("late", [] {}));
}

// Tasks that hold their thread until released, and count how many are inside at once.
class Gate {
 public:
  std::function<void()> Task() {
    return [this] {
      std::unique_lock<std::mutex> lock(mu_);
      ++inside_;
      ++started_;
      max_inside_ = std::max(max_inside_, inside_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --inside_;
      ++finished_;
      changed_.notify_all();
    };
  }
  void AwaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return started_ >= n; });
  }
  void AwaitFinished(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return finished_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int MaxInside() {
    std::lock_guard<std::mutex> g(mu_);
    return max_inside_;
  }
  int Started() {
    std::lock_guard<std::mutex> g(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0, max_inside_ = 0, started_ = 0, finished_ = 0;
};

TEST(WorkerPool, QuickCallAnswersWhileSlowCallsHoldEveryFirstThread) {
  WorkerPool pool(4);
  Gate slow;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.Submit("slow", slow.Task()));
  slow.AwaitStarted(6);  // more slow calls than the pool's first threads run at once
  std::promise<void> quick;
  ASSERT_TRUE(pool.Submit("quick", [&] { quick.set_value(); }));
  quick.get_future().wait();  // would hang behind the slow calls without new threads
  EXPECT_GE(pool.Threads(), 7u);
  slow.Open();
  slow.AwaitFinished(6);
  pool.Stop();
}

TEST(WorkerPool, QuickBoundMethodAnswersWhileSlowOnesWaitForTheNetwork) {
  auto view = std::make_shared<platform::fakes::FakeWebViewHost>();
  auto pool = std::make_shared<WorkerPool>(4);
  Gate network;
  auto wait_for_network = network.Task();
  std::vector<BoundMethod> methods{
      {"Slow",
       [&](const json&) -> Result<json> {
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
  network.AwaitStarted(5);
  EXPECT_EQ(Settled(call("Quick")), (json{{"ok", true}, {"value", "now"}}));
  network.Open();
  for (const auto& r : slow) EXPECT_EQ(Settled(r), (json{{"ok", true}, {"value", "late"}}));
  pool->Stop();
}

TEST(WorkerPool, GrowsNoFurtherThanItsBound) {
  WorkerPool pool(1, 3);
  Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit("t", gate.Task()));
  EXPECT_EQ(pool.Threads(), 3u);
  gate.AwaitStarted(3);
  gate.Open();
  gate.AwaitFinished(5);  // the two queued tasks ran on the same threads
  EXPECT_EQ(gate.MaxInside(), 3);
  EXPECT_LE(pool.Threads(), 3u);
  pool.Stop();
}

TEST(WorkerPool, ExtraThreadsEndWhenIdleAndTheFirstOnesStay) {
  WorkerPool pool(2, 8, std::chrono::seconds(0));
  Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit("t", gate.Task()));
  gate.AwaitStarted(5);
  EXPECT_EQ(pool.Threads(), 5u);
  gate.Open();
  gate.AwaitFinished(5);
  // Waits (without a time limit of its own; ctest ends a stuck test) for the extra threads to end.
  while (pool.Threads() > 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(pool.Threads(), 2u);
  std::promise<void> later;
  ASSERT_TRUE(pool.Submit("later", [&] { later.set_value(); }));
  later.get_future().wait();
  pool.Stop();
}

TEST(WorkerPool, FailedTaskIsReportedAndItsThreadCarriesOn) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  diag::SetSinkForTesting([&](const std::string& line) {
    std::lock_guard<std::mutex> g(lines_mu);
    lines.push_back(line);
  });
  WorkerPool pool(1, 2);
  Gate gate;
  ASSERT_TRUE(pool.Submit("slow", gate.Task()));
  gate.AwaitStarted(1);
  // Runs on a thread started for it, since the first one is busy.
  std::promise<void> thrown;
  ASSERT_TRUE(pool.Submit("bound method Boom", [&] {
    thrown.set_value();
    throw std::runtime_error("boom");
  }));
  thrown.get_future().wait();
  std::promise<void> after;
  ASSERT_TRUE(pool.Submit("after", [&] { after.set_value(); }));
  after.get_future().wait();
  gate.Open();
  pool.Stop();
  diag::SetSinkForTesting(nullptr);
  std::lock_guard<std::mutex> g(lines_mu);
  EXPECT_EQ(lines, std::vector<std::string>{"---> [PANIC RECOVERED] bound method Boom: boom\n"});
}

TEST(WorkerPool, StopDropsQueuedTasksAndWaitsForRunningOnes) {
  WorkerPool pool(1, 1);
  Gate running;
  ASSERT_TRUE(pool.Submit("running", running.Task()));
  running.AwaitStarted(1);
  std::atomic<bool> queued_ran{false};
  ASSERT_TRUE(pool.Submit("queued", [&] { queued_ran = true; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool.Stop();
    stopped = true;
  });
  // Once Submit is refused the pool is stopping and the queued task has been dropped.
  while (pool.Submit("probe", [] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(stopped.load()) << "Stop returned while a task was still running";
  running.Open();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(running.Started(), 1);
  EXPECT_FALSE(queued_ran.load());
}

}  // namespace
}  // namespace tav::bridge
