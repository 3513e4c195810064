/*
 * Tests for the cancellation tokens and for the system clock's timers. Most tests derive tokens
 * from Background on a FakeClock, so deadlines fire only when the test advances virtual time. A
 * few tests use real threads and the system clock. Threads that sleep on a token are joined before
 * their results are read, and each CancelFunc is called before its test returns.
 */
#include "base/token/token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tav {
namespace {

using namespace std::chrono_literals;

TEST(TokenTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Token::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // A one-hour timeout that cannot pass during the test, so only cancellation from above can end
  // the grandchild.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  // Cancellation flows only downward, so the parent keeps running. The grandchild reports
  // cancellation even though it has its own deadline.
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  cancel_parent();
  EXPECT_TRUE(parent.Err().Is(ErrCanceled()));
  cancel_child();  // idempotent
  cancel_grandchild();
}

TEST(TokenTest, DeadlineOnFakeClockFiresOnlyWhenVirtualTimeReachesIt) {
  FakeClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));
  Token bg = Token::Background(clock);
  auto [t, cancel] = WithTimeout(bg, 10s);
  std::atomic<int> fired{0};
  t.OnDone([&] { fired++; });
  // One millisecond short of the 10s timeout. The deadline fires only when the monotonic reading
  // reaches it, which the next Advance does.
  clock.Advance(9999ms);
  EXPECT_FALSE(t.Done());
  clock.Advance(1ms);
  EXPECT_TRUE(t.Done());
  // The OnDone callback ran exactly once, from inside Advance.
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(t.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(t.Err().Is(ErrDeadlineExceeded()));
  cancel();
  EXPECT_TRUE(t.Err().Is(ErrDeadlineExceeded())) << "the first reason stays";
}

TEST(TokenTest, SleepBoundedByDeadlineAtTheSameInstantEndsCleanly) {
  // The deadline's timer and the sleep fall due together; the timer ends the sleep while the
  // clock is still about to wake it. The sleeper's wait state lives on its stack.
  for (int round = 0; round < 200; ++round) {
    // Each round gets a fresh clock and token. Repeating 200 times gives the coincidence of the
    // deadline's timer and the sleep's timer many chances to happen.
    FakeClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));
    auto [t, cancel] = WithTimeout(Token::Background(clock), 10s);
    Error slept;
    // The sleeper takes its own copy of the token, and slept is read only after join.
    std::thread sleeper([&, t = t] { slept = Sleep(t, 10s); });
    // Waits until two timers are pending, the deadline's and the sleep's, so that the single
    // Advance below makes both due at the same instant.
    ASSERT_TRUE(clock.AwaitPending(2, 10s));
    clock.Advance(10s);
    sleeper.join();
    // The deadline ends the sleep, so its error is expected rather than a clean return.
    EXPECT_TRUE(slept.Is(ErrDeadlineExceeded())) << slept.Message();
    cancel();
  }
}

TEST(TokenTest, WallClockStepDoesNotMoveDeadline) {
  FakeClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));
  auto [t, cancel] = WithTimeout(Token::Background(clock), 10s);
  // Stepping wall time forward or back by hours changes nothing, because the deadline is measured
  // on the monotonic reading. Only Advance moves it.
  clock.StepWall(1h);
  EXPECT_FALSE(t.Done());
  clock.StepWall(-2h);
  clock.Advance(10s);
  EXPECT_TRUE(t.Done());
  cancel();
}

TEST(TokenTest, ChildKeepsEarlierParentDeadline) {
  FakeClock clock(std::chrono::system_clock::from_time_t(0));
  auto [p, cp] = WithTimeout(Token::Background(clock), 5s);
  // A 60s timeout under a 5s parent is capped at the parent's deadline, so both report the same
  // instant and the child ends after 5s.
  auto [c, cc] = WithTimeout(p, 60s);
  ASSERT_TRUE(c.Deadline().has_value());
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
  clock.Advance(5s);
  EXPECT_TRUE(c.Err().Is(ErrDeadlineExceeded()));
  cp();
  cc();
}

TEST(TokenTest, PastDeadlineIsDoneAtOnce) {
  auto bg = Token::Background();
  // A deadline 1ms before the current monotonic time, so the token has already ended when
  // WithDeadline returns.
  auto [t, cancel] = WithDeadline(bg, bg.clock().Now().mono - 1ms);
  EXPECT_TRUE(t.Done());
  EXPECT_TRUE(t.Err().Is(ErrDeadlineExceeded()));
  cancel();
}

