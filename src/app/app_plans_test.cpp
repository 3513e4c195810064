// Plan identity, owner resolution, the journal side of runs, recovery, history, the run adapter,
// the sleep lock and notifications, against a real journal folder and the account backend double.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <thread>

#include "app/app.h"
#include "base/diag/diag.h"
#include "base/timeutil/timeutil.h"
#include "lvcatalog/test_portal.h"
#include "testbed/services/account_backend.h"
#include "webfetch/testing/fake_navigator.h"

namespace tav::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace rj = runjournal;

const std::string kOwner = "5d7b2e4a-1111-4c1a-9a55-000000000001";
const std::string kOther = "5d7b2e4a-2222-4c1a-9a55-000000000002";
const std::string kPlanA = "0f8fad5b-d9cb-469f-a165-70867728950a";
const std::string kPlanB = "0f8fad5b-d9cb-469f-a165-70867728950b";
const std::string kPlanC = "0f8fad5b-d9cb-469f-a165-70867728950c";
const std::string kPlanD = "0f8fad5b-d9cb-469f-a165-70867728950d";
const std::string kPlanE = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kPlanF = "0f8fad5b-d9cb-469f-a165-70867728950f";

TEST(Canonicalise, AcceptsOnlyTheCanonicalUUIDForm) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Canonicalise trims surrounding whitespace and lowercases the hex digits, but braces, missing
  // dashes, a short last group or a non-hex digit all give nullopt, and so does the empty string.
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"  0F8FAD5B-D9CB-469F-A165-70867728950E\t\n", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", std::nullopt},
      {"0f8fad5bd9cb469fa16570867728950e", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonicalise(c.in), c.out) << c.in;
}

