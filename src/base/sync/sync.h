// Synchronisation pieces: once-only guard, wait group, one-slot queue with a non-blocking
// offer, reader/writer lock, and a mutex whose acquisition ends early when a token ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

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

// Counts outstanding work; Wait() blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> g(mu_);
    count_ += n;
    if (count_ < 0) count_ = 0;
    if (count_ == 0) cv_.notify_all();
  }
  void DoneOne() { Add(-1); }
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

// Reader/writer lock.
using RWLock = std::shared_mutex;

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

}  // namespace tav
