// The application object: the one `App` of the process, its shared state and locks, its
// lifecycle operations (called by the shell) and its bound methods (called by the front end).
#pragma once

#include <atomic>
#include <cstdint>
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
#include "coursepage/coursepage.h"
#include "enroll/enroll.h"
#include "environment/environment.h"
#include "lvcatalog/lvcatalog.h"
#include "notify/notify.h"
#include "platform/platform.h"
#include "powerlock/powerlock.h"
#include "runjournal/runjournal.h"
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
  EnrollmentRun(std::uint64_t generation, const Token& parent, std::string userID, std::string planID);
  EnrollmentRun(const EnrollmentRun&) = delete;
  EnrollmentRun& operator=(const EnrollmentRun&) = delete;

  std::uint64_t generation() const { return generation_; }
  const Token& ctx() const { return ctx_; }
  void cancel() const { cancel_(); }
  const std::string& userID() const { return userID_; }
  const std::string& planID() const { return planID_; }

  // The submission marker: a registration request is being sent, for which course.
  struct Marker {
    bool inFlight = false;
    std::string course;
    bool backup = false;
  };
  Marker marker() const;
  // Marks a request for `course` in flight; `regular` records that a regular (not waiting-list)
  // submission was made in this run (never cleared).
  void markInFlight(const std::string& course, bool backup, bool regular);
  // Clears the marker (any course).
  void clearInFlight();
  // Clears the marker when it is for `course`.
  void clearInFlightFor(const std::string& course, bool backup);
  bool dispatchStarted() const;

  // A copy of the journal entry.
  runjournal::Entry entry() const;
  // Runs fn on the entry under its lock (short sections; journal writes go through App).
  template <class F>
  auto withEntry(F&& fn) {
    std::lock_guard<std::mutex> g(jmu_);
    return fn(entry_);
  }
  // Serialises this run's journal writes; taken before the entry's lock.
  std::mutex& writeMutex() { return writeMu_; }

  // Runs `fn` when no terminal path of this run ran before; true for the call that ran it. A
  // caller arriving while another terminal path is still running waits until that one is done,
  // so it never acts on a half-ended run.
  bool finish(const std::function<void()>& fn);
  bool finished() const { return finished_.load(); }

 private:
  const std::uint64_t generation_;
  Token ctx_ = Token::Background();
  CancelFunc cancel_;
  const std::string userID_;
  const std::string planID_;

  mutable std::shared_mutex markerMu_;
  Marker marker_;
  bool dispatchStarted_ = false;

  std::mutex writeMu_;
  mutable std::mutex jmu_;
  runjournal::Entry entry_;

  std::once_flag finishFlag_;
  std::atomic<bool> finished_{false};
};

// The plan state of the application and its two locks: the start lock, which serialises plan
// starts, cancellations, recovery claims and the emission of run results, and the state lock,
// held only for the short sections inside these methods. Lock order: start lock, then state lock.
class PlanRegistry {
 public:
  // Takes the start lock (released when the returned lock goes).
  [[nodiscard]] std::unique_lock<std::mutex> lockStart() { return std::unique_lock<std::mutex>(startMu_); }

  // The armed or running run, or none.
  std::shared_ptr<EnrollmentRun> active() const;
  bool anyActive() const { return active() != nullptr; }
  // A plan is starting, a run is active or a plan is live.
  bool busy() const;
  // `generation` is the newest run's.
  bool isCurrent(std::uint64_t generation) const;
  // The plan is live (armed or running) or the active run's.
  bool isLive(const std::string& planID) const;
  bool isRecovering(const std::string& planID) const;
  bool planStarting() const;
  void setPlanStarting(bool starting);
  bool updateInstalling() const;
  void setUpdateInstalling(bool installing);
  std::string enrollmentTargetURL() const;
  std::string portalLanguage() const;
  void setPortalLanguage(std::string language);
  std::string userAgent() const;
  void setUserAgent(std::string agent);

  // Admission of a plan start at `now`: refused when the previous accepted start was less than a
  // second before; otherwise `now` becomes the last accepted start and the active run is returned.
  struct Admission {
    bool rateLimited = false;
    std::shared_ptr<EnrollmentRun> active;
  };
  Admission admitStart(MonoTime now);

  // A new run of the next generation becomes the active run, its plan live.
  std::shared_ptr<EnrollmentRun> install(const Token& parent, std::string userID, std::string planID,
                                         std::string targetURL);
  // Clears the active run when it is `run`; true when it did.
  bool detach(const std::shared_ptr<EnrollmentRun>& run);
  // The plan is no longer live.
  void endLive(const std::string& planID);

