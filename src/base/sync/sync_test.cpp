/*
 * Exercises each piece of the synchronisation header from several threads. Where the property is
 * about running at once or about order, the test waits on a promise or gate that is reached only
 * if the property holds. A broken piece then shows as a hang, ended by the test runner, rather
 * than as a failed assertion. Tokens from WithTimeout and WithCancel check that each waiting call
 * also ends early with the token's error.
 */
#include "base/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/diag/diag.h"
#include "base/testsupport/testsupport.h"

namespace tav {
namespace {

using namespace std::chrono_literals;

TEST(SyncTest, OnceGuardRunsOnceAcrossThreads) {
  OnceGuard once;
  std::atomic<int> runs{0}, winners{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      // Eight threads race into Do. Only the one that set done_ runs the function and gets true.
      if (once.Do([&] { runs++; })) winners++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(once.Done());
}

TEST(SyncTest, WorkCounterWaitsForAll) {
  WorkCounter wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // Added before the thread starts, so Wait cannot see a zero count before every task is
    // counted.
    wg.Add();
    ts.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  for (auto& t : ts) t.join();
  wg.Add();
  // With one item outstanding, the 10 ms token runs out first and Wait returns its deadline error.
  auto [tok, cancel] = WithTimeout(Token::Background(), 10ms);
  EXPECT_TRUE(wg.Wait(tok).Is(ErrDeadlineExceeded()));
  cancel();
  wg.Done();
  // Done brought the count back to zero, so Wait returns no error at once.
  EXPECT_FALSE(wg.Wait(Token::Background()));
}

TEST(SyncTest, OneSlotQueueOfferNeverBlocks) {
  OneSlotQueue<int> q;
  EXPECT_TRUE(q.TryOffer(1));
  EXPECT_FALSE(q.TryOffer(2)) << "second offer is dropped while the slot is full";
  auto r = q.Receive(Token::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1);
  // Receive emptied the slot when it took the value.
  EXPECT_FALSE(q.TryReceive().has_value());
  EXPECT_TRUE(q.TryOffer(3));
  q.Drain();
  EXPECT_FALSE(q.TryReceive().has_value());
}

TEST(SyncTest, OneSlotQueueReceiveWakesAndEndsWithToken) {
  OneSlotQueue<std::string> q;
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    q.TryOffer("page");
  });
  auto r = q.Receive(Token::Background());
  producer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "page");

  auto [tok, cancel] = WithCancel(Token::Background());
  // Init-captures copy the bindings, since C++17 lambdas cannot capture structured bindings
  // themselves; the waiter below does the same.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  // Nothing is offered this time, so only the cancel after 10 ms ends the wait.
  auto r2 = q.Receive(tok);
  canceller.join();
  EXPECT_TRUE(r2.error().Is(ErrCanceled()));
}

TEST(SyncTest, TokenMutexAcquisitionAbandoned) {
  TokenMutex m;
  ASSERT_FALSE(m.Lock(Token::Background()));
  auto [tok, cancel] = WithTimeout(Token::Background(), 20ms);
  Error e;
  std::thread waiter([&, t = tok] { e = m.Lock(t); });
  waiter.join();
  EXPECT_TRUE(e.Is(ErrDeadlineExceeded()));
  // The abandoned waiter took nothing. The lock still belongs to this thread, and after unlock it
  // is free.
  EXPECT_FALSE(m.TryLock());
  m.unlock();
  EXPECT_TRUE(m.TryLock());
  m.unlock();
  cancel();
}

TEST(SyncTest, TokenMutexHandsOverUnderContention) {
  TokenMutex m;
  int counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        ASSERT_FALSE(m.Lock(Token::Background()));
        counter++;
        m.unlock();
      }
    });
  }
  for (auto& t : ts) t.join();
  // counter is a plain int, so it reaches 800 (4 threads times 200) only if no two increments
  // overlapped.
  EXPECT_EQ(counter, 800);
}

