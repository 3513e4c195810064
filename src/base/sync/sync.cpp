#include "base/sync/sync.h"

#include <system_error>

#include "base/diag/diag.h"

namespace tav {

// ---- WriterFirstSharedMutex ----

void WriterFirstSharedMutex::lock() {
  std::unique_lock<std::mutex> l(mu_);
  ++writers_waiting_;
  changed_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void WriterFirstSharedMutex::unlock() {
  {
    std::lock_guard<std::mutex> g(mu_);
    writer_ = false;
  }
  changed_.notify_all();
}

void WriterFirstSharedMutex::lock_shared() {
  std::unique_lock<std::mutex> l(mu_);
  changed_.wait(l, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void WriterFirstSharedMutex::unlock_shared() {
  bool last = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    last = --readers_ == 0;
  }
  if (last) changed_.notify_all();
}

int WriterFirstSharedMutex::WaitingWriters() {
  std::lock_guard<std::mutex> g(mu_);
  return writers_waiting_;
}

// ---- WorkerPool ----

WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads,
                       std::chrono::steady_clock::duration idle_timeout)
    : min_threads_(min_threads == 0 ? 1 : min_threads),
      max_threads_(max_threads < min_threads_ ? min_threads_ : max_threads),
      idle_timeout_(idle_timeout) {
  std::lock_guard<std::mutex> g(mu_);
  for (std::size_t i = 0; i < min_threads_; ++i) StartThreadLocked();
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::StartThreadLocked() {
  const bool core = live_ < min_threads_;
  std::thread t([this, core] { Loop(core); });
  ++live_;
  ++idle_;  // ready for a task from the start
  threads_.emplace(t.get_id(), std::move(t));
}

bool WorkerPool::Submit(std::string name, std::function<void()> task) {
  JoinFinished();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return false;
    queue_.emplace_back(std::move(name), std::move(task));
    // Every idle (or just started) thread takes one queued task; a task beyond those gets a new
    // thread.
    if (queue_.size() > idle_ && live_ < max_threads_) {
      try {
        StartThreadLocked();
      } catch (const std::system_error&) {
        // No thread to be had now: the task waits for one of the existing threads.
      }
    }
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::deque<Task> dropped;
  std::map<std::thread::id, std::thread> running;
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    running.swap(threads_);
    finished.swap(finished_);
  }
  cv_.notify_all();
  dropped.clear();
  for (auto& [id, t] : running) {
    if (id == std::this_thread::get_id()) {
      t.detach();  // Stop called by a task: this thread ends by itself after the task returns
    } else if (t.joinable()) {
      t.join();
    }
  }
  for (auto& t : finished) {
    if (t.joinable()) t.join();
  }
  std::lock_guard<std::mutex> g(mu_);
  live_ = 0;
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> g(mu_);
  return live_;
}

void WorkerPool::JoinFinished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> g(mu_);
    finished.swap(finished_);
  }
  // These threads have left Loop (their last touch of the pool was releasing mu_).
  for (auto& t : finished) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Loop(bool core) {
  // idle_ already counts this thread (StartThreadLocked).
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto ready = [&] { return stopping_ || !queue_.empty(); };
    bool timed_out = false;
    if (core) {
      cv_.wait(lock, ready);
    } else {
      timed_out = !cv_.wait_for(lock, idle_timeout_, ready);
    }
    --idle_;
    if (stopping_) return;  // Stop joins (or detaches) this thread
    if (timed_out) {
      // An extra thread without work for a while: hand itself over for joining and end.
      --live_;
      auto self = threads_.find(std::this_thread::get_id());
      if (self != threads_.end()) {
        finished_.push_back(std::move(self->second));
        threads_.erase(self);
      }
      return;
    }
    Task item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    diag::RunRecovered(item.first, item.second);
    item = Task();  // what the task holds is released before the pool's lock is taken again
    lock.lock();
    ++idle_;
  }
}

// ---- TaskGroup ----

void TaskGroup::Start(std::string name, std::function<void()> fn) {
  count_.Add();
  std::thread([this, name = std::move(name), fn = std::move(fn)] {
    diag::RunRecovered(name, fn);
    count_.Done();
  }).detach();
}

}  // namespace tav
