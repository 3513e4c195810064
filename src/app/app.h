// The application object: the one `App` of the process, its shared state and locks, its
// lifecycle operations (called by the shell) and its bound methods (called by the front end).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/bridge/bridge.h"
#include "app/lpisbridge/lpisbridge.h"
#include "base/atomicfile/atomicfile.h"
#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/http/http.h"
#include "base/sync/sync.h"
#include "base/token/token.h"
#include "cookies/cookies.h"
#include "coursepage/coursepage.h"
#include "enroll/enroll.h"
#include "environment/environment.h"
#include "grades/grades.h"
#include "lvcatalog/lvcatalog.h"
#include "platform/platform.h"
#include "portal/portal.h"
#include "runjournal/runjournal.h"
#include "securestore/securestore.h"
#include "telemetry/telemetry.h"
#include "updatecheck/updatecheck.h"
#include "webfetch/webfetch.h"

namespace re2 {
class RE2;
}

namespace tav::app {

class App;

// The in-memory record of one started plan, owned by the application object while it is the
// active run. Its context, owner and plan id are fixed at creation; the submission marker and
// the journal entry have locks of their own.
class EnrollmentRun {
 public:
  // A run of `generation` whose context is a child of `parent`, its entry owned by userID and
  // keyed by planID (empty: never journaled).
  EnrollmentRun(std::uint64_t generation, const Token& parent, std::string user_id, std::string plan_id);
  EnrollmentRun(const EnrollmentRun&) = delete;
  EnrollmentRun& operator=(const EnrollmentRun&) = delete;

  std::uint64_t Generation() const { return generation_; }
  const Token& RunToken() const { return token_; }
  void Cancel() const { cancel_(); }
  const std::string& UserID() const { return user_id_; }
  const std::string& PlanID() const { return plan_id_; }

  // The submission marker: a registration request is being sent, for which course.
  struct Marker {
    bool in_flight = false;
    std::string course;
    bool backup = false;
  };
  Marker marker() const;
  // Marks a request for `course` in flight; `regular` records that a regular (not waiting-list)
  // submission was made in this run (never cleared).
  void MarkInFlight(const std::string& course, bool backup, bool regular);
  // Clears the marker (any course).
  void ClearInFlight();
  // Clears the marker when it is for `course`.
  void ClearInFlightFor(const std::string& course, bool backup);
  bool DispatchStarted() const;

  // A copy of the journal entry.
  runjournal::Entry entry() const;
  // Runs fn on the entry under its lock (short sections; journal writes go through App).
  template <class F>
  auto WithEntry(F&& fn) {
    std::lock_guard<std::mutex> g(jmu_);
    return fn(entry_);
  }
  // Serialises this run's journal writes; taken before the entry's lock.
  std::mutex& WriteMutex() { return write_mu_; }

  // Runs `fn` when no terminal path of this run ran before; true for the call that ran it. A
  // caller arriving while another terminal path is still running waits until that one is done,
  // so it never acts on a half-ended run.
  bool Finish(const std::function<void()>& fn);
  bool Finished() const { return finished_.load(); }

 private:
  const std::uint64_t generation_;
  Token token_ = Token::Background();
  CancelFunc cancel_;
  const std::string user_id_;
  const std::string plan_id_;

  mutable std::shared_mutex marker_mu_;
  Marker marker_;
  bool dispatch_started_ = false;

  std::mutex write_mu_;
  mutable std::mutex jmu_;
  runjournal::Entry entry_;

  std::once_flag finish_flag_;
  std::atomic<bool> finished_{false};
};

// The plan state of the application and its two locks: the start lock, which serialises plan
// starts, cancellations, recovery claims and the emission of run results, and the state lock,
// held only for the short sections inside these methods. Lock order: start lock, then state lock.
class PlanRegistry {
 public:
  // Takes the start lock (released when the returned lock goes).
  [[nodiscard]] std::unique_lock<std::mutex> LockStart() { return std::unique_lock<std::mutex>(start_mu_); }

