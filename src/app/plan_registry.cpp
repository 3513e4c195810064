// The in-memory run and the plan registry: the one owner of the application's plan state.
#include <utility>

#include "app/app.h"

namespace tav::app {

// ---- EnrollmentRun ----

EnrollmentRun::EnrollmentRun(std::uint64_t generation, const Token& parent, std::string user_id, std::string plan_id)
    : generation_(generation), user_id_(std::move(user_id)), plan_id_(std::move(plan_id)) {
  auto [token, cancel] = WithCancel(parent);
  token_ = token;
  cancel_ = cancel;
  entry_.user_id = user_id_;
  entry_.idempotency_key = plan_id_;
}

EnrollmentRun::Marker EnrollmentRun::marker() const {
  // Readers such as marker() and DispatchStarted take the lock shared and may run together;
  // MarkInFlight and the two clears take it exclusively.
  std::shared_lock<std::shared_mutex> g(marker_mu_);
  return marker_;
}

void EnrollmentRun::MarkInFlight(const std::string& course, bool backup, bool regular) {
  std::unique_lock<std::shared_mutex> g(marker_mu_);
  marker_ = Marker{true, course, backup};
  // dispatch_started_ is only ever set here and no method resets it, not even ClearInFlight, so
  // DispatchStarted stays true after the first regular mark.
  if (regular) dispatch_started_ = true;
}

void EnrollmentRun::ClearInFlight() {
  std::unique_lock<std::shared_mutex> g(marker_mu_);
  marker_ = Marker{};
}

void EnrollmentRun::ClearInFlightFor(const std::string& course, bool backup) {
  std::unique_lock<std::shared_mutex> g(marker_mu_);
  // A late clear from an earlier attempt cannot wipe a newer mark: after MarkInFlight("B", false),
  // ClearInFlightFor("A", false) leaves B's marker in place.
  if (marker_.course == course && marker_.backup == backup) marker_ = Marker{};
}

bool EnrollmentRun::DispatchStarted() const {
  std::shared_lock<std::shared_mutex> g(marker_mu_);
  return dispatch_started_;
}

runjournal::Entry EnrollmentRun::entry() const {
  std::lock_guard<std::mutex> g(jmu_);
  return entry_;  // a deep copy, waiting list included
}

// Returns true only to the one caller whose fn ran; every other caller returns false without
// running its fn.
bool EnrollmentRun::Finish(const std::function<void()>& fn) {
  bool ran = false;
  // call_once makes a concurrent caller wait until the running terminal path has returned.
  std::call_once(finish_flag_, [&] {
    ran = true;
    // finished_ is set before fn runs, so anything reading it during fn already sees the run as
    // finished.
    finished_.store(true);
    fn();
  });
  return ran;
}

// ---- PlanRegistry ----

std::shared_ptr<EnrollmentRun> PlanRegistry::Active() const {
  std::lock_guard<std::mutex> g(mu_);
  return active_enroll_;
}

bool PlanRegistry::Busy() const {
  std::lock_guard<std::mutex> g(mu_);
  // Busy covers three states: a start under way, an active run, or any plan id still in
  // live_plans_.
  return plan_starting_ || active_enroll_ != nullptr || !live_plans_.empty();
}

bool PlanRegistry::IsCurrent(std::uint64_t generation) const {
  std::lock_guard<std::mutex> g(mu_);
  return generation == enroll_gen_;
}

bool PlanRegistry::IsLive(const std::string& plan_id) const {
  std::lock_guard<std::mutex> g(mu_);
  // The active run's plan also counts as live, because Detach removes the run without erasing its
  // id from live_plans_.
  return live_plans_.count(plan_id) > 0 || (active_enroll_ && active_enroll_->PlanID() == plan_id);
}

bool PlanRegistry::IsRecovering(const std::string& plan_id) const {
  std::lock_guard<std::mutex> g(mu_);
  return recovering_plans_.count(plan_id) > 0;
}

bool PlanRegistry::PlanStarting() const {
  std::lock_guard<std::mutex> g(mu_);
  return plan_starting_;
}

void PlanRegistry::SetPlanStarting(bool starting) {
  std::lock_guard<std::mutex> g(mu_);
  plan_starting_ = starting;
}

bool PlanRegistry::UpdateInstalling() const {
  std::lock_guard<std::mutex> g(mu_);
  return update_installing_;
}

void PlanRegistry::SetUpdateInstalling(bool installing) {
  std::lock_guard<std::mutex> g(mu_);
  update_installing_ = installing;
}

std::string PlanRegistry::EnrollmentTargetURL() const {
  std::lock_guard<std::mutex> g(mu_);
  return enrollment_target_url_;
}

std::string PlanRegistry::PortalLanguage() const {
  std::lock_guard<std::mutex> g(mu_);
  return portal_language_;
}

void PlanRegistry::SetPortalLanguage(std::string language) {
  std::lock_guard<std::mutex> g(mu_);
  portal_language_ = std::move(language);
}

std::string PlanRegistry::UserAgent() const {
  std::lock_guard<std::mutex> g(mu_);
  return user_agent_;
}

void PlanRegistry::SetUserAgent(std::string agent) {
  std::lock_guard<std::mutex> g(mu_);
  user_agent_ = std::move(agent);
}

PlanRegistry::Admission PlanRegistry::AdmitStart(MonoTime now) {
  std::lock_guard<std::mutex> g(mu_);
  Admission a;
  // A refused request leaves last_request_ alone, so the window is measured from the last admitted
  // start: with admissions at 0 s, a request at 0.4 s is refused and one at 1.0 s is admitted.
  if (last_request_ && now - *last_request_ < std::chrono::seconds(1)) {
    a.rate_limited = true;
    return a;
  }
  last_request_ = now;
  // Admission only reports the active run; nothing is installed here, so the caller decides what
  // to do with it.
  a.active = active_enroll_;
  return a;
}

std::shared_ptr<EnrollmentRun> PlanRegistry::Install(const Token& parent, std::string user_id, std::string plan_id,
                                                     std::string target_url) {
  std::lock_guard<std::mutex> g(mu_);
  // The generation is raised under the lock, so every run gets a distinct number and IsCurrent is
  // true only for the newest; a replaced run is not finished here.
  auto run = std::make_shared<EnrollmentRun>(++enroll_gen_, parent, std::move(user_id), std::move(plan_id));
  active_enroll_ = run;
  enrollment_target_url_ = std::move(target_url);
  // An empty plan id is never recorded as live.
  if (!run->PlanID().empty()) live_plans_.insert(run->PlanID());
  return run;
}

bool PlanRegistry::Detach(const std::shared_ptr<EnrollmentRun>& run) {
  std::lock_guard<std::mutex> g(mu_);
  // Only the run that is still active can remove itself, so a replaced run cannot clear its
  // successor; its plan id stays in live_plans_ until EndLive.
  if (active_enroll_ != run) return false;
  active_enroll_.reset();
  return true;
}

std::shared_ptr<EnrollmentRun> PlanRegistry::TakeActive() {
  std::lock_guard<std::mutex> g(mu_);
  std::shared_ptr<EnrollmentRun> run = std::move(active_enroll_);
  active_enroll_.reset();
  // Unlike Detach, taking the run also ends its plan's live entry.
  if (run) live_plans_.erase(run->PlanID());
  return run;
}

void PlanRegistry::EndLive(const std::string& plan_id) {
  std::lock_guard<std::mutex> g(mu_);
  live_plans_.erase(plan_id);
}

bool PlanRegistry::ClaimForRecovery(const std::string& plan_id) {
  std::lock_guard<std::mutex> g(mu_);
  // At most one recovery per plan id, and never for a plan that is live or belongs to the active
  // run.
  if (live_plans_.count(plan_id) || (active_enroll_ && active_enroll_->PlanID() == plan_id) ||
      recovering_plans_.count(plan_id)) {
    return false;
  }
  recovering_plans_.insert(plan_id);
  return true;
}

void PlanRegistry::ReleaseRecovery(const std::string& plan_id) {
  std::lock_guard<std::mutex> g(mu_);
  recovering_plans_.erase(plan_id);
}

PlanRegistry::CloseCheck PlanRegistry::BeginCloseDialog(std::string* language) {
  std::lock_guard<std::mutex> g(mu_);
  // A second close request while the dialog is open is refused; an idle registry allows closing
  // without asking; otherwise the dialog is marked open until EndCloseDialog.
  if (close_dialog_open_) return CloseCheck::kRefuse;
  if (!plan_starting_ && !active_enroll_ && live_plans_.empty()) return CloseCheck::kAllow;
  close_dialog_open_ = true;
  if (language) *language = portal_language_;
  return CloseCheck::kAsk;
}

void PlanRegistry::EndCloseDialog() {
  std::lock_guard<std::mutex> g(mu_);
  close_dialog_open_ = false;
}

}  // namespace tav::app