TEST(FailureCodes, ByExactFailureText) {
  // FailureCode matches the whole text case-sensitively: the lowercased login message and an
  // unknown text both fall to "other", and two different wordings share "verification_timeout".
  const std::pair<std::string, std::string> cases[] = {
      {"Invalid start time format", "internal_error"},
      {"University login required", "session_expired_pre_submit"},
      {"University portal refused requests", "portal_unreachable"},
      {"Registration could not be authorized", "dispatch_error"},
      {"No registration confirmed before retry limit", "verification_timeout"},
      {"No registration confirmed before retry deadline", "verification_timeout"},
      {"university login required", "other"},
      {"Enrollment ended without a result", "other"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(FailureCode(text), code) << text;
}

// Fails every write while `fail` is set.
class SwitchableFs : public atomicfile::PosixFileSystem {
 public:
  // Checked on every write and atomic because the app's background tasks write from other threads;
  // tests flip it around single calls to simulate a full disk.
  std::atomic<bool> fail{false};
  Error WriteAll(int fd, std::string_view data, const std::string& path) override {
    // While failing, no bytes reach the descriptor, so the journal file keeps its previous
    // content; otherwise the write goes through to the real file system.
    if (fail) return Errorf("write %s: %s", path, "No space left on device");
    return PosixFileSystem::WriteAll(fd, data, path);
  }
};

// Stands in for the platform sleep inhibitor and counts only real transitions, so a test can tell
// one lock held across two runs from two separate locks.
class FakePower final : public platform::PowerRequest {
 public:
  std::atomic<int> enables{0}, disables{0};
  std::atomic<bool> active{false};
  std::atomic<bool> broken{false};
  Error Enable() override {
    if (broken) return Error::New("logind Inhibit: no such service");
    // exchange returns the old flag, so a second Enable while already active leaves enables
    // unchanged; a broken instance fails before touching the flag at all.
    if (!active.exchange(true)) ++enables;
    return Error();
  }
  Error Disable() override {
    // Likewise a Disable while inactive counts nothing, which lets a test prove that a surplus
    // release switched nothing.
    if (active.exchange(false)) ++disables;
    return Error();
  }
  bool Active() const override { return active; }
};

class FakeNotifier final : public platform::Notifier {
 public:
  // mu guards shown because toasts are shown from app tasks while the test reads the list under
  // the same mutex.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;
  std::atomic<bool> broken{false};
  Error Show(const std::string& title, const std::string& body) override {
    // The broken check comes before the lock, so a failing Show records nothing in shown.
    if (broken) return Error::New("notification service: The name is not activatable");
    std::lock_guard<std::mutex> g(mu);
    shown.emplace_back(title, body);
    return Error();
  }
};

// One emitted app event, captured by the fixture's emit_event hook in the order the app emitted
// it.
struct Event {
  std::string name;
  json payload;
};

class PlanTest : public ::testing::Test {
 protected:
  // Each test gets a fresh journal folder, a running account backend with one confirmed and one
  // unconfirmed user, and an App wired to the fakes; store_ is a second view of the same folder
  // used to arrange and check entries.
  void SetUp() override {
    // Process id plus test name keeps concurrently running test binaries and individual tests from
    // sharing a folder; the remove_all first clears leftovers of an earlier aborted run.
    dir_ = std::filesystem::temp_directory_path() / ("tav-plans-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);

    testbed::AccountBackend::Options options;
    options.api_key = "sb_publishable_test";
    auto accounts = testbed::AccountBackend::Start(options);
    ASSERT_TRUE(accounts.ok()) << accounts.error().Message();
    accounts_ = std::move(*accounts);
    // kOwner gets a confirmation time and kOther gets none, which is what makes ResolveOwner
    // accept only the first.
    accounts_->AddUser({kOwner, "anna@example.test", clock_.Now().wall});
    accounts_->AddUser({kOther, "ben@example.test", std::nullopt});
    // token_ is the owner's valid access token used by most calls below.
    token_ = accounts_->IssueToken(kOwner);

    environment::Profile profile;
    profile.name = "staging";
    profile.supabase_url = accounts_->BaseUrl();
    profile.supabase_key = "sb_publishable_test";
    profile.lpis_origin = "https://lpis.test";
    AppOptions app_options;
    // App and store_ point at the same folder, but only the app writes through fs_, so fs_.fail
    // affects the app's journal writes alone.
    app_options.journal_dir = rj::FixedDir(dir_);
    app_options.journal_fs = &fs_;
    auto power = std::make_unique<FakePower>();
    // Raw pointers are kept before ownership moves into the app; they stay valid while app_ lives,
    // and TearDown resets app_ before anything else.
    power_ = power.get();
    app_options.power = std::move(power);
    auto notifier = std::make_unique<FakeNotifier>();
    notifier_ = notifier.get();
    app_options.notifier = std::move(notifier);
    app_ = NewApp(profile, clock_, std::move(app_options));
    // Called from app tasks on other threads, hence the events_mu_ lock that Events and HasLine
    // also take.
    app_->emit_event = [this](const std::string& name, const json& payload) {
      std::lock_guard<std::mutex> g(events_mu_);
      events_.push_back({name, payload});
    };
    // Diagnostic lines are captured under the same mutex so HasLine can search printed log text.
    diag::SetSinkForTesting([this](const std::string& line) {
      std::lock_guard<std::mutex> g(events_mu_);
      lines_.push_back(line);
    });
    // store_ does not use fs_: its writes succeed even while fs_.fail is set, which lets a test
    // play another writer during a disk failure.
    store_ = std::make_unique<rj::Store>(rj::StoreOptions{rj::FixedDir(dir_), &clock_, nullptr});
  }

  void TearDown() override {
    // The app goes first so any of its remaining tasks still log to a live sink that refers to
    // this fixture; only then is the sink cleared and the folder removed.
    app_.reset();
    diag::SetSinkForTesting(nullptr);
    std::filesystem::remove_all(dir_);
  }

  rj::Entry Stored(const std::string& owner, const std::string& plan, std::string state, std::string outcome = "",
                   int started_minute = 0) {
    rj::Entry e;
    e.user_id = owner;
    e.idempotency_key = plan;
    e.state = std::move(state);
    e.outcome = std::move(outcome);
    e.target_lv = "4711";
    // Only relative minutes matter here: entries with equal started_minute get identical start
    // times.
    e.started_at = WallTime(std::chrono::minutes(29'000'000 + started_minute));
    EXPECT_FALSE(store_->Write(e));
    return e;
  }
  rj::Entry Read(const std::string& owner, const std::string& plan) {
    auto snap = store_->ReadOwnedSnapshot(owner, plan);
    // Fails the test when the entry is missing; the empty Entry returned then keeps the caller's
    // comparisons from crashing.
    EXPECT_TRUE(snap.ok() && snap->found) << plan;
    return snap.ok() ? snap->entry : rj::Entry{};
  }

  // An armed run of the current generation, registered as plan control would.
  std::shared_ptr<EnrollmentRun> Arm(const std::string& plan) {
    // Installing with an empty target gives a run whose entry has target_lv "", which the
    // failed-write test relies on.
    auto run = app_->plans.Install(Token::Background(clock_), kOwner, plan, "");
    // WithEntry changes only the in-memory entry; JournalRun then applies the armed state and
    // writes it, so the stored entry is armed and started at the fake clock's current time.
    run->WithEntry([&](rj::Entry& e) {
      e.state = std::string(rj::kStateStarting);
      e.started_at = clock_.Now().wall;
    });
    EXPECT_FALSE(app_->JournalRun(*run, [](rj::Entry& e) { e.state = std::string(rj::kStateArmed); }));
    return run;
  }

  std::vector<Event> Events(const std::string& name = "") {
    // An empty name returns every captured event; a copy is returned so callers inspect it without
    // holding the lock.
    std::lock_guard<std::mutex> g(events_mu_);
    std::vector<Event> out;
    for (auto& e : events_) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    return out;
  }
  bool HasLine(const std::string& text) {
    // Substring match against every captured diagnostic line, for checking printed messages by
    // prefix.
    std::lock_guard<std::mutex> g(events_mu_);
    for (auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The fake clock starts at a fixed instant and moves only on Advance, which is how retry timers
  // are triggered deterministically.
  FakeClock clock_{WallTime(std::chrono::seconds(1'760'000'000))};
  std::filesystem::path dir_;
  SwitchableFs fs_;
  FakePower* power_ = nullptr;
  FakeNotifier* notifier_ = nullptr;
  std::unique_ptr<testbed::AccountBackend> accounts_;
  std::string token_;
  std::unique_ptr<App> app_;
  std::unique_ptr<rj::Store> store_;
  std::mutex events_mu_;
  std::vector<Event> events_;
  std::vector<std::string> lines_;
};

TEST_F(PlanTest, OwnerResolution) {
  // Only a valid token of a confirmed account resolves; a malformed token, an unconfirmed account,
  // an expired token and an unreachable backend all give nullopt rather than an error.
  EXPECT_EQ(app_->ResolveOwner(token_), kOwner);
  EXPECT_EQ(app_->ResolveOwner("not-a-token"), std::nullopt);
  EXPECT_EQ(app_->ResolveOwner(accounts_->IssueToken(kOther)), std::nullopt) << "e-mail not confirmed";
  const std::string expired = accounts_->IssueToken(kOwner);
  accounts_->ExpireToken(expired);
  EXPECT_EQ(app_->ResolveOwner(expired), std::nullopt) << "401";
  // The owner lookup goes to the backend's user endpoint, which the first recorded request
  // confirms.
  auto requests = accounts_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().path, "/auth/v1/user");
  // TearDown copes with the backend gone because resetting a null unique_ptr does nothing.
  accounts_.reset();  // backend gone: transport error
  EXPECT_EQ(app_->ResolveOwner(token_), std::nullopt);
}

TEST_F(PlanTest, RecoverySettlesCutOffPlansOnceAndLeavesOthersAlone) {
  Stored(kOwner, kPlanA, "armed");
  Stored(kOwner, kPlanB, "submitting");
  Stored(kOwner, kPlanC, "starting", "interrupted_by_update");
  Stored(kOwner, kPlanD, "cancelled_before_start");
  Stored(kOther, kPlanE, "armed");
  Stored(kOwner, kPlanF, "armed");
  // Installing F makes it live in the registry without changing its stored entry, so recovery must
  // skip it even though the file says armed.
  app_->plans.Install(Token::Background(clock_), kOwner, kPlanF, "");
  RecoverPlansResult r = app_->RecoverPlans(token_);
  // The three resolved are A, B and C; D is already a settled tombstone, E belongs to kOther and F
  // is live.
  EXPECT_EQ(r.resolved, 3);
  EXPECT_EQ(r.pending, 0);
  EXPECT_EQ(r.code, "");
  EXPECT_EQ(ToJSON(r), (json{{"resolved", 3}, {"pending", 0}, {"code", ""}}));

  rj::Entry a = Read(kOwner, kPlanA), b = Read(kOwner, kPlanB), c = Read(kOwner, kPlanC);
  EXPECT_EQ(a.state, "finished");
  EXPECT_EQ(a.outcome, "interrupted");
  EXPECT_TRUE(a.Settled());
  EXPECT_EQ(b.outcome, "uncertain") << "it was submitting: a request may have reached the portal";
  EXPECT_TRUE(b.Settled());
  EXPECT_EQ(c.outcome, "interrupted");
  EXPECT_EQ(Read(kOwner, kPlanD).state, "cancelled_before_start");
  EXPECT_FALSE(Read(kOther, kPlanE).Settled()) << "another owner's plan";
  EXPECT_EQ(Read(kOwner, kPlanF).state, "armed") << "a live plan is not touched";

  // A second pass finds every unsettled entry of the owner already settled, so it resolves and
  // counts nothing.
  r = app_->RecoverPlans(token_);
  EXPECT_EQ(r.resolved, 0);
  EXPECT_EQ(r.pending, 0);

  // An unresolvable token stops recovery before any entry is touched.
  EXPECT_EQ(app_->RecoverPlans("expired").code, "account_unverified");
}

TEST_F(PlanTest, RecoveryKeepsAnOutcomeAndCountsAFailedWriteAsPending) {
  Stored(kOwner, kPlanA, "finished", "uncertain");  // final but never settled
  Stored(kOwner, kPlanB, "armed");
  fs_.fail = true;
  // Both unsettled entries fail to write and are counted as pending rather than resolved; the
  // failure is printed, not returned as a code.
  RecoverPlansResult r = app_->RecoverPlans(token_);
  EXPECT_EQ(r.resolved, 0);
  EXPECT_EQ(r.pending, 2);
  EXPECT_TRUE(HasLine("---> [PLAN] journal write failed during recovery: "));
  fs_.fail = false;
  // Once writes work the same two entries resolve: A keeps its recorded uncertain outcome and only
  // gains settlement, while B becomes interrupted.
  r = app_->RecoverPlans(token_);
  EXPECT_EQ(r.resolved, 2);
  EXPECT_EQ(Read(kOwner, kPlanA).outcome, "uncertain");
  EXPECT_EQ(Read(kOwner, kPlanB).outcome, "interrupted");
}

TEST_F(PlanTest, RecoveryAndHistoryAnswerInternalWhenTheFolderCannotBeListed) {
  std::filesystem::remove_all(dir_);
  { std::ofstream(dir_.string()) << "not a folder"; }
  EXPECT_EQ(app_->RecoverPlans(token_).code, "internal");
  PlanHistoryResult h = app_->PlanHistory(token_);
  EXPECT_EQ(h.code, "internal");
  // Even on failure the JSON carries an empty entries array, not a missing key.
  EXPECT_EQ(ToJSON(h)["entries"], json::array());
  // The folder path is now a file, so remove cleans it up before TearDown.
  std::filesystem::remove(dir_);
}

TEST_F(PlanTest, HistoryIsTheOwnersPlansNewestFirstWithStableTies) {
  PlanHistoryResult empty = app_->PlanHistory(token_);
  // With no entries, history serialises to an empty array and an empty code.
  EXPECT_EQ(ToJSON(empty), (json{{"entries", json::array()}, {"code", ""}}));

  Stored(kOwner, kPlanA, "armed", "", 5);
  Stored(kOwner, kPlanB, "finished", "success", 9);
  Stored(kOwner, kPlanC, "armed", "", 5);  // same start as A: keeps file-name order (A before C)
  Stored(kOwner, kPlanD, "cancelled_before_start", "", 20);
  Stored(kOther, kPlanE, "armed", "", 30);
  rj::Entry f = Stored(kOwner, kPlanF, "submitting", "", 1);
  // F is rewritten with waitlist data after Stored, so its entry carries the optional fields
  // checked below.
  f.waitlisted_lvs = {"1234", "5678"};
  f.is_fallback = true;
  ASSERT_FALSE(store_->Write(f));

  // Four entries are expected: B at minute 9, then A and C tied at minute 5, then F at minute 1; D
  // is a tombstone and E another owner's, so both are left out.
  PlanHistoryResult h = app_->PlanHistory(token_);
  ASSERT_EQ(h.code, "");
  ASSERT_EQ(h.entries.size(), 4u);
  json j = ToJSON(h);
  EXPECT_EQ(j["entries"][0]["outcome"], "success");
  EXPECT_EQ(j["entries"][1]["state"], "armed");
  EXPECT_EQ(j["entries"][2]["state"], "armed");
  EXPECT_EQ(h.entries[1].started_at, h.entries[2].started_at);
  EXPECT_EQ(j["entries"][3]["waitlisted_lvs"], (json{"1234", "5678"}));
  EXPECT_EQ(j["entries"][3]["is_fallback"], true);
  // An unset completion time serialises as the zero time, while an empty waitlist is left out
  // entirely.
  EXPECT_EQ(j["entries"][1]["completed_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j["entries"][1].contains("waitlisted_lvs"));
  EXPECT_EQ(h.entries[1].target_lv, "4711");

  // Ties keep the journal's file-name order, also for more entries than a small sort handles.
  for (int i = 0; i < 24; ++i) {
    char plan[40];
    // (i*7)%24 visits every value 0..23 once because 7 and 24 share no factor, e.g. i=1,2,3,4 give
    // 7,14,21,4, so write order and file-name order differ and a sort that kept write order would
    // not match.
    std::snprintf(plan, sizeof plan, "1a2b3c4d-0000-4000-8000-%012d", (i * 7) % 24);
    rj::Entry e = Stored(kOwner, plan, "armed", "", 100);
    // The target number records write order and is what the two orders are compared by.
    e.target_lv = std::to_string(2000 + i);
    ASSERT_FALSE(store_->Write(e));
  }
  // The order in which List returns these entries is the reference order for ties.
  auto listed = store_->List();
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> file_order;
  for (auto& e : listed->entries) {
    if (e.idempotency_key.rfind("1a2b3c4d-", 0) == 0) file_order.push_back(e.target_lv);
  }
  h = app_->PlanHistory(token_);
  std::vector<std::string> history_order;
  for (auto& e : h.entries) {
    // Minute 100 picks out exactly the 24 entries just written.
    if (e.started_at == WallTime(std::chrono::minutes(29'000'100))) history_order.push_back(e.target_lv);
  }
  ASSERT_EQ(file_order.size(), 24u);
  EXPECT_EQ(history_order, file_order);
  // Minute 100 is later than every earlier entry, so the first of the tied group is also the first
  // history entry.
  EXPECT_EQ(h.entries.front().target_lv, file_order.front()) << "the newest start comes first";

  // An unknown token yields account_unverified instead of anybody's history.
  EXPECT_EQ(app_->PlanHistory("nobody").code, "account_unverified");
}

TEST_F(PlanTest, JournalRunPutsTheEntryBackWhenTheWriteFails) {
  auto run = Arm(kPlanA);
  fs_.fail = true;
  Error err = app_->JournalRun(*run, [](rj::Entry& e) { e.target_lv = "9999"; });
  ASSERT_TRUE(err);
  // The failed write rolls the in-memory entry back, so target_lv is still the empty value from
  // Install and the state is still armed.
  EXPECT_EQ(app_->EntrySnapshot(*run).target_lv, "");
  EXPECT_EQ(app_->EntrySnapshot(*run).state, "armed");
  fs_.fail = false;
}

TEST_F(PlanTest, HeldFinalEntryIsWrittenByTheCatchUpPassOnceTheDiskWorks) {
  auto run = Arm(kPlanA);
  fs_.fail = true;
  // Detaching first removes the run from the registry, so the final entry can reach disk only
  // through the held-entry path.
  app_->plans.Detach(run);
  // The write fails, so the final entry is kept in memory instead of being lost.
  app_->JournalTerminal(*run, rj::kOutcomeSuccess);
  EXPECT_FALSE(app_->plans.IsLive(kPlanA));
  app_->WaitForTasks();  // the first pass fails too and schedules a retry after 1 s
  ASSERT_EQ(app_->HeldFinalEntries().size(), 1u);
  // Disk still shows armed, the last state that was written successfully.
  EXPECT_EQ(Read(kOwner, kPlanA).state, "armed");

  fs_.fail = false;
  // Advancing the fake clock by the retry delay lets the scheduled catch-up pass run during the
  // next WaitForTasks.
  clock_.Advance(1s);
  app_->WaitForTasks();
  EXPECT_TRUE(app_->HeldFinalEntries().empty());
  rj::Entry stored = Read(kOwner, kPlanA);
  EXPECT_EQ(stored.state, "finished");
  EXPECT_EQ(stored.outcome, "success");
  EXPECT_TRUE(stored.Settled());
}

TEST_F(PlanTest, AStoredFinalEntryIsNeverReplacedByAHeldCopy) {
  auto run = Arm(kPlanA);
  app_->plans.Detach(run);
  fs_.fail = true;
  app_->JournalTerminal(*run, rj::kOutcomeFailed);
  app_->WaitForTasks();
  ASSERT_EQ(app_->HeldFinalEntries().size(), 1u);
  // Meanwhile another writer settled the plan.
  rj::Entry other = Read(kOwner, kPlanA);
  // Written through store_, which ignores fs_.fail, so this settled entry lands on disk while the
  // app's own writes still fail.
  other.state = "finished";
  other.outcome = "uncertain";
  other.settled_at = clock_.Now().wall;
  ASSERT_FALSE(store_->Write(other));
  fs_.fail = false;
  // Recovery meets the held copy first; the store keeps its final entry.
  RecoverPlansResult r = app_->RecoverPlans(token_);
  EXPECT_EQ(r.resolved + r.pending, 0) << "a settled entry is not looked at";
  clock_.Advance(1s);
  app_->WaitForTasks();
  // The catch-up pass drops the held copy instead of writing it, so the stored uncertain outcome
  // survives.
  EXPECT_TRUE(app_->HeldFinalEntries().empty());
  EXPECT_EQ(Read(kOwner, kPlanA).outcome, "uncertain");
}

TEST_F(PlanTest, RecoveryWritesAHeldFinalEntryOfAnUnsettledPlan) {
  auto run = Arm(kPlanA);
  app_->plans.Detach(run);
  app_->StopJournalCatchUp();  // only recovery may write it now
  fs_.fail = true;
  // The write fails, so the final entry is held in memory and nothing but recovery remains to
  // write it.
  app_->JournalTerminal(*run, rj::kOutcomeSuccess);
  fs_.fail = false;
  // Recovery finds kPlanA still armed on disk but writes the held final entry instead of marking
  // it interrupted, which also empties the held list.
  RecoverPlansResult r = app_->RecoverPlans(token_);
  EXPECT_EQ(r.resolved, 1);
  EXPECT_EQ(Read(kOwner, kPlanA).outcome, "success") << "the held final entry, not \"interrupted\"";
  EXPECT_TRUE(app_->HeldFinalEntries().empty());
}

// ---- The run adapter ----

TEST_F(PlanTest, SuccessEndsTheRunOnceAndJournalsIt) {
  auto run = Arm(kPlanA);
  EnrollEventsAdapter events(*app_, run);
  // Submitting returns an Error that is empty on success; its journal write lands through a task,
  // hence the WaitForTasks before reading.
  ASSERT_FALSE(events.Submitting("4711", false));
  app_->WaitForTasks();
  EXPECT_EQ(Read(kOwner, kPlanA).state, "submitting");
  events.Success("<html>ok</html>");
  // Only the first terminal call counts: this second Success, the Fail and the Uncertain after it
  // are all ignored, so exactly one event is emitted.
  events.Success("<html>again</html>");
  events.Fail("University login required");
  events.Uncertain("result_unrecognized", "4711", false);
  app_->WaitForTasks();

  auto results = Events();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].name, "snipe_success");
  EXPECT_EQ(results[0].payload, "<html>ok</html>");
  rj::Entry stored = Read(kOwner, kPlanA);
  EXPECT_EQ(stored.outcome, "success");
  EXPECT_TRUE(stored.Settled());
  // Afterwards the run's token is done and the registry holds no active or busy plan.
  EXPECT_TRUE(run->RunToken().Done());
  EXPECT_EQ(app_->plans.Active(), nullptr);
  EXPECT_FALSE(app_->plans.Busy());
}

TEST_F(PlanTest, FailDuringASubmissionIsUncertain) {
  auto run = Arm(kPlanA);
  EnrollEventsAdapter events(*app_, run);
  ASSERT_FALSE(events.Submitting("4711", false));
  // The rejection ends the first submission, so the next Submitting may switch to the backup
  // course.
  events.SubmissionRejected();
  ASSERT_FALSE(events.Submitting("4712", true));  // the backup course
  // Because a submission is in flight, this text becomes an uncertain result coded dispatch_error,
  // not the portal_unreachable that FailureCode gives the same text outside a submission.
  events.Fail("University portal refused requests");
  app_->WaitForTasks();
  auto results = Events();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].name, "snipe_uncertain");
  EXPECT_EQ(results[0].payload, (json{{"reason", "dispatch_error"}, {"targetLv", "4712"}, {"isFallback", true}}));
  rj::Entry stored = Read(kOwner, kPlanA);
  EXPECT_EQ(stored.outcome, "uncertain");
  EXPECT_EQ(stored.failure_code, "dispatch_error");
  // The entry records the course of the last submission, the backup here.
  EXPECT_EQ(stored.target_lv, "4712");
  EXPECT_TRUE(stored.is_fallback);
}

TEST_F(PlanTest, FailWithoutASubmissionIsAFailureWithItsCode) {
  auto run = Arm(kPlanA);
  EnrollEventsAdapter events(*app_, run);
  // Nothing was submitting, so the text is mapped with FailureCode and the run fails; the entry is
  // read without WaitForTasks, so this outcome is written before Fail returns.
  events.Fail("University login required");
  auto results = Events();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].name, "snipe_fail");
  EXPECT_EQ(results[0].payload, "University login required");
  rj::Entry stored = Read(kOwner, kPlanA);
  EXPECT_EQ(stored.outcome, "failed");
  EXPECT_EQ(stored.failure_code, "session_expired_pre_submit");
}

TEST_F(PlanTest, AResultOfAReplacedRunIsNotEmittedButJournaled) {
  auto old_run = Arm(kPlanA);
  // Arming B makes B the owner's active plan, so A's adapter now belongs to a replaced run.
  auto new_run = Arm(kPlanB);  // a newer plan replaced it
  EnrollEventsAdapter events(*app_, old_run);
  events.Success("<html>old</html>");
  // No event reaches the frontend for the replaced run, yet its journal entry still gets the
  // success outcome.
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Read(kOwner, kPlanA).outcome, "success");
  EXPECT_EQ(app_->plans.Active(), new_run);
}

TEST_F(PlanTest, WaitingListKeepsAtMostTwoDistinctCourses) {
  auto run = Arm(kPlanA);
  EnrollEventsAdapter events(*app_, run);
  // A confirmation without a waitlist submission in flight is dropped.
  events.WaitlistConfirmed("4711", false);  // not submitting yet: ignored
  ASSERT_FALSE(events.SubmittingWaitlist("4711", false));
  events.WaitlistConfirmed("4711", false);
  events.WaitlistConfirmed("4711", false);  // the same again
  // Course numbers must be four digits, so "47x1" is not recorded.
  events.WaitlistConfirmed("47x1", false);  // not a course number
  ASSERT_FALSE(events.SubmittingWaitlist("4712", true));
  events.WaitlistConfirmed("4712", true);
  // Duplicates are skipped and two distinct numbers are the limit, so the list ends as 4711 then
  // 4712.
  events.WaitlistConfirmed("4713", true);  // a third: ignored
  EXPECT_EQ(app_->EntrySnapshot(*run).waitlisted_lvs, (std::vector<std::string>{"4711", "4712"}));
  EXPECT_FALSE(run->marker().in_flight) << "the confirmation ends the submission in flight";
  // Uncertain carries the waitlist into both the emitted payload and the stored entry.
  events.Uncertain("session_expired_mid_submit", "4712", true);
  app_->WaitForTasks();
  auto results = Events("snipe_uncertain");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload["waitlistedLvs"], (json{"4711", "4712"}));
  rj::Entry stored = Read(kOwner, kPlanA);
  EXPECT_EQ(stored.waitlisted_lvs, (std::vector<std::string>{"4711", "4712"}));
  EXPECT_EQ(stored.failure_code, "session_expired_mid_submit");
}

TEST_F(PlanTest, WaitlistedIsASuccessWithItsCode) {
  auto run = Arm(kPlanA);
  EnrollEventsAdapter events(*app_, run);
  ASSERT_FALSE(events.SubmittingWaitlist("4711", false));
  // A waitlist placement counts as success but keeps failure_code "waitlisted" to tell it apart
  // from a regular enrollment.
  events.Waitlisted("<html>warteliste</html>");
  app_->WaitForTasks();
  EXPECT_EQ(Events("snipe_success").size(), 1u);
  rj::Entry stored = Read(kOwner, kPlanA);
  EXPECT_EQ(stored.outcome, "success");
  EXPECT_EQ(stored.failure_code, "waitlisted");
}

TEST_F(PlanTest, SubmittingIsRefusedOnceThePlanIsNoLongerActive) {
  auto run = Arm(kPlanA);
  EnrollEventsAdapter events(*app_, run);
  // Cancel ends the run first, so the adapter refuses to start a submission and no request is
  // marked in flight.
  run->Cancel();
  Error err = events.Submitting("4711", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "plan is no longer active");
  EXPECT_FALSE(run->marker().in_flight);
}

TEST_F(PlanTest, RunTaskAlwaysEndsTheRunAndReleasesTheSleepLock) {
  struct Case {
    const char* name;
    std::function<void(EnrollEventsAdapter&)> body;
    std::string expected_fail;
    bool panic;
  };
  // The first body returns without any terminal event, the second throws; both must end in exactly
  // one snipe_fail with their own message.
  const Case cases[] = {
      {"no result", [](EnrollEventsAdapter&) {}, "Enrollment ended without a result", false},
      {"exception", [](EnrollEventsAdapter&) { throw std::runtime_error("index out of range"); },
       "Enrollment stopped after an internal error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(events_mu_);
      // Cleared so each case counts only its own snipe_fail.
      events_.clear();
    }
    // A distinct plan per case, because the first case leaves kPlanA finished.
    auto run = Arm(c.name == std::string("no result") ? kPlanA : kPlanB);
    // One hold is taken as plan control would; ExecuteEnrollmentRun must release it on both paths,
    // bringing the count back to zero.
    app_->AcquireEnrollmentSleepLock();
    app_->ExecuteEnrollmentRun(run, c.body);
    auto fails = Events("snipe_fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].payload, c.expected_fail);
    // Only the throwing case prints the recovered-panic line carrying the exception's message.
    EXPECT_EQ(HasLine("---> [PANIC RECOVERED] StartAutoEnrollment: index out of range"), c.panic);
    EXPECT_EQ(app_->SleepLockHolders(), 0);
  }
}

TEST_F(PlanTest, CancellationByTheStudent) {
  {
    auto run = Arm(kPlanA);
    EXPECT_EQ(app_->CancelEnrollmentRun(run, true).outcome, App::CancelOutcome::kCancelled);
    EXPECT_EQ(app_->CancelEnrollmentRun(run, true).outcome, App::CancelOutcome::kAlreadyEnded);
    EXPECT_EQ(Events("log").at(0).payload, (json{{"type", "info"}, {"message", "Planning was cancelled by user."}}));
    rj::Entry stored = Read(kOwner, kPlanA);
    EXPECT_EQ(stored.outcome, "cancelled");
    // A student cancel records failure_code cancelled_by_user.
    EXPECT_EQ(stored.failure_code, "cancelled_by_user");
  }
  {
    auto run = Arm(kPlanB);
    EnrollEventsAdapter events(*app_, run);
    ASSERT_FALSE(events.Submitting("4711", false));
    App::Cancellation c = app_->CancelEnrollmentRun(run, true);
    // With a request in flight the cancel reports kFoundSubmitting and hands back the uncertain
    // payload instead of emitting it.
    EXPECT_EQ(c.outcome, App::CancelOutcome::kFoundSubmitting);
    EXPECT_TRUE(Events("snipe_uncertain").empty()) << "the caller emits, after the start lock";
    ASSERT_TRUE(c.uncertain);
    app_->EmitEnrollmentResult(*run, "snipe_uncertain", *c.uncertain);
    // The late success finds the run already ended, so no snipe_success follows and the stored
    // outcome stays uncertain.
    events.Success("<html>late</html>");  // the run ended already
    app_->WaitForTasks();
    auto uncertain = Events("snipe_uncertain");
    ASSERT_EQ(uncertain.size(), 1u);
    EXPECT_EQ(uncertain[0].payload["reason"], "dispatch_error");
    EXPECT_TRUE(Events("snipe_success").empty());
    EXPECT_EQ(Read(kOwner, kPlanB).outcome, "uncertain");
  }
  {
    auto run = Arm(kPlanC);
    EnrollEventsAdapter events(*app_, run);
    ASSERT_FALSE(events.Submitting("4711", false));
    // With student false no payload is returned and the app emits snipe_uncertain itself through a
    // task.
    EXPECT_FALSE(app_->CancelEnrollmentRun(run, false).uncertain);  // not the student: nothing shown
    app_->WaitForTasks();
    EXPECT_EQ(Events("snipe_uncertain").size(), 1u);
    EXPECT_EQ(Read(kOwner, kPlanC).outcome, "uncertain");
  }
  {
    auto run = Arm(kPlanD);
    // A cancel that is not the student's records failure_code "other".
    app_->CancelEnrollmentRun(run, false);
    rj::Entry stored = Read(kOwner, kPlanD);
    EXPECT_EQ(stored.outcome, "cancelled");
    EXPECT_EQ(stored.failure_code, "other");
  }
}

// ---- Sleep lock and notifications ----

TEST_F(PlanTest, SleepLockIsHeldOnceForTwoRunsInSequence) {
  // Acquire counts holders: the second acquire only raises the count, so the inhibitor is enabled
  // once.
  app_->AcquireEnrollmentSleepLock();  // first armed plan
  app_->AcquireEnrollmentSleepLock();  // the second replaces it before the first run ended
  EXPECT_EQ(power_->enables, 1);
  // After one release a holder remains and the lock stays on; the second release switches it off.
  app_->ReleaseEnrollmentSleepLock();
  EXPECT_TRUE(power_->Active());
  app_->ReleaseEnrollmentSleepLock();
  EXPECT_FALSE(power_->Active());
  app_->ReleaseEnrollmentSleepLock();  // no holder left: nothing
  EXPECT_EQ(power_->disables, 1);
  EXPECT_EQ(app_->SleepLockHolders(), 0);

  app_->EnableSleepLock();  // the bound methods switch it without the count
  EXPECT_TRUE(power_->Active());
  app_->DisableSleepLock();
  EXPECT_FALSE(power_->Active());

  power_->broken = true;
  // A failing Enable only prints a line that carries the inhibitor's error text.
  app_->AcquireEnrollmentSleepLock();
  EXPECT_TRUE(HasLine("---> [WAKE LOCK] Windows sleep lock failed: logind Inhibit: no such service"));
  app_->ReleaseEnrollmentSleepLock();
}

TEST_F(PlanTest, ToastsAreShownOnATaskAndAFailureIsOnlyPrinted) {
  // The toast is shown on a task, so the list is read only after WaitForTasks.
  app_->SendWindowsToast("Tavolenda", "Anmeldung erfolgreich");
  app_->WaitForTasks();
  {
    std::lock_guard<std::mutex> g(notifier_->mu);
    ASSERT_EQ(notifier_->shown.size(), 1u);
    EXPECT_EQ(notifier_->shown[0].second, "Anmeldung erfolgreich");
  }
  notifier_->broken = true;
  auto run = Arm(kPlanA);
  EnrollEventsAdapter events(*app_, run);
  // With the notifier failing, the adapter's Notify also runs on a task and the error is printed
  // under a recovered-panic prefix instead of surfacing.
  events.Notify("Tavolenda", "armed");
  app_->WaitForTasks();
  EXPECT_TRUE(HasLine("---> [PANIC RECOVERED] notify.Toast: notification service: The name is not activatable"));
}

TEST_F(PlanTest, BoundMethodsCheckTheirArguments) {
  auto methods = BoundMethods(*app_);
  // Looks up a bound call by name; for an unknown name it records a failure and returns the first
  // method so the test keeps running.
  auto find = [&](const std::string& name) {
    for (auto& m : methods) {
      if (m.name == name) return m.call;
    }
    ADD_FAILURE() << name;
    return methods.front().call;
  };
  // Bound calls take a JSON array of positional arguments; PlanHistory takes the token and returns
  // the same JSON as ToJSON.
  auto history = find("PlanHistory")(json{token_});
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(*history, (json{{"entries", json::array()}, {"code", ""}}));
  // An empty list, a wrongly typed argument or too few arguments make the call fail instead of
  // reaching the app.
  EXPECT_FALSE(find("PlanHistory")(json::array()).ok());
  EXPECT_FALSE(find("RecoverPlans")(json{42}).ok());
  EXPECT_TRUE(find("SendWindowsToast")(json{"a", "b"}).ok());
  EXPECT_FALSE(find("SendWindowsToast")(json{"a"}).ok());
  EXPECT_TRUE(find("EnableSleepLock")(json::array()).ok());
  EXPECT_TRUE(find("DisableSleepLock")(json::array()).ok());
  // Toast and sleep-lock calls may schedule tasks; waiting lets them finish before TearDown.
  app_->WaitForTasks();
}

// ---- Races ----

TEST_F(PlanTest, RecoveryRacingTheRunsFinalEntryNeverOverwritesIt) {
  for (int round = 0; round < 20; ++round) {
    // Each round uses a fresh plan; 10+round always gives two digits, so the id keeps a
    // twelve-digit last group and stays canonical.
    const std::string plan = "0f8fad5b-d9cb-469f-a165-7086772895" + std::to_string(10 + round);
    auto run = Arm(plan);
    std::atomic<bool> done{false};
    // Recovery loops on another thread while the success is being journaled, so the two writers
    // overlap as much as possible.
    std::thread recovery([&] {
      while (!done) app_->RecoverPlans(token_);
    });
    EnrollEventsAdapter events(*app_, run);
    events.Success("<html>ok</html>");
    done = true;
    recovery.join();
    // A last pass after the join must also leave the success alone, showing the entry was never
    // turned into interrupted.
    app_->RecoverPlans(token_);
    EXPECT_EQ(Read(kOwner, plan).outcome, "success") << plan;
  }
}

// ---- Plan control ----

const std::string kPortal = "https://lpis.test";
const std::string kCourseURL = "https://lpis.test/kdcs/bach-s/4711/LV?SPP=77;LV=4711";

TEST(PlanURLs, SupportedEnrollmentURL) {
  // Accepted URLs are https on the portal host in any letter case, with the default port 443
  // allowed; another port, plain http, user info, a host that merely begins with the portal name,
  // another host and unparsable text are refused.
  const std::pair<std::string, bool> cases[] = {
      {kCourseURL, true},
      {"https://LPIS.TEST/kdcs/x", true},
      {"https://lpis.test:443/kdcs/x", true},
      {"https://lpis.test:8443/kdcs/x", false},
      {"http://lpis.test/kdcs/x", false},
      {"https://user@lpis.test/kdcs/x", false},
      {"https://lpis.test.evil.example/kdcs/x", false},
      {"https://other.test/kdcs/x", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [u, ok] : cases) EXPECT_EQ(SupportedEnrollmentURL(u, kPortal), ok) << u;
  // A portal origin with a port (the staging portal) admits exactly that port.
  EXPECT_TRUE(SupportedEnrollmentURL("http://127.0.0.1:18480/kdcs/x", "http://127.0.0.1:18480"));
  EXPECT_FALSE(SupportedEnrollmentURL("http://127.0.0.1:18481/kdcs/x", "http://127.0.0.1:18480"));
}

TEST(PlanURLs, StableEntryURLIsThePortalRoot) {
  // Path, query and fragment are dropped and the origin is kept as written, explicit port
  // included; an invalid percent escape yields "".
  EXPECT_EQ(StableEnrollmentEntryURL(kCourseURL + "#row"), "https://lpis.test/");
  EXPECT_EQ(StableEnrollmentEntryURL("https://lpis.test:443/a/b?c=d"), "https://lpis.test:443/");
  EXPECT_EQ(StableEnrollmentEntryURL("https://lpis.test/%zz"), "");
}

TEST(PlanURLs, ValidCatalogFallback) {
  const std::string page = "https://lpis.test/kdcs/bach-s/4711/DLVO?SPP=77";
  // Builds an upcoming catalog course on the shared page unless status or URL are given.
  auto course = [&](std::string number, std::string opens, std::string status = "upcoming", std::string url = "") {
    lvcatalog::Course c;
    c.number = std::move(number);
    c.opens_at = std::move(opens);
    c.status = std::move(status);
    c.target_url = url.empty() ? page : url;
    return c;
  };
  lvcatalog::CatalogResult catalog;
  // 5142 matches 5141 in page and opening; 5143 opens a minute later, 5144 is already open and
  // 5145 sits on another page URL.
  catalog.courses = {course("5141", "2027-03-01T10:00:00+01:00"), course("5142", "2027-03-01T10:00:00+01:00"),
                     course("5143", "2027-03-01T10:01:00+01:00"), course("5144", "2027-03-01T10:00:00+01:00", "open"),
                     course("5145", "2027-03-01T10:00:00+01:00", "upcoming", page + "&other=1")};
  struct Case {
    const char* name;
    std::string target_url, target_lv, fallback_url, fallback_lv;
    bool ok;
  };
  // Only the first case passes: the fallback URL is trimmed before comparison, and the rules
  // demand a different, upcoming catalog course on the same page with the identical opening time.
  const Case cases[] = {
      {"same page, same opening", page, "5141", " " + page + " ", "5142", true},
      {"one minute later", page, "5141", page, "5143", false},
      {"not upcoming", page, "5141", page, "5144", false},
      {"another page", page, "5141", page + "&other=1", "5145", false},
      {"same course twice", page, "5141", page, "5141", false},
      {"no target page", "", "5141", "", "5142", false},
      {"not in the catalog", page, "5141", page, "9999", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidCatalogFallback(c.target_url, c.target_lv, c.fallback_url, c.fallback_lv, catalog), c.ok) << c.name;
  }
}

// Plan control with every outside operation replaced: the page check, the maintenance status,
// the clock check and the run.
class StartPlanTest : public PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    // Each hook reads its configured result under hook_mu_, so a case can change the result
    // between starts.
    app_->hooks.preflight = [this](const Token&, const std::string&, const std::string&) {
      std::lock_guard<std::mutex> g(hook_mu_);
      ++preflights_;
      return preflight_;
    };
    app_->hooks.check_maintenance = [this](const Token&) {
      std::lock_guard<std::mutex> g(hook_mu_);
      return maintenance_;
    };
    app_->hooks.check_scheduling_clock = [this](const Token&, const http::Client*, std::string_view, std::string_view) {
      std::lock_guard<std::mutex> g(hook_mu_);
      return clock_result_;
    };
    // The run hook stores its parameters and adapter, signals ran_, then blocks on the token, so
    // the run stays armed until a cancel or a replacement ends it.
    app_->hooks.run_enroll = [this](const Token& token, enroll::Events& events, const enroll::Params& params) {
      {
        std::lock_guard<std::mutex> g(hook_mu_);
        params_ = params;
        run_events_ = &events;
      }
      ran_.release();
      token.Wait();  // armed until cancelled
    };
  }

  StartPlanRequest Request(const std::string& plan = kPlanA) {
    // A request that passes every check with the default hook results.
    StartPlanRequest r;
    r.access_token = token_;
    r.target_url = kCourseURL;
    r.start_time = "2025-10-14 10:00";
    r.target_lv = "4711";
    r.plan_id = plan;
    return r;
  }
  // The run has started (its hook was entered).
  void AwaitRun() { ran_.acquire(); }
  void ClearEvents() {
    std::lock_guard<std::mutex> g(events_mu_);
    events_.clear();
  }

  std::mutex hook_mu_;
  int preflights_ = 0;
  // {true, false} is the passing preflight; the cases below use {false, true} for an expired
  // session and {false, false} for a missing course.
  Result<coursepage::PreflightResult> preflight_ = coursepage::PreflightResult{true, false};
  Result<bool> maintenance_ = false;
  universitytime::Result clock_result_;
  std::optional<enroll::Params> params_;
  enroll::Events* run_events_ = nullptr;
  // Starts at zero; each started run releases it once and AwaitRun takes it once, so every
  // accepted start must be awaited.
  std::binary_semaphore ran_{0};
};

TEST_F(StartPlanTest, RejectionsInOrderWithTheirMessagesAndNothingRecorded) {
  struct Case {
    const char* name;
    std::function<void(StartPlanRequest&)> change;
    std::string code;
    std::string type;  // "" when no log line
    std::string message;
  };
  // Each case breaks one condition on top of an otherwise passing request; code, log type and
  // message must match, and one start_rejected event is emitted each time.
  const Case cases[] = {
      {"plan id", [](StartPlanRequest& r) { r.plan_id = " not-a-plan "; }, "invalid_request", "error",
       "Invalid plan id."},
      {"update installing", [this](StartPlanRequest&) { app_->plans.SetUpdateInstalling(true); }, "update_required",
       "warning", "Tavolenda is installing an update. Please try again after the restart."},
      {"update gate",
       [this](StartPlanRequest&) {
         // A gate that requires an update is reported through an update_required event rather than
         // a log line.
         app_->hooks.evaluate_update_gate = [] { return UpdateGate{true, json{{"required", true}}}; };
       },
       "update_required", "", ""},
      {"port 8443", [](StartPlanRequest& r) { r.target_url = "https://lpis.test:8443/kdcs/x"; }, "unsupported", "error",
       "Automatic enrollment currently supports WU/LPIS only."},
      {"backup elsewhere",
       [](StartPlanRequest& r) {
         r.fallback_url = "https://example.test/x";
         r.fallback_lv = "4712";
       },
       "unsupported", "error", "Automatic enrollment currently supports WU/LPIS only."},
      {"three digits", [](StartPlanRequest& r) { r.target_lv = "471"; }, "invalid_request", "error",
       "Course IDs must contain exactly 4 digits."},
      {"backup number alone", [](StartPlanRequest& r) { r.fallback_lv = "4712"; }, "invalid_request", "error",
       "Fallback course and URL must be provided together."},
      {"backup not in catalog",
       [](StartPlanRequest& r) {
         r.fallback_url = kCourseURL;
         r.fallback_lv = "4712";
       },
       "fallback_mismatch", "error",
       "The backup course must be another course on the same page with the exact same enrollment opening time."},
      {"ambiguous time", [](StartPlanRequest& r) { r.start_time = "2025-10-26 02:30"; }, "invalid_request", "error",
       "Invalid or ambiguous enrollment start time."},
      {"account", [](StartPlanRequest& r) { r.access_token = "expired"; }, "account_unverified", "error",
       "Could not verify your account. Please log in again."},
      {"status unreadable", [this](StartPlanRequest&) { maintenance_ = Error::New("invalid maintenance status"); },
       "status_unavailable", "warning", "The service status could not be checked. Please try again."},
      {"maintenance", [this](StartPlanRequest&) { maintenance_ = true; }, "maintenance", "warning",
       "Tavolenda is currently being maintained."},
      {"page unreachable", [this](StartPlanRequest&) { preflight_ = Error::New("context deadline exceeded"); },
       "internal", "error", "Could not reach the target page: context deadline exceeded"},
      {"session expired",
       [this](StartPlanRequest&) {
         preflight_ = coursepage::PreflightResult{false, true};
       },
       "lpis_login_required", "error", "Your university session has expired - please log in again before starting."},
      {"course missing",
       [this](StartPlanRequest&) {
         preflight_ = coursepage::PreflightResult{false, false};
       },
       "invalid_course", "error", "Course ID not found on the target page."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    clock_.Advance(1s);  // past the rate limit of the case before
    // Undoes whatever the previous case changed, so only this case's change is in effect.
    app_->plans.SetUpdateInstalling(false);
    app_->hooks.evaluate_update_gate = nullptr;
    maintenance_ = false;
    preflight_ = coursepage::PreflightResult{true, false};
    StartPlanRequest r = Request();
    c.change(r);
    StartPlanResult result = app_->StartPlan(r);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.code, c.code);
    // Only the first case replaces the id, and its trimmed text is echoed, so " not-a-plan " gives
    // "not-a-plan"; "three digits" is also invalid_request but keeps kPlanA.
    const std::string plan = c.code == "invalid_request" && r.plan_id != kPlanA ? "not-a-plan" : kPlanA;
    EXPECT_EQ(result.plan_id, plan);
    auto rejected = Events("start_rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].payload, (json{{"code", c.code}, {"planId", plan}}));
    auto logs = Events("log");
    if (c.type.empty()) {
      EXPECT_TRUE(logs.empty());
      EXPECT_EQ(Events("update_required").size(), 1u);
    } else {
      ASSERT_FALSE(logs.empty());
      EXPECT_EQ(logs.back().payload, (json{{"type", c.type}, {"message", c.message}}));
    }
    // A rejection leaves no journal entry, no active run and no starting flag behind.
    EXPECT_FALSE(store_->Find(kPlanA)->found) << "nothing journaled";
    EXPECT_FALSE(app_->IsEnrollmentActive());
    EXPECT_FALSE(app_->plans.PlanStarting());
  }
}

TEST_F(StartPlanTest, AcceptedStartArmsTheRunAndReportsItsStatus) {
  // A valid clock check with a 2400 ms offset, whose source, offset and ping must reach the run
  // parameters unchanged.
  clock_result_.clock_valid = true;
  clock_result_.success = true;
  clock_result_.clock_source = "ptb";
  clock_result_.time_delta_ms = 2400;
  clock_result_.ping_ms = 18;
  clock_result_.clock_measured_at = clock_.Now();
  // Mixed case and surrounding spaces are canonicalised, so the result names kPlanA.
  StartPlanRequest r = Request(" 0F8FAD5B-D9CB-469F-A165-70867728950A ");
  StartPlanResult result = app_->StartPlan(r);
  ASSERT_TRUE(result.started) << result.code;
  EXPECT_EQ(ToJSON(result), (json{{"started", true}, {"code", ""}, {"planId", kPlanA}}));
  // The run hook has been entered, so params_ is set.
  AwaitRun();
  {
    std::lock_guard<std::mutex> g(hook_mu_);
    ASSERT_TRUE(params_);
    EXPECT_EQ(params_->target_url, kCourseURL);
    EXPECT_EQ(params_->stable_target_url, "https://lpis.test/");
    EXPECT_EQ(params_->server_time_delta_ms, 2400);
    EXPECT_EQ(params_->server_clock_source, "ptb");
    EXPECT_EQ(params_->server_clock_ping_ms, 18);
    EXPECT_EQ(params_->start_time, "2025-10-14 10:00");
  }
  rj::Entry stored = Read(kOwner, kPlanA);
  EXPECT_EQ(stored.state, "armed");
  EXPECT_EQ(stored.target_lv, "4711");
  ASSERT_TRUE(stored.submit_from);
  // The 10:00 opening becomes 08:00:00Z here; minus the 2.4 s offset and 2 s this gives
  // 07:59:55.6Z.
  EXPECT_EQ(rj::FormatTime(stored.submit_from), "2025-10-14T07:59:55.6Z") << "opening - delta - 2 s";
  auto check = Events("lpis_session_check");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0].payload["ok"], true);
  std::vector<std::string> messages;
  for (auto& e : Events("log")) messages.push_back(e.payload["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"Server: Starting Request...", "Enrollment clock synchronized: ptb.",
                                                "Starting registration bot for target time 2025-10-14 10:00"}));
  EXPECT_TRUE(app_->IsEnrollmentActive());
  // One sleep-lock hold for the armed run.
  EXPECT_EQ(app_->SleepLockHolders(), 1);
  EXPECT_EQ(ToJSON(app_->ActivePlan()), (json{{"planId", kPlanA}, {"runPhase", "waiting"}, {"targetLv", "4711"}}));
  EXPECT_EQ(ToJSON(app_->PlanStatus(kPlanA)),
            (json{{"known", true}, {"state", "armed"}, {"outcome", ""}, {"activeNow", true}, {"runPhase", "waiting"}}));
  // A second start within a second passes every check and is rate-limited.
  StartPlanResult second = app_->StartPlan(Request(kPlanB));
  EXPECT_EQ(second.code, "rate_limited");
  EXPECT_TRUE(HasLine("---> [BOT ERROR] Rate Limit active!"));
  // The student cancels; the plan is finished and cancelled.
  EXPECT_EQ(app_->CancelPlan(token_, kPlanA).code, "cancelled");
  app_->WaitForTasks();
  EXPECT_FALSE(app_->IsEnrollmentActive());
  EXPECT_EQ(app_->SleepLockHolders(), 0);
  PlanStatusResult status = app_->PlanStatus(kPlanA);
  EXPECT_EQ(status.state, "finished");
  EXPECT_EQ(status.outcome, "cancelled");
  EXPECT_EQ(status.run_phase, "finished");
  EXPECT_FALSE(status.active_now);
  // Once finished, cancelling reports plan_not_active and starting the same id again is refused
  // with plan_exists.
  EXPECT_EQ(app_->CancelPlan(token_, kPlanA).code, "plan_not_active");
  EXPECT_EQ(app_->StartPlan(Request(kPlanA)).code, "plan_exists");
}

