// The run adapter (the enrollment run's events as plan control implements them), result emission,
// the run task wrapper, cancellation, the reference-counted sleep lock and desktop notifications.
#include <exception>

#include "app/app.h"
#include "base/diag/diag.h"

namespace tav::app {

using nlohmann::json;
namespace rj = runjournal;

// Matches the enrollment failure message exactly against the enroll constants and returns the
// journal's failure code. Both the retry-limit and retry-deadline failures become
// "verification_timeout". Any other text becomes "other", including the adapter's own "Enrollment
// ended without a result" and "Enrollment stopped after an internal error".
std::string FailureCode(const std::string& text) {
  if (text == enroll::kFailInvalidStartTime) return "internal_error";
  if (text == enroll::kFailLoginRequired) return "session_expired_pre_submit";
  if (text == enroll::kFailPortalRefused) return "portal_unreachable";
  if (text == enroll::kFailNotAuthorized) return "dispatch_error";
  if (text == enroll::kFailRetryLimit || text == enroll::kFailRetryDeadline) return "verification_timeout";
  return "other";
}

namespace {

// Builds the body of the "snipe_uncertain" event and of a user cancel's uncertain result.
// waitlistedLvs is added only when the list is nonempty, so a run with no confirmed waitlist
// yields just the three fixed keys.
json UncertainPayload(const std::string& reason, const std::string& course, bool is_backup,
                      const std::vector<std::string>& waitlisted) {
  json payload = {{"reason", reason}, {"targetLv", course}, {"isFallback", is_backup}};
  if (!waitlisted.empty()) payload["waitlistedLvs"] = waitlisted;
  return payload;
}

// Whether a registration request may be under way (one in flight, or the entry is
// "submitting"), and for which course: the one in flight, else the entry's target.
struct Submission {
  bool under_way = false;
  std::string course;
  bool backup = false;
};

// The marker is read before the entry. When a request is in flight, the marker's course and backup
// flag win over the entry's. For example, with the entry targeting A and a request in flight for
// B, the result names B. With neither an in-flight request nor a "submitting" entry, under_way
// stays false and the entry's target is still returned.
Submission CurrentSubmission(EnrollmentRun& run) {
  const EnrollmentRun::Marker marker = run.marker();
  Submission s = run.WithEntry([](const rj::Entry& e) {
    return Submission{e.state == rj::kStateSubmitting, e.target_lv, e.is_fallback};
  });
  if (marker.in_flight) {
    s.under_way = true;
    s.course = marker.course;
    s.backup = marker.backup;
  }
  return s;
}

}  // namespace

// ---- Emission ----

void App::EmitEnrollmentEvent(const std::string& name, const json& payload) { Emit(name, payload); }

// The plan start lock is held across the generation check and the emission, so a newer plan cannot
// be installed between the two. A result from a superseded run is dropped without any log.
void App::EmitEnrollmentResult(const EnrollmentRun& run, const std::string& name, const json& payload) {
  auto starting = plans.LockStart();
  if (!plans.IsCurrent(run.Generation())) return;  // a newer plan replaced this run
  EmitEnrollmentEvent(name, payload);
}

// Returns what plans.Detach reports. The terminal handlers emit a result only when their own call
// detached the run, so a run ended twice (for example by a cancel and then a late result) emits
// once.
bool App::DetachEnrollmentRun(const std::shared_ptr<EnrollmentRun>& run) { return plans.Detach(run); }

// ---- The adapter ----

void EnrollEventsAdapter::Log(const std::string& type, const std::string& message) { app_.EmitLog(type, message); }

void EnrollEventsAdapter::Notify(const std::string& title, const std::string& message) {
  app_.SendWindowsToast(title, message);
}

// Only the in-flight marker is cleared. An entry still journaled as "submitting" keeps
// CurrentSubmission reporting a submission under way.
void EnrollEventsAdapter::SubmissionRejected() { run_->ClearInFlight(); }

Error EnrollEventsAdapter::Submitting(const std::string& course, bool is_backup) {
  return StartSubmission(course, is_backup, false);
}

Error EnrollEventsAdapter::SubmittingWaitlist(const std::string& course, bool is_backup) {
  return StartSubmission(course, is_backup, true);
}

// A repeated submission of the course already journaled as "submitting" only refreshes the
// in-flight marker: when it is a waitlist submission, or once dispatch has started. Otherwise the
// entry moves to "submitting" under the entry lock and the journal write goes to a background
// task. The error returned when the plan is no longer active is the caller's signal not to send.
Error EnrollEventsAdapter::StartSubmission(const std::string& course, bool is_backup, bool waitlist) {
  EnrollmentRun& run = *run_;
  const bool same = run.WithEntry([&](const rj::Entry& e) {
    return e.state == rj::kStateSubmitting && e.target_lv == course && e.is_fallback == is_backup;
  });
  if (same && (waitlist || run.DispatchStarted())) {
    // A repeat of the submission already journaled: no journal change.
    run.MarkInFlight(course, is_backup, false);
    return Error();
  }
  const bool allowed = run.WithEntry([&](rj::Entry& e) {
    const bool active = e.state == rj::kStateArmed || e.state == rj::kStateSubmitting;
    // The token and the state are checked inside the same entry lock as the change. A cancelled
    // run, or an entry already finished, therefore cannot be put back into "submitting".
    if (run.RunToken().Done() || !active) return false;
    e.state = std::string(rj::kStateSubmitting);
    e.target_lv = course;
    e.is_fallback = is_backup;
    return true;
  });
  if (!allowed) return Error::New("plan is no longer active");
  // The third argument is true only on this path for a non-waitlist submission; the repeat path
  // and waitlist submissions pass false.
  run.MarkInFlight(course, is_backup, !waitlist);
  WriteOnTask();
  return Error();
}

// submit_work.Add runs before the task is started, so anything waiting on submit_work already
// counts the write before the task is scheduled. The lambda holds its own shared_ptr, keeping the
// run alive until the write ends. Done runs on success and on failure. A failed write is only
// logged; the in-memory entry keeps its "submitting" state.
void EnrollEventsAdapter::WriteOnTask() {
  // The submission must not wait for the disk.
  app_.submit_work.Add();
  App* app = &app_;
  std::shared_ptr<EnrollmentRun> run = run_;
  app_.StartTask("journal write for submission", [app, run] {
    if (Error err = app->FlushJournal(*run)) {
      diag::Line("PLAN", Sprintf("journal write for submission failed for run %d: %v",
                                 static_cast<std::uint64_t>(run->Generation()), err));
    }
    app->submit_work.Done();
  });
}

// The list of waitlisted courses holds at most two. A course is added only when the list has fewer
// than two entries and the course is not its sole entry. For example: [A] plus A leaves [A]; [A]
// plus B gives [A,B]; [A,B] plus anything is ignored. If cleaning drops the course, nothing
// changes at all.
void EnrollEventsAdapter::WaitlistConfirmed(const std::string& course, bool is_backup) {
  const auto cleaned = rj::CleanWaitlistedLVs({course});
  if (cleaned.empty()) return;
  const std::string& lv = cleaned.front();
  EnrollmentRun& run = *run_;
  bool still_submitting = true;
  const bool added = run.WithEntry([&](rj::Entry& e) {
    if (run.RunToken().Done() || e.state != rj::kStateSubmitting) {
      still_submitting = false;
      return false;
    }
    auto& list = e.waitlisted_lvs;
    if (list.size() < 2 && !(list.size() == 1 && list.front() == lv)) {
      list.push_back(lv);
      return true;
    }
    return false;
  });
  // A run that has ended or left "submitting" keeps its marker untouched. Otherwise the in-flight
  // marker for this course is cleared even when the list was full, and a journal write is queued
  // only when a course was actually added.
  if (!still_submitting) return;
  run.ClearInFlightFor(course, is_backup);
  if (added) WriteOnTask();
}

// Inside Finish, the run's token is cancelled, the run is detached and the final entry is
// journaled. The event is sent after Finish, and only when this call did the detaching.
void EnrollEventsAdapter::Success(const std::string& html) {
  bool detached = false;
  run_->Finish([&] {
    run_->Cancel();
    detached = app_.DetachEnrollmentRun(run_);
    app_.JournalTerminal(*run_, rj::kOutcomeSuccess);
  });
  if (detached) app_.EmitEnrollmentResult(*run_, "snipe_success", html);
}

// A waitlist place is journaled as outcome success with failure_code "waitlisted". It goes out as
// the same "snipe_success" event as a confirmed place.
void EnrollEventsAdapter::Waitlisted(const std::string& html) {
  bool detached = false;
  run_->Finish([&] {
    run_->Cancel();
    detached = app_.DetachEnrollmentRun(run_);
    app_.JournalTerminal(*run_, rj::kOutcomeSuccess, [](rj::Entry& e) { e.failure_code = "waitlisted"; });
  });
  if (detached) app_.EmitEnrollmentResult(*run_, "snipe_success", html);
}

// The check runs before Finish. While a request may be under way, the failure is reported as
// uncertain with the dispatch-error reason. The message is then discarded, and it is neither
// journaled nor emitted.
void EnrollEventsAdapter::Fail(const std::string& message) {
  const Submission submission = CurrentSubmission(*run_);
  if (submission.under_way) {
    // A registration request may have reached the portal: not a failure.
    Uncertain(std::string(enroll::kReasonDispatchError), submission.course, submission.backup);
    return;
  }
  bool detached = false;
  run_->Finish([&] {
    run_->Cancel();
    detached = app_.DetachEnrollmentRun(run_);
    const std::string code = FailureCode(message);
    app_.JournalTerminal(*run_, rj::kOutcomeFailed, [&](rj::Entry& e) { e.failure_code = code; });
  });
  if (detached) app_.EmitEnrollmentResult(*run_, "snipe_fail", message);
}

// The given course and backup flag overwrite the entry's target in the final entry. The payload is
// built from a snapshot taken after that write, so it carries the waitlisted courses confirmed
// earlier. If the closure does not run, detached stays false and the empty payload is never sent.
void EnrollEventsAdapter::Uncertain(const std::string& reason, const std::string& course, bool is_backup) {
  bool detached = false;
  json payload;
  run_->Finish([&] {
    run_->Cancel();
    detached = app_.DetachEnrollmentRun(run_);
    app_.JournalTerminal(*run_, rj::kOutcomeUncertain, [&](rj::Entry& e) {
      e.failure_code = reason;
      e.target_lv = course;
      e.is_fallback = is_backup;
    });
    payload = UncertainPayload(reason, course, is_backup, app_.EntrySnapshot(*run_).waitlisted_lvs);
  });
  if (detached) app_.EmitEnrollmentResult(*run_, "snipe_uncertain", payload);
}

// ---- Run task and cancellation ----

void App::ExecuteEnrollmentRun(const std::shared_ptr<EnrollmentRun>& run,
                               const std::function<void(EnrollEventsAdapter&)>& body) {
  // Any exception from the body is caught, logged, captured in diagnostics when a collector
  // exists, and reported through Fail. Fail is called on every path, and one sleep-lock hold is
  // released afterwards even when the body threw.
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
    if (diagnostics) diagnostics->Capture("enrollment");
    adapter.Fail("Enrollment stopped after an internal error");
  } else {
    adapter.Fail("Enrollment ended without a result");  // no effect when the run already ended
  }
  ReleaseEnrollmentSleepLock();
}