  // Claims a plan for recovery (the caller holds the start lock): false when it is live, the
  // active run's or already claimed.
  bool claimForRecovery(const std::string& planID);
  void releaseRecovery(const std::string& planID);

  // The close confirmation: kAllow when nothing is starting or running, kRefuse when a dialog is
  // already open, else kAsk (the dialog is now open; endCloseDialog closes it) with the portal
  // language.
  enum class CloseCheck { kAllow, kRefuse, kAsk };
  CloseCheck beginCloseDialog(std::string* language);
  void endCloseDialog();

 private:
  std::mutex startMu_;
  mutable std::mutex mu_;
  bool planStarting_ = false;
  bool closeDialogOpen_ = false;
  bool updateInstalling_ = false;
  std::optional<MonoTime> lastRequest_;
  std::shared_ptr<EnrollmentRun> activeEnroll_;
  std::uint64_t enrollGen_ = 0;
  std::set<std::string> livePlans_;
  std::set<std::string> recoveringPlans_;
  std::string enrollmentTargetURL_;
  std::string portalLanguage_;
  std::string userAgent_;
};

// The canonical form of a plan identifier (trimmed, lower case, canonical UUID); none when the
// text is not one.
std::optional<std::string> Canonicalise(const std::string& text);

// What the front end gets from PlanHistory (one entry per plan, newest first).
struct PlanHistoryEntry {
  std::string targetLV;
  std::string state;
  std::string outcome;
  bool isFallback = false;
  runjournal::Time startedAt;
  runjournal::Time completedAt;
  std::vector<std::string> waitlistedLVs;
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
  std::string AccessToken;  // "access_token"
  std::string TargetURL;    // "target_url"
  std::string StartTime;    // "start_time": Vienna wall-clock time or "now"
  std::string TargetLV;     // "target_lv"
  std::string FallbackURL;  // "fallback_url"
  std::string FallbackLV;   // "fallback_lv"
  std::string PlanID;       // "plan_id"
};
// Missing keys are empty; a member that is not a text is an error.
Result<StartPlanRequest> StartPlanRequestFromJSON(const nlohmann::json& j);

struct StartPlanResult {
  bool Started = false;  // "started"
  std::string Code;      // "code": "" or the rejection code
  std::string PlanID;    // "planId"
};
struct CancelPlanResult {
  std::string Code;  // "code"
};
struct PlanStatusResult {
  bool Known = false;                      // "known"
  std::string State;                       // "state"
  std::string Outcome;                     // "outcome"
  bool ActiveNow = false;                  // "activeNow"
  std::string RunPhase = "none";           // "runPhase": waiting, submitting, finished, none
  std::vector<std::string> WaitlistedLVs;  // "waitlistedLvs", left out when empty
};
struct ActivePlanResult {
  std::string PlanID;             // "planId"
  std::string RunPhase = "none";  // "runPhase": waiting, submitting, none
  std::string TargetLV;           // "targetLv"
};
nlohmann::json ToJSON(const StartPlanResult& r);
nlohmann::json ToJSON(const CancelPlanResult& r);
nlohmann::json ToJSON(const PlanStatusResult& r);
nlohmann::json ToJSON(const ActivePlanResult& r);

// An https URL of the portal's host (any case), without user information, on the default port.
bool supportedEnrollmentURL(const std::string& url, const std::string& portalOrigin);
// The URL with path "/" and without query and fragment; "" when it does not parse.
std::string stableEnrollmentEntryURL(const std::string& url);
// The backup course is another course of the same listing page with an upcoming opening at the
// same time as one of the wished course's.
bool validCatalogFallback(const std::string& targetURL, const std::string& targetLV, const std::string& fallbackURL,
                          const std::string& fallbackLV, const lvcatalog::CatalogResult& catalog);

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
  Error startSubmission(const std::string& course, bool is_backup, bool waitlist);
  void writeOnTask();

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
  std::function<void(const Token&, enroll::Events&, const enroll::Params&)> runEnroll;
  // The maintenance admission: whether maintenance is active, or why the status could not be
  // read (default: the maintenance status service of the profile).
  std::function<Result<bool>(const Token&)> checkMaintenance;
  // The scheduling clock check (default: the reference clocks).
  enroll::ClockCheckFn checkSchedulingClock;
  // The update gate (default: never blocked until the updater is part of the application).
  std::function<UpdateGate()> evaluateUpdateGate;
};

