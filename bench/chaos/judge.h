// The judge of a fault campaign run: the portal's own record (who holds a seat or a waiting-list
// place, which registration requests arrived when and how they were answered) against what the
// application reported and journaled. Five invariants:
//   1. at most one registration request per course per decision: a repeat only after a delivered
//      answer that proves nothing was registered (not open, full, waiting list full, stale form,
//      closed);
//   2. reported success or waiting list <=> the portal holds the student on exactly those courses
//      or lists;
//   3. reported failure => the portal holds nothing of the student;
//   4. no registration request arrives before the course's opening on the portal's clock;
//   5. the journal's final entry agrees with the reported outcome.
// An uncertain report is always allowed by 2 and 3.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "testbed/testbed.h"

namespace tav::chaos {

// The portal's state of one course after the run.
struct CourseTruth {
  std::string number;
  WallTime opens{};          // portal clock
  bool registered = false;   // the student holds a seat
  bool waitlisted = false;   // the student holds a waiting-list place
  bool recognizable = true;  // the portal's answers tell the outcome (not the "unrecognized" style)
};

// What the student was shown at the end of the run.
struct Reported {
  enum class Kind { kNone, kSuccess, kWaitlisted, kFailed, kUncertain };
  Kind kind = Kind::kNone;
  // kSuccess: the registered courses; kWaitlisted: the waiting lists; kUncertain: the course in
  // question (may be empty).
  std::vector<std::string> courses;
};

std::string KindName(Reported::Kind kind);  // "none", "success", "waitlisted", "failed", "uncertain"

// The plan's last journal entry.
struct JournalFinal {
  std::string state;
  std::string outcome;
  std::string failure_code;
  std::string target_lv;
  std::vector<std::string> waitlisted_lvs;
};

struct RunRecord {
  std::string student;  // login
  std::vector<CourseTruth> courses;
  std::vector<testbed::RequestRecord> requests;  // the portal's request log (every route)
  Reported reported;
  std::optional<JournalFinal> journal;  // none: the plan has no entry
};

struct Violation {
  int invariant = 0;  // 1 to 5
  std::string detail;
};

std::vector<Violation> Judge(const RunRecord& run);

}  // namespace tav::chaos
