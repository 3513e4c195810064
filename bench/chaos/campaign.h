// One run of the fault campaign: a scenario drawn from a seed (the portal's opening, seats and
// waiting lists of a wished and a backup course, the answer style, the portal's and the reference
// clock's offsets and a few faults), a plan started and run through the application object with
// the HTTP navigator (plan control, the run adapter and the journal as in the application), and
// the judge's verdict on the portal's record afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "judge.h"
#include "testbed/testbed.h"

namespace tav::chaos {

// A fault with its window relative to the opening (portal clock).
struct DrawnFault {
  testbed::FaultSpec spec;  // from/until unset here
  Duration from{};
  Duration until{};
};

struct DrawnCourse {
  int free = 30;
  int total = 30;
  int waitlist = 0;  // capacity; 0: none
  int waitlist_taken = 0;
  std::optional<Duration> fill_at;  // the last seats go to others this long after the opening
};

struct Scenario {
  std::uint64_t seed = 0;
  std::string answers = "row";  // "row", "page" or "unrecognized"
  Duration portal_offset{};     // the portal's clock minus real time
  Duration reference_error{};   // the reference clock's measurement error
  std::int64_t ping_ms = 10;    // the measurement's round trip
  Duration lead{};              // the opening this far ahead at the start
  DrawnCourse wished;
  DrawnCourse backup;
  bool with_backup = false;
  std::vector<DrawnFault> faults;
  std::optional<Duration> expire_at;  // the portal's clock jumps past the session idle time then

  std::string Describe() const;
};

Scenario Draw(std::uint64_t seed);

struct RunOutcome {
  Reported reported;
  std::vector<Violation> violations;
  std::string setup_error;  // the run could not be set up (no verdict)
  // The run's log and diagnostic lines, and the portal's request log, for replaying a seed.
  std::vector<std::string> trace;
  double seconds = 0;
};

// Runs the scenario in its own world and application; `work_dir` (created, owner-only) holds the
// run's journal. Blocks until the run has ended.
RunOutcome RunScenario(const Scenario& scenario, const std::filesystem::path& work_dir);

// The kill mode: the plan runs in a child process (`program` --child ARGS, see ChildMain) that is
// killed with SIGKILL at a drawn moment around the opening; a fresh application object on the same
// journal then recovers the plan, and the recovered entry is judged against the portal's record
// (an uncertain entry is always allowed).
RunOutcome RunKilled(const Scenario& scenario, const std::filesystem::path& work_dir, const std::string& program);

// The child of the kill mode: starts the plan described by `args_json`, prints "started <plan id>"
// (or "error <text>") on its own line, and runs the plan to its end. Returns the exit status.
int ChildMain(const std::string& args_json);

}  // namespace tav::chaos
