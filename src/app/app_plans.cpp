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
  std::string id = text::Lower(text::TrimSpace(text));
  if (!IsPlanID(id)) return std::nullopt;
  return id;
}

std::optional<std::string> App::resolveOwner(const std::string& credential) {
  if (!httpClient) return std::nullopt;
  http::Request request = http::Request::Get(profile_.SupabaseURL + "/auth/v1/user");
  request.headers.emplace_back("apikey", profile_.SupabaseKey);
  request.headers.emplace_back("Authorization", "Bearer " + credential);
  request.timeout = std::chrono::seconds(10);
  auto response = httpClient->Do(Token::Background(clock_), request);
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

rj::Entry App::entrySnapshot(EnrollmentRun& run) { return run.entry(); }

Error App::journalRun(EnrollmentRun& run, const std::function<void(rj::Entry&)>& change) {
  if (run.planID().empty()) return Error();
  std::lock_guard<std::mutex> w(run.writeMutex());
  return run.withEntry([&](rj::Entry& entry) {
    rj::Entry before = entry;
    if (change) change(entry);
    Error err = journal->Write(entry);
    if (err) entry = std::move(before);
    return err;
  });
}

Error App::flushJournal(EnrollmentRun& run) {
  if (run.planID().empty()) return Error();
  std::lock_guard<std::mutex> w(run.writeMutex());
  return journal->Write(run.entry());
}

// Held final entries and the state of the pass that writes them. Shared with the retry timer,
// which may fire after the application has stopped the pass.
struct App::CatchUp {
  std::mutex mu;
  std::map<std::string, rj::Entry> held;  // by plan id
  bool running = false;
  bool wake = false;
  bool stopped = false;
  int retries = 0;
  std::shared_ptr<Timer> timer;
  CancelFunc cancelPass;
  WaitGroup passes;
  App* app = nullptr;
};

void App::initJournalCatchUp() {
  catchUp_ = std::make_shared<CatchUp>();
  catchUp_->app = this;
}

void App::journalTerminal(EnrollmentRun& run, std::string_view outcome, const std::function<void(rj::Entry&)>& change) {
  if (run.planID().empty()) return;
  const WallTime now = clock_.Now().wall;
  run.withEntry([&](rj::Entry& entry) {
    entry.State = std::string(rj::kStateFinished);
    entry.Outcome = std::string(outcome);
    entry.CompletedAt = now;
    entry.SettledAt = now;
    if (change) change(entry);
  });
  if (Error err = flushJournal(run)) {
    diag::Line("PLAN", Sprintf("journal write of the final entry failed, held for a later write: %v", err));
    std::lock_guard<std::mutex> g(catchUp_->mu);
    catchUp_->held[run.planID()] = run.entry();
  }
  plans.endLive(run.planID());
  wakeJournalCatchUp();
}

std::map<std::string, rj::Entry> App::heldFinalEntries() {
  std::lock_guard<std::mutex> g(catchUp_->mu);
  return catchUp_->held;
}

bool App::planBusy() { return plans.busy(); }

// Starts a pass unless the pass is stopped or one is running (then marks it wanted). Called with
// state->mu held; the application is alive while the pass is not stopped (stopping waits for
// the passes it let start).
void App::startCatchUpPassLocked(const std::shared_ptr<CatchUp>& state) {
  if (state->stopped) return;
  if (state->running) {
    state->wake = true;
    return;
  }
  state->running = true;
  state->wake = false;
  state->passes.Add();
  App* app = state->app;
  app->go("journal catch-up", [app, state] {
    app->runCatchUpPass();
    state->passes.DoneOne();
  });
}

void App::wakeJournalCatchUp() {
  std::lock_guard<std::mutex> g(catchUp_->mu);
  startCatchUpPassLocked(catchUp_);
}

void App::runCatchUpPass() {
  constexpr std::size_t kBatch = 32;
  constexpr auto kPassLimit = std::chrono::seconds(10);
  CatchUp& c = *catchUp_;
  bool failed = false;
  if (!planBusy()) {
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
      c.cancelPass = cancel;
      if (c.stopped) cancel();
    }
    for (auto& entry : batch) {
      if (pass.Done() || planBusy()) {
        failed = true;
        break;
      }
      if (Error err = journal->RestoreTerminalSnapshot(entry)) {
        failed = true;
        continue;
      }
      std::lock_guard<std::mutex> g(c.mu);
      auto it = c.held.find(entry.IdempotencyKey);
      if (it != c.held.end() && it->second == entry) c.held.erase(it);  // unless replaced meanwhile
    }
    std::lock_guard<std::mutex> g(c.mu);
    if (c.cancelPass) c.cancelPass();
    c.cancelPass = nullptr;
  }
  const bool busy = planBusy();
  std::lock_guard<std::mutex> g(c.mu);
  c.running = false;
  if ((c.wake || failed) && !busy && !c.stopped && c.retries < 3) {
    const int n = c.retries++;
    const auto delay = std::chrono::seconds((n + 1) * (n + 1));
    std::weak_ptr<CatchUp> weak = catchUp_;
    c.timer = clock_.AfterFunc(clock_.Now().mono + delay, [weak] {
      auto state = weak.lock();
      if (!state) return;
      std::lock_guard<std::mutex> locked(state->mu);
      startCatchUpPassLocked(state);
    });
  }
}

