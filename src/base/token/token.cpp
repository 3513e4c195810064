/*
 * Cancellation tokens. Each Token shares a State that records whether it ended, why, and which
 * callbacks wait for that. End is the only code that marks a state done: it wakes waiters,
 * requests stop, stops the deadline timer and the registration at the parent, and runs the
 * callbacks outside the lock. Derived tokens register at a parent that can end, so the parent's
 * End cascades down to them, and values are found by walking parent links. Deadlines are enforced
 * both by a clock timer and by CheckDeadline when Done, Err, OnDone or Wait is called.
 */
#include "base/token/token.h"

#include <map>
#include <mutex>
#include <vector>

namespace tav {

const Error& ErrCanceled() {
  // Built once on first use and returned by reference on every call.
  static const Error kErr = Error::New("context canceled");
  return kErr;
}

const Error& ErrDeadlineExceeded() {
  static const Error kErr = Error::New("context deadline exceeded");
  return kErr;
}

struct Callback::State {
  std::weak_ptr<Token::State> token;
  std::uint64_t id = 0;
};

struct Token::State {
  Clock* clock = nullptr;
  std::shared_ptr<State> parent;  // for values only
  const void* key = nullptr;
  std::any value;
  std::optional<MonoTime> deadline;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::uint64_t next_id = 1;
  // Callbacks are keyed by id so that Callback::Stop can remove its own entry; ids start at 1 and
  // only grow.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::stop_source stop;
  Callback parent_reg;           // our registration at the cancellable parent
  std::shared_ptr<Timer> timer;  // deadline timer
  bool can_end = true;           // false for background and detached tokens

  // Ends the state at most once; later calls see done and return. The timer, the parent
  // registration and the callbacks are taken out under the lock and used only after it is
  // released, since each of them may call back into this token or another.
  void End(const Error& why) {
    std::map<std::uint64_t, std::function<void()>> cbs;
    std::shared_ptr<Timer> t;
    Callback reg;
    {
      std::lock_guard<std::mutex> g(mu);
      if (done) return;
      done = true;
      err = why;
      cbs.swap(callbacks);
      t = std::move(timer);
      reg = parent_reg;
    }
    cv.notify_all();
    stop.request_stop();
    if (t) t->Stop();
    reg.Stop();
    // Callbacks run in id order, which is registration order, on the thread that ended the token.
    for (auto& [id, fn] : cbs) fn();
  }

  // Ends the token when its deadline has passed; callers read `done` afterwards.
  void CheckDeadline() {
    if (!deadline) return;
    {
      std::lock_guard<std::mutex> g(mu);
      if (done) return;
    }
    // A passed deadline ends the token even if its timer has not fired yet.
    if (clock->Now().mono >= *deadline) End(ErrDeadlineExceeded());
  }
};

bool Callback::Stop() {
  // Returns true only when this call removed a pending callback. It returns false when nothing was
  // registered, the callback already ran, or the token is gone.
  if (!s_) return false;
  auto t = s_->token.lock();
  if (!t) return false;
  std::lock_guard<std::mutex> g(t->mu);
  return t->callbacks.erase(s_->id) > 0;
}

Token Token::Background() { return Background(SystemClock()); }

Token Token::Background(Clock& clock) {
  auto s = std::make_shared<State>();
  s->clock = &clock;
  s->can_end = false;
  return Token(std::move(s));
}

bool Token::Done() const {
  s_->CheckDeadline();
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->done;
}

Error Token::Err() const {
  s_->CheckDeadline();
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->err;
}

std::optional<MonoTime> Token::Deadline() const { return s_->deadline; }

Clock& Token::clock() const { return *s_->clock; }

const std::any* Token::Value(const void* key) const {
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    // A null key never matches, and the nearest ancestor that holds the key wins.
    if (s->key == key && key != nullptr) return &s->value;
  }
  return nullptr;
}

Callback Token::OnDone(std::function<void()> fn) const {
  Callback c;
  s_->CheckDeadline();
  {
    std::lock_guard<std::mutex> g(s_->mu);
    if (!s_->done) {
      // A token that cannot end drops the callback and returns an empty Callback, whose Stop
      // returns false.
      if (!s_->can_end) return c;  // never runs
      c.s_ = std::make_shared<Callback::State>();
      c.s_->token = s_;
      c.s_->id = s_->next_id++;
      s_->callbacks.emplace(c.s_->id, std::move(fn));
      return c;
    }
  }
  // An already ended token runs fn at once, on the caller's thread and outside the lock.
  fn();
  return c;
}

