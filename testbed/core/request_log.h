// The log of every request the portal and the sign-on service received, with waiting for a
// request to appear.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "testbed/testbed.h"

namespace tav::testbed::core {

class RequestLog {
 public:
  // Stores the record, numbering it; returns its sequence number.
  std::uint64_t Add(RequestRecord r);
  std::vector<RequestRecord> Snapshot() const;
  // Records with a sequence number above `after`.
  std::vector<RequestRecord> Since(std::uint64_t after) const;
  void Clear();
  std::optional<RequestRecord> WaitFor(const std::function<bool(const RequestRecord&)>& match,
                                       std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<RequestRecord> records_;
  std::uint64_t next_ = 1;
};

}  // namespace tav::testbed::core
