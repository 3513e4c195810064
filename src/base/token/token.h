// Cancellation tokens: cancellation, deadlines on a (replaceable) monotonic clock, derived
// tokens, values, a token detached from its parent's cancellation, callbacks when a token ends,
// and waits that end early when the token ends.
#pragma once

#include <any>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock/clock.h"
#include "base/errors/errors.h"

namespace tav {

// The two ways a token ends; every wait returns one of these (or an error wrapping it).
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Token;
using CancelFunc = std::function<void()>;

// Registration of a callback; Stop() unregisters it (returns false if it already ran or runs).
class Callback {
 public:
  Callback() = default;
  bool Stop();

 private:
  friend class Token;
  struct State;
  std::shared_ptr<State> s_;
};

class Token {
 public:
  // A token that never ends, on the system clock.
  static Token Background();
  // A token that never ends, on the given clock (tests pass a FakeClock). The clock must
  // outlive every token derived from it.
  static Token Background(Clock& clock);

  bool Done() const;
  // No error while running; ErrCanceled()/ErrDeadlineExceeded() (or the cause) once ended.
  Error Err() const;
  std::optional<MonoTime> Deadline() const;
  Clock& clock() const;
  // The value stored under `key` by this token or an ancestor (nullptr when absent).
  const std::any* Value(const void* key) const;

  // Runs fn once when the token ends (at once, on this thread, if it has already ended).
  Callback OnDone(std::function<void()> fn) const;

  // Blocks until the token ends.
  void Wait() const;
  // Requested when the token ends; for std::condition_variable_any and std::jthread.
  std::stop_token StopToken() const;

  struct State;

 private:
  friend std::pair<Token, CancelFunc> WithCancel(const Token& parent);
  friend std::pair<Token, CancelFunc> WithDeadline(const Token& parent, MonoTime deadline);
  friend Token WithoutCancel(const Token& parent);
  friend Token WithValue(const Token& parent, const void* key, std::any value);
  explicit Token(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

std::pair<Token, CancelFunc> WithCancel(const Token& parent);
std::pair<Token, CancelFunc> WithDeadline(const Token& parent, MonoTime deadline);
std::pair<Token, CancelFunc> WithTimeout(const Token& parent, Duration timeout);
// Keeps the parent's values and clock, but never ends when the parent ends.
Token WithoutCancel(const Token& parent);
Token WithValue(const Token& parent, const void* key, std::any value);

// Sleeps for d on the token's clock; returns no error when the time passed, else the token's error.
Error Sleep(const Token& token, Duration d);
Error SleepUntil(const Token& token, MonoTime at);

// Waits on `cv` (with `lock` held) until `ready()` or the token ends. Returns the token's error
// when it ended first (checked after `ready()`). The waker notifies `cv` after changing state
// under the same mutex.
Error WaitCondition(const Token& token, std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                    const std::function<bool()>& ready);

}  // namespace tav
