#include "base/clock/clock.h"

#include <atomic>
#include <vector>

namespace tav {

Duration Instant::Sub(const Instant& other) const {
  if (HasMono() && other.HasMono()) return mono - other.mono;
  return std::chrono::duration_cast<Duration>(wall - other.wall);
}

MonoTime Clock::MonoFor(WallTime wall) {
  Instant now = Now();
  return now.mono + std::chrono::duration_cast<Duration>(wall - now.wall);
}

namespace {

// The system clock. Timers run on one lazily started thread that lives as long as the process.
class RealClock final : public Clock {
 public:
  Instant Now() override { return Instant{std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

  struct Entry {
    std::function<void()> fn;
    std::atomic<bool> stopped{false};
    std::atomic<bool> started{false};
  };

  class RealTimer final : public Timer {
   public:
    explicit RealTimer(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
    bool Stop() override {
      bool was = e_->stopped.exchange(true);
      return !was && !e_->started.load();
    }

   private:
    std::shared_ptr<Entry> e_;
  };

  std::shared_ptr<Timer> AfterFunc(MonoTime at, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    {
      std::lock_guard<std::mutex> g(mu_);
      queue_.emplace(std::make_pair(at, seq_++), e);
      if (!loop_started_) {
        loop_started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_all();
    return std::make_shared<RealTimer>(e);
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, MonoTime at,
                 const std::function<bool()>& interrupted) override {
    while (!interrupted()) {
      if (std::chrono::steady_clock::now() >= at) return true;
      wake.wait_until(lock, at);
    }
    return false;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (it->second->stopped.load()) {
        queue_.erase(it);
        continue;
      }
      const MonoTime due = it->first.first;  // the entry may change while we wait
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto e = it->second;
      queue_.erase(it);
      lock.unlock();
      if (!e->stopped.load()) {
        e->started.store(true);
        if (!e->stopped.load()) e->fn();
      }
      e->fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t seq_ = 0;
  std::multimap<std::pair<MonoTime, std::uint64_t>, std::shared_ptr<Entry>> queue_;
  bool loop_started_ = false;  // one timer thread for the process, started with the first timer
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: timers may still be registered by detached threads at exit.
  static RealClock* clock = new RealClock();
  return *clock;
}

// ---- FakeClock ----

struct FakeClock::Entry {
  std::function<void()> fn;  // timer callback; empty for a sleeper
  // sleeper: the waiting thread's mutex and condition, and whether its time has come
  std::mutex* mu = nullptr;
  std::condition_variable* cv = nullptr;
  bool reached = false;  // guarded by the sleeper's mutex
  bool stopped = false;  // guarded by the clock's mutex
  // A sleeper that AdvanceTo has taken and not yet woken: its waiting thread must not leave
  // (and free its mutex and condition) until the wake-up is done. Guarded by the clock's mutex.
  bool firing = false;
};

class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* c, std::shared_ptr<Entry> e) : c_(c), e_(std::move(e)) {}
  bool Stop() override {
    std::lock_guard<std::mutex> g(c_->mu_);
    if (e_->stopped) return false;
    e_->stopped = true;
    for (auto it = c_->entries_.begin(); it != c_->entries_.end(); ++it) {
      if (it->second == e_) {
        c_->entries_.erase(it);
        c_->changed_.notify_all();
        return true;
      }
    }
    return false;  // already fired
  }

 private:
  FakeClock* c_;
  std::shared_ptr<Entry> e_;
};

FakeClock::FakeClock(WallTime start) : wall_(start), mono_(MonoTime{} + std::chrono::hours(24 * 365)) {}
FakeClock::~FakeClock() = default;

Instant FakeClock::Now() {
  std::lock_guard<std::mutex> g(mu_);
  return Instant{wall_, mono_};
}

std::shared_ptr<Timer> FakeClock::AfterFunc(MonoTime at, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  bool due = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (at <= mono_) {
      due = true;
      e->stopped = true;
    } else {
      entries_.emplace(std::make_pair(at, seq_++), e);
      changed_.notify_all();
    }
  }
  if (due) {
    // Already due: run on a thread of its own, as a real timer would.
    std::thread([fn = e->fn] { fn(); }).detach();
  }
  return std::make_shared<FakeTimer>(this, e);
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, MonoTime at,
                          const std::function<bool()>& interrupted) {
  auto e = std::make_shared<Entry>();
  e->mu = lock.mutex();
  e->cv = &wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (at <= mono_) return !interrupted();
    entries_.emplace(std::make_pair(at, seq_++), e);
    changed_.notify_all();
  }
  while (!e->reached && !interrupted()) wake.wait(lock);
  {
    std::unique_lock<std::mutex> g(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second == e) {
        entries_.erase(it);
        break;
      }
    }
    changed_.notify_all();
    if (e->firing) {
      // Interrupted while AdvanceTo is about to wake this sleeper: let it finish with our
      // mutex and condition before they can go away.
      lock.unlock();
      changed_.wait(g, [&] { return !e->firing; });
      g.unlock();
      lock.lock();
    }
  }
  return e->reached && !interrupted();
}

void FakeClock::Advance(Duration d) {
  MonoTime target;
  {
    std::lock_guard<std::mutex> g(mu_);
    target = mono_ + d;
  }
  AdvanceTo(target);
}

void FakeClock::AdvanceTo(MonoTime t) {
  for (;;) {
    std::vector<std::shared_ptr<Entry>> due;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (entries_.empty() || entries_.begin()->first.first > t) {
        if (t > mono_) {
          wall_ += std::chrono::duration_cast<WallTime::duration>(t - mono_);
          mono_ = t;
        }
        changed_.notify_all();
        return;
      }
      // Step to the earliest entry and take every entry due at that moment.
      MonoTime at = entries_.begin()->first.first;
      if (at > mono_) {
        wall_ += std::chrono::duration_cast<WallTime::duration>(at - mono_);
        mono_ = at;
      }
      while (!entries_.empty() && entries_.begin()->first.first <= mono_) {
        due.push_back(entries_.begin()->second);
        due.back()->stopped = true;
        if (!due.back()->fn) due.back()->firing = true;
        entries_.erase(entries_.begin());
      }
      changed_.notify_all();
    }
    for (auto& e : due) {
      if (e->fn) {
        e->fn();
      } else {
        {
          std::lock_guard<std::mutex> g(*e->mu);
          e->reached = true;
          e->cv->notify_all();
        }
        std::lock_guard<std::mutex> g(mu_);
        e->firing = false;
        changed_.notify_all();
      }
    }
  }
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard<std::mutex> g(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

size_t FakeClock::Pending() {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.size();
}

bool FakeClock::NextDeadline(MonoTime* at) {
  std::lock_guard<std::mutex> g(mu_);
  if (entries_.empty()) return false;
  *at = entries_.begin()->first.first;
  return true;
}

bool FakeClock::AwaitPending(size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, real_timeout, [&] { return entries_.size() >= n; });
}

bool FakeClock::RunUntil(const std::function<bool()>& done, size_t sleepers, std::chrono::milliseconds real_timeout) {
  auto end = std::chrono::steady_clock::now() + real_timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    size_t sleeping = 0;
    MonoTime next{};
    bool have = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait_for(lock, std::chrono::milliseconds(5), [&] {
        size_t s = 0;
        for (auto& [k, e] : entries_) s += e->fn ? 0 : 1;
        return s >= sleepers;
      });
      for (auto& [k, e] : entries_) sleeping += e->fn ? 0 : 1;
      if (!entries_.empty()) {
        next = entries_.begin()->first.first;
        have = true;
      }
    }
    if (have && sleeping >= sleepers) AdvanceTo(next);
  }
  return true;
}

}  // namespace tav