// Runs the same cancel-and-detach steps as the adapter's handlers, then picks the journaled
// outcome. If a request may be under way, the outcome is uncertain with the dispatch-error reason,
// and a user cancel also receives the uncertain payload. Otherwise the outcome is cancelled, with
// failure code "cancelled_by_user" or "other". No result event is emitted here; the caller gets
// the Cancellation. kAlreadyEnded means Finish did not run the closure.
App::Cancellation App::CancelEnrollmentRun(const std::shared_ptr<EnrollmentRun>& run, bool user) {
  Cancellation result;
  const bool ran = run->Finish([&] {
    run->Cancel();
    DetachEnrollmentRun(run);
    const Submission submission = CurrentSubmission(*run);
    if (submission.under_way) {
      result.outcome = CancelOutcome::kFoundSubmitting;
      const std::string reason(enroll::kReasonDispatchError);
      JournalTerminal(*run, rj::kOutcomeUncertain, [&](rj::Entry& e) {
        e.failure_code = reason;
        e.target_lv = submission.course;
        e.is_fallback = submission.backup;
      });
      if (user) {
        // Read after JournalTerminal, so the payload lists the waitlisted courses held by the
        // final entry.
        result.uncertain = UncertainPayload(reason, submission.course, submission.backup, run->entry().waitlisted_lvs);
      }
      return;
    }
    result.outcome = CancelOutcome::kCancelled;
    if (user) EmitLog("info", "Planning was cancelled by user.");
    JournalTerminal(*run, rj::kOutcomeCancelled,
                    [&](rj::Entry& e) { e.failure_code = user ? "cancelled_by_user" : "other"; });
  });
  if (!ran) result.outcome = CancelOutcome::kAlreadyEnded;
  return result;
}