TEST_F(StartPlanTest, UnusableClockFallsBackToTheLocalClock) {
  // A result with only a message and no valid clock makes the start use local time with a zero
  // offset and log a warning.
  clock_result_.message = "PTB clock check unavailable";
  ASSERT_TRUE(app_->StartPlan(Request()).started);
  AwaitRun();
  EXPECT_EQ(params_->server_clock_source, "local");
  EXPECT_EQ(params_->server_time_delta_ms, 0);
  bool warned = false;
  for (auto& e : Events("log")) {
    warned |=
        e.payload == json{{"type", "warning"}, {"message", "Enrollment clock unavailable: using local system time."}};
  }
  EXPECT_TRUE(warned);
  // Cancels the owner's active run by token and records it as a student cancel.
  app_->CancelAutoEnrollment(token_);
  app_->WaitForTasks();
  EXPECT_EQ(Read(kOwner, kPlanA).failure_code, "cancelled_by_user");
}

TEST_F(StartPlanTest, CancelBeforeStartLeavesATombstone) {
  // An unparsable id fails before the account check, and an unknown token fails next; a valid
  // cancel of a plan never started writes a tombstone, and repeating it reports the same code.
  EXPECT_EQ(app_->CancelPlan(token_, "nonsense").code, "invalid_request");
  EXPECT_EQ(app_->CancelPlan("expired", kPlanA).code, "account_unverified");
  EXPECT_EQ(app_->CancelPlan(token_, kPlanA).code, "tombstoned");
  EXPECT_EQ(app_->CancelPlan(token_, kPlanA).code, "tombstoned");
  rj::Entry stone = Read(kOwner, kPlanA);
  EXPECT_EQ(stone.state, "cancelled_before_start");
  EXPECT_EQ(stone.outcome, "cancelled");
  EXPECT_TRUE(stone.Settled());
  // The tombstone blocks a later start of that id with plan_cancelled and its own log message.
  StartPlanResult r = app_->StartPlan(Request(kPlanA));
  EXPECT_EQ(r.code, "plan_cancelled");
  EXPECT_EQ(Events("log").back().payload["message"], "This plan was cancelled before it started.");
  EXPECT_TRUE(app_->PlanHistory(token_).entries.empty()) << "tombstones are not history";
}

