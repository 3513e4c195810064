// Internal to the testbed services: armed faults per path, used up request by request.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "testbed/services/common.h"

namespace tav::testbed::detail {

class FaultTable {
 public:
  void Arm(const std::string& path, HttpFault fault) {
    std::lock_guard<std::mutex> g(mu_);
    if (fault.count == 0) return;
    faults_[path] = std::move(fault);
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    faults_.clear();
  }
  // The fault for a request to `path`, counting it as used.
  std::optional<HttpFault> Take(const std::string& path) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = faults_.find(path);
    if (it == faults_.end()) return std::nullopt;
    HttpFault f = it->second;
    if (it->second.count > 0 && --it->second.count == 0) faults_.erase(it);
    return f;
  }

 private:
  std::mutex mu_;
  std::map<std::string, HttpFault> faults_;
};

}  // namespace tav::testbed::detail
