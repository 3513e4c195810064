// The bridge between the application's own pages and the native side: bound methods callable
// from the page as promise-returning functions under `window.tavolenda.App`, named events to the
// page, and the page's runtime object `window.tavolenda.runtime` (EventsOn, EventsEmit,
// BrowserOpenURL, WindowMaximise, WindowUnmaximise, WindowIsMaximised, Quit).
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
#include "base/sync/sync.h"
#include "platform/platform.h"

namespace tav::bridge {

// A method the page may call: JSON arguments (an array) in, a JSON result or an error out.
struct BoundMethod {
  std::string name;
  std::function<Result<nlohmann::json>(const nlohmann::json& args)> call;
};

// Bound methods run on a WorkerPool (base/sync), several at once.

// The name of the script world that holds the relay; page scripts cannot see it.
inline constexpr const char* kRelayWorld = "tavolenda-bridge";
// The native message handler's name.
inline constexpr const char* kHandlerName = "tavolenda";

// The runtime's window functions and Quit, run on the UI thread; an unset one makes that runtime
// call fail.
struct WindowRuntime {
  std::function<void(bool maximised)> set_maximised;
  std::function<bool()> is_maximised;
  // Ends the application normally, without the close question.
  std::function<void()> quit;
};

class Bridge {
 public:
  // `app_prefix` is the start of every URI of the application's own pages ("tavolenda://app/").
  Bridge(std::shared_ptr<platform::WebViewHost> view, std::shared_ptr<platform::Desktop> desktop,
         std::shared_ptr<WorkerPool> pool, std::vector<BoundMethod> methods, std::string app_prefix);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The window functions of the page's runtime; call before Install.
  void SetWindowRuntime(WindowRuntime runtime);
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
  static std::string PageScript(const std::vector<std::string>& method_names, const std::string& scheme);
  static std::string RelayScript(const std::string& scheme);

 private:
  struct State;
  // Answers one message of the relay (UI thread).
  static void Handle(const std::shared_ptr<State>& s, const std::string& body,
                     const std::shared_ptr<platform::ScriptReply>& r);
  std::shared_ptr<State> s_;
};

}  // namespace tav::bridge
