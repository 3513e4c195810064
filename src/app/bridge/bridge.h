// The bridge between the application's own pages and the native side: bound methods callable
// from the page as promise-returning functions under `window.tavolenda.App`, named events to the
// page, and the page's runtime object `window.tavolenda.runtime` (EventsOn, EventsEmit,
// BrowserOpenURL).
//
// Safety: the page API and its relay exist only in documents of the application's own URI
// scheme. The relay lives in a separate script world, and only it can reach the native message
// handler, so another page shown in the same web view (a portal or sign-in page) can neither call
// methods nor receive events. The native side also refuses calls and drops events while the
// committed document is not one of the application's pages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/errors.h"
#include "platform/platform.h"

namespace tav::bridge {

// A method the page may call: JSON arguments (an array) in, a JSON result or an error out.
struct BoundMethod {
  std::string name;
  std::function<Result<nlohmann::json>(const nlohmann::json& args)> call;
};

// Threads that run bound methods, several at once. A task's exception is caught and reported as
// a "[PANIC RECOVERED]" line. Written here rather than taken from Boost.Asio's thread_pool: the
// bridge needs only submit and stop-with-recovery, not Asio's executor machinery in every includer.
//
// The pool grows on demand: a task that finds no idle thread starts a new one, up to
// `max_threads`, so that a quick call is not queued behind calls that wait for the network. The
// first `min_threads` threads stay for the life of the pool; threads started beyond them end
// after `idle_timeout` without work.
class WorkerPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 32;
  static constexpr std::chrono::seconds kDefaultIdleTimeout{60};

  // min_threads: started at once and always kept (at least 1). max_threads: the upper bound of
  // threads at any time (at least min_threads).
  explicit WorkerPool(std::size_t min_threads, std::size_t max_threads = kDefaultMaxThreads,
                      std::chrono::steady_clock::duration idle_timeout = kDefaultIdleTimeout);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task, starting a thread when none is idle and the bound allows; false once the pool
  // is stopping (the task is dropped).
  bool Submit(std::string name, std::function<void()> task);
  // Refuses new tasks, drops queued ones, and waits for the running ones to end.
  void Stop();

  // Threads that exist now (running a task or idle).
  std::size_t Threads() const;

 private:
  using Task = std::pair<std::string, std::function<void()>>;
  void StartThreadLocked();
  void Loop(bool core);
  void JoinFinished();

  const std::size_t min_threads_;
  const std::size_t max_threads_;
  const std::chrono::steady_clock::duration idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::size_t live_ = 0;  // threads that have not left Loop
  std::size_t idle_ = 0;  // of those, not running a task
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // threads that left Loop, still to be joined
};

// The name of the script world that holds the relay; page scripts cannot see it.
inline constexpr const char* kRelayWorld = "tavolenda-bridge";
// The native message handler's name.
inline constexpr const char* kHandlerName = "tavolenda";

class Bridge {
 public:
  // `appPrefix` is the start of every URI of the application's own pages ("tavolenda://app/").
  Bridge(std::shared_ptr<platform::WebViewHost> view, std::shared_ptr<platform::Desktop> desktop,
         std::shared_ptr<WorkerPool> pool, std::vector<BoundMethod> methods, std::string appPrefix);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Adds the page scripts and the message handler to the view; call before the first navigation.
  void Install();
  // Sends a named event to the page (any thread). Dropped while the view shows another page.
  void Emit(const std::string& name, const nlohmann::json& payload);
  // Listens to `EventsEmit(name, payload)` from the page; `once` removes the listener after its
  // first delivery. Listeners run on the worker pool.
  void OnPageEvent(const std::string& name, std::function<void(const nlohmann::json&)> fn, bool once = false);
  // Refuses further calls and drops further events.
  void Close();

  // True while the committed document is one of the application's pages.
  bool OnAppPage() const;

  // The page scripts (exposed for tests of the scripts themselves).
  static std::string PageScript(const std::vector<std::string>& methodNames, const std::string& scheme);
  static std::string RelayScript(const std::string& scheme);

 private:
  struct State;
  // Answers one message of the relay (UI thread).
  static void Handle(const std::shared_ptr<State>& s, const std::string& body,
                     const std::shared_ptr<platform::ScriptReply>& r);
  std::shared_ptr<State> s_;
};

}  // namespace tav::bridge