TEST(TokenTest, WithoutCancelKeepsValuesButNotCancellation) {
  // Keys are compared by address, so the address of a static int serves as a unique key whatever
  // its value.
  static const int kKey = 0;
  auto [parent, cancel] = WithCancel(Token::Background());
  Token valued = WithValue(parent, &kKey, std::string("lpis"));
  Token detached = WithoutCancel(valued);
  auto [inner, cancel_inner] = WithTimeout(detached, 15s);
  // Cancelling the root ends the value token. The detached token and the timeout derived from it
  // keep running and still see the value.
  cancel();
  EXPECT_TRUE(valued.Done()) << "a value token ends with its parent";
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(inner.Done());
  ASSERT_NE(inner.Value(&kKey), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*inner.Value(&kKey)), "lpis");
  // Any other address, here the CancelFunc's, finds nothing.
  EXPECT_EQ(inner.Value(&cancel), nullptr);
  cancel_inner();
  EXPECT_TRUE(inner.Done());
}

TEST(TokenTest, OnDoneRunsOnceAndCanBeStopped) {
  auto [t, cancel] = WithCancel(Token::Background());
  int a = 0, b = 0;
  t.OnDone([&] { a++; });
  Callback cb = t.OnDone([&] { b++; });
  // Stopping before the token ends succeeds, so b is never run.
  EXPECT_TRUE(cb.Stop());
  cancel();
  // A second cancel does not rerun callbacks, so a stays 1.
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int c = 0;
  t.OnDone([&] { c++; });  // already ended: runs at once
  EXPECT_EQ(c, 1);
  // A second Stop on the same registration returns false.
  EXPECT_FALSE(cb.Stop());
}

TEST(TokenTest, SleepEndsEarlyOnCancelWithTokenError) {
  auto [t, cancel] = WithCancel(Token::Background());
  // Cancels from another thread after 20ms of real time while the main thread is blocked in a
  // one-hour Sleep.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  Error e = Sleep(t, 1h);
  canceller.join();
  EXPECT_TRUE(e.Is(ErrCanceled()));
  // The loose 30s bound only shows that the sleep did not run its full hour.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(TokenTest, SleepOnFakeClockAndDeadlineShorterThanSleep) {
  FakeClock clock(std::chrono::system_clock::from_time_t(0));
  auto [t, cancel] = WithTimeout(Token::Background(clock), 3s);
  // Seeded with a non-empty error so the test can tell that the thread wrote a result.
  Error result = Error::New("unset");
  std::thread sleeper([&, tok = t] { result = Sleep(tok, 10s); });
  ASSERT_TRUE(clock.AwaitPending(2, 5s));  // the deadline timer and the sleeper
  clock.Advance(3s);
  sleeper.join();
  // The 3s deadline cuts the 10s sleep short.
  EXPECT_TRUE(result.Is(ErrDeadlineExceeded())) << result.Message();
  Error ok = Error::New("unset");
  // Background never ends, so this sleep on the same fake clock ends only by time passing. One
  // pending timer is expected.
  std::thread sleeper2([&] { ok = Sleep(Token::Background(clock), 2s); });
  ASSERT_TRUE(clock.AwaitPending(1, 5s));
  clock.Advance(2s);
  sleeper2.join();
  // An Error holding no error converts to false.
  EXPECT_FALSE(ok) << ok.Message();
  cancel();
}

TEST(TokenTest, RealSleepCompletes) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Sleep(Token::Background(), 5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

}  // namespace
}  // namespace tav

namespace tav {
namespace {
// Twenty timers on the real system clock, due 500, 499, and so on down to 481 ms ahead. The last
// one created is due first.
TEST(SystemClockTest, ManyTimersFireOnceEachInOrder) {
  std::mutex mu;
  std::vector<int> fired;
  std::condition_variable cv;
  auto now = SystemClock().Now().mono;
  std::vector<std::shared_ptr<Timer>> timers;
  for (int i = 0; i < 20; ++i) {
    timers.push_back(SystemClock().AfterFunc(now + std::chrono::milliseconds(500 - i), [&, i] {
      std::lock_guard<std::mutex> g(mu);
      fired.push_back(i);
      cv.notify_all();
    }));
  }
  // Timer 0 has the latest deadline, 500ms, so it is still pending and Stop succeeds. Only 19
  // callbacks then run.
  EXPECT_TRUE(timers[0]->Stop()) << "a timer that has not fired can be stopped";
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return fired.size() == 19; }));
  // Indices fire in falling order, matching rising deadlines: 19 first, then 18, down to 1.
  for (size_t k = 1; k < fired.size(); ++k) EXPECT_GT(fired[k - 1], fired[k]) << "earliest deadline first";
}
}  // namespace
}  // namespace tav