  // The armed or running run, or none.
  std::shared_ptr<EnrollmentRun> Active() const;
  bool AnyActive() const { return Active() != nullptr; }
  // A plan is starting, a run is active or a plan is live.
  bool Busy() const;
  // `generation` is the newest run's.
  bool IsCurrent(std::uint64_t generation) const;
  // The plan is live (armed or running) or the active run's.
  bool IsLive(const std::string& plan_id) const;
  bool IsRecovering(const std::string& plan_id) const;
  bool PlanStarting() const;
  void SetPlanStarting(bool starting);
  bool UpdateInstalling() const;
  void SetUpdateInstalling(bool installing);
  std::string EnrollmentTargetURL() const;
  std::string PortalLanguage() const;
  void SetPortalLanguage(std::string language);
  std::string UserAgent() const;
  void SetUserAgent(std::string agent);

  // Admission of a plan start at `now`: refused when the previous accepted start was less than a
  // second before; otherwise `now` becomes the last accepted start and the active run is returned.
  struct Admission {
    bool rate_limited = false;
    std::shared_ptr<EnrollmentRun> active;
  };
  Admission AdmitStart(MonoTime now);

  // A new run of the next generation becomes the active run, its plan live.
  std::shared_ptr<EnrollmentRun> Install(const Token& parent, std::string user_id, std::string plan_id,
                                         std::string target_url);
  // Clears the active run when it is `run`; true when it did.
  bool Detach(const std::shared_ptr<EnrollmentRun>& run);
  // The plan is no longer live.
  void EndLive(const std::string& plan_id);
  // Clears the active run and ends its plan's liveness (a local data reset); the run it was.
  std::shared_ptr<EnrollmentRun> TakeActive();

  // Claims a plan for recovery (the caller holds the start lock): false when it is live, the
  // active run's or already claimed.
  bool ClaimForRecovery(const std::string& plan_id);
  void ReleaseRecovery(const std::string& plan_id);

  // The close confirmation: kAllow when nothing is starting or running, kRefuse when a dialog is
  // already open, else kAsk (the dialog is now open; EndCloseDialog closes it) with the portal
  // language.
  enum class CloseCheck { kAllow, kRefuse, kAsk };
  CloseCheck BeginCloseDialog(std::string* language);
  void EndCloseDialog();

