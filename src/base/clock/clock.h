// Instants with a wall-clock and a monotonic reading, and a replaceable clock. Deadlines are
// monotonic readings, so stepping the wall clock does not move them. The fake clock runs long
// waits in virtual time for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tav {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A moment: wall-clock reading plus monotonic reading taken together. Arithmetic moves both.
struct Instant {
  WallTime wall{};
  MonoTime mono{};

  Instant Add(Duration d) const { return Instant{wall + std::chrono::duration_cast<WallTime::duration>(d), mono + d}; }
  // Difference: monotonic when both carry one, else wall.
  Duration Sub(const Instant& other) const;
  bool IsZero() const { return wall == WallTime{} && mono == MonoTime{}; }
  // An instant known only by its wall reading (parsed from text): no monotonic reading.
  static Instant FromWall(WallTime w) { return Instant{w, MonoTime{}}; }
  bool HasMono() const { return mono != MonoTime{}; }
};

// A timer registration; Stop() prevents a callback that has not started yet. Idempotent.
class Timer {
 public:
  virtual ~Timer() = default;
  // Returns true when the callback was prevented from running.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() = 0;
  // Runs fn (on a clock thread) once the monotonic time `at` is reached.
  virtual std::shared_ptr<Timer> AfterFunc(MonoTime at, std::function<void()> fn) = 0;
  // Blocks until `at` is reached or `interrupted()` turns true (checked whenever `wake` is
  // notified under `mu`). Returns true when `at` was reached. `lock` holds `mu`.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, MonoTime at,
                         const std::function<bool()>& interrupted) = 0;

  // Converts a wall time into the monotonic deadline that corresponds to it now.
  MonoTime MonoFor(WallTime wall);
};

// The system clock (std::chrono::system_clock + steady_clock), with one timer thread.
Clock& SystemClock();

// Virtual time for tests. Time moves only through Advance/AdvanceTo/RunUntilIdle.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start);
  ~FakeClock() override;
  Instant Now() override;
  std::shared_ptr<Timer> AfterFunc(MonoTime at, std::function<void()> fn) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, MonoTime at,
                 const std::function<bool()>& interrupted) override;

  // Moves time forward by d, firing due timers and waking due sleepers in time order.
  void Advance(Duration d);
  void AdvanceTo(MonoTime t);
  // Steps the wall clock only (the monotonic reading stays): a user changing the system time.
  void StepWall(Duration d);
  // Number of pending timers plus blocked sleepers.
  size_t Pending();
  // The earliest pending timer or sleeper deadline; false when none.
  bool NextDeadline(MonoTime* at);
  // Blocks (real time, up to `real_timeout`) until at least n timers/sleepers are pending.
  bool AwaitPending(size_t n, std::chrono::milliseconds real_timeout);
  // Repeatedly jumps to the next deadline as soon as `sleepers` threads are blocked, until
  // `done()` is true or `real_timeout` passes. Lets a test run a whole timeline quickly.
  bool RunUntil(const std::function<bool()>& done, size_t sleepers, std::chrono::milliseconds real_timeout);

 private:
  struct Entry;
  class FakeTimer;
  void FireDue();

  std::mutex mu_;
  std::condition_variable changed_;
  WallTime wall_;
  MonoTime mono_;
  std::uint64_t seq_ = 0;
  std::multimap<std::pair<MonoTime, std::uint64_t>, std::shared_ptr<Entry>> entries_;
};

}  // namespace tav