TEST(WorkerPool, RunsSeveralCallsAtOnce) {
  WorkerPool pool(3);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::promise<void> all;
  for (int i = 0; i < 3; ++i) {
    // Each call waits inside until all three are in; the third one sets the promise.
    pool.Submit("t", [&] {
      std::unique_lock<std::mutex> lock(mu);
      if (++inside == 3) all.set_value();
      cv.wait(lock, [&] { return inside == 3; });
      cv.notify_all();
    });
  }
  all.get_future().wait();  // would hang if calls ran one at a time
  pool.Stop();
  EXPECT_FALSE(pool.Submit("late", [] {}));
}

TEST(WorkerPool, QuickCallAnswersWhileSlowCallsHoldEveryFirstThread) {
  WorkerPool pool(4);
  testsupport::Gate slow;
  // Six tasks for four core threads. AwaitStarted(6) returns only once six run together, so the
  // pool had to grow.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.Submit("slow", slow.Task()));
  slow.AwaitStarted(6);  // more slow calls than the pool's first threads run at once
  std::promise<void> quick;
  ASSERT_TRUE(pool.Submit("quick", [&] { quick.set_value(); }));
  quick.get_future().wait();  // would hang behind the slow calls without new threads
  // Six threads hold the slow calls, so the quick one ran on a seventh.
  EXPECT_GE(pool.Threads(), 7u);
  slow.Open();
  slow.AwaitFinished(6);
  pool.Stop();
}

TEST(WorkerPool, GrowsNoFurtherThanItsBound) {
  WorkerPool pool(1, 3);
  testsupport::Gate gate;
  // Traced with no thread taking a task yet: the first Submit sees 1 queued against 1 idle and
  // starts nothing. The second and third see 2 against 1 and 3 against 2, and each starts a
  // thread. From the fourth on, live_ is at max_threads_ and the tasks stay queued.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit("t", gate.Task()));
  EXPECT_EQ(pool.Threads(), 3u);
  gate.AwaitStarted(3);
  gate.Open();
  gate.AwaitFinished(5);  // the two queued tasks ran on the same threads
  EXPECT_EQ(gate.MaxInside(), 3);
  EXPECT_LE(pool.Threads(), 3u);
  pool.Stop();
}

TEST(WorkerPool, ExtraThreadsEndWhenIdleAndTheFirstOnesStay) {
  // An idle timeout of zero makes an extra thread end at its first wait that finds the queue
  // empty. The two core threads wait without a limit.
  WorkerPool pool(2, 8, std::chrono::seconds(0));
  testsupport::Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit("t", gate.Task()));
  gate.AwaitStarted(5);
  EXPECT_EQ(pool.Threads(), 5u);
  gate.Open();
  gate.AwaitFinished(5);
  // Waits (without a time limit of its own; ctest ends a stuck test) for the extra threads to end.
  while (pool.Threads() > 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(pool.Threads(), 2u);
  std::promise<void> later;
  // The core threads still take new work after the extra ones have gone.
  ASSERT_TRUE(pool.Submit("later", [&] { later.set_value(); }));
  later.get_future().wait();
  pool.Stop();
}

TEST(WorkerPool, FailedTaskIsReportedAndItsThreadCarriesOn) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  // The sink holds locals by reference, so it is reset before they go out of scope.
  diag::SetSinkForTesting([&](const std::string& line) {
    std::lock_guard<std::mutex> g(lines_mu);
    lines.push_back(line);
  });
  WorkerPool pool(1, 2);
  testsupport::Gate gate;
  ASSERT_TRUE(pool.Submit("slow", gate.Task()));
  gate.AwaitStarted(1);
  // Runs on a thread started for it, since the first one is busy.
  std::promise<void> thrown;
  // The slow task holds the only core thread, so this task runs on the second and last thread.
  ASSERT_TRUE(pool.Submit("bound method Boom", [&] {
    thrown.set_value();
    throw std::runtime_error("boom");
  }));
  thrown.get_future().wait();
  std::promise<void> after;
  // This runs while the slow task still holds the first thread, so it runs on the thread that
  // threw: that thread carried on.
  ASSERT_TRUE(pool.Submit("after", [&] { after.set_value(); }));
  after.get_future().wait();
  gate.Open();
  pool.Stop();
  diag::SetSinkForTesting(nullptr);
  std::lock_guard<std::mutex> g(lines_mu);
  EXPECT_EQ(lines, std::vector<std::string>{"---> [PANIC RECOVERED] bound method Boom: boom\n"});
}