 private:
  std::mutex start_mu_;
  mutable std::mutex mu_;
  bool plan_starting_ = false;
  bool close_dialog_open_ = false;
  bool update_installing_ = false;
  std::optional<MonoTime> last_request_;
  std::shared_ptr<EnrollmentRun> active_enroll_;
  std::uint64_t enroll_gen_ = 0;
  std::set<std::string> live_plans_;
  std::set<std::string> recovering_plans_;
  std::string enrollment_target_url_;
  std::string portal_language_;
  std::string user_agent_;
};

// The canonical form of a plan identifier (trimmed, lower case, canonical UUID); none when the
// text is not one.
std::optional<std::string> Canonicalise(const std::string& text);

// What the front end gets from PlanHistory (one entry per plan, newest first).
struct PlanHistoryEntry {
  std::string target_lv;
  std::string state;
  std::string outcome;
  bool is_fallback = false;
  runjournal::Time started_at;
  runjournal::Time completed_at;
  std::vector<std::string> waitlisted_lvs;
};
struct PlanHistoryResult {
  std::vector<PlanHistoryEntry> entries;
  std::string code;  // "", "account_unverified" or "internal"
};
struct RecoverPlansResult {
  int resolved = 0;
  int pending = 0;
  std::string code;
};
nlohmann::json ToJSON(const PlanHistoryResult& r);
nlohmann::json ToJSON(const RecoverPlansResult& r);

// A plan start as the front end sends it.
struct StartPlanRequest {
  std::string access_token;  // "access_token"
  std::string target_url;    // "target_url"
  std::string start_time;    // "start_time": Vienna wall-clock time or "now"
  std::string target_lv;     // "target_lv"
  std::string fallback_url;  // "fallback_url"
  std::string fallback_lv;   // "fallback_lv"
  std::string plan_id;       // "plan_id"
};
// Missing keys are empty; a member that is not a text is an error.
Result<StartPlanRequest> StartPlanRequestFromJSON(const nlohmann::json& j);

struct StartPlanResult {
  bool started = false;  // "started"
  std::string code;      // "code": "" or the rejection code
  std::string plan_id;   // "planId"
};
struct CancelPlanResult {
  std::string code;  // "code"
};
struct PlanStatusResult {
  bool known = false;                       // "known"
  std::string state;                        // "state"
  std::string outcome;                      // "outcome"
  bool active_now = false;                  // "activeNow"
  std::string run_phase = "none";           // "runPhase": waiting, submitting, finished, none
  std::vector<std::string> waitlisted_lvs;  // "waitlistedLvs", left out when empty
};
struct ActivePlanResult {
  std::string plan_id;             // "planId"
  std::string run_phase = "none";  // "runPhase": waiting, submitting, none
  std::string target_lv;           // "targetLv"
};
nlohmann::json ToJSON(const StartPlanResult& r);
nlohmann::json ToJSON(const CancelPlanResult& r);
nlohmann::json ToJSON(const PlanStatusResult& r);
nlohmann::json ToJSON(const ActivePlanResult& r);

// An https URL of the portal's host (any case), without user information, on the default port.
bool SupportedEnrollmentURL(const std::string& url, const std::string& portal_origin);
// The URL with path "/" and without query and fragment; "" when it does not parse.
std::string StableEnrollmentEntryURL(const std::string& url);
// The backup course is another course of the same listing page with an upcoming opening at the
// same time as one of the wished course's.
bool ValidCatalogFallback(const std::string& target_url, const std::string& target_lv, const std::string& fallback_url,
                          const std::string& fallback_lv, const lvcatalog::CatalogResult& catalog);

// Limits of the campus reads.
inline constexpr Duration kCatalogReadLimit = std::chrono::seconds(240);
inline constexpr Duration kGradesReadLimit = std::chrono::seconds(45);
inline constexpr Duration kExamsReadLimit = std::chrono::seconds(90);
inline constexpr Duration kConnectionTestLimit = std::chrono::seconds(10);
inline constexpr const char* kCampusReadWhileArmed =
    "Campus synchronization is unavailable while an enrollment is armed";

// Failure code of the journal for a run's failure text.
std::string FailureCode(const std::string& text);

// The enrollment run's events as plan control implements them: front-end events, notifications,
// journal updates and the submission marker; every run ends exactly once.
class EnrollEventsAdapter final : public enroll::Events,
                                  public enroll::WaitlistEvents,
                                  public enroll::WaitlistProgressEvents {
 public:
  EnrollEventsAdapter(App& app, std::shared_ptr<EnrollmentRun> run) : app_(app), run_(std::move(run)) {}

  void Fail(const std::string& message) override;
  void Log(const std::string& type, const std::string& message) override;
  void Notify(const std::string& title, const std::string& message) override;
  void SubmissionRejected() override;
  Error Submitting(const std::string& course, bool is_backup) override;
  void Success(const std::string& html) override;
  void Uncertain(const std::string& reason, const std::string& course, bool is_backup) override;
  Error SubmittingWaitlist(const std::string& course, bool is_backup) override;
  void Waitlisted(const std::string& html) override;
  void WaitlistConfirmed(const std::string& course, bool is_backup) override;

 private:
  Error StartSubmission(const std::string& course, bool is_backup, bool waitlist);
  void WriteOnTask();

  App& app_;
  std::shared_ptr<EnrollmentRun> run_;
};

// What the update gate says about plan starts: blocked, with the status record that the
// "update_required" event carries.
struct UpdateGate {
  bool blocked = false;
  nlohmann::json status;
};

// Replaceable operations of plan control; each unset one is the real implementation.
struct PlanHooks {
  // Checks the course page before a start (default: the page check through the background
  // portal browser).
  std::function<Result<coursepage::PreflightResult>(const Token&, const std::string& url, const std::string& lv)>
      preflight;
  // The enrollment run (default: enroll::Run through the background portal browser).
  std::function<void(const Token&, enroll::Events&, const enroll::Params&)> run_enroll;
  // The maintenance admission: whether maintenance is active, or why the status could not be
  // read (default: the maintenance status service of the profile).
  std::function<Result<bool>(const Token&)> check_maintenance;
  // The scheduling clock check (default: the reference clocks).
  enroll::ClockCheckFn check_scheduling_clock;
  // The update gate (default: App::EvaluateUpdateGate).
  std::function<UpdateGate()> evaluate_update_gate;
  // Fetches, verifies, evaluates and keeps the minimum-version manifest at `url` under the raw
  // 32-byte `public_key` (default: updatecheck::Refresh with the application's HTTP client and the
  // update state folder).
  std::function<updatecheck::Refreshed(const Token&, const std::string& url, const std::string& public_key)>
      refresh_update_manifest;
};

// Replaceable parts of the application object (tests); unset means the real one.
struct AppOptions {
  runjournal::DirResolver journal_dir;            // default: the profile's "runs" folder
  atomicfile::FileSystem* journal_fs = nullptr;   // default: the real file system
  std::unique_ptr<platform::PowerRequest> power;  // default: the logind inhibitor
  std::unique_ptr<platform::Notifier> notifier;   // default: the desktop notification service
  PlanHooks hooks;
  // The catalog's navigator, start URL and cache folder (default: the background portal
  // browser, the portal start URL and "course-catalog" in the profile's data folder).
  std::shared_ptr<webfetch::Navigator> catalog_navigator;
  std::string catalog_root_url;
  std::optional<std::string> catalog_cache_dir;
  // The working copy of the cookie extraction (default: environment::CookieCopyFile).
  std::optional<std::string> cookie_copy_file;
  // The error reports' settings (default: telemetry::OptionsFor(profile) on the app's clock).
  std::optional<telemetry::Options> diagnostics;
  // The secure value store (default: the profile's file, sealed by the user's data protection).
  std::unique_ptr<securestore::Store> secure_store;
  // Where the per-user locations are resolved (default: the process environment).
  environment::EnvReader env;
  // Called by the local data reset before each of its steps (1 to 12), for crash tests.
  std::function<void(int step)> before_reset_step;
  // The update gate's settings (defaults: the profile's updatePublicKey (base64), "https://" +
  // updateHost + "/updates/minimum-version.json", environment::UpdateGateDir and the build's
  // version).
  std::optional<std::string> update_public_key;
  std::optional<std::string> update_manifest_url;
  std::optional<std::string> update_state_dir;
  std::optional<std::string> app_version;
  // The application's HTTP client (default: 15 s per request, the system's trust store).
  std::unique_ptr<http::Client> http_client;
  // Opens files and URLs with the desktop's applications (default: GIO, then xdg-open).
  std::shared_ptr<platform::Desktop> desktop;
};

// What the shell hands to the lifecycle operations: a token that ends at shutdown, the dialogs
// and the shell's event emitter.
struct ShellContext {
  Token token = Token::Background();
  std::shared_ptr<platform::Dialogs> dialogs;
  std::function<void(const std::string& name, const nlohmann::json& payload)> emit;
  // The UI thread and the maker of the hidden portal view (on the main window's website data);
  // without them there is no background portal browser.
  std::shared_ptr<platform::UiDispatcher> ui;
  std::function<Result<std::shared_ptr<platform::PortalView>>()> new_portal_view;
  std::string web_view_data_dir;  // the shared web view data folder
  // Clears every cookie of the running web engine (the main window's and the portal view's);
  // `done` gets the outcome on the UI thread. Unset: no web engine.
  std::function<void(std::function<void(Error)> done)> clear_web_cookies;
  // The main window: starts a navigation, and runs a script in its current page in the named
  // script world ("" = the page's own); the result is not awaited. Unset: no main window.
  std::function<void(const std::string& url)> navigate_main;
  std::function<void(const std::string& script, const std::string& world)> evaluate_in_main;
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
  // Waits for the application's own background tasks (journal writes, notifications, the
  // catch-up pass).
  ~App();