void Token::Wait() const {
  s_->CheckDeadline();
  // Deadline timers fire on the token's clock (a fake clock fires them when advanced).
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

std::stop_token Token::StopToken() const { return s_->stop.get_token(); }

namespace {

std::shared_ptr<Token::State> Derive(const std::shared_ptr<Token::State>& parent) {
  auto s = std::make_shared<Token::State>();
  s->clock = parent->clock;
  s->parent = parent;
  s->deadline = parent->deadline;
  s->can_end = true;
  return s;
}

}  // namespace

std::pair<Token, CancelFunc> WithCancel(const Token& parent) {
  auto s = Derive(parent.s_);
  Token child(s);
  std::weak_ptr<Token::State> weak = s;
  // Only a parent that can end gets a registration. A child of Background or WithoutCancel ends
  // only through its own cancel or deadline.
  if (parent.s_->can_end) {
    Callback reg = parent.OnDone([weak, p = parent.s_.get()] {
      if (auto c = weak.lock()) {
        Error e;
        {
          std::lock_guard<std::mutex> g(p->mu);
          // The parent's error is read under the parent's lock and passed on, so the child ends
          // with the same reason as its parent.
          e = p->err;
        }
        c->End(e);
      }
    });
    std::lock_guard<std::mutex> g(s->mu);
    s->parent_reg = reg;
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->End(ErrCanceled());
  };
  return {child, cancel};
}

std::pair<Token, CancelFunc> WithDeadline(const Token& parent, MonoTime deadline) {
  // A parent deadline no later than the requested one already governs, so no timer is set. For
  // example, a parent at 10 s and a request for 20 s give a plain cancelable child that inherits
  // 10 s.
  if (parent.s_->deadline && *parent.s_->deadline <= deadline) return WithCancel(parent);
  auto [child, cancel] = WithCancel(parent);
  child.s_->deadline = deadline;
  std::weak_ptr<Token::State> weak = child.s_;
  auto timer = child.s_->clock->AfterFunc(deadline, [weak] {
    if (auto c = weak.lock()) c->End(ErrDeadlineExceeded());
  });
  {
    std::lock_guard<std::mutex> g(child.s_->mu);
    // If the token ended while the timer was being made, the timer is not kept and is stopped
    // below instead.
    if (!child.s_->done) {
      child.s_->timer = timer;
      timer.reset();
    }
  }
  if (timer) timer->Stop();
  // A deadline already in the past ends the child before it is returned.
  child.s_->CheckDeadline();
  return {child, cancel};
}

std::pair<Token, CancelFunc> WithTimeout(const Token& parent, Duration timeout) {
  return WithDeadline(parent, parent.clock().Now().mono + timeout);
}

Token WithoutCancel(const Token& parent) {
  auto s = std::make_shared<Token::State>();
  s->clock = parent.s_->clock;
  s->parent = parent.s_;
  s->can_end = false;
  return Token(std::move(s));
}

Token WithValue(const Token& parent, const void* key, std::any value) {
  // The derived token ends exactly when the parent does.
  auto [child, cancel] = WithCancel(parent);
  child.s_->key = key;
  child.s_->value = std::move(value);
  // Copies the parent's can_end, so OnDone on the child drops callbacks just as it would on the
  // parent.
  child.s_->can_end = parent.s_->can_end;
  (void)cancel;
  return child;
}

Error SleepUntil(const Token& token, MonoTime at) {
  if (token.Done()) return token.Err();
  // Shared with the callback, which may still run on another thread after we return.
  struct Sleeper {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  auto sl = std::make_shared<Sleeper>();
  Callback reg = token.OnDone([sl] {
    std::lock_guard<std::mutex> g(sl->mu);
    sl->ended = true;
    sl->cv.notify_all();
  });
  MonoTime until = at;
  // The wait stops at the earlier of `at` and the token's deadline, so the sleep also wakes when
  // the deadline passes before the timer has ended the token.
  if (auto d = token.Deadline(); d && *d < until) until = *d;
  bool reached;
  {
    std::unique_lock<std::mutex> lock(sl->mu);
    reached = token.clock().WaitUntil(lock, sl->cv, until, [&] { return sl->ended; });
  }
  // The callback may still be running after this, which is why Sleeper is held by a shared
  // pointer.
  reg.Stop();
  // Reaching `at` itself is success; reaching an earlier deadline falls through to the Done check,
  // which ends the token through CheckDeadline.
  if (reached && until == at) return Error();
  if (token.Done()) return token.Err();
  return Error();
}

Error Sleep(const Token& token, Duration d) { return SleepUntil(token, token.clock().Now().mono + d); }

Error WaitCondition(const Token& token, std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                    const std::function<bool()>& ready) {
  if (ready()) return Error();
  // Done is called for its side effect: a passed deadline ends the token and requests stop before
  // the wait starts.
  token.Done();  // applies a passed deadline
  // The wait returns the value of ready, so true means ready even if stop was also requested.
  if (cv.wait(lock, token.StopToken(), ready)) return Error();
  return token.Err();
}

}  // namespace tav
