// Scheduled faults: which requests they hit (route, time window on the portal's clock, skip and
// count) and their JSON form.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/core/timefmt.h"
#include "testbed/testbed.h"

namespace tav::testbed::core {

// Every route name a fault may name (besides "any").
const std::vector<std::string>& RouteNames();

std::string FaultKindName(FaultKind kind);  // "status", "delay", "drop", "slow", ...

// Checks a fault's fields (route, status, durations, counts).
Error ValidateFault(const FaultSpec& f);

// The JSON form (see README): relative "from"/"until" count from `base` (not rounded).
Result<FaultSpec> ParseFault(const nlohmann::json& j, WallTime base, const ViennaText& vienna);

class FaultTable {
 public:
  std::uint64_t Arm(FaultSpec f);
  void Clear();
  // The faults that hit a request of `route` arriving at portal time `t`, in the order they
  // were armed; each one counts the request (skip first, then count).
  std::vector<FaultSpec> Take(std::string_view route, WallTime t);

 private:
  struct Armed {
    std::uint64_t id;
    FaultSpec spec;
    int seen = 0;  // matching requests so far
    int hit = 0;   // requests affected so far
  };
  std::mutex mu_;
  std::vector<Armed> armed_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tav::testbed::core