  // ---- Lifecycle (called by the shell, not bound) ----
  // Stores the shell context; bound methods may be called from then on.
  void Startup(std::shared_ptr<ShellContext> ctx);
  // True to keep the application open. Asks for confirmation while a plan is being prepared,
  // armed or running; one dialog at a time, a second request while it is open is refused.
  bool BeforeClose(const std::shared_ptr<ShellContext>& ctx);
  // Switches error reports off, then ends event emission through the shell.
  void Shutdown(const std::shared_ptr<ShellContext>& ctx);

  // ---- Bound methods ----
  std::string GetEnvironment() const;
  std::string GetAppLaunchID() const;
  // Asks the account backend for the student's diagnostics consent and switches error reports
  // on or off; true when they are on afterwards.
  bool SyncDiagnosticsConsent(const std::string& access_token);
  // The update gate for the front end; never fails (every problem gives a status that does not
  // block).
  updatecheck::UpdateStatus CheckForRequiredUpdate();
  // The update gate: development ("0.0.0-dev") and staging builds, a public key that is not 32
  // bytes and an empty manifest address are never gated; otherwise the manifest is refreshed
  // (10 s) and the last accepted one decides. Problems are printed as "[UPDATECHECK]" lines.
  updatecheck::UpdateStatus EvaluateUpdateGate();
  // The manifest address the gate reads ("" switches the gate off).
  const std::string& UpdateManifestURL() const { return update_manifest_url_; }