TEST_F(StartPlanTest, CancelWhileSubmittingAndAcrossOwners) {
  ASSERT_TRUE(app_->StartPlan(Request(kPlanA)).started);
  AwaitRun();
  // Another account may not touch the plan.
  accounts_->AddUser({kOther + "x", "carl@example.test", clock_.Now().wall});
  // kOther+"x" is a separate confirmed account, so its token resolves, but the plan belongs to
  // kOwner: the cancel is refused and the run stays active.
  const std::string other = accounts_->IssueToken(kOther + "x");
  EXPECT_EQ(app_->CancelPlan(other, kPlanA).code, "account_unverified");
  app_->CancelAutoEnrollment(other);
  EXPECT_TRUE(app_->IsEnrollmentActive());

  // The run hook received the app's adapter, used here to drive the run's phases by hand.
  auto* adapter = dynamic_cast<EnrollEventsAdapter*>(run_events_);
  ASSERT_NE(adapter, nullptr);
  ASSERT_FALSE(adapter->Submitting("4711", false));
  EXPECT_EQ(app_->ActivePlan().run_phase, "submitting");
  EXPECT_EQ(app_->CancelPlan(token_, kPlanA).code, "already_submitted") << "a request is in flight";
  EXPECT_TRUE(app_->IsEnrollmentActive());
  // The portal said "not open yet": nothing in flight, but the entry says "submitting".
  adapter->SubmissionRejected();
  ClearEvents();
  // The entry still says submitting, so the cancel is refused, yet the run is ended with an
  // uncertain result emitted at once with dispatch_error.
  EXPECT_EQ(app_->CancelPlan(token_, kPlanA).code, "already_submitted");
  auto uncertain = Events("snipe_uncertain");
  ASSERT_EQ(uncertain.size(), 1u);
  EXPECT_EQ(uncertain[0].payload, (json{{"reason", "dispatch_error"}, {"targetLv", "4711"}, {"isFallback", false}}));
  app_->WaitForTasks();
  EXPECT_EQ(Read(kOwner, kPlanA).outcome, "uncertain");
}

