// The entry versions that the crash child writes: version n of plan k is fully determined by
// (k, n), so the parent can tell which version a file holds and check every field of it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "runjournal/runjournal.h"

namespace tav::runjournal::crash {

inline constexpr int kPlans = 4;

inline std::string Owner(int k) { return k % 2 == 0 ? "owner-a" : "owner-b"; }
inline std::string Plan(int k) { return "0f8fad5b-d9cb-469f-a165-7086772895" + std::to_string(10 + k); }

inline std::string Lv(long n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04ld", n % 10000);
  return buf;
}

// What the child asks the store to write as version n (n >= 1) of plan k.
inline Entry Version(int k, long n) {
  static constexpr const char* kStates[] = {"starting", "armed", "submitting", "finished"};
  const WallTime base = WallTime{} + std::chrono::hours(24 * 365 * 55);
  Entry e;
  e.user_id = Owner(k);
  e.idempotency_key = Plan(k);
  e.state = kStates[n % 4];
  e.target_lv = Lv(1000 + n % 9000);
  e.waitlisted_lvs = {Lv(n)};
  e.failure_code = "v" + std::to_string(n);
  e.is_fallback = n % 3 == 0;
  e.started_at = base + std::chrono::seconds(k);
  if (e.state == "finished") {
    e.outcome = "success";
    e.completed_at = base + std::chrono::milliseconds(n);
    e.settled_at = e.completed_at;
  }
  return e;
}

// What the file holds after version n was written over versions 1..n-1: the merged waiting list
// keeps the first two places ever confirmed. updated_at is the store's and is not compared.
inline Entry Stored(int k, long n) {
  Entry e = Version(k, n);
  e.schema_version = 2;
  e.waitlisted_lvs = n == 1 ? std::vector<std::string>{Lv(1)} : std::vector<std::string>{Lv(1), Lv(2)};
  return e;
}

// The version number an entry claims (its failure code "v<n>"), if any.
inline std::optional<long> VersionOf(const Entry& e) {
  if (e.failure_code.size() < 2 || e.failure_code[0] != 'v') return std::nullopt;
  try {
    std::size_t used = 0;
    long n = std::stol(e.failure_code.substr(1), &used);
    if (used != e.failure_code.size() - 1 || n < 1) return std::nullopt;
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tav::runjournal::crash