  // Sends a named event to the front end (any thread): `emit_event` when set, else the shell's
  // emitter; nothing before startup or after shutdown.
  void Emit(const std::string& name, const nlohmann::json& payload);
  // A "log" event: type "info", "success", "warning" or "error".
  void EmitLog(const std::string& type, const std::string& message);

  // A number from the process's pseudo-random generator (seeded in NewApp).
  std::uint64_t Random();

  // The background portal browser (created at startup); clears a portal refusal unless a run is
  // active. Null before startup or without a UI.
  lpisbridge::LpisBridge* CurrentLPISBridge();

  // ---- Plans: identity, journal, recovery and history ----
  PlanHistoryResult PlanHistory(const std::string& credential);
  RecoverPlansResult RecoverPlans(const std::string& credential);

  // The owner of the account the credential (an access token) belongs to; none on any failure.
  std::optional<std::string> ResolveOwner(const std::string& credential);

  // Applies `change` to the run's entry and writes it; a failed write puts the entry back.
  Error JournalRun(EnrollmentRun& run, const std::function<void(runjournal::Entry&)>& change);
  // Writes a copy of the run's entry.
  Error FlushJournal(EnrollmentRun& run);
  runjournal::Entry EntrySnapshot(EnrollmentRun& run);
  // Ends the plan in the journal (held for the catch-up pass when the write fails) and removes it
  // from livePlans.
  void JournalTerminal(EnrollmentRun& run, std::string_view outcome,
                       const std::function<void(runjournal::Entry&)>& change = nullptr);
  void PruneJournal(WallTime now);
  // Starts a catch-up pass of the held final entries (or marks one as wanted).
  void WakeJournalCatchUp();
  // Cancels the pass in progress and its retry timer (a plan is starting).
  void PauseJournalCatchUp();
  // Stops the pass for good (shutdown) and waits for a pass in progress.
  void StopJournalCatchUp();
  // Held final entries, by plan id (tests and diagnostics).
  std::map<std::string, runjournal::Entry> HeldFinalEntries();

  // ---- Run events ----
  void EmitEnrollmentEvent(const std::string& name, const nlohmann::json& payload);
  // Emits only while `run` is the current generation; waits for a plan start in progress.
  void EmitEnrollmentResult(const EnrollmentRun& run, const std::string& name, const nlohmann::json& payload);
  // Clears activeEnroll when it is `run`; true when it did.
  bool DetachEnrollmentRun(const std::shared_ptr<EnrollmentRun>& run);
  // Runs `body` with the run's adapter; guarantees a terminal event and releases the sleep lock.
  void ExecuteEnrollmentRun(const std::shared_ptr<EnrollmentRun>& run,
                            const std::function<void(EnrollEventsAdapter&)>& body);
  // Ends a run on request: settled as uncertain when a submission may be under way, else
  // cancelled. Emits nothing: for a user's cancellation that found a submission, `uncertain`
  // holds the "snipe_uncertain" payload, which the caller emits with EmitEnrollmentResult once
  // it has released the start lock.
  enum class CancelOutcome { kCancelled, kFoundSubmitting, kAlreadyEnded };
  struct Cancellation {
    CancelOutcome outcome = CancelOutcome::kAlreadyEnded;
    std::optional<nlohmann::json> uncertain;
  };
  Cancellation CancelEnrollmentRun(const std::shared_ptr<EnrollmentRun>& run, bool user);

