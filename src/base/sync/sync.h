// Synchronisation pieces shared by the modules. Each states what it guards, its memory ordering
// and its lifetime:
// - OnceGuard: runs a function at most once.
// - WorkCounter: counts outstanding work; waits until none is left.
// - OneShot: a signal that fires once and stays fired.
// - OneSlotQueue: a queue with room for one value and a non-blocking offer.
// - TokenMutex: a mutex whose acquisition ends early when a token ends.
// - WriterFirstSharedMutex: a reader/writer lock that lets a waiting writer in first.
// - WorkerPool: threads that grow on demand and recover from a failing task.
// - TaskGroup: tasks on threads of their own, counted until they end.
// Every piece is built on one std::mutex: whatever a thread wrote before a release (Fire, Done,
// TryOffer, unlock, Submit) is visible to the thread that the release wakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/token/token.h"

namespace tav {

// Runs a function at most once; later calls do nothing. Do() returns true for the call that ran.
class OnceGuard {
 public:
  bool Do(const std::function<void()>& fn) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (done_) return false;
      done_ = true;
    }
    fn();
    return true;
  }
  bool Done() const {
    std::lock_guard<std::mutex> g(mu_);
    return done_;
  }

 private:
  mutable std::mutex mu_;
  bool done_ = false;
};

// Counts outstanding work; Wait() blocks until the count is zero. The counter must outlive every
// thread that calls Done on it. A count never goes below zero.
class WorkCounter {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> g(mu_);
    count_ += n;
    if (count_ < 0) count_ = 0;
    if (count_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }
  // Waits until zero or the token ends; returns the token's error in the latter case.
  Error Wait(const Token& token) {
    std::unique_lock<std::mutex> lock(mu_);
    return WaitCondition(token, lock, cv_, [&] { return count_ == 0; });
  }
  int Count() const {
    std::lock_guard<std::mutex> g(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int count_ = 0;
};

// A queue with room for one value. TryOffer never blocks: it fails when the slot is taken.
template <class T>
class OneSlotQueue {
 public:
  bool TryOffer(T v) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (slot_) return false;
      slot_.emplace(std::move(v));
    }
    cv_.notify_all();
    return true;
  }
  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> g(mu_);
    std::optional<T> out;
    out.swap(slot_);
    return out;
  }
  // Blocks until a value arrives or the token ends (then the token's error).
  Result<T> Receive(const Token& token) {
    std::unique_lock<std::mutex> lock(mu_);
    if (Error e = WaitCondition(token, lock, cv_, [&] { return slot_.has_value(); })) return e;
    T v = std::move(*slot_);
    slot_.reset();
    return v;
  }
  // Drops a value that nobody took.
  void Drain() {
    std::lock_guard<std::mutex> g(mu_);
    slot_.reset();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
};

// A signal that fires once and stays fired: Wait returns at once after Fire. Use it to hand a
// "ready" moment from one thread to any number of waiters; it carries no value.
class OneShot {
 public:
  void Fire() {
    {
      std::lock_guard<std::mutex> g(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool Fired() const {
    std::lock_guard<std::mutex> g(mu_);
    return fired_;
  }
  // Returns the token's error when the token ends before the signal fires.
  Error Wait(const Token& token) {
    std::unique_lock<std::mutex> lock(mu_);
    return WaitCondition(token, lock, cv_, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

// A mutex whose acquisition can be abandoned when a token ends.
class TokenMutex {
 public:
  // Returns the token's error (and does not hold the lock) when the token ended first.
  Error Lock(const Token& token) {
    std::unique_lock<std::mutex> lock(mu_);
    if (Error e = WaitCondition(token, lock, cv_, [&] { return !held_; })) return e;
    held_ = true;
    return Error();
  }
  bool TryLock() {
    std::lock_guard<std::mutex> g(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  void lock() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> g(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  bool try_lock() { return TryLock(); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

// A reader/writer lock (SharedMutex: lock, unlock, lock_shared, unlock_shared) that lets a
// waiting writer in before new readers, so that a writer is never starved by a stream of readers.
// std::shared_mutex on glibc prefers readers and gives no such promise.
class WriterFirstSharedMutex {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
  // Writers waiting now (for tests and diagnostics).
  int WaitingWriters();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
};

// Threads that run submitted tasks, several at once. A task's exception is caught and reported as
// a "[PANIC RECOVERED] <name>" line. Written here rather than taken from Boost.Asio's
// thread_pool: the callers need only submit and stop-with-recovery, not Asio's executor
// machinery in every includer.
//
// The pool grows on demand: a task that finds no idle thread starts a new one, up to
// `max_threads`, so that a quick task is not queued behind tasks that wait for the network. The
// first `min_threads` threads stay for the life of the pool; threads started beyond them end
// after `idle_timeout` without work. The pool must outlive its tasks' use of it; Stop (or the
// destructor) waits for running tasks.
class WorkerPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 32;
  static constexpr std::chrono::seconds kDefaultIdleTimeout{60};

  // min_threads: started at once and always kept (at least 1). max_threads: the upper bound of
  // threads at any time (at least min_threads).
  explicit WorkerPool(std::size_t min_threads, std::size_t max_threads = kDefaultMaxThreads,
                      std::chrono::steady_clock::duration idle_timeout = kDefaultIdleTimeout);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task, starting a thread when none is idle and the bound allows; false once the pool
  // is stopping (the task is dropped).
  bool Submit(std::string name, std::function<void()> task);
  // Refuses new tasks, drops queued ones, and waits for the running ones to end.
  void Stop();

  // Threads that exist now (running a task or idle).
  std::size_t Threads() const;

 private:
  using Task = std::pair<std::string, std::function<void()>>;
  void StartThreadLocked();
  void Loop(bool core);
  void JoinFinished();

  const std::size_t min_threads_;
  const std::size_t max_threads_;
  const std::chrono::steady_clock::duration idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::size_t live_ = 0;  // threads that have not left Loop
  std::size_t idle_ = 0;  // of those, not running a task
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // threads that left Loop, still to be joined
};

// Tasks on threads of their own (detached), counted until they end. A task's exception is caught
// and reported as a "[PANIC RECOVERED] <name>" line. The group must outlive its tasks: its owner
// calls Wait before it ends.
class TaskGroup {
 public:
  void Start(std::string name, std::function<void()> fn);
  // Waits until every task started so far has ended.
  void Wait() { count_.Wait(); }
  int Running() const { return count_.Count(); }

 private:
  WorkCounter count_;
};

}  // namespace tav
