// Concurrent use of one store (meant to run under ThreadSanitizer as well): writes of one plan
// merge without losing a waiting-list place, readers never see a broken file, and clearing an
// owner wins against that owner's writes.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "runjournal/runjournal.h"
#include "runjournal/test_support.h"

namespace tav::runjournal {
namespace {

using testing::TempFolder;

// Uses the same four-digit number as the target and the only waiting-list place, so each write
// adds exactly one place for the merge to keep.
Entry Make(const std::string& user, const std::string& plan, const std::string& lv) {
  Entry e;
  e.user_id = user;
  e.idempotency_key = plan;
  e.state = "armed";
  e.target_lv = lv;
  e.waitlisted_lvs = {lv};
  return e;
}

TEST(Concurrency, WritesOfOnePlanMergeEveryWaitingListPlace) {
  TempFolder folder;
  // Null clock and file system options make the store fall back to the system clock and the
  // default file system.
  Store store(StoreOptions{FixedDir(folder.Path()), nullptr, nullptr});
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> reader_failures{0};
  // Tells the reader which plan the writers are on, so its reads hit the file being replaced.
  std::atomic<int> round_now{0};

  // A reader keeps reading the plan being written and listing the folder.
  std::thread reader([&] {
    while (!done.load()) {
      const std::string plan = "p" + std::to_string(round_now.load());
      auto r = store.ReadOwnedSnapshot("u", plan);
      if (!r.ok()) reader_failures.fetch_add(1);
      auto l = store.List();
      // A quarantined file would mean List found a torn or undecodable entry, which is what atomic
      // replacement must prevent.
      if (!l.ok() || !l->quarantined.empty()) reader_failures.fetch_add(1);
    }
  });

  for (int round = 0; round < kRounds; ++round) {
    round_now.store(round);
    const std::string plan = "p" + std::to_string(round);
    // Releases both writers at once so their writes race on the same plan and contend for its
    // entry lock.
    std::barrier sync(2);
    Error errs[2];
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
      writers.emplace_back([&, i] {
        sync.arrive_and_wait();
        errs[i] = store.Write(Make("u", plan, i == 0 ? "1111" : "2222"));
      });
    }
    for (auto& t : writers) t.join();
    ASSERT_FALSE(errs[0]) << errs[0].Message();
    ASSERT_FALSE(errs[1]) << errs[1].Message();
    auto got = store.ReadOwnedSnapshot("u", plan);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->found);
    // Whichever wrote last, the place confirmed by the other is kept.
    auto list = got->entry.waitlisted_lvs;
    // Write merges the stored places with the new ones and keeps at most two, so the first writer
    // stores one place and the second stores two, e.g. ["1111"] then ["1111", "2222"].
    ASSERT_EQ(list.size(), 2u) << "round " << round;
    EXPECT_NE(list[0], list[1]);
    // The merge appends the writer's own place after the stored one, so the second place is the
    // last writer's target.
    EXPECT_EQ(got->entry.target_lv, list[1]);  // the last writer's own fields
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(reader_failures.load(), 0);
  // Every temporary file made during replacement must have been renamed into place or removed.
  EXPECT_EQ(testing::TempFileCount(folder.Path()), 0);
}

TEST(Concurrency, ClearForUserWinsAgainstThatOwnersWrites) {
  TempFolder folder;
  Store store(StoreOptions{FixedDir(folder.Path()), nullptr, nullptr});
  constexpr int kWriters = 3;
  std::atomic<int> writes_before{0};
  std::atomic<bool> cleared{false};
  std::atomic<int> late_successes{0};
  std::atomic<int> success_after_refusal{0};
  std::atomic<int> other_errors{0};
  std::atomic<int> v_writes{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      bool refused = false;
      int after_clear = 0;
      // Each writer stops only after 20 writes that began once the clear was announced, so
      // refusals are exercised well past the clear.
      for (int n = 0; after_clear < 20; ++n) {
        // Read before the write: cleared is set only after ClearForUser returns, by which point
        // the owner is marked deleted, so any write begun afterwards must be refused.
        const bool started_after_clear = cleared.load();
        Error e = store.Write(Make("u", "w" + std::to_string(w) + "-" + std::to_string(n), "1234"));
        if (!e) {
          writes_before.fetch_add(1);
          if (started_after_clear) late_successes.fetch_add(1);
          // A refusal means the owner is marked deleted, and the mark stays, so any later success
          // is a failure of the rule.
          if (refused) success_after_refusal.fetch_add(1);
        } else if (e.Is(ErrDeletedOwner())) {
          refused = true;
        } else {
          other_errors.fetch_add(1);
        }
        if (started_after_clear) ++after_clear;
      }
    });
  }
  // Another owner writes throughout.
  threads.emplace_back([&] {
    // Owner "v" keeps writing until the clear has happened and at least 10 writes are done; all of
    // them must succeed, showing the clear touches only "u".
    for (int n = 0; !cleared.load() || n < 10; ++n) {
      if (store.Write(Make("v", "v" + std::to_string(n), "5678"))) {
        other_errors.fetch_add(1);
      } else {
        v_writes.fetch_add(1);
      }
    }
  });

  while (writes_before.load() < 10) std::this_thread::yield();
  // Issued only after at least 10 writes of "u" succeeded, so there are files for the clear to
  // delete.
  Error clear_err = store.ClearForUser("u");
  cleared.store(true);
  for (auto& t : threads) t.join();

  EXPECT_FALSE(clear_err) << clear_err.Message();
  EXPECT_EQ(late_successes.load(), 0);
  EXPECT_EQ(success_after_refusal.load(), 0);
  EXPECT_EQ(other_errors.load(), 0);
  auto listed = store.List();
  ASSERT_TRUE(listed.ok());
  int v_entries = 0;
  for (const auto& e : listed->entries) {
    EXPECT_NE(e.user_id, "u") << e.idempotency_key;
    if (e.user_id == "v") ++v_entries;
  }
  // Each "v" write made its own plan file, so the listed "v" entries must match the count of
  // successful writes.
  EXPECT_EQ(v_entries, v_writes.load());
  EXPECT_TRUE(listed->quarantined.empty());
}

}  // namespace
}  // namespace tav::runjournal