// ---- Sleep lock ----

void App::AcquireEnrollmentSleepLock() {
  std::lock_guard<std::mutex> g(sleep_mu_);
  // Counts holders under sleep_mu_. Only the 0→1 step turns the power request on, so nested runs
  // share one request. When set_power_request is set, it replaces the default power call.
  if (++sleep_locks_ != 1) return;
  if (set_power_request) {
    set_power_request(true);
  } else {
    SetPowerRequestDefault(true);
  }
}

void App::ReleaseEnrollmentSleepLock() {
  std::lock_guard<std::mutex> g(sleep_mu_);
  // A release at zero is ignored, so an unmatched release cannot drive the count negative. Only
  // the 1→0 step turns the power request off.
  if (sleep_locks_ == 0) return;
  if (--sleep_locks_ != 0) return;
  if (set_power_request) {
    set_power_request(false);
  } else {
    SetPowerRequestDefault(false);
  }
}

int App::SleepLockHolders() {
  std::lock_guard<std::mutex> g(sleep_mu_);
  return sleep_locks_;
}

// These bypass both the holder count and the set_power_request hook, calling the default directly.
void App::EnableSleepLock() { SetPowerRequestDefault(true); }
void App::DisableSleepLock() { SetPowerRequestDefault(false); }

void App::SetPowerRequestDefault(bool enable) {
  // power_mu_ is separate from sleep_mu_, and Acquire/Release call in here while holding
  // sleep_mu_. Without power_ this does nothing. Enable or disable errors are only logged.
  std::lock_guard<std::mutex> g(power_mu_);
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
  // Title and message are captured by value, and notifier_ is checked on the task. The caller
  // never waits for the toast. A Show error is logged, not returned.
  StartTask("notify.Toast", [this, title, message] {
    if (!notifier_) return;
    if (Error err = notifier_->Show(title, message)) diag::Line("PANIC RECOVERED", "notify.Toast: " + err.Message());
  });
}

}  // namespace tav::app