TEST_F(StartPlanTest, ANewStartReplacesTheOwnersActivePlan) {
  ASSERT_TRUE(app_->StartPlan(Request(kPlanA)).started);
  AwaitRun();
  auto first = app_->plans.Active();
  // The advance clears the one-second rate limit; the second start replaces A, ending its run and
  // recording it cancelled with code other.
  clock_.Advance(1s);
  ASSERT_TRUE(app_->StartPlan(Request(kPlanB)).started);
  AwaitRun();
  EXPECT_TRUE(first->RunToken().Done());
  EXPECT_EQ(app_->ActivePlan().plan_id, kPlanB);
  rj::Entry replaced = Read(kOwner, kPlanA);
  EXPECT_EQ(replaced.outcome, "cancelled");
  EXPECT_EQ(replaced.failure_code, "other");
  EXPECT_EQ(app_->SleepLockHolders(), 1) << "the replaced run released its hold";
  // Cancels B so no run is left blocked in the hook at TearDown.
  app_->CancelAutoEnrollment(token_);
  app_->WaitForTasks();
}

TEST_F(StartPlanTest, RecoveryOfAnArmedPlanDependsOnWhetherASubmissionWasPossible) {
  // Opening in the future: nothing can have been sent.
  rj::Entry before = Stored(kOwner, kPlanA, "armed");
  // The opening lies ten minutes ahead, so recovery records interrupted.
  before.submit_from = clock_.Now().wall + 10min;
  ASSERT_FALSE(store_->Write(before));
  // Two seconds before the opening had passed: a request may have gone out.
  rj::Entry after = Stored(kOwner, kPlanB, "armed");
  // submit_from has already passed, so recovery records uncertain because a request may have been
  // sent.
  after.submit_from = clock_.Now().wall - 1s;
  ASSERT_FALSE(store_->Write(after));
  EXPECT_EQ(app_->RecoverPlans(token_).resolved, 2);
  EXPECT_EQ(Read(kOwner, kPlanA).outcome, "interrupted");
  EXPECT_EQ(Read(kOwner, kPlanB).outcome, "uncertain");
}

