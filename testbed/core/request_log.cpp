/*
 * Keeps an in-memory list of request records under one mutex, each record numbered from a rising
 * counter, and lets a caller block until a record matching a predicate appears. Add wakes every
 * waiter through the condition variable, and WaitFor rescans only the records it has not checked
 * yet.
 */
#include "testbed/core/request_log.h"

#include <utility>

namespace tav::testbed::core {

std::uint64_t RequestLog::Add(RequestRecord r) {
  std::uint64_t seq;
  {
    std::lock_guard<std::mutex> g(mu_);
    // next_ is never reset, not even by Clear, so a sequence number is never handed out twice.
    seq = next_++;
    r.seq = seq;
    records_.push_back(std::move(r));
  }
  // The notify happens after the lock is released, so a woken waiter can take the mutex at once.
  added_.notify_all();
  return seq;
}

std::vector<RequestRecord> RequestLog::Snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return records_;
}

std::vector<RequestRecord> RequestLog::Since(std::uint64_t after) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<RequestRecord> out;
  for (const auto& r : records_) {
    if (r.seq > after) out.push_back(r);
  }
  return out;
}

void RequestLog::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  records_.clear();
}

std::optional<RequestRecord> RequestLog::WaitFor(const std::function<bool(const RequestRecord&)>& match,
                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  std::size_t checked = 0;
  std::optional<RequestRecord> found;
  auto scan = [&] {
    // Records may have been cleared meanwhile; then start over.
    if (checked > records_.size()) checked = 0;
    for (; checked < records_.size(); ++checked) {
      if (match(records_[checked])) {
        found = records_[checked];
        return true;
      }
    }
    return false;
  };
  // wait_for with a predicate runs scan before it waits, so a record that is already present
  // returns at once; on timeout, found stays empty.
  added_.wait_for(lock, timeout, scan);
  return found;
}

}  // namespace tav::testbed::core
