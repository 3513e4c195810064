/*
 * Turns JSON fault descriptions into checked FaultSpec values and keeps the armed ones in a table
 * that each request consults. ParseFault rejects unknown keys, reads each field, resolves relative
 * from/until against a base time and ends with ValidateFault. FaultTable::Take then decides, per
 * request, which armed faults fire, counting skips and hits under one mutex.
 */
#include "testbed/core/faults.h"

#include <algorithm>
#include <utility>

namespace tav::testbed::core {
namespace {

struct KindEntry {
  FaultKind kind;
  const char* name;
};
// One table serves both directions: FaultKindName looks up a name by kind, and ParseFault looks up
// a kind by name. A kind not listed here prints as "unknown" and cannot be parsed.
constexpr KindEntry kKinds[] = {
    {FaultKind::kStatus, "status"},
    {FaultKind::kDelay, "delay"},
    {FaultKind::kDrop, "drop"},
    {FaultKind::kSlow, "slow"},
    {FaultKind::kFormChange, "form_change"},
    {FaultKind::kOtherStudent, "other_student"},
    {FaultKind::kEnglish, "english"},
    {FaultKind::kNoLink, "no_link"},
};

// An integer is read as milliseconds, so 2500 gives 2.5 s; a string goes through ParseDuration.
// Callers check that the key exists first, because at() throws otherwise.
Result<Duration> DurationField(const nlohmann::json& j, const char* key) {
  const auto& v = j.at(key);
  if (v.is_number_integer()) return Duration(std::chrono::milliseconds(v.get<std::int64_t>()));
  if (!v.is_string()) return Errorf("fault: %s must be a duration text like \"2s\"", key);
  return ParseDuration(v.get<std::string>());
}

}  // namespace

const std::vector<std::string>& RouteNames() {
  static const std::vector<std::string> kRoutes{"signon",        "signon_submit", "root",   "entry",    "start",
                                                "plan",          "listing",       "course", "register", "grades",
                                                "registrations", "exams",         "logout"};
  return kRoutes;
}

std::string FaultKindName(FaultKind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return "unknown";
}

Error ValidateFault(const FaultSpec& f) {
  const auto& routes = RouteNames();
  // The route must be "any" or one of RouteNames, compared exactly, so case matters.
  if (f.route != "any" && std::find(routes.begin(), routes.end(), f.route) == routes.end()) {
    return Errorf("fault: unknown route %q", f.route);
  }
  if (f.kind == FaultKind::kStatus && (f.status < 400 || f.status > 599)) {
    return Errorf("fault: status %d is not an error status (use 403, 429 or 503)", f.status);
  }
  if (f.duration < Duration::zero() || f.after < Duration::zero()) return Errorf("fault: negative duration");
  // Negative durations are rejected for every kind. delay and slow also need a strictly positive
  // duration.
  if ((f.kind == FaultKind::kDelay || f.kind == FaultKind::kSlow) && f.duration <= Duration::zero()) {
    return Errorf("fault: %s needs a duration", FaultKindName(f.kind));
  }
  // -1 means unlimited; 0 and anything below -1 are rejected.
  if (f.count < -1 || f.count == 0) return Errorf("fault: count must be positive (or -1 for unlimited)");
  if (f.skip < 0) return Errorf("fault: skip must not be negative");
  if (f.kind == FaultKind::kNoLink && f.link != "NT" && f.link != "GP") {
    return Errorf("fault: no_link needs link \"NT\" or \"GP\"");
  }
  // Checked only when both ends are set. Equal times are rejected, so a window set here always has
  // room between from and until.
  if (f.from && f.until && *f.until <= *f.from) return Errorf("fault: until must lie after from");
  return Error();
}

Result<FaultSpec> ParseFault(const nlohmann::json& j, WallTime base, const ViennaText& vienna) {
  if (!j.is_object()) return Errorf("fault: must be an object");
  static const std::vector<std::string> kKeys{"route", "kind",  "status", "duration",         "after",   "from",
                                              "until", "count", "skip",   "after_processing", "student", "link"};
  // Every key is checked before any value is read, so a misspelled key fails instead of being
  // ignored.
  for (const auto& [k, v] : j.items()) {
    if (std::find(kKeys.begin(), kKeys.end(), k) == kKeys.end()) return Errorf("fault: unknown key %q", k);
  }
  // A value of the wrong JSON type makes get<> throw, and the catch below turns that into a fault
  // error.
  try {
    FaultSpec f;
    if (j.contains("route")) f.route = j.at("route").get<std::string>();
    if (!j.contains("kind")) return Errorf("fault: kind is missing");
    std::string kind = j.at("kind").get<std::string>();
    bool known = false;
    for (const auto& k : kKinds) {
      if (kind == k.name) {
        f.kind = k.kind;
        known = true;
      }
    }
    if (!known) return Errorf("fault: unknown kind %q", kind);
    if (j.contains("status")) f.status = j.at("status").get<int>();
    if (j.contains("duration")) {
      auto d = DurationField(j, "duration");
      if (!d.ok()) return d.error();
      f.duration = *d;
    }
    if (j.contains("after")) {
      auto d = DurationField(j, "after");
      if (!d.ok()) return d.error();
      f.after = *d;
    }
    for (const char* key : {"from", "until"}) {
      if (!j.contains(key)) continue;
      auto t = ParseTime(j.at(key).get<std::string>(), base, vienna, false);
      // ParseTime's error is wrapped with the key name, giving "fault: from: …" or "fault: until:
      // …".
      if (!t.ok()) return Errorf("fault: %s: %w", key, t.error());
      (std::string_view(key) == "from" ? f.from : f.until) = *t;
    }
    if (j.contains("count")) f.count = j.at("count").get<int>();
    if (j.contains("skip")) f.skip = j.at("skip").get<int>();
    if (j.contains("after_processing")) f.after_processing = j.at("after_processing").get<bool>();
    if (j.contains("student")) f.student = j.at("student").get<std::string>();
    if (j.contains("link")) f.link = j.at("link").get<std::string>();
    // Validation runs last, so it covers the default values as well as the given fields.
    if (Error e = ValidateFault(f)) return e;
    return f;
  } catch (const nlohmann::json::exception& e) {
    return Errorf("fault: %s", e.what());
  }
}

std::uint64_t FaultTable::Arm(FaultSpec f) {
  std::lock_guard<std::mutex> g(mu_);
  // Ids start at 1 and grow with each Arm; Clear does not reset them.
  std::uint64_t id = next_id_++;
  armed_.push_back(Armed{id, std::move(f)});
  return id;
}

void FaultTable::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  armed_.clear();
}

std::vector<FaultSpec> FaultTable::Take(std::string_view route, WallTime t) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<FaultSpec> out;
  // Example with skip 2 and count 1: matching requests one and two only raise seen to 2. Request
  // three fires and sets hit to 1. Every later request is passed over by the count check before
  // seen changes. Requests outside the route or the time window touch neither counter.
  for (auto& a : armed_) {
    const FaultSpec& f = a.spec;
    if (f.route != "any" && f.route != route) continue;
    if (f.from && t < *f.from) continue;
    if (f.until && t >= *f.until) continue;
    if (f.count >= 0 && a.hit >= f.count) continue;
    if (a.seen++ < f.skip) continue;
    ++a.hit;
    // Copies are returned, so the caller uses them after the lock is released while the table
    // keeps counting.
    out.push_back(f);
  }
  return out;
}

}  // namespace tav::testbed::core