  // ---- Plan control ----
  StartPlanResult StartPlan(const StartPlanRequest& request);
  bool StartAutoEnrollment(const std::string& credential, const std::string& target_url, const std::string& start_time,
                           const std::string& target_lv, const std::string& fallback_url,
                           const std::string& fallback_lv);
  CancelPlanResult CancelPlan(const std::string& credential, const std::string& plan_id);
  void CancelAutoEnrollment(const std::string& credential);
  PlanStatusResult PlanStatus(const std::string& plan_id);
  ActivePlanResult ActivePlan();
  bool IsEnrollmentActive();
  // Sets the user agent the front end reports (used by the clock check hook).
  void SetUserAgent(const std::string& agent);
  // Whether maintenance is active, through the hook or the profile's status service.
  Result<bool> MaintenanceActive(const Token& token);

  // ---- Catalog service and campus reads ----
  // A campus read in progress: its token and the operation that ends it (run it on every path).
  struct CampusRead {
    Token token = Token::Background();
    std::function<void()> end;
  };
  Result<CampusRead> BeginCampusRead(Duration limit);
  void CancelCourseCatalogRefresh();
  // Cancels the campus read in progress and takes the start lock once the read has ended.
  [[nodiscard]] std::unique_lock<std::mutex> LockCampusStart();
  lvcatalog::CatalogResult GetCourseCatalog();
  Result<lvcatalog::CatalogResult> LoadCourseCatalog();
  Result<lvcatalog::CatalogResult> RefreshCourseCatalog();
  // The catalog's cache folder ("" when none).
  std::string CatalogCacheDir() const;
  // The catalog's navigator: the configured one, else the background portal browser.
  std::shared_ptr<webfetch::Navigator> CatalogNavigator();

  // ---- Grades and exam dates (campus reads of 45 and 90 seconds) ----
  Result<std::vector<grades::GradeRecord>> FetchStudentGrades(const std::string& portal_url);
  Result<std::vector<grades::ExamRecord>> FetchStudentExams(const std::string& portal_url);

  // ---- Portal utilities and cookies (app_portal.cpp) ----
  // Shows the portal in the main window (an http or https URL only) and keeps the back button
  // in its pages.
  void NavigateToPortal(const std::string& url, const std::string& return_url, const std::string& language);
  void OpenPortalLogin(const std::string& url, const std::string& return_url, const std::string& language);
  // Shows the portal page of the last started plan's course, or the registration overview.
  void ShowLPISBrowser();
  // Evaluates the button script in the main window every second (one task of each kind): for 12
  // hours, or 5 minutes for the sign-in variant.
  void StartNavButtonInjection(const std::string& return_url, const std::string& language);
  void StartGoogleAuthBackButton(const std::string& return_url, const std::string& language);
  void StartLoginPolling(const std::string& portal_url, const std::string& return_url, const std::string& language);
  // Loads the portal page through the background browser (a campus read) and tells whether the
  // session is authenticated.
  portal::Result TestSessionConnection(const std::string& portal_url);
  // An absolute URL with a scheme and a host; no network access.
  bool CheckUrlReachable(const std::string& url);
  // Every 15 minutes a GET of `url` with the application's HTTP client (one task at a time).
  void StartSessionHeartbeat(const std::string& url);
  // Copies the web views' cookies for the target URL (and the sign-on service) into http_client.
  bool ExtractNativeCookies(const std::string& target_url, bool quiet);
  // Which portal watchers run (tests and diagnostics).
  struct PortalWatchers {
    bool nav_button = false;
    bool sign_in_button = false;
    bool heartbeat = false;
  };
  PortalWatchers ActivePortalWatchers() const;

  // ---- Secure value store (the front end's secrets) ----
  // Each refuses keys under RemoteKeyPrefix() + "calendar-" ("private calendar key") before it
  // reaches the store; those belong to the calendar accounts, which use `secure_store` directly.
  Result<std::string> GetSecureAuthValue(const std::string& key);
  Error SetSecureAuthValue(const std::string& key, const std::string& value);
  Error RemoveSecureAuthValue(const std::string& key);