void App::pauseJournalCatchUp() {
  std::lock_guard<std::mutex> g(catchUp_->mu);
  if (catchUp_->cancelPass) catchUp_->cancelPass();
  if (catchUp_->timer) catchUp_->timer->Stop();
  catchUp_->timer.reset();
}

void App::stopJournalCatchUp() {
  if (!catchUp_) return;
  {
    std::lock_guard<std::mutex> g(catchUp_->mu);
    catchUp_->stopped = true;
    if (catchUp_->cancelPass) catchUp_->cancelPass();
    if (catchUp_->timer) catchUp_->timer->Stop();
    catchUp_->timer.reset();
  }
  catchUp_->passes.Wait();
}

// ---- Pruning, recovery and history ----

void App::pruneJournal(WallTime now) {
  rj::PruneResult pruned = journal->Prune(now);
  if (pruned.error) diag::Line("PLAN", Sprintf("journal prune failed: %v", pruned.error));
  if (pruned.deleted > 0) {
    diag::Line("PLAN",
               Sprintf("pruned %d settled plan entries older than %d days", static_cast<std::int64_t>(pruned.deleted),
                       static_cast<std::int64_t>(rj::kPruneAgeDays)));
  }
}

RecoverPlansResult App::RecoverPlans(const std::string& credential) {
  RecoverPlansResult result;
  auto owner = resolveOwner(credential);
  if (!owner) {
    result.code = "account_unverified";
    return result;
  }
  {
    std::lock_guard<std::mutex> recovering(recoverMu_);
    pruneJournal(clock_.Now().wall);
    auto listed = journal->List();
    if (!listed.ok()) {
      result.code = "internal";
    } else {
      for (const rj::Entry& entry : listed->entries) {
        if (entry.UserID != *owner || entry.Settled() || entry.State == rj::kStateCancelledBeforeStart) continue;
        if (plans.isLive(entry.IdempotencyKey)) continue;
        if (recoverEntry(*owner, entry.IdempotencyKey)) {
          ++result.resolved;
        } else {
          ++result.pending;
        }
      }
    }
  }
  wakeJournalCatchUp();
  return result;
}