// Replaceable parts of the application object (tests); unset means the real one.
struct AppOptions {
  runjournal::DirResolver journalDir;              // default: the profile's "runs" folder
  atomicfile::FileSystem* journalFS = nullptr;     // default: the real file system
  std::unique_ptr<powerlock::PowerRequest> power;  // default: the logind inhibitor
  std::unique_ptr<notify::Notifier> notifier;      // default: the desktop notification service
  PlanHooks hooks;
  // The catalog's navigator, start URL and cache folder (default: the background portal
  // browser, the portal start URL and "course-catalog" in the profile's data folder).
  std::shared_ptr<webfetch::Navigator> catalogNavigator;
  std::string catalogRootURL;
  std::optional<std::string> catalogCacheDir;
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
  std::function<Result<std::shared_ptr<platform::PortalView>>()> newPortalView;
  std::string webViewDataDir;  // the shared web view data folder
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

  // The background portal browser (created at startup); clears a portal refusal unless a run is
  // active. Null before startup or without a UI.
  lpisbridge::LpisBridge* currentLPISBridge();

  // ---- Plans: identity, journal, recovery and history ----
  PlanHistoryResult PlanHistory(const std::string& credential);
  RecoverPlansResult RecoverPlans(const std::string& credential);

  // The owner of the account the credential (an access token) belongs to; none on any failure.
  std::optional<std::string> resolveOwner(const std::string& credential);

  // Applies `change` to the run's entry and writes it; a failed write puts the entry back.
  Error journalRun(EnrollmentRun& run, const std::function<void(runjournal::Entry&)>& change);
  // Writes a copy of the run's entry.
  Error flushJournal(EnrollmentRun& run);
  runjournal::Entry entrySnapshot(EnrollmentRun& run);
  // Ends the plan in the journal (held for the catch-up pass when the write fails) and removes it
  // from livePlans.
  void journalTerminal(EnrollmentRun& run, std::string_view outcome,
                       const std::function<void(runjournal::Entry&)>& change = nullptr);
  void pruneJournal(WallTime now);
  // Starts a catch-up pass of the held final entries (or marks one as wanted).
  void wakeJournalCatchUp();
  // Cancels the pass in progress and its retry timer (a plan is starting).
  void pauseJournalCatchUp();
  // Stops the pass for good (shutdown) and waits for a pass in progress.
  void stopJournalCatchUp();
  // Held final entries, by plan id (tests and diagnostics).
  std::map<std::string, runjournal::Entry> heldFinalEntries();

  // ---- Run events ----
  void emitEnrollmentEvent(const std::string& name, const nlohmann::json& payload);
  // Emits only while `run` is the current generation; waits for a plan start in progress.
  void emitEnrollmentResult(const EnrollmentRun& run, const std::string& name, const nlohmann::json& payload);
  // Clears activeEnroll when it is `run`; true when it did.
  bool detachEnrollmentRun(const std::shared_ptr<EnrollmentRun>& run);
  // Runs `body` with the run's adapter; guarantees a terminal event and releases the sleep lock.
  void executeEnrollmentRun(const std::shared_ptr<EnrollmentRun>& run,
                            const std::function<void(EnrollEventsAdapter&)>& body);
  // Ends a run on request: settled as uncertain when a submission may be under way, else
  // cancelled. Emits nothing: for a user's cancellation that found a submission, `uncertain`
  // holds the "snipe_uncertain" payload, which the caller emits with emitEnrollmentResult once
  // it has released the start lock.
  enum class CancelOutcome { kCancelled, kFoundSubmitting, kAlreadyEnded };
  struct Cancellation {
    CancelOutcome outcome = CancelOutcome::kAlreadyEnded;
    std::optional<nlohmann::json> uncertain;
  };
  Cancellation cancelEnrollmentRun(const std::shared_ptr<EnrollmentRun>& run, bool user);

  // ---- Plan control ----
  StartPlanResult StartPlan(const StartPlanRequest& request);
  bool StartAutoEnrollment(const std::string& credential, const std::string& targetURL, const std::string& startTime,
                           const std::string& targetLV, const std::string& fallbackURL, const std::string& fallbackLV);
  CancelPlanResult CancelPlan(const std::string& credential, const std::string& planID);
  void CancelAutoEnrollment(const std::string& credential);
  PlanStatusResult PlanStatus(const std::string& planID);
  ActivePlanResult ActivePlan();
  bool IsEnrollmentActive();
  // Sets the user agent the front end reports (used by the clock check hook).
  void SetUserAgent(const std::string& agent);
  // Whether maintenance is active, through the hook or the profile's status service.
  Result<bool> maintenanceActive(const Token& token);