  // ---- Enrollment calendar file (app_calendar.cpp) ----
  // Validates the text, asks the student where to save it ("Tavolenda · Kalender / Calendar",
  // *.ics) and writes it atomically (0644) once it still holds after the dialog.
  struct CalendarSaveResult {
    bool saved = false;      // "saved"
    bool cancelled = false;  // "cancelled"
  };
  Result<CalendarSaveResult> SaveEnrollmentCalendar(const std::string& ics, const std::string& file_name);
  // Validates the text, writes it to a new file in the calendar cache folder (files older than
  // a day go first) and opens it with the desktop's calendar application. `destination`:
  // "default"; "apple" and "outlook" have no launcher here and fail with their codes.
  Result<bool> OpenEnrollmentCalendar(const std::string& ics, const std::string& file_name,
                                      const std::string& destination);

  // ---- Local data reset (privacy_cleanup.cpp) ----
  // Removes every local trace of the student `user_id` (the owner of their journal entries; ""
  // clears everything but the journal, or resumes an interrupted reset). Resumable: a marker
  // names the student until every step has succeeded.
  Error ClearLocalTraces(const std::string& user_id);
  // The marker of an unfinished reset.
  Result<std::filesystem::path> PendingLocalCleanupPath() const;
  // The web views' shared data folder: the only place the reset takes it from.
  Result<std::filesystem::path> WebViewUserDataPath() const;

  // ---- Sleep lock and notifications ----
  void AcquireEnrollmentSleepLock();
  void ReleaseEnrollmentSleepLock();
  int SleepLockHolders();
  void EnableSleepLock();
  void DisableSleepLock();
  // Shows a desktop notification on a task of its own.
  void SendWindowsToast(const std::string& title, const std::string& message);

  // Runs fn on a thread of its own, counted until it ends; a failure escaping it is printed as a
  // "[PANIC RECOVERED] <task>" line.
  void StartTask(std::string task, std::function<void()> fn);
  // Waits until every task started with StartTask() has ended (tests).
  void WaitForTasks();

  const environment::Profile& profile() const { return profile_; }

  // ---- Replaceable hooks (set before startup; unset means the default) ----
  PlanHooks hooks;
  // The close confirmation (default: the shell's question dialog).
  std::function<Result<std::string>(const std::shared_ptr<ShellContext>&, const platform::QuestionOptions&)>
      show_close_dialog;
  // The event sink (default: the shell's event emitter).
  std::function<void(const std::string& name, const nlohmann::json& payload)> emit_event;
  // Switches the power request of the sleep lock (default: the power request of AppOptions).
  std::function<void(bool enable)> set_power_request;

  // ---- Plan state and its locks ----
  PlanRegistry plans;

  // Submissions in flight (their journal writes).
  WorkCounter submit_work;

  // The application's HTTP client for requests outside the portal (15 s per request).
  std::unique_ptr<http::Client> http_client;
  // The run journal.
  std::unique_ptr<runjournal::Store> journal;
  // The background portal browser.
  std::unique_ptr<lpisbridge::LpisBridge> lpis;
  // Consent-gated error reports of failed background tasks.
  std::unique_ptr<telemetry::Diagnostics> diagnostics;
  // The secure value store (made by NewApp; never null).
  std::unique_ptr<securestore::Store> secure_store;
  // Serialises the calendar accounts' use of the secure value store with its clearing.
  std::mutex calendar_store_mu;
  // Opens files and URLs with the desktop's applications (made by NewApp; never null).
  std::shared_ptr<platform::Desktop> desktop;

 private:
  friend std::unique_ptr<App> NewApp(environment::Profile profile, Clock& clock, AppOptions options);
  App(environment::Profile profile, Clock& clock);

  struct CatchUp;
  void InitJournalCatchUp();
  static void StartCatchUpPassLocked(const std::shared_ptr<CatchUp>& state);
  bool PlanBusy();
  void RunCatchUpPass();
  bool RecoverEntry(const std::string& owner, const std::string& plan_id);
  bool RecoverySnapshotCurrent(const runjournal::Entry& entry);
  bool SettleRecovered(runjournal::Entry entry, bool uncertain);
  void SetPowerRequestDefault(bool enable);
  void InitUpdateGate(const AppOptions& options);

  Result<lvcatalog::CatalogResult> LoadCourseCatalog(bool refresh);
  StartPlanResult Reject(const std::string& plan_id, const std::string& code, const std::string& type,
                         const std::string& message);

  const environment::Profile profile_;
  Clock& clock_;