TEST(WorkerPool, StopDropsQueuedTasksAndWaitsForRunningOnes) {
  // With one thread at most, the second task can only wait in the queue.
  WorkerPool pool(1, 1);
  testsupport::Gate running;
  ASSERT_TRUE(pool.Submit("running", running.Task()));
  running.AwaitStarted(1);
  std::atomic<bool> queued_ran{false};
  ASSERT_TRUE(pool.Submit("queued", [&] { queued_ran = true; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool.Stop();
    stopped = true;
  });
  // Once Submit is refused the pool is stopping and the queued task has been dropped.
  while (pool.Submit("probe", [] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stop is still blocked joining the thread that runs the held task.
  EXPECT_FALSE(stopped.load()) << "Stop returned while a task was still running";
  running.Open();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  // Only the held task ran. The queued task, and any probes accepted before Stop, were dropped.
  EXPECT_EQ(running.Started(), 1);
  EXPECT_FALSE(queued_ran.load());
}

TEST(SyncTest, OneShotReleasesEveryWaiterAndStaysFired) {
  OneShot shot;
  EXPECT_FALSE(shot.Fired());
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (!shot.Wait(Token::Background())) ++released;
    });
  }
  shot.Fire();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_TRUE(shot.Fired());
  EXPECT_FALSE(shot.Wait(Token::Background()));  // at once, already fired
}

TEST(SyncTest, OneShotWaitEndsWithItsToken) {
  OneShot shot;
  auto [token, cancel] = WithCancel(Token::Background());
  cancel();
  // The token ended before Wait, so Wait returns the token's error although the signal never
  // fired.
  EXPECT_TRUE(shot.Wait(token));
  EXPECT_FALSE(shot.Fired());
}

TEST(SyncTest, WriterFirstSharedMutexLetsAWaitingWriterInBeforeNewReaders) {
  WriterFirstSharedMutex mu;
  std::mutex order_mu;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard<std::mutex> g(order_mu);
    order.emplace_back(who);
  };
  mu.lock_shared();  // a reader holds the lock
  std::thread writer([&] {
    std::unique_lock<WriterFirstSharedMutex> w(mu);
    note("writer");
  });
  while (mu.WaitingWriters() == 0) std::this_thread::yield();
  std::thread reader([&] {
    std::shared_lock<WriterFirstSharedMutex> r(mu);
    note("reader");
  });
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(SyncTest, WriterFirstSharedMutexAdmitsReadersTogether) {
  WriterFirstSharedMutex mu;
  std::shared_lock<WriterFirstSharedMutex> first(mu);
  std::promise<void> second_in;
  std::thread other([&] {
    std::shared_lock<WriterFirstSharedMutex> second(mu);
    second_in.set_value();
  });
  second_in.get_future().wait();  // would hang if readers excluded each other
  other.join();
}

TEST(SyncTest, TaskGroupCountsTasksUntilTheyEndAndRecoversFailures) {
  std::mutex lines_mu;
  std::vector<std::string> lines;
  diag::SetSinkForTesting([&](const std::string& line) {
    std::lock_guard<std::mutex> g(lines_mu);
    lines.push_back(line);
  });
  testsupport::Gate gate;
  TaskGroup group;
  for (int i = 0; i < 3; ++i) group.Start("held", gate.Task());
  group.Start("failing", [] { throw std::runtime_error("boom"); });
  gate.AwaitStarted(3);
  // At least three, since the failing task may already have ended.
  EXPECT_GE(group.Running(), 3);
  gate.Open();
  group.Wait();
  EXPECT_EQ(group.Running(), 0);
  diag::SetSinkForTesting(nullptr);
  bool reported = false;
  // A substring search: only the marker and the task's name are checked here.
  for (const auto& l : lines) reported = reported || l.find("[PANIC RECOVERED] failing") != std::string::npos;
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace tav
