// Plan identity, owner resolution, the journal side of a running plan, the catch-up pass of held
// final entries, recovery of plans cut off by a crash, pruning and the plan history.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "base/diag/diag.h"
#include "base/text/text.h"

namespace tav::app {

using nlohmann::json;
namespace rj = runjournal;

// ---- Identity ----

std::optional<std::string> Canonicalise(const std::string& text) {
  // Trimming and lowercasing come before validation, so an id in upper case or with surrounding
  // spaces canonicalises to the same value. Anything IsPlanID rejects gives nullopt.
  std::string id = text::Lower(text::TrimSpace(text));
  if (!IsPlanID(id)) return std::nullopt;
  return id;
}

// Asks the auth service's /auth/v1/user endpoint who the bearer credential belongs to, with a 10 s
// timeout. The user id is returned only on status 200 with a JSON object whose "id" and
// "email_confirmed_at" are nonempty strings. A missing HTTP client, a transport error, unparsable
// JSON or an unconfirmed email all give nullopt.
std::optional<std::string> App::ResolveOwner(const std::string& credential) {
  if (!http_client) return std::nullopt;
  http::Request request = http::Request::Get(profile_.supabase_url + "/auth/v1/user");
  request.headers.emplace_back("apikey", profile_.supabase_key);
  request.headers.emplace_back("Authorization", "Bearer " + credential);
  request.timeout = std::chrono::seconds(10);
  auto response = http_client->Do(Token::Background(clock_), request);
  if (!response.ok() || response->status != 200) return std::nullopt;
  json body = json::parse(response->body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::string {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string id = text("id");
  if (id.empty() || text("email_confirmed_at").empty()) return std::nullopt;
  return id;
}

// ---- The journal side of a running plan ----

rj::Entry App::EntrySnapshot(EnrollmentRun& run) { return run.entry(); }

// A run without a plan id is never journaled. The write mutex is taken before the entry lock,
// matching FlushJournal. A copy of the entry is restored when the write fails, so the in-memory
// entry never runs ahead of the disk.
Error App::JournalRun(EnrollmentRun& run, const std::function<void(rj::Entry&)>& change) {
  if (run.PlanID().empty()) return Error();
  std::lock_guard<std::mutex> w(run.WriteMutex());
  return run.WithEntry([&](rj::Entry& entry) {
    rj::Entry before = entry;
    if (change) change(entry);
    Error err = journal->Write(entry);
    if (err) entry = std::move(before);
    return err;
  });
}

// Holds the same write mutex as JournalRun, so a background flush and a journaled change never
// write concurrently.
Error App::FlushJournal(EnrollmentRun& run) {
  if (run.PlanID().empty()) return Error();
  std::lock_guard<std::mutex> w(run.WriteMutex());
  return journal->Write(run.entry());
}

// Held final entries and the state of the pass that writes them. Shared with the retry timer,
// which may fire after the application has stopped the pass.
struct App::CatchUp {
  std::mutex mu;
  std::map<std::string, rj::Entry> held;  // by plan id
  // True from the moment a pass is scheduled until it returns.
  bool running = false;
  // Set when a wake arrives during a pass; the finished pass then schedules a retry.
  bool wake = false;
  // Set only by StopJournalCatchUp, never cleared here; blocks new passes and timers.
  bool stopped = false;
  // Counts passes scheduled by the retry timer, capped at three.
  int retries = 0;
  std::shared_ptr<Timer> timer;
  // Cancels the current pass's timeout token; null when no pass is inside its batch.
  CancelFunc cancel_pass;
  WorkCounter passes;
  App* app = nullptr;
};

void App::InitJournalCatchUp() {
  catch_up_ = std::make_shared<CatchUp>();
  catch_up_->app = this;
}

// Finishes the entry with one timestamp for completed and settled, then applies the caller's
// change and flushes. On a failed write, a copy is held by plan id for the catch-up pass; a later
// failure for the same plan replaces it. The plan stops being live either way, and a pass is woken
// even when nothing is held.
void App::JournalTerminal(EnrollmentRun& run, std::string_view outcome, const std::function<void(rj::Entry&)>& change) {
  if (run.PlanID().empty()) return;
  const WallTime now = clock_.Now().wall;
  run.WithEntry([&](rj::Entry& entry) {
    entry.state = std::string(rj::kStateFinished);
    entry.outcome = std::string(outcome);
    entry.completed_at = now;
    entry.settled_at = now;
    if (change) change(entry);
  });
  if (Error err = FlushJournal(run)) {
    diag::Line("PLAN", Sprintf("journal write of the final entry failed, held for a later write: %v", err));
    std::lock_guard<std::mutex> g(catch_up_->mu);
    catch_up_->held[run.PlanID()] = run.entry();
  }
  plans.EndLive(run.PlanID());
  WakeJournalCatchUp();
}

// Returns a copy, so callers can read it without holding the catch-up mutex.
std::map<std::string, rj::Entry> App::HeldFinalEntries() {
  std::lock_guard<std::mutex> g(catch_up_->mu);
  return catch_up_->held;
}

bool App::PlanBusy() { return plans.Busy(); }

// Starts a pass unless the pass is stopped or one is running (then marks it wanted). Called with
// state->mu held; the application is alive while the pass is not stopped (stopping waits for
// the passes it let start).
void App::StartCatchUpPassLocked(const std::shared_ptr<CatchUp>& state) {
  if (state->stopped) return;
  if (state->running) {
    state->wake = true;
    return;
  }
  state->running = true;
  state->wake = false;
  // Counted before the task starts, so StopJournalCatchUp's Wait covers a pass that is scheduled
  // but not yet running.
  state->passes.Add();
  App* app = state->app;
  app->StartTask("journal catch-up", [app, state] {
    app->RunCatchUpPass();
    state->passes.Done();
  });
}

void App::WakeJournalCatchUp() {
  std::lock_guard<std::mutex> g(catch_up_->mu);
  StartCatchUpPassLocked(catch_up_);
}

// The pass does nothing while a plan is busy. It writes up to 32 held entries in plan-id order
// under a 10 s timeout, and a stop that arrived first cancels that timeout at once. An entry is
// dropped from held only if the held copy is unchanged. A busy plan, an expired timeout or a
// failed write counts as failure. Entries past the first 32 wait for a later pass.
void App::RunCatchUpPass() {
  constexpr std::size_t kBatch = 32;
  constexpr auto kPassLimit = std::chrono::seconds(10);
  CatchUp& c = *catch_up_;
  bool failed = false;
  if (!PlanBusy()) {
    std::vector<rj::Entry> batch;
    Token pass = Token::Background(clock_);
    {
      std::lock_guard<std::mutex> g(c.mu);
      c.wake = false;
      for (auto& [plan, entry] : c.held) {
        if (batch.size() == kBatch) break;
        batch.push_back(entry);
      }
      auto [limited, cancel] = WithTimeout(Token::Background(clock_), kPassLimit);
      pass = limited;
      c.cancel_pass = cancel;
      if (c.stopped) cancel();
    }
    for (auto& entry : batch) {
      if (pass.Done() || PlanBusy()) {
        failed = true;
        break;
      }
      if (Error err = journal->RestoreTerminalSnapshot(entry)) {
        failed = true;
        continue;
      }
      std::lock_guard<std::mutex> g(c.mu);
      auto it = c.held.find(entry.idempotency_key);
      if (it != c.held.end() && it->second == entry) c.held.erase(it);  // unless replaced meanwhile
    }
    std::lock_guard<std::mutex> g(c.mu);
    // Cancels the pass's own timeout once the batch is done, so the token does not outlive the
    // pass.
    if (c.cancel_pass) c.cancel_pass();
    c.cancel_pass = nullptr;
  }
  const bool busy = PlanBusy();
  std::lock_guard<std::mutex> g(c.mu);
  c.running = false;
  // A retry is scheduled only if a wake came in or the batch failed, no plan is busy, the pass is
  // not stopped and fewer than three retries ran. Delays grow as (n+1)² seconds: 1, 4, then 9. The
  // timer holds a weak_ptr, so it does nothing once the state is gone, and
  // StartCatchUpPassLocked's stopped check covers a timer firing after a stop.
  if ((c.wake || failed) && !busy && !c.stopped && c.retries < 3) {
    const int n = c.retries++;
    const auto delay = std::chrono::seconds((n + 1) * (n + 1));
    std::weak_ptr<CatchUp> weak = catch_up_;
    c.timer = clock_.AfterFunc(clock_.Now().mono + delay, [weak] {
      auto state = weak.lock();
      if (!state) return;
      std::lock_guard<std::mutex> locked(state->mu);
      StartCatchUpPassLocked(state);
    });
  }
}

// Unlike a stop, this leaves stopped false, so the next wake starts passes again. running stays
// true until the interrupted pass returns.
void App::PauseJournalCatchUp() {
  std::lock_guard<std::mutex> g(catch_up_->mu);
  if (catch_up_->cancel_pass) catch_up_->cancel_pass();
  if (catch_up_->timer) catch_up_->timer->Stop();
  catch_up_->timer.reset();
}

void App::StopJournalCatchUp() {
  if (!catch_up_) return;
  {
    std::lock_guard<std::mutex> g(catch_up_->mu);
    catch_up_->stopped = true;
    if (catch_up_->cancel_pass) catch_up_->cancel_pass();
    if (catch_up_->timer) catch_up_->timer->Stop();
    catch_up_->timer.reset();
  }
  // Waits outside the lock, because a running pass takes the same mutex and would otherwise never
  // finish.
  catch_up_->passes.Wait();
}

// ---- Pruning, recovery and history ----

void App::PruneJournal(WallTime now) {
  // Prune errors are only logged; deleted entries are reported even when an error also occurred.
  rj::PruneResult pruned = journal->Prune(now);
  if (pruned.error) diag::Line("PLAN", Sprintf("journal prune failed: %v", pruned.error));
  if (pruned.deleted > 0) {
    diag::Line("PLAN",
               Sprintf("pruned %d settled plan entries older than %d days", static_cast<std::int64_t>(pruned.deleted),
                       static_cast<std::int64_t>(rj::kPruneAgeDays)));
  }
}

// After verifying the owner, and under recover_mu_ so recoveries do not overlap, prunes and lists
// the journal. Each of the owner's unsettled, not live, not cancelled-before-start entries is
// tried: settled ones count as resolved, the rest as pending. A list failure returns "internal"
// with zero counts. The catch-up pass is woken after the lock is released.
RecoverPlansResult App::RecoverPlans(const std::string& credential) {
  RecoverPlansResult result;
  auto owner = ResolveOwner(credential);
  if (!owner) {
    result.code = "account_unverified";
    return result;
  }
  {
    std::lock_guard<std::mutex> recovering(recover_mu_);
    PruneJournal(clock_.Now().wall);
    auto listed = journal->List();
    if (!listed.ok()) {
      result.code = "internal";
    } else {
      for (const rj::Entry& entry : listed->entries) {
        if (entry.user_id != *owner || entry.Settled() || entry.state == rj::kStateCancelledBeforeStart) continue;
        if (plans.IsLive(entry.idempotency_key)) continue;
        if (RecoverEntry(*owner, entry.idempotency_key)) {
          ++result.resolved;
        } else {
          ++result.pending;
        }
      }
    }
  }
  WakeJournalCatchUp();
  return result;
}

// The start lock keeps a plan from going live or being claimed for this id while the entry is
// inspected. A held final entry of this owner is written first, so the journal read that follows
// sees it. Settled entries report true, cancelled-before-start ones false. Otherwise the entry is
// claimed, settled outside the start lock, and released.
bool App::RecoverEntry(const std::string& owner, const std::string& plan_id) {
  rj::Entry claimed;
  {
    auto starting = plans.LockStart();
    if (plans.IsLive(plan_id) || plans.IsRecovering(plan_id)) return false;
    std::optional<rj::Entry> held;
    {
      std::lock_guard<std::mutex> g(catch_up_->mu);
      auto it = catch_up_->held.find(plan_id);
      if (it != catch_up_->held.end() && it->second.user_id == owner) held = it->second;
    }
    if (held) {
      // A failed write leaves the held copy in place and the entry pending.
      if (journal->RestoreTerminalSnapshot(*held)) return false;
      std::lock_guard<std::mutex> g(catch_up_->mu);
      auto it = catch_up_->held.find(plan_id);
      if (it != catch_up_->held.end() && it->second == *held) catch_up_->held.erase(it);
    }
    auto found = journal->Find(plan_id);
    if (!found.ok() || !found->found || found->entry.user_id != owner) return false;
    if (found->entry.Settled() || found->entry.state == rj::kStateCancelledBeforeStart) {
      return found->entry.Settled();
    }
    claimed = found->entry;
    if (!plans.ClaimForRecovery(plan_id)) return false;
  }
  // An entry left "armed" once a submission was possible may have sent its request: the
  // "submitting" state reaches the disk on a task of its own, after the request went out.
  const bool may_have_submitted =
      claimed.state == rj::kStateArmed && claimed.submit_from && clock_.Now().wall >= *claimed.submit_from;
  // For example, an entry still "armed" whose submit_from lies 10 s in the past counts as
  // uncertain. One whose submit_from is still ahead, or unset, does not, and settles as
  // interrupted unless it already has another outcome.
  const bool uncertain = claimed.state == rj::kStateSubmitting || may_have_submitted ||
                         (claimed.state == rj::kStateFinished && claimed.outcome == rj::kOutcomeUncertain);
  const bool resolved = SettleRecovered(std::move(claimed), uncertain);
  plans.ReleaseRecovery(plan_id);
  return resolved;
}

// Returns false without writing when the stored entry moved on since it was read. The outcome
// becomes uncertain when the caller says so. An empty outcome, or one starting with
// "interrupted_", becomes kOutcomeInterrupted; any other outcome is kept. A failed write returns
// false, leaving the entry pending.
bool App::SettleRecovered(rj::Entry entry, bool uncertain) {
  if (!RecoverySnapshotCurrent(entry)) return false;
  const WallTime now = clock_.Now().wall;
  entry.state = std::string(rj::kStateFinished);
  entry.completed_at = now;
  entry.settled_at = now;
  if (uncertain) {
    entry.outcome = std::string(rj::kOutcomeUncertain);
  } else if (entry.outcome.empty() || entry.outcome.rfind("interrupted_", 0) == 0) {
    entry.outcome = std::string(rj::kOutcomeInterrupted);
  }
  if (Error err = journal->Write(entry)) {
    diag::Line("PLAN", Sprintf("journal write failed during recovery: %v", err));
    return false;
  }
  return entry.Settled();
}

// Entries not claimed for recovery pass unchecked. A claimed entry passes only if no plan has gone
// live for it and the owner's stored copy is still unsettled and matches on state, outcome, target
// and fallback flag. Any difference means another writer got there first.
bool App::RecoverySnapshotCurrent(const rj::Entry& entry) {
  if (!plans.IsRecovering(entry.idempotency_key)) return true;
  if (plans.IsLive(entry.idempotency_key)) return false;
  auto stored = journal->ReadOwnedSnapshot(entry.user_id, entry.idempotency_key);
  if (!stored.ok() || !stored->found) return false;
  const rj::Entry& now = stored->entry;
  return !now.Settled() && now.state == entry.state && now.outcome == entry.outcome &&
         now.target_lv == entry.target_lv && now.is_fallback == entry.is_fallback;
}

// Uses the same owner check as recovery. Unsettled entries are listed too; only
// cancelled-before-start ones are left out.
PlanHistoryResult App::PlanHistory(const std::string& credential) {
  PlanHistoryResult result;
  auto owner = ResolveOwner(credential);
  if (!owner) {
    result.code = "account_unverified";
    return result;
  }
  auto listed = journal->List();
  if (!listed.ok()) {
    result.code = "internal";
    return result;
  }
  for (const rj::Entry& e : listed->entries) {
    if (e.user_id != *owner || e.state == rj::kStateCancelledBeforeStart) continue;
    result.entries.push_back(
        {e.target_lv, e.state, e.outcome, e.is_fallback, e.started_at, e.completed_at, e.waitlisted_lvs});
  }
  // Newest first; the zero time (never set) is the oldest.
  std::stable_sort(result.entries.begin(), result.entries.end(),
                   [](const PlanHistoryEntry& a, const PlanHistoryEntry& b) {
                     // stable_sort keeps the journal's order among entries with equal or missing
                     // start times.
                     const WallTime ta = a.started_at.value_or(WallTime::min());
                     const WallTime tb = b.started_at.value_or(WallTime::min());
                     return ta > tb;
                   });
  return result;
}

json ToJSON(const PlanHistoryResult& r) {
  json entries = json::array();
  for (const PlanHistoryEntry& e : r.entries) {
    // Both times go through rj::FormatTime, so an unset time is formatted rather than omitted,
    // while waitlisted_lvs is left out when empty.
    json item = {{"target_lv", e.target_lv},
                 {"state", e.state},
                 {"outcome", e.outcome},
                 {"is_fallback", e.is_fallback},
                 {"started_at", rj::FormatTime(e.started_at)},
                 {"completed_at", rj::FormatTime(e.completed_at)}};
    if (!e.waitlisted_lvs.empty()) item["waitlisted_lvs"] = e.waitlisted_lvs;
    entries.push_back(std::move(item));
  }
  return json{{"entries", std::move(entries)}, {"code", r.code}};
}

json ToJSON(const RecoverPlansResult& r) {
  return json{{"resolved", r.resolved}, {"pending", r.pending}, {"code", r.code}};
}

}  // namespace tav::app