bool App::recoverEntry(const std::string& owner, const std::string& planID) {
  rj::Entry claimed;
  {
    auto starting = plans.lockStart();
    if (plans.isLive(planID) || plans.isRecovering(planID)) return false;
    std::optional<rj::Entry> held;
    {
      std::lock_guard<std::mutex> g(catchUp_->mu);
      auto it = catchUp_->held.find(planID);
      if (it != catchUp_->held.end() && it->second.UserID == owner) held = it->second;
    }
    if (held) {
      if (journal->RestoreTerminalSnapshot(*held)) return false;
      std::lock_guard<std::mutex> g(catchUp_->mu);
      auto it = catchUp_->held.find(planID);
      if (it != catchUp_->held.end() && it->second == *held) catchUp_->held.erase(it);
    }
    auto found = journal->Find(planID);
    if (!found.ok() || !found->found || found->entry.UserID != owner) return false;
    if (found->entry.Settled() || found->entry.State == rj::kStateCancelledBeforeStart) {
      return found->entry.Settled();
    }
    claimed = found->entry;
    if (!plans.claimForRecovery(planID)) return false;
  }
  // An entry left "armed" once a submission was possible may have sent its request: the
  // "submitting" state reaches the disk on a task of its own, after the request went out.
  const bool mayHaveSubmitted =
      claimed.State == rj::kStateArmed && claimed.SubmitFrom && clock_.Now().wall >= *claimed.SubmitFrom;
  const bool uncertain = claimed.State == rj::kStateSubmitting || mayHaveSubmitted ||
                         (claimed.State == rj::kStateFinished && claimed.Outcome == rj::kOutcomeUncertain);
  const bool resolved = settleRecovered(std::move(claimed), uncertain);
  plans.releaseRecovery(planID);
  return resolved;
}

bool App::settleRecovered(rj::Entry entry, bool uncertain) {
  if (!recoverySnapshotCurrent(entry)) return false;
  const WallTime now = clock_.Now().wall;
  entry.State = std::string(rj::kStateFinished);
  entry.CompletedAt = now;
  entry.SettledAt = now;
  if (uncertain) {
    entry.Outcome = std::string(rj::kOutcomeUncertain);
  } else if (entry.Outcome.empty() || entry.Outcome.rfind("interrupted_", 0) == 0) {
    entry.Outcome = std::string(rj::kOutcomeInterrupted);
  }
  if (Error err = journal->Write(entry)) {
    diag::Line("PLAN", Sprintf("journal write failed during recovery: %v", err));
    return false;
  }
  return entry.Settled();
}

bool App::recoverySnapshotCurrent(const rj::Entry& entry) {
  if (!plans.isRecovering(entry.IdempotencyKey)) return true;
  if (plans.isLive(entry.IdempotencyKey)) return false;
  auto stored = journal->ReadOwnedSnapshot(entry.UserID, entry.IdempotencyKey);
  if (!stored.ok() || !stored->found) return false;
  const rj::Entry& now = stored->entry;
  return !now.Settled() && now.State == entry.State && now.Outcome == entry.Outcome && now.TargetLV == entry.TargetLV &&
         now.IsFallback == entry.IsFallback;
}

PlanHistoryResult App::PlanHistory(const std::string& credential) {
  PlanHistoryResult result;
  auto owner = resolveOwner(credential);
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
    if (e.UserID != *owner || e.State == rj::kStateCancelledBeforeStart) continue;
    result.entries.push_back(
        {e.TargetLV, e.State, e.Outcome, e.IsFallback, e.StartedAt, e.CompletedAt, e.WaitlistedLVs});
  }
  // Newest first; the zero time (never set) is the oldest.
  std::stable_sort(result.entries.begin(), result.entries.end(),
                   [](const PlanHistoryEntry& a, const PlanHistoryEntry& b) {
                     const WallTime ta = a.startedAt.value_or(WallTime::min());
                     const WallTime tb = b.startedAt.value_or(WallTime::min());
                     return ta > tb;
                   });
  return result;
}

json ToJSON(const PlanHistoryResult& r) {
  json entries = json::array();
  for (const PlanHistoryEntry& e : r.entries) {
    json item = {{"target_lv", e.targetLV},
                 {"state", e.state},
                 {"outcome", e.outcome},
                 {"is_fallback", e.isFallback},
                 {"started_at", rj::FormatTime(e.startedAt)},
                 {"completed_at", rj::FormatTime(e.completedAt)}};
    if (!e.waitlistedLVs.empty()) item["waitlisted_lvs"] = e.waitlistedLVs;
    entries.push_back(std::move(item));
  }
  return json{{"entries", std::move(entries)}, {"code", r.code}};
}

json ToJSON(const RecoverPlansResult& r) {
  return json{{"resolved", r.resolved}, {"pending", r.pending}, {"code", r.code}};
}

}  // namespace tav::app
