/*
 * Builds and runs the desktop application's core services and exposes them to the frontend. NewApp
 * creates the App and fills each service (HTTP client, run journal, power request, notifier,
 * diagnostics, secure store, desktop) from AppOptions, falling back to a platform default when an
 * option is empty. Startup stores the shell context, may create the portal bridge and starts
 * journal pruning. BeforeClose decides through the plan registry whether quitting needs
 * confirmation. Shutdown and the destructor cancel the life token and stop journal catch-up; the
 * destructor also waits for tasks. BoundMethods turns each operation into a named method that
 * takes a JSON argument array, checks it and returns JSON.
 */
#include "app/app.h"

#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <tuple>
#include <utility>

#include "base/diag/diag.h"
#include "platform/linux/linux.h"

namespace tav::app {

using nlohmann::json;

namespace {

// Takes the wall-clock part of Clock::Now as nanoseconds since the Unix epoch. NewApp reads it
// once and uses that one value both to seed the random generator and to build the launch ID.
std::int64_t UnixNanos(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().wall.time_since_epoch()).count();
}

// Reads a JSON array of arguments for a method that takes none.
Error NoArguments(const std::string& method, const json& args) {
  // Only a non-empty array is rejected, so null, an object or [] all pass. For example, [1] for
  // "GetEnvironment" gives "GetEnvironment: expected no arguments, got 1".
  if (args.is_array() && !args.empty()) {
    return Errorf("%s: expected no arguments, got %d", method, static_cast<std::int64_t>(args.size()));
  }
  return Error();
}

// The text arguments of a method that takes exactly `n` texts.
Result<std::vector<std::string>> TextArguments(const std::string& method, const json& args, std::size_t n) {
  // The count must match exactly, and a non-array always fails. With n = 2, ["a"] gives "expected
  // 2 arguments", and ["a", 3] gives "argument 2 must be a string", because the reported position
  // counts from 1.
  if (!args.is_array() || args.size() != n) {
    return Errorf("%s: expected %d arguments", method, static_cast<std::int64_t>(n));
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (!args[i].is_string()) {
      return Errorf("%s: argument %d must be a string", method, static_cast<std::int64_t>(i + 1));
    }
    out.push_back(args[i].get<std::string>());
  }
  return out;
}

// The profile's secure value store, sealed by the user's data protection (Secret Service key, or
// the key file beside the store where the session has none). Nothing is read before the first
// call.
std::unique_ptr<securestore::Store> NewProfileSecureStore(const environment::Profile& profile) {
  // The paths result is kept even when resolution failed, and the store receives it as it is.
  securestore::Options options;
  options.paths = securestore::ResolvePaths(profile);
  const securestore::KeyringItem item = securestore::KeyringItemFor(profile);
  platform::gtk::DataProtectionOptions protection;
  protection.schema = item.schema;
  protection.service = item.service;
  protection.label = item.label;
  // The key file is set only when the paths resolved; otherwise the protection options keep their
  // default key_file.
  if (options.paths.ok()) protection.key_file = options.paths->key_file.string();
  options.protection = platform::gtk::NewUserDataProtection(std::move(protection));
  return std::make_unique<securestore::Store>(profile, std::move(options));
}

}  // namespace

