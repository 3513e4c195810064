// The application object: the one `App` of the process, its shared state and locks, its
// lifecycle operations (called by the shell) and its bound methods (called by the front end).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/bridge.h"
#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/token/token.h"
#include "environment/environment.h"
#include "platform/platform.h"

namespace re2 {
class RE2;
}

namespace tav::app {

// The in-memory enrollment run; defined with plan control.
struct EnrollmentRun;

// What the shell hands to the lifecycle operations: a token that ends at shutdown, the dialogs
// and the shell's event emitter.
struct ShellContext {
  Token token = Token::Background();
  std::shared_ptr<platform::Dialogs> dialogs;
  std::function<void(const std::string& name, const nlohmann::json& payload)> emit;
};

// Canonical lower-case UUID of a plan: ^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$
const re2::RE2& PlanIDPattern();
bool IsPlanID(const std::string& id);

// The close confirmation's texts for the portal language ("de": German, else English).
platform::QuestionOptions CloseDialogOptions(const std::string& language);

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Lifecycle (called by the shell, not bound) ----
  // Stores the shell context; bound methods may be called from then on.
  void startup(std::shared_ptr<ShellContext> ctx);
  // True to keep the application open. Asks for confirmation while a plan is being prepared,
  // armed or running; one dialog at a time, a second request while it is open is refused.
  bool beforeClose(const std::shared_ptr<ShellContext>& ctx);
  // Ends event emission through the shell.
  void shutdown(const std::shared_ptr<ShellContext>& ctx);

  // ---- Bound methods ----
  std::string GetEnvironment() const;
  std::string GetAppLaunchID() const;

  // Sends a named event to the front end (any thread): `emitEvent` when set, else the shell's
  // emitter; nothing before startup or after shutdown.
  void emit(const std::string& name, const nlohmann::json& payload);
  // A "log" event: type "info", "success", "warning" or "error".
  void emitLog(const std::string& type, const std::string& message);

  // A number from the process's pseudo-random generator (seeded in NewApp).
  std::uint64_t random();

  const environment::Profile& profile() const { return profile_; }

  // ---- Replaceable hooks (set before startup; unset means the default) ----
  // The close confirmation (default: the shell's question dialog).
  std::function<Result<std::string>(const std::shared_ptr<ShellContext>&, const platform::QuestionOptions&)>
      showCloseDialog;
  // The event sink (default: the shell's event emitter).
  std::function<void(const std::string& name, const nlohmann::json& payload)> emitEvent;

  // ---- Plan state, guarded by `mu` (held only for short reads and writes) ----
  std::mutex mu;
  bool planStarting = false;                    // a plan start is in progress
  bool closeDialogOpen = false;                 // the close confirmation is showing
  std::shared_ptr<EnrollmentRun> activeEnroll;  // the armed or running run, or none
  std::set<std::string> livePlans;              // plan ids armed or running
  std::string portalLanguage;                   // "de" or "en": language of the last portal page

 private:
  friend std::unique_ptr<App> NewApp(environment::Profile profile, Clock& clock);
  explicit App(environment::Profile profile);

  const environment::Profile profile_;
  std::string launchID_;

  std::mutex ctxMu_;
  std::shared_ptr<ShellContext> ctx_;

  std::mutex rngMu_;
  std::mt19937_64 rng_;
};

// Builds the application object: the launch id ("<pid>-<Unix nanoseconds>") and the pseudo-random
// generator seeded with the current Unix time in nanoseconds.
std::unique_ptr<App> NewApp(environment::Profile profile, Clock& clock);

// Every bound method of `app`, for the bridge.
std::vector<bridge::BoundMethod> BoundMethods(App& app);

}  // namespace tav::app