// ---- Catalog service ----

class CatalogServiceTest : public PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    // A test portal with one selected plan and one listing holding course 5141, served by the
    // scripted navigator.
    portal_.plans = {{"12_3", {"77"}}};
    portal_.selected = "12_3";
    portal_.listings["77"] = {"<h3>PI Marketing</h3>",
                              lvcatalog::testportal::Row("5141", "SoSe 2027", "Marketing", 3, 30), ""};
    navigator_ = std::make_shared<webfetch::testing::ScriptedNavigator>();
    // Every page load counted; while `hold_` is set a load waits inside the portal.
    navigator_->OnLoad([this](const Token&, const std::string& url) {
      {
        // loads_ counts every page load, inside_ the loads in progress and max_inside_ the most
        // seen at once.
        std::unique_lock<std::mutex> g(gate_mu_);
        ++loads_;
        if (++inside_ > max_inside_) max_inside_ = inside_;
        // While hold_ is set the load marks entered_ and waits on the condition variable, keeping
        // one page load in progress.
        if (hold_) {
          entered_ = true;
          gate_cv_.notify_all();
          gate_cv_.wait(g, [&] { return !hold_; });
        }
      }
      // The page is served after the gate lock is released; inside_ drops only once serving is
      // done.
      auto page = portal_.Serve(url);
      std::lock_guard<std::mutex> g(gate_mu_);
      --inside_;
      return page;
    });
    AppOptions options;
    options.journal_dir = rj::FixedDir(dir_);
    options.catalog_navigator = navigator_;
    options.catalog_root_url = portal_.start;
    options.catalog_cache_dir = "";
    options.power = std::make_unique<FakePower>();
    options.notifier = std::make_unique<FakeNotifier>();
    environment::Profile profile;
    profile.name = "staging";
    // This second App replaces the base one, with the scripted navigator and no catalog cache
    // folder; assigning destroys the previous app.
    app_ = NewApp(profile, clock_, std::move(options));
  }
  void Release() {
    // Lets every held load continue.
    std::lock_guard<std::mutex> g(gate_mu_);
    hold_ = false;
    gate_cv_.notify_all();
  }
  void AwaitEntered() {
    // Blocks until a load is held inside the portal.
    std::unique_lock<std::mutex> g(gate_mu_);
    gate_cv_.wait(g, [&] { return entered_; });
  }

  lvcatalog::testportal::Portal portal_;
  std::shared_ptr<webfetch::testing::ScriptedNavigator> navigator_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool hold_ = false;
  bool entered_ = false;
  int loads_ = 0, inside_ = 0, max_inside_ = 0;
};