// The compiled pattern is a function-local static, so it is built once on first use, and C++ makes
// that initialisation thread-safe. Only lowercase hex is accepted, in groups of 8-4-4-4-12.
const re2::RE2& PlanIDPattern() {
  static const re2::RE2 kPattern("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return kPattern;
}

// "0f8fad5b-d9cb-469f-a165-70867728950e" matches; the same ID in uppercase, or with surrounding
// spaces, does not.
bool IsPlanID(const std::string& id) { return re2::RE2::FullMatch(id, PlanIDPattern()); }

// Every language other than "de", including an empty one, gets the English texts. The button
// labels stay "No" and "Yes" in both languages, and BeforeClose compares the answer with "Yes", so
// the labels and that check must change together.
platform::QuestionOptions CloseDialogOptions(const std::string& language) {
  platform::QuestionOptions o;
  if (language == "de") {
    o.title = "Tavolenda wirklich beenden?";
    o.message =
        "Ein Anmeldeauftrag wird vorbereitet oder ist noch aktiv. Beim Beenden stoppt Tukko. Eine bereits "
        "übermittelte Anmeldung wird dadurch nicht rückgängig gemacht.";
  } else {
    o.title = "Quit Tavolenda?";
    o.message =
        "An enrollment is being prepared or is still active. Quitting stops Tukko. An already submitted "
        "registration is not undone.";
  }
  o.buttons = {"No", "Yes"};
  o.default_button = "No";
  o.cancel_button = "No";
  return o;
}

// end_life_ cancels life_. Shutdown and the destructor both call it, so work tied to life_ sees
// the cancellation before the journal catch-up is stopped.
App::App(environment::Profile profile, Clock& clock) : profile_(std::move(profile)), clock_(clock) {
  std::tie(life_, end_life_) = WithCancel(Token::Background(clock_));
}

// Cancelling, stopping catch-up and then waiting lets running tasks see the cancelled token and
// finish while the members they use still exist. The destructor body runs before any member is
// destroyed.
App::~App() {
  if (diagnostics) (void)diagnostics->Disable();
  end_life_();
  StopJournalCatchUp();
  WaitForTasks();
}

// The seed and the launch ID share one clock reading. With pid 4242, the launch ID has the form
// "4242-<nanoseconds>".
std::unique_ptr<App> NewApp(environment::Profile profile, Clock& clock, AppOptions options) {
  std::unique_ptr<App> app(new App(std::move(profile), clock));
  const std::int64_t now = UnixNanos(clock);
  app->rng_.seed(static_cast<std::uint64_t>(now));
  app->launch_id_ = Sprintf("%d-%d", static_cast<std::int64_t>(::getpid()), now);

  if (options.http_client) {
    app->http_client = std::move(options.http_client);
  } else {
    // The default client has a 15-second timeout. If http::Client::New fails, http_client is left
    // unset.
    http::ClientOptions http_options;
    http_options.timeout = std::chrono::seconds(15);
    auto client = http::Client::New(http_options);
    if (client.ok()) app->http_client = std::make_unique<http::Client>(std::move(*client));
  }
  app->InitUpdateGate(options);

  runjournal::StoreOptions store;
  // The journal uses the same clock as the App. The file-system hook is passed on exactly as given
  // in the options.
  store.dir = options.journal_dir ? options.journal_dir : runjournal::ProfileDir(app->profile_);
  store.clock = &clock;
  store.fs = options.journal_fs;
  app->journal = std::make_unique<runjournal::Store>(std::move(store));

  app->power_ = options.power ? std::move(options.power) : platform::gtk::NewLogindPowerRequest();
  app->notifier_ = options.notifier ? std::move(options.notifier) : platform::gtk::NewDesktopNotifier();
  app->hooks = std::move(options.hooks);
  app->catalog_navigator_ = std::move(options.catalog_navigator);
  app->catalog_root_url_ = std::move(options.catalog_root_url);
  app->catalog_cache_dir_ = std::move(options.catalog_cache_dir);
  app->cookie_copy_file_ = std::move(options.cookie_copy_file);
  app->env_ = options.env ? std::move(options.env) : environment::ProcessEnv();
  app->before_reset_step_ = std::move(options.before_reset_step);
  // A diagnostics configuration without a clock gets the App's clock, so its timestamps follow the
  // same source as everything else.
  telemetry::Options diagnostics =
      options.diagnostics ? std::move(*options.diagnostics) : telemetry::OptionsFor(app->profile_);
  if (!diagnostics.clock) diagnostics.clock = &clock;
  app->diagnostics = std::make_unique<telemetry::Diagnostics>(std::move(diagnostics));
  app->secure_store = options.secure_store ? std::move(options.secure_store) : NewProfileSecureStore(app->profile_);
  app->desktop = options.desktop ? std::move(options.desktop) : platform::gtk::NewDesktop();
  // This runs last, after the journal store and the other services above have been assigned.
  app->InitJournalCatchUp();
  return app;
}

// The bridge is created only when the context supplies both a UI dispatcher and a portal-view
// factory, and only if no bridge exists yet. A later Startup call keeps the first bridge.
void App::Startup(std::shared_ptr<ShellContext> ctx) {
  if (ctx && ctx->ui && ctx->new_portal_view && !lpis) {
    // Nothing starts here: the hidden view is created by the first operation.
    lpisbridge::Options o;
    o.portal_url = profile_.lpis_origin + "/";
    o.profile_path = ctx->web_view_data_dir;
    o.ui = ctx->ui;
    o.create_view = ctx->new_portal_view;
    lpis = std::make_unique<lpisbridge::LpisBridge>(std::move(o));
  }
  {
    // ctx_ is swapped under ctx_mu_ because Emit reads it from other threads.
    std::lock_guard<std::mutex> g(ctx_mu_);
    ctx_ = std::move(ctx);
  }
  // Settled entries older than the journal keeps them go now; off the calling (GTK) thread.
  StartTask("pruneJournal", [this] { PruneJournal(clock_.Now().wall); });
}

// Returns true to keep the app open. kAllow closes without asking, and kRefuse keeps the app open
// without asking.
bool App::BeforeClose(const std::shared_ptr<ShellContext>& ctx) {
  std::string language;
  switch (plans.BeginCloseDialog(&language)) {
    case PlanRegistry::CloseCheck::kAllow:
      return false;
    case PlanRegistry::CloseCheck::kRefuse:
      return true;
    case PlanRegistry::CloseCheck::kAsk:
      break;
  }
  const platform::QuestionOptions options = CloseDialogOptions(language);
  // The show_close_dialog hook wins over the context's dialogs. When neither exists, the answer
  // stays an error, so the app stays open.
  Result<std::string> answer = Error::New("no dialog available");
  if (show_close_dialog) {
    answer = show_close_dialog(ctx, options);
  } else if (ctx && ctx->dialogs) {
    answer = ctx->dialogs->Question(options);
  }
  // Once BeginCloseDialog has returned kAsk, EndCloseDialog is reached on every path, whatever the
  // answer.
  plans.EndCloseDialog();
  // Only an explicit "Yes" lets the window close; "No", an error or any other text keeps it open.
  return !(answer.ok() && answer.value() == "Yes");
}

// This repeats the first steps of the destructor and also shuts the bridge down and drops ctx_,
// but it does not wait for tasks. After this, Emit reaches the frontend only through the
// emit_event hook.
void App::Shutdown(const std::shared_ptr<ShellContext>&) {
  if (diagnostics) (void)diagnostics->Disable();  // before the browser goes
  end_life_();
  StopJournalCatchUp();
  if (lpis) lpis->Shutdown();
  std::lock_guard<std::mutex> g(ctx_mu_);
  ctx_.reset();
}

// The navigation error is cleared only when no plan is active, so a running plan's error stays
// visible. Returns null until Startup has created the bridge.
lpisbridge::LpisBridge* App::CurrentLPISBridge() {
  if (!lpis) return nullptr;
  if (!plans.AnyActive()) lpis->ClearNavigationError();
  return lpis.get();
}

void App::StartTask(std::string task, std::function<void()> fn) { tasks_.Start(std::move(task), std::move(fn)); }

void App::StartReportedTask(std::string task, std::function<void()> fn) {
  // The name is copied before task is moved into StartTask, because the wrapper still needs it for
  // the capture report.
  std::string name = task;
  StartTask(std::move(task), [this, name = std::move(name), fn = std::move(fn)] {
    // Any exception is reported to diagnostics under the task's name and then rethrown unchanged,
    // so the task group still sees the failure.
    try {
      fn();
    } catch (...) {
      if (diagnostics) diagnostics->Capture(name);
      throw;  // the task group prints the "[PANIC RECOVERED]" line
    }
  });
}

bool App::SyncDiagnosticsConsent(const std::string& access_token) {
  // Returns false when no diagnostics object exists.
  return diagnostics && diagnostics->SyncDiagnosticsConsent(access_token);
}

void App::WaitForTasks() { tasks_.Wait(); }

std::string App::GetEnvironment() const { return profile_.name; }

std::string App::GetAppLaunchID() const { return launch_id_; }

void App::Emit(const std::string& name, const json& payload) {
  // The emit_event hook takes precedence over the shell context.
  if (emit_event) {
    emit_event(name, payload);
    return;
  }
  std::shared_ptr<ShellContext> ctx;
  {
    std::lock_guard<std::mutex> g(ctx_mu_);
    // The shared pointer is copied under the lock and used after the lock is released. The emitter
    // therefore runs without holding ctx_mu_, and the context stays alive during the call even if
    // Shutdown resets ctx_.
    ctx = ctx_;
  }
  if (ctx && ctx->emit) ctx->emit(name, payload);
}

void App::EmitLog(const std::string& type, const std::string& message) {
  Emit("log", json{{"type", type}, {"message", message}});
}

Result<std::string> App::GetSecureAuthValue(const std::string& key) {
  // Private calendar keys are refused before the store is touched. Get, Set and Remove all apply
  // this same check.
  if (securestore::IsPrivateCalendarKey(profile_, key)) return securestore::ErrPrivateCalendarKey();
  return secure_store->Get(key);
}

Error App::SetSecureAuthValue(const std::string& key, const std::string& value) {
  if (securestore::IsPrivateCalendarKey(profile_, key)) return securestore::ErrPrivateCalendarKey();
  return secure_store->Set(key, value);
}

Error App::RemoveSecureAuthValue(const std::string& key) {
  if (securestore::IsPrivateCalendarKey(profile_, key)) return securestore::ErrPrivateCalendarKey();
  return secure_store->Remove(key);
}

std::uint64_t App::Random() {
  // rng_ can be called from several threads, and the mutex serialises its state updates.
  std::lock_guard<std::mutex> g(rng_mu_);
  return rng_();
}

// Each lambda captures the App by reference, so the returned methods must not be called after the
// App is destroyed. Methods with no result answer with JSON null, and any Error from argument
// checks or from the App is returned instead of JSON.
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
  m.push_back({"SyncDiagnosticsConsent", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("SyncDiagnosticsConsent", args, 1);
                 if (!a.ok()) return a.error();
                 return json(app.SyncDiagnosticsConsent((*a)[0]));
               }});
  m.push_back({"CheckForRequiredUpdate", [&app](const json& args) -> Result<json> {
                 if (Error e = NoArguments("CheckForRequiredUpdate", args)) return e;
                 return updatecheck::ToJSON(app.CheckForRequiredUpdate());
               }});
  m.push_back({"PlanHistory", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("PlanHistory", args, 1);
                 if (!a.ok()) return a.error();
                 return ToJSON(app.PlanHistory((*a)[0]));
               }});
  m.push_back({"RecoverPlans", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("RecoverPlans", args, 1);
                 if (!a.ok()) return a.error();
                 return ToJSON(app.RecoverPlans((*a)[0]));
               }});
  m.push_back({"EnableSleepLock", [&app](const json& args) -> Result<json> {
                 if (Error e = NoArguments("EnableSleepLock", args)) return e;
                 app.EnableSleepLock();
                 return json(nullptr);
               }});
  m.push_back({"DisableSleepLock", [&app](const json& args) -> Result<json> {
                 if (Error e = NoArguments("DisableSleepLock", args)) return e;
                 app.DisableSleepLock();
                 return json(nullptr);
               }});
  m.push_back({"StartPlan", [&app](const json& args) -> Result<json> {
                 // StartPlan takes one argument of any JSON type, which StartPlanRequestFromJSON
                 // parses. That is why it does not go through TextArguments.
                 if (!args.is_array() || args.size() != 1) return Error::New("StartPlan: expected 1 argument");
                 auto request = StartPlanRequestFromJSON(args[0]);
                 if (!request.ok()) return request.error();
                 return ToJSON(app.StartPlan(*request));
               }});
  m.push_back({"StartAutoEnrollment", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("StartAutoEnrollment", args, 6);
                 if (!a.ok()) return a.error();
                 const auto& v = *a;
                 return json(app.StartAutoEnrollment(v[0], v[1], v[2], v[3], v[4], v[5]));
               }});
  m.push_back({"CancelPlan", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("CancelPlan", args, 2);
                 if (!a.ok()) return a.error();
                 return ToJSON(app.CancelPlan((*a)[0], (*a)[1]));
               }});
  m.push_back({"CancelAutoEnrollment", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("CancelAutoEnrollment", args, 1);
                 if (!a.ok()) return a.error();
                 app.CancelAutoEnrollment((*a)[0]);
                 return json(nullptr);
               }});
  m.push_back({"PlanStatus", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("PlanStatus", args, 1);
                 if (!a.ok()) return a.error();
                 return ToJSON(app.PlanStatus((*a)[0]));
               }});
  m.push_back({"ActivePlan", [&app](const json& args) -> Result<json> {
                 if (Error e = NoArguments("ActivePlan", args)) return e;
                 return ToJSON(app.ActivePlan());
               }});
  m.push_back({"IsEnrollmentActive", [&app](const json& args) -> Result<json> {
                 if (Error e = NoArguments("IsEnrollmentActive", args)) return e;
                 return json(app.IsEnrollmentActive());
               }});
  m.push_back({"SetUserAgent", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("SetUserAgent", args, 1);
                 if (!a.ok()) return a.error();
                 app.SetUserAgent((*a)[0]);
                 return json(nullptr);
               }});
  m.push_back({"GetCourseCatalog", [&app](const json& args) -> Result<json> {
                 if (Error e = NoArguments("GetCourseCatalog", args)) return e;
                 return json(lvcatalog::ToJSON(app.GetCourseCatalog()));
               }});
  m.push_back({"LoadCourseCatalog", [&app](const json& args) -> Result<json> {
                 if (Error e = NoArguments("LoadCourseCatalog", args)) return e;
                 auto c = app.LoadCourseCatalog();
                 if (!c.ok()) return c.error();
                 return json(lvcatalog::ToJSON(*c));
               }});
  m.push_back({"RefreshCourseCatalog", [&app](const json& args) -> Result<json> {
                 if (Error e = NoArguments("RefreshCourseCatalog", args)) return e;
                 auto c = app.RefreshCourseCatalog();
                 if (!c.ok()) return c.error();
                 return json(lvcatalog::ToJSON(*c));
               }});
  m.push_back({"FetchStudentGrades", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("FetchStudentGrades", args, 1);
                 if (!a.ok()) return a.error();
                 auto records = app.FetchStudentGrades((*a)[0]);
                 if (!records.ok()) return records.error();
                 return json(grades::ToJSON(*records));  // an array, [] when empty
               }});
  m.push_back({"FetchStudentExams", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("FetchStudentExams", args, 1);
                 if (!a.ok()) return a.error();
                 auto records = app.FetchStudentExams((*a)[0]);
                 if (!records.ok()) return records.error();
                 return json(grades::ToJSON(*records));  // an array, [] when empty
               }});
  m.push_back({"SendWindowsToast", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("SendWindowsToast", args, 2);
                 if (!a.ok()) return a.error();
                 app.SendWindowsToast((*a)[0], (*a)[1]);
                 return json(nullptr);
               }});
  // Portal utilities and cookies.
  for (const char* name : {"OpenPortalLogin", "NavigateToPortal", "StartLoginPolling"}) {
    // All three names share one lambda that branches on the captured name, held as a std::string
    // so the == comparisons compare text. A name added to the list without its own branch would
    // fall through to StartLoginPolling.
    m.push_back({name, [&app, name = std::string(name)](const json& args) -> Result<json> {
                   auto a = TextArguments(name, args, 3);
                   if (!a.ok()) return a.error();
                   const auto& v = *a;
                   if (name == "OpenPortalLogin") {
                     app.OpenPortalLogin(v[0], v[1], v[2]);
                   } else if (name == "NavigateToPortal") {
                     app.NavigateToPortal(v[0], v[1], v[2]);
                   } else {
                     app.StartLoginPolling(v[0], v[1], v[2]);
                   }
                   return json(nullptr);
                 }});
  }
  m.push_back({"ShowLPISBrowser", [&app](const json& args) -> Result<json> {
                 if (Error e = NoArguments("ShowLPISBrowser", args)) return e;
                 app.ShowLPISBrowser();
                 return json(nullptr);
               }});
  m.push_back({"StartNavButtonInjection", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("StartNavButtonInjection", args, 2);
                 if (!a.ok()) return a.error();
                 app.StartNavButtonInjection((*a)[0], (*a)[1]);
                 return json(nullptr);
               }});
  m.push_back({"StartGoogleAuthBackButton", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("StartGoogleAuthBackButton", args, 2);
                 if (!a.ok()) return a.error();
                 app.StartGoogleAuthBackButton((*a)[0], (*a)[1]);
                 return json(nullptr);
               }});
  m.push_back({"TestSessionConnection", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("TestSessionConnection", args, 1);
                 if (!a.ok()) return a.error();
                 return json(universitytime::ToJson(app.TestSessionConnection((*a)[0])));
               }});
  m.push_back({"CheckUrlReachable", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("CheckUrlReachable", args, 1);
                 if (!a.ok()) return a.error();
                 return json(app.CheckUrlReachable((*a)[0]));
               }});
  m.push_back({"StartSessionHeartbeat", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("StartSessionHeartbeat", args, 1);
                 if (!a.ok()) return a.error();
                 app.StartSessionHeartbeat((*a)[0]);
                 return json(nullptr);
               }});
  m.push_back({"ExtractNativeCookies", [&app](const json& args) -> Result<json> {
                 if (!args.is_array() || args.size() != 2 || !args[0].is_string() || !args[1].is_boolean()) {
                   return Error::New("ExtractNativeCookies: expected a string and a boolean");
                 }
                 return json(app.ExtractNativeCookies(args[0].get<std::string>(), args[1].get<bool>()));
               }});
  // The secure value store.
  m.push_back({"GetSecureAuthValue", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("GetSecureAuthValue", args, 1);
                 if (!a.ok()) return a.error();
                 auto value = app.GetSecureAuthValue((*a)[0]);
                 if (!value.ok()) return value.error();
                 return json(*value);
               }});
  m.push_back({"SetSecureAuthValue", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("SetSecureAuthValue", args, 2);
                 if (!a.ok()) return a.error();
                 if (Error e = app.SetSecureAuthValue((*a)[0], (*a)[1])) return e;
                 return json(nullptr);
               }});
  m.push_back({"RemoveSecureAuthValue", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("RemoveSecureAuthValue", args, 1);
                 if (!a.ok()) return a.error();
                 if (Error e = app.RemoveSecureAuthValue((*a)[0])) return e;
                 return json(nullptr);
               }});
  m.push_back({"ClearLocalTraces", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("ClearLocalTraces", args, 1);
                 if (!a.ok()) return a.error();
                 if (Error e = app.ClearLocalTraces((*a)[0])) return e;
                 return json(nullptr);
               }});
  m.push_back({"SaveEnrollmentCalendar", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("SaveEnrollmentCalendar", args, 2);
                 if (!a.ok()) return a.error();
                 auto r = app.SaveEnrollmentCalendar((*a)[0], (*a)[1]);
                 if (!r.ok()) return r.error();
                 // The answer is an object with the saved and cancelled fields of the result.
                 return json{{"saved", r->saved}, {"cancelled", r->cancelled}};
               }});
  m.push_back({"OpenEnrollmentCalendar", [&app](const json& args) -> Result<json> {
                 auto a = TextArguments("OpenEnrollmentCalendar", args, 3);
                 if (!a.ok()) return a.error();
                 auto r = app.OpenEnrollmentCalendar((*a)[0], (*a)[1], (*a)[2]);
                 if (!r.ok()) return r.error();
                 return json(*r);
               }});
  return m;
}

}  // namespace tav::app