  // Catalog state. Lock order: catalog_request_mu_, catalog_cancel_mu_, the start lock; catalog_mu_
  // after a campus read began.
  mutable std::mutex catalog_mu_;
  lvcatalog::CatalogResult course_catalog_;
  std::mutex catalog_request_mu_;
  std::mutex catalog_cancel_mu_;
  CancelFunc catalog_cancel_;
  std::shared_ptr<webfetch::Navigator> catalog_navigator_;
  std::string catalog_root_url_;
  std::optional<std::string> catalog_cache_dir_;
  std::string launch_id_;

  std::mutex recover_mu_;
  std::shared_ptr<CatchUp> catch_up_;

  std::mutex sleep_mu_;
  int sleep_locks_ = 0;
  std::mutex power_mu_;
  std::unique_ptr<platform::PowerRequest> power_;
  std::unique_ptr<platform::Notifier> notifier_;

  TaskGroup tasks_;

  std::mutex ctx_mu_;
  std::shared_ptr<ShellContext> ctx_;
  // The shell context once the shell has started the application (null before and after).
  std::shared_ptr<ShellContext> ShellContextNow();

  std::mutex rng_mu_;
  std::mt19937_64 rng_;

  // Ends at shutdown: the watchers' waits and requests.
  Token life_ = Token::Background();
  CancelFunc end_life_;
  // StartTask whose failure is also raised as an error report under the task's name.
  void StartReportedTask(std::string task, std::function<void()> fn);
  // The portal utilities' state.
  void StartButtonWatcher(bool sign_in, const std::string& return_url, const std::string& language);
  void EvaluateInMainWindow(const std::string& script, const std::string& world);
  mutable std::mutex portal_mu_;
  std::string portal_return_url_;
  bool nav_button_injection_active_ = false;
  bool google_auth_back_button_active_ = false;
  bool heartbeat_active_ = false;
  // One cookie extraction at a time (one working copy, and the client's store restored as one).
  std::mutex cookie_mu_;
  std::optional<std::string> cookie_copy_file_;
  // The local data reset: one at a time.
  std::mutex cleanup_mu_;
  environment::EnvReader env_;
  std::function<void(int step)> before_reset_step_;
  void BeforeResetStep(int step);
  Error ClearCourseCatalog();
  Error RemoveCookieCopy();
  void ClearWebEngineCookies();
  // The update gate's settings.
  std::string update_public_key_;
  std::string update_manifest_url_;
  std::string update_state_dir_;
  std::string app_version_;
};

// Writes the marker of an unfinished reset naming `user_id`: the folder is created owner-only,
// the content goes to a "cleanup-*.tmp" file in it (written, flushed, closed) which is then
// renamed onto `path`; the temporary file never stays behind.
Error SavePendingLocalCleanup(const std::filesystem::path& path, std::string_view user_id);

// At start, before any web engine exists: removes the web views' data folder when a reset
// scheduled it (its marker is the user's own regular file). Only a folder of the user's own,
// directly in environment::WebViewBaseDir and named as the profile names it, is deleted, by
// descriptors and without following links, and only while no other instance holds the web view
// lock; then the marker goes. Anything refused or failed stays for the next start (logged).
void CleanupPendingWebViewProfile(const environment::Profile& profile,
                                  const environment::EnvReader& env = environment::ProcessEnv());

// The shared lock every instance holds on environment::WebViewLockFile while its web engine may
// use the data folder (released when the object goes). Fails when the lock file cannot be opened.
class WebViewLock {
 public:
  static Result<std::unique_ptr<WebViewLock>> Hold(const environment::Profile& profile,
                                                   const environment::EnvReader& env = environment::ProcessEnv());
  ~WebViewLock();
  WebViewLock(const WebViewLock&) = delete;
  WebViewLock& operator=(const WebViewLock&) = delete;

 private:
  explicit WebViewLock(int fd) : fd_(fd) {}
  int fd_;
};

// Builds the application object: the launch id ("<pid>-<Unix nanoseconds>") and the pseudo-random
// generator seeded with the current Unix time in nanoseconds.
std::unique_ptr<App> NewApp(environment::Profile profile, Clock& clock, AppOptions options = {});

// Every bound method of `app`, for the bridge.
std::vector<bridge::BoundMethod> BoundMethods(App& app);

}  // namespace tav::app