TEST_F(CatalogServiceTest, LoadsKeepsACopyAndRefusesWhileArmed) {
  auto loaded = app_->LoadCourseCatalog();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  ASSERT_EQ(loaded->courses.size(), 1u);
  EXPECT_EQ(loaded->courses[0].number, "5141");
  lvcatalog::CatalogResult copy = app_->GetCourseCatalog();
  // Clearing the copy must leave the app's own catalog untouched.
  copy.courses.clear();
  copy.routes.clear();
  EXPECT_EQ(app_->GetCourseCatalog().courses.size(), 1u) << "GetCourseCatalog hands out copies";
  EXPECT_EQ(app_->GetCourseCatalog().routes.size(), 1u);

  // Armed: the refresh fails at once and the catalog stays as it was.
  const int before = loads_;
  // An installed run counts as armed: the refresh is refused before any page load and the catalog
  // stays unchanged.
  auto run = app_->plans.Install(Token::Background(clock_), kOwner, kPlanA, "");
  auto refused = app_->RefreshCourseCatalog();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Campus synchronization is unavailable while an enrollment is armed");
  EXPECT_EQ(loads_, before);
  EXPECT_EQ(app_->GetCourseCatalog().courses.size(), 1u);
  // Detached so no armed run is left for TearDown.
  app_->plans.Detach(run);
}

