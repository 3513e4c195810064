// The run adapter (the enrollment run's events as plan control implements them), result emission,
// the run task wrapper, cancellation, the reference-counted sleep lock and desktop notifications.
#include <exception>

#include "app/app.h"
#include "base/diag/diag.h"

namespace tav::app {

using nlohmann::json;
namespace rj = runjournal;

std::string FailureCode(const std::string& text) {
  if (text == enroll::kFailInvalidStartTime) return "internal_error";
  if (text == enroll::kFailLoginRequired) return "session_expired_pre_submit";
  if (text == enroll::kFailPortalRefused) return "portal_unreachable";
  if (text == enroll::kFailNotAuthorized) return "dispatch_error";
  if (text == enroll::kFailRetryLimit || text == enroll::kFailRetryDeadline) return "verification_timeout";
  return "other";
}

namespace {

json UncertainPayload(const std::string& reason, const std::string& course, bool is_backup,
                      const std::vector<std::string>& waitlisted) {
  json payload = {{"reason", reason}, {"targetLv", course}, {"isFallback", is_backup}};
  if (!waitlisted.empty()) payload["waitlistedLvs"] = waitlisted;
  return payload;
}

// Whether a registration request may be under way (one in flight, or the entry is
// "submitting"), and for which course: the one in flight, else the entry's target.
struct Submission {
  bool underWay = false;
  std::string course;
  bool backup = false;
};

Submission CurrentSubmission(EnrollmentRun& run) {
  const EnrollmentRun::Marker marker = run.marker();
  Submission s = run.withEntry([](const rj::Entry& e) {
    return Submission{e.State == rj::kStateSubmitting, e.TargetLV, e.IsFallback};
  });
  if (marker.inFlight) {
    s.underWay = true;
    s.course = marker.course;
    s.backup = marker.backup;
  }
  return s;
}

}  // namespace

// ---- Emission ----

void App::emitEnrollmentEvent(const std::string& name, const json& payload) { emit(name, payload); }

void App::emitEnrollmentResult(const EnrollmentRun& run, const std::string& name, const json& payload) {
  auto starting = plans.lockStart();
  if (!plans.isCurrent(run.generation())) return;  // a newer plan replaced this run
  emitEnrollmentEvent(name, payload);
}

bool App::detachEnrollmentRun(const std::shared_ptr<EnrollmentRun>& run) { return plans.detach(run); }

// ---- The adapter ----

void EnrollEventsAdapter::Log(const std::string& type, const std::string& message) { app_.emitLog(type, message); }

void EnrollEventsAdapter::Notify(const std::string& title, const std::string& message) {
  app_.SendWindowsToast(title, message);
}

void EnrollEventsAdapter::SubmissionRejected() { run_->clearInFlight(); }

Error EnrollEventsAdapter::Submitting(const std::string& course, bool is_backup) {
  return startSubmission(course, is_backup, false);
}

Error EnrollEventsAdapter::SubmittingWaitlist(const std::string& course, bool is_backup) {
  return startSubmission(course, is_backup, true);
}

Error EnrollEventsAdapter::startSubmission(const std::string& course, bool is_backup, bool waitlist) {
  EnrollmentRun& run = *run_;
  const bool same = run.withEntry([&](const rj::Entry& e) {
    return e.State == rj::kStateSubmitting && e.TargetLV == course && e.IsFallback == is_backup;
  });
  if (same && (waitlist || run.dispatchStarted())) {
    // A repeat of the submission already journaled: no journal change.
    run.markInFlight(course, is_backup, false);
    return Error();
  }
  const bool allowed = run.withEntry([&](rj::Entry& e) {
    const bool active = e.State == rj::kStateArmed || e.State == rj::kStateSubmitting;
    if (run.ctx().Done() || !active) return false;
    e.State = std::string(rj::kStateSubmitting);
    e.TargetLV = course;
    e.IsFallback = is_backup;
    return true;
  });
  if (!allowed) return Error::New("plan is no longer active");
  run.markInFlight(course, is_backup, !waitlist);
  writeOnTask();
  return Error();
}

void EnrollEventsAdapter::writeOnTask() {
  // The submission must not wait for the disk.
  app_.submitWork.Add();
  App* app = &app_;
  std::shared_ptr<EnrollmentRun> run = run_;
  app_.go("journal write for submission", [app, run] {
    if (Error err = app->flushJournal(*run)) {
      diag::Line("PLAN", Sprintf("journal write for submission failed for run %d: %v",
                                 static_cast<std::uint64_t>(run->generation()), err));
    }
    app->submitWork.DoneOne();
  });
}

void EnrollEventsAdapter::WaitlistConfirmed(const std::string& course, bool is_backup) {
  const auto cleaned = rj::CleanWaitlistedLVs({course});
  if (cleaned.empty()) return;
  const std::string& lv = cleaned.front();
  EnrollmentRun& run = *run_;
  bool stillSubmitting = true;
  const bool added = run.withEntry([&](rj::Entry& e) {
    if (run.ctx().Done() || e.State != rj::kStateSubmitting) {
      stillSubmitting = false;
      return false;
    }
    auto& list = e.WaitlistedLVs;
    if (list.size() < 2 && !(list.size() == 1 && list.front() == lv)) {
      list.push_back(lv);
      return true;
    }
    return false;
  });
  if (!stillSubmitting) return;
  run.clearInFlightFor(course, is_backup);
  if (added) writeOnTask();
}

void EnrollEventsAdapter::Success(const std::string& html) {
  bool detached = false;
  run_->finish([&] {
    run_->cancel();
    detached = app_.detachEnrollmentRun(run_);
    app_.journalTerminal(*run_, rj::kOutcomeSuccess);
  });
  if (detached) app_.emitEnrollmentResult(*run_, "snipe_success", html);
}

void EnrollEventsAdapter::Waitlisted(const std::string& html) {
  bool detached = false;
  run_->finish([&] {
    run_->cancel();
    detached = app_.detachEnrollmentRun(run_);
    app_.journalTerminal(*run_, rj::kOutcomeSuccess, [](rj::Entry& e) { e.FailureCode = "waitlisted"; });
  });
  if (detached) app_.emitEnrollmentResult(*run_, "snipe_success", html);
}

void EnrollEventsAdapter::Fail(const std::string& message) {
  const Submission submission = CurrentSubmission(*run_);
  if (submission.underWay) {
    // A registration request may have reached the portal: not a failure.
    Uncertain(std::string(enroll::kReasonDispatchError), submission.course, submission.backup);
    return;
  }
  bool detached = false;
  run_->finish([&] {
    run_->cancel();
    detached = app_.detachEnrollmentRun(run_);
    const std::string code = FailureCode(message);
    app_.journalTerminal(*run_, rj::kOutcomeFailed, [&](rj::Entry& e) { e.FailureCode = code; });
  });
  if (detached) app_.emitEnrollmentResult(*run_, "snipe_fail", message);
}

void EnrollEventsAdapter::Uncertain(const std::string& reason, const std::string& course, bool is_backup) {
  bool detached = false;
  json payload;
  run_->finish([&] {
    run_->cancel();
    detached = app_.detachEnrollmentRun(run_);
    app_.journalTerminal(*run_, rj::kOutcomeUncertain, [&](rj::Entry& e) {
      e.FailureCode = reason;
      e.TargetLV = course;
      e.IsFallback = is_backup;
    });
    payload = UncertainPayload(reason, course, is_backup, app_.entrySnapshot(*run_).WaitlistedLVs);
  });
  if (detached) app_.emitEnrollmentResult(*run_, "snipe_uncertain", payload);
}

// ---- Run task and cancellation ----

void App::executeEnrollmentRun(const std::shared_ptr<EnrollmentRun>& run,
                               const std::function<void(EnrollEventsAdapter&)>& body) {
  EnrollEventsAdapter adapter(*this, run);
  std::string failure;
  bool failed = false;
  try {
    body(adapter);
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = "unknown exception";
  }
  if (failed) {
    diag::Line("PANIC RECOVERED", "StartAutoEnrollment: " + failure);
    adapter.Fail("Enrollment stopped after an internal error");
  } else {
    adapter.Fail("Enrollment ended without a result");  // no effect when the run already ended
  }
  releaseEnrollmentSleepLock();
}

App::Cancellation App::cancelEnrollmentRun(const std::shared_ptr<EnrollmentRun>& run, bool user) {
  Cancellation result;
  const bool ran = run->finish([&] {
    run->cancel();
    detachEnrollmentRun(run);
    const Submission submission = CurrentSubmission(*run);
    if (submission.underWay) {
      result.outcome = CancelOutcome::kFoundSubmitting;
      const std::string reason(enroll::kReasonDispatchError);
      journalTerminal(*run, rj::kOutcomeUncertain, [&](rj::Entry& e) {
        e.FailureCode = reason;
        e.TargetLV = submission.course;
        e.IsFallback = submission.backup;
      });
      if (user) {
        result.uncertain = UncertainPayload(reason, submission.course, submission.backup, run->entry().WaitlistedLVs);
      }
      return;
    }
    result.outcome = CancelOutcome::kCancelled;
    if (user) emitLog("info", "Planning was cancelled by user.");
    journalTerminal(*run, rj::kOutcomeCancelled,
                    [&](rj::Entry& e) { e.FailureCode = user ? "cancelled_by_user" : "other"; });
  });
  if (!ran) result.outcome = CancelOutcome::kAlreadyEnded;
  return result;
}

// ---- Sleep lock ----

void App::acquireEnrollmentSleepLock() {
  std::lock_guard<std::mutex> g(sleepMu_);
  if (++sleepLocks_ != 1) return;
  if (setPowerRequest) {
    setPowerRequest(true);
  } else {
    setPowerRequestDefault(true);
  }
}

void App::releaseEnrollmentSleepLock() {
  std::lock_guard<std::mutex> g(sleepMu_);
  if (sleepLocks_ == 0) return;
  if (--sleepLocks_ != 0) return;
  if (setPowerRequest) {
    setPowerRequest(false);
  } else {
    setPowerRequestDefault(false);
  }
}

int App::sleepLockHolders() {
  std::lock_guard<std::mutex> g(sleepMu_);
  return sleepLocks_;
}

void App::EnableSleepLock() { setPowerRequestDefault(true); }
void App::DisableSleepLock() { setPowerRequestDefault(false); }

void App::setPowerRequestDefault(bool enable) {
  std::lock_guard<std::mutex> g(powerMu_);
  if (!power_) return;
  if (enable) {
    if (Error err = power_->Enable()) diag::Line("WAKE LOCK", Sprintf("Windows sleep lock failed: %v", err));
  } else {
    if (Error err = power_->Disable()) {
      diag::Line("WAKE LOCK", Sprintf("Windows sleep lock release failed: %v", err));
    }
  }
}

// ---- Notifications ----

void App::SendWindowsToast(const std::string& title, const std::string& message) {
  go("notify.Toast", [this, title, message] {
    if (!notifier_) return;
    if (Error err = notifier_->Show(title, message)) diag::Line("PANIC RECOVERED", "notify.Toast: " + err.Message());
  });
}

}  // namespace tav::app
