// The in-memory run and the plan registry: the one owner of the application's plan state.
#include <utility>

#include "app/app.h"

namespace tav::app {

// ---- EnrollmentRun ----

EnrollmentRun::EnrollmentRun(std::uint64_t generation, const Token& parent, std::string userID, std::string planID)
    : generation_(generation), userID_(std::move(userID)), planID_(std::move(planID)) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  entry_.UserID = userID_;
  entry_.IdempotencyKey = planID_;
}

EnrollmentRun::Marker EnrollmentRun::marker() const {
  std::shared_lock<std::shared_mutex> g(markerMu_);
  return marker_;
}

void EnrollmentRun::markInFlight(const std::string& course, bool backup, bool regular) {
  std::unique_lock<std::shared_mutex> g(markerMu_);
  marker_ = Marker{true, course, backup};
  if (regular) dispatchStarted_ = true;
}

void EnrollmentRun::clearInFlight() {
  std::unique_lock<std::shared_mutex> g(markerMu_);
  marker_ = Marker{};
}

void EnrollmentRun::clearInFlightFor(const std::string& course, bool backup) {
  std::unique_lock<std::shared_mutex> g(markerMu_);
  if (marker_.course == course && marker_.backup == backup) marker_ = Marker{};
}

bool EnrollmentRun::dispatchStarted() const {
  std::shared_lock<std::shared_mutex> g(markerMu_);
  return dispatchStarted_;
}

runjournal::Entry EnrollmentRun::entry() const {
  std::lock_guard<std::mutex> g(jmu_);
  return entry_;  // a deep copy, waiting list included
}

bool EnrollmentRun::finish(const std::function<void()>& fn) {
  bool ran = false;
  // call_once makes a concurrent caller wait until the running terminal path has returned.
  std::call_once(finishFlag_, [&] {
    ran = true;
    finished_.store(true);
    fn();
  });
  return ran;
}

// ---- PlanRegistry ----

std::shared_ptr<EnrollmentRun> PlanRegistry::active() const {
  std::lock_guard<std::mutex> g(mu_);
  return activeEnroll_;
}

bool PlanRegistry::busy() const {
  std::lock_guard<std::mutex> g(mu_);
  return planStarting_ || activeEnroll_ != nullptr || !livePlans_.empty();
}

bool PlanRegistry::isCurrent(std::uint64_t generation) const {
  std::lock_guard<std::mutex> g(mu_);
  return generation == enrollGen_;
}

bool PlanRegistry::isLive(const std::string& planID) const {
  std::lock_guard<std::mutex> g(mu_);
  return livePlans_.count(planID) > 0 || (activeEnroll_ && activeEnroll_->planID() == planID);
}

bool PlanRegistry::isRecovering(const std::string& planID) const {
  std::lock_guard<std::mutex> g(mu_);
  return recoveringPlans_.count(planID) > 0;
}

bool PlanRegistry::planStarting() const {
  std::lock_guard<std::mutex> g(mu_);
  return planStarting_;
}

void PlanRegistry::setPlanStarting(bool starting) {
  std::lock_guard<std::mutex> g(mu_);
  planStarting_ = starting;
}

bool PlanRegistry::updateInstalling() const {
  std::lock_guard<std::mutex> g(mu_);
  return updateInstalling_;
}

void PlanRegistry::setUpdateInstalling(bool installing) {
  std::lock_guard<std::mutex> g(mu_);
  updateInstalling_ = installing;
}

std::string PlanRegistry::enrollmentTargetURL() const {
  std::lock_guard<std::mutex> g(mu_);
  return enrollmentTargetURL_;
}

std::string PlanRegistry::portalLanguage() const {
  std::lock_guard<std::mutex> g(mu_);
  return portalLanguage_;
}

void PlanRegistry::setPortalLanguage(std::string language) {
  std::lock_guard<std::mutex> g(mu_);
  portalLanguage_ = std::move(language);
}

std::string PlanRegistry::userAgent() const {
  std::lock_guard<std::mutex> g(mu_);
  return userAgent_;
}

void PlanRegistry::setUserAgent(std::string agent) {
  std::lock_guard<std::mutex> g(mu_);
  userAgent_ = std::move(agent);
}

PlanRegistry::Admission PlanRegistry::admitStart(MonoTime now) {
  std::lock_guard<std::mutex> g(mu_);
  Admission a;
  if (lastRequest_ && now - *lastRequest_ < std::chrono::seconds(1)) {
    a.rateLimited = true;
    return a;
  }
  lastRequest_ = now;
  a.active = activeEnroll_;
  return a;
}

std::shared_ptr<EnrollmentRun> PlanRegistry::install(const Token& parent, std::string userID, std::string planID,
                                                     std::string targetURL) {
  std::lock_guard<std::mutex> g(mu_);
  auto run = std::make_shared<EnrollmentRun>(++enrollGen_, parent, std::move(userID), std::move(planID));
  activeEnroll_ = run;
  enrollmentTargetURL_ = std::move(targetURL);
  if (!run->planID().empty()) livePlans_.insert(run->planID());
  return run;
}

bool PlanRegistry::detach(const std::shared_ptr<EnrollmentRun>& run) {
  std::lock_guard<std::mutex> g(mu_);
  if (activeEnroll_ != run) return false;
  activeEnroll_.reset();
  return true;
}

void PlanRegistry::endLive(const std::string& planID) {
  std::lock_guard<std::mutex> g(mu_);
  livePlans_.erase(planID);
}

bool PlanRegistry::claimForRecovery(const std::string& planID) {
  std::lock_guard<std::mutex> g(mu_);
  if (livePlans_.count(planID) || (activeEnroll_ && activeEnroll_->planID() == planID) ||
      recoveringPlans_.count(planID)) {
    return false;
  }
  recoveringPlans_.insert(planID);
  return true;
}

void PlanRegistry::releaseRecovery(const std::string& planID) {
  std::lock_guard<std::mutex> g(mu_);
  recoveringPlans_.erase(planID);
}

PlanRegistry::CloseCheck PlanRegistry::beginCloseDialog(std::string* language) {
  std::lock_guard<std::mutex> g(mu_);
  if (closeDialogOpen_) return CloseCheck::kRefuse;
  if (!planStarting_ && !activeEnroll_ && livePlans_.empty()) return CloseCheck::kAllow;
  closeDialogOpen_ = true;
  if (language) *language = portalLanguage_;
  return CloseCheck::kAsk;
}

void PlanRegistry::endCloseDialog() {
  std::lock_guard<std::mutex> g(mu_);
  closeDialogOpen_ = false;
}

}  // namespace tav::app