TEST_F(CatalogServiceTest, TwoLoadsRunOneAfterTheOther) {
  {
    std::lock_guard<std::mutex> g(gate_mu_);
    hold_ = true;
  }
  std::thread a([&] { EXPECT_TRUE(app_->RefreshCourseCatalog().ok()); });
  // a holds a page load inside the portal before b starts.
  AwaitEntered();
  std::thread b([&] { EXPECT_TRUE(app_->RefreshCourseCatalog().ok()); });
  std::this_thread::sleep_for(100ms);  // room for the second load to (wrongly) start a page load
  Release();
  a.join();
  b.join();
  // At most one load was ever in progress, so b waited for a; more than two loads in total, with
  // both results ok, show both refreshes ran.
  EXPECT_EQ(max_inside_, 1);
  EXPECT_GT(loads_, 2);
}

TEST_F(CatalogServiceTest, CancellingARefreshLetsThePageLoadFinishAndKeepsTheCatalog) {
  ASSERT_TRUE(app_->LoadCourseCatalog().ok());
  // A second row makes a successful refresh distinguishable from the kept catalog.
  portal_.listings["77"].rows += lvcatalog::testportal::Row("5142", "SoSe 2027", "Marketing 2", 3, 30);
  {
    std::lock_guard<std::mutex> g(gate_mu_);
    hold_ = true;
  }
  Result<lvcatalog::CatalogResult> refreshed = Error::New("not run");
  std::thread refresh([&] { refreshed = app_->RefreshCourseCatalog(); });
  AwaitEntered();
  app_->CancelCourseCatalogRefresh();  // the student opened the portal view
  Release();
  refresh.join();
  ASSERT_FALSE(refreshed.ok());
  // The refresh reports cancellation instead of handing back a catalog.
  EXPECT_TRUE(refreshed.error().Is(ErrCanceled())) << refreshed.error().Message();
  EXPECT_EQ(inside_, 0) << "the load in progress finished";
  EXPECT_EQ(app_->GetCourseCatalog().courses.size(), 1u) << "the previous catalog stays";
}

TEST_F(CatalogServiceTest, APlanStartCancelsARefreshAndWaitsForIt) {
  {
    std::lock_guard<std::mutex> g(gate_mu_);
    hold_ = true;
  }
  Result<lvcatalog::CatalogResult> refreshed = Error::New("not run");
  std::thread refresh([&] { refreshed = app_->RefreshCourseCatalog(); });
  AwaitEntered();
  std::atomic<bool> locked{false};
  std::thread start([&] {
    // LockCampusStart is taken while a refresh holds a load; after Release both threads finish and
    // the refresh reports failure.
    auto lock = app_->LockCampusStart();
    locked = true;
  });
  Release();
  start.join();
  refresh.join();
  EXPECT_TRUE(locked);
  EXPECT_FALSE(refreshed.ok());
}

}  // namespace
}  // namespace tav::app
