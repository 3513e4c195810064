#include "app/app.h"

#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace tav::app {

using nlohmann::json;

namespace {

std::int64_t UnixNanos(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().wall.time_since_epoch()).count();
}

// Reads a JSON array of arguments for a method that takes none.
Error NoArguments(const std::string& method, const json& args) {
  if (args.is_array() && !args.empty()) {
    return Errorf("%s: expected no arguments, got %d", method, static_cast<std::int64_t>(args.size()));
  }
  return Error();
}

}  // namespace

const re2::RE2& PlanIDPattern() {
  static const re2::RE2 pattern("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return pattern;
}

bool IsPlanID(const std::string& id) { return re2::RE2::FullMatch(id, PlanIDPattern()); }

platform::QuestionOptions CloseDialogOptions(const std::string& language) {
  platform::QuestionOptions o;
  if (language == "de") {
    o.title = "Tavolenda wirklich beenden?";
    o.message =
        "Ein Anmeldeauftrag wird vorbereitet oder ist noch aktiv. Beim Beenden stoppt Tavolenda. Eine bereits "
        "übermittelte Anmeldung wird dadurch nicht rückgängig gemacht.";
  } else {
    o.title = "Quit Tavolenda?";
    o.message =
        "An enrollment is being prepared or is still active. Quitting stops Tavolenda. An already submitted "
        "registration is not undone.";
  }
  o.buttons = {"No", "Yes"};
  o.defaultButton = "No";
  o.cancelButton = "No";
  return o;
}

App::App(environment::Profile profile) : profile_(std::move(profile)) {}

std::unique_ptr<App> NewApp(environment::Profile profile, Clock& clock) {
  std::unique_ptr<App> app(new App(std::move(profile)));
  const std::int64_t now = UnixNanos(clock);
  app->rng_.seed(static_cast<std::uint64_t>(now));
  app->launchID_ = Sprintf("%d-%d", static_cast<std::int64_t>(::getpid()), now);
  return app;
}

void App::startup(std::shared_ptr<ShellContext> ctx) {
  std::lock_guard<std::mutex> g(ctxMu_);
  ctx_ = std::move(ctx);
}

bool App::beforeClose(const std::shared_ptr<ShellContext>& ctx) {
  std::string language;
  {
    std::lock_guard<std::mutex> g(mu);
    if (closeDialogOpen) return true;
    if (!planStarting && !activeEnroll && livePlans.empty()) return false;
    closeDialogOpen = true;
    language = portalLanguage;
  }
  const platform::QuestionOptions options = CloseDialogOptions(language);
  Result<std::string> answer = Error::New("no dialog available");
  if (showCloseDialog) {
    answer = showCloseDialog(ctx, options);
  } else if (ctx && ctx->dialogs) {
    answer = ctx->dialogs->Question(options);
  }
  {
    std::lock_guard<std::mutex> g(mu);
    closeDialogOpen = false;
  }
  return !(answer.ok() && answer.value() == "Yes");
}

void App::shutdown(const std::shared_ptr<ShellContext>&) {
  std::lock_guard<std::mutex> g(ctxMu_);
  ctx_.reset();
}

std::string App::GetEnvironment() const { return profile_.Name; }

std::string App::GetAppLaunchID() const { return launchID_; }

void App::emit(const std::string& name, const json& payload) {
  if (emitEvent) {
    emitEvent(name, payload);
    return;
  }
  std::shared_ptr<ShellContext> ctx;
  {
    std::lock_guard<std::mutex> g(ctxMu_);
    ctx = ctx_;
  }
  if (ctx && ctx->emit) ctx->emit(name, payload);
}

void App::emitLog(const std::string& type, const std::string& message) {
  emit("log", json{{"type", type}, {"message", message}});
}

std::uint64_t App::random() {
  std::lock_guard<std::mutex> g(rngMu_);
  return rng_();
}

std::vector<bridge::BoundMethod> BoundMethods(App& app) {
  std::vector<bridge::BoundMethod> m;
  m.push_back({"GetEnvironment", [&app](const json& args) -> Result<json> {
                 if (Error e = NoArguments("GetEnvironment", args)) return e;
                 return json(app.GetEnvironment());
               }});
  m.push_back({"GetAppLaunchID", [&app](const json& args) -> Result<json> {
                 if (Error e = NoArguments("GetAppLaunchID", args)) return e;
                 return json(app.GetAppLaunchID());
               }});
  return m;
}

}  // namespace tav::app