  // ---- Catalog service and campus reads ----
  // A campus read in progress: its token and the operation that ends it (run it on every path).
  struct CampusRead {
    Token token = Token::Background();
    std::function<void()> end;
  };
  Result<CampusRead> beginCampusRead(Duration limit);
  void cancelCourseCatalogRefresh();
  // Cancels the campus read in progress and takes the start lock once the read has ended.
  [[nodiscard]] std::unique_lock<std::mutex> lockCampusStart();
  lvcatalog::CatalogResult GetCourseCatalog();
  Result<lvcatalog::CatalogResult> LoadCourseCatalog();
  Result<lvcatalog::CatalogResult> RefreshCourseCatalog();
  // The catalog's cache folder ("" when none).
  std::string catalogCacheDir() const;
  // The catalog's navigator: the configured one, else the background portal browser.
  std::shared_ptr<webfetch::Navigator> catalogNavigator();

  // ---- Sleep lock and notifications ----
  void acquireEnrollmentSleepLock();
  void releaseEnrollmentSleepLock();
  int sleepLockHolders();
  void EnableSleepLock();
  void DisableSleepLock();
  // Shows a desktop notification on a task of its own.
  void SendWindowsToast(const std::string& title, const std::string& message);

  // Runs fn on a thread of its own, counted until it ends; a failure escaping it is printed as a
  // "[PANIC RECOVERED] <task>" line.
  void go(std::string task, std::function<void()> fn);
  // Waits until every task started with go() has ended (tests).
  void waitForTasks();

  const environment::Profile& profile() const { return profile_; }

  // ---- Replaceable hooks (set before startup; unset means the default) ----
  PlanHooks hooks;
  // The close confirmation (default: the shell's question dialog).
  std::function<Result<std::string>(const std::shared_ptr<ShellContext>&, const platform::QuestionOptions&)>
      showCloseDialog;
  // The event sink (default: the shell's event emitter).
  std::function<void(const std::string& name, const nlohmann::json& payload)> emitEvent;
  // Switches the power request of the sleep lock (default: the power request of AppOptions).
  std::function<void(bool enable)> setPowerRequest;

  // ---- Plan state and its locks ----
  PlanRegistry plans;

  // Submissions in flight (their journal writes).
  WaitGroup submitWork;

  // The application's HTTP client for requests outside the portal (15 s per request).
  std::unique_ptr<http::Client> httpClient;
  // The run journal.
  std::unique_ptr<runjournal::Store> journal;
  // The background portal browser.
  std::unique_ptr<lpisbridge::LpisBridge> lpis;

 private:
  friend std::unique_ptr<App> NewApp(environment::Profile profile, Clock& clock, AppOptions options);
  App(environment::Profile profile, Clock& clock);

  struct CatchUp;
  void initJournalCatchUp();
  static void startCatchUpPassLocked(const std::shared_ptr<CatchUp>& state);
  bool planBusy();
  void runCatchUpPass();
  bool recoverEntry(const std::string& owner, const std::string& planID);
  bool recoverySnapshotCurrent(const runjournal::Entry& entry);
  bool settleRecovered(runjournal::Entry entry, bool uncertain);
  void setPowerRequestDefault(bool enable);

  Result<lvcatalog::CatalogResult> loadCourseCatalog(bool refresh);
  StartPlanResult reject(const std::string& planID, const std::string& code, const std::string& type,
                         const std::string& message);

  const environment::Profile profile_;
  Clock& clock_;

  // Catalog state. Lock order: catalogRequestMu_, catalogCancelMu_, the start lock; catalogMu_
  // after a campus read began.
  mutable std::mutex catalogMu_;
  lvcatalog::CatalogResult courseCatalog_;
  std::mutex catalogRequestMu_;
  std::mutex catalogCancelMu_;
  CancelFunc catalogCancel_;
  std::shared_ptr<webfetch::Navigator> catalogNavigator_;
  std::string catalogRootURL_;
  std::optional<std::string> catalogCacheDir_;
  std::string launchID_;

  std::mutex recoverMu_;
  std::shared_ptr<CatchUp> catchUp_;

  std::mutex sleepMu_;
  int sleepLocks_ = 0;
  std::mutex powerMu_;
  std::unique_ptr<powerlock::PowerRequest> power_;
  std::unique_ptr<notify::Notifier> notifier_;

  WaitGroup tasks_;

  std::mutex ctxMu_;
  std::shared_ptr<ShellContext> ctx_;

  std::mutex rngMu_;
  std::mt19937_64 rng_;
};

// Builds the application object: the launch id ("<pid>-<Unix nanoseconds>") and the pseudo-random
// generator seeded with the current Unix time in nanoseconds.
std::unique_ptr<App> NewApp(environment::Profile profile, Clock& clock, AppOptions options = {});

// Every bound method of `app`, for the bridge.
std::vector<bridge::BoundMethod> BoundMethods(App& app);

}  // namespace tav::app
