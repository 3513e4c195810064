// The application object: the one `App` of the process, its shared state and locks, its
// lifecycle operations (called by the shell) and its bound methods (called by the front end).
#pragma once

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
#include "enroll/enroll.h"
#include "environment/environment.h"
#include "notify/notify.h"
#include "platform/platform.h"
#include "powerlock/powerlock.h"
#include "runjournal/runjournal.h"

namespace re2 {
class RE2;
}

namespace tav::app {

class App;

// The in-memory record of one started plan, owned by the application object while it is the
// active run.
struct EnrollmentRun {
  std::uint64_t generation = 0;  // the application's run counter when the run was created
  CancelFunc cancel;             // cancels ctx
  Token ctx = Token::Background();
  std::string userID;  // the owner
  std::string planID;  // canonical plan id; empty: never journaled

  // The submission marker, under its own reader/writer lock.
  std::shared_mutex markerMu;
  bool submitInFlight = false;   // a registration request is being sent
  std::string submitTargetLV;    // its course number
  bool submitFallback = false;   // it is the backup course
  bool dispatchStarted = false;  // a regular submission was made in this run (never cleared)

  OnceGuard finishOnce;  // lets exactly one terminal path take effect

  std::mutex writeMu;       // serialises this run's journal writes; taken before jmu
  std::mutex jmu;           // guards entry
  runjournal::Entry entry;  // UserID = userID, IdempotencyKey = planID
};

// A run of `generation` whose context is a child of `parent`, its entry owned by userID and keyed
// by planID.
std::shared_ptr<EnrollmentRun> NewEnrollmentRun(std::uint64_t generation, const Token& parent, std::string userID,
                                                std::string planID);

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

// Replaceable parts of the application object (tests); unset means the real one.
struct AppOptions {
  runjournal::DirResolver journalDir;              // default: the profile's "runs" folder
  atomicfile::FileSystem* journalFS = nullptr;     // default: the real file system
  std::unique_ptr<powerlock::PowerRequest> power;  // default: the logind inhibitor
  std::unique_ptr<notify::Notifier> notifier;      // default: the desktop notification service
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
  // Ends a run on request: uncertain when a submission may be under way, else cancelled.
  void cancelEnrollmentRun(const std::shared_ptr<EnrollmentRun>& run, bool user);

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
  // The close confirmation (default: the shell's question dialog).
  std::function<Result<std::string>(const std::shared_ptr<ShellContext>&, const platform::QuestionOptions&)>
      showCloseDialog;
  // The event sink (default: the shell's event emitter).
  std::function<void(const std::string& name, const nlohmann::json& payload)> emitEvent;
  // Switches the power request of the sleep lock (default: the power request of AppOptions).
  std::function<void(bool enable)> setPowerRequest;

  // ---- Plan state, guarded by `mu` (held only for short reads and writes) ----
  std::mutex mu;
  bool planStarting = false;                    // a plan start is in progress
  bool closeDialogOpen = false;                 // the close confirmation is showing
  std::shared_ptr<EnrollmentRun> activeEnroll;  // the armed or running run, or none
  std::uint64_t enrollGen = 0;                  // increased for every new run
  std::set<std::string> livePlans;              // plan ids armed or running
  std::set<std::string> recoveringPlans;        // plan ids that recovery works on
  std::string portalLanguage;                   // "de" or "en": language of the last portal page

  // Serialises plan starts against the emission of run results; taken before `mu`.
  std::mutex startMu;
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

  const environment::Profile profile_;
  Clock& clock_;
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
