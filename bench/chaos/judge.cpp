// The campaign's judge (see judge.h).
#include "judge.h"

#include <algorithm>
#include <set>

#include "base/errors/errors.h"
#include "base/timeutil/timeutil.h"

namespace tav::chaos {

namespace {

// Returns the value of the first form field called name, scanning the pairs in order; a missing
// field yields an empty string, so a request without an LV field matches only a course whose
// number is empty.
std::string FieldOf(const testbed::RequestRecord& r, const std::string& name) {
  for (const auto& [key, value] : r.form) {
    if (key == name) return value;
  }
  return "";
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The answer reached the client whole: no fault took it away.
bool Delivered(const testbed::RequestRecord& r) {
  // Delivered only with status 200 and a fault name containing neither "drop" nor "status" as a
  // substring. A 503 with fault "status" or a status 0 with fault "drop" counts as lost, even when
  // the portal itself recorded an outcome.
  if (r.status != 200) return false;
  return r.fault.find("drop") == std::string::npos && r.fault.find("status") == std::string::npos;
}

// The answer shows that nothing was registered by this request.
bool ProvesNothingRegistered(const testbed::RequestRecord& r, const CourseTruth& course) {
  // Recognizable is required because a client reading the "unrecognized" answer style cannot tell
  // "full" from a seat. So a delivered "full" on such a course still forbids a repeat. Outcomes
  // outside this set, "registered" included, never permit one.
  static const std::set<std::string> kNothing = {"not_open", "full", "waitlist_full", "stale_form", "closed"};
  return course.recognizable && Delivered(r) && kNothing.count(r.outcome) > 0;
}

// Builds the text used in violation details, for example "#2 at <portal time> (status 200, outcome
// registered)". An empty outcome prints as "-", and ", fault X" is appended only when a fault is
// set.
std::string Describe(const testbed::RequestRecord& r) {
  return Sprintf("#%d at %s (status %d, outcome %s%s)", static_cast<std::int64_t>(r.seq),
                 timeutil::FormatRFC3339Nano(r.arrival_portal), static_cast<std::int64_t>(r.status),
                 r.outcome.empty() ? "-" : r.outcome, r.fault.empty() ? "" : ", fault " + r.fault);
}

// Comma-joins without spaces, for example {"5141","5142"} gives "5141,5142". An empty list gives
// "-" so messages never show a blank.
std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
  return out.empty() ? "-" : out;
}

}  // namespace

std::string KindName(Reported::Kind kind) {
  switch (kind) {
    case Reported::Kind::kNone:
      return "none";
    case Reported::Kind::kSuccess:
      return "success";
    case Reported::Kind::kWaitlisted:
      return "waitlisted";
    case Reported::Kind::kFailed:
      return "failed";
    case Reported::Kind::kUncertain:
      return "uncertain";
  }
  // Reached only for a value outside the enumerators, which falls back to the same name as kNone.
  return "none";
}

std::vector<Violation> Judge(const RunRecord& run) {
  std::vector<Violation> out;
  auto add = [&](int invariant, std::string detail) { out.push_back({invariant, std::move(detail)}); };

  // 1 and 4: the registration requests of each course, in arrival order.
  for (const CourseTruth& course : run.courses) {
    std::vector<testbed::RequestRecord> requests;
    for (const auto& r : run.requests) {
      // Only this student's register requests carrying this course's LV count. Other students,
      // other routes (listing, course pages) and other courses' registrations are ignored here,
      // including for invariant 4.
      if (r.route == "register" && r.student == run.student && FieldOf(r, "LV") == course.number) {
        requests.push_back(r);
      }
    }
    // Ordered by monotonic arrival, not by seq or portal time, so the repeat check follows the
    // real order the portal saw the requests in.
    std::sort(requests.begin(), requests.end(), [](const testbed::RequestRecord& a, const testbed::RequestRecord& b) {
      return a.arrival_mono < b.arrival_mono;
    });
    // Starts true so the first request is always allowed. After each request it holds whether that
    // answer proved nothing registered. Example: a dropped "registered" at 5ms sets it false, so
    // an "already_registered" at 9ms raises invariant 1.
    bool may_send = true;
    for (const auto& r : requests) {
      // An undoing outcome is flagged wherever it occurs, independent of may_send.
      if (r.outcome == "deregistered" || r.outcome == "left_waitlist") {
        add(1, "course " + course.number + ": request " + Describe(r) + " undid a registration");
      }
      if (!may_send) {
        add(1, "course " + course.number + ": request " + Describe(r) +
                   " repeats a registration whose answer did not prove that nothing was registered");
      }
      may_send = ProvesNothingRegistered(r, course);
      // Compared on the portal's clock. A request at opening minus 3ms is flagged; one exactly at
      // the opening is not.
      if (r.arrival_portal < course.opens) {
        add(4, "course " + course.number + ": request " + Describe(r) + " arrived before the opening " +
                   timeutil::FormatRFC3339Nano(course.opens));
      }
    }
  }

  // 2 and 3: what the portal holds against what was reported.
  std::vector<std::string> held_seats, held_lists;
  for (const CourseTruth& c : run.courses) {
    if (c.registered) held_seats.push_back(c.number);
    if (c.waitlisted) held_lists.push_back(c.number);
  }
  const Reported& rep = run.reported;
  const std::string holds = "portal holds seats " + Joined(held_seats) + ", waiting lists " + Joined(held_lists);
  switch (rep.kind) {
    case Reported::Kind::kNone:
      add(2, "no outcome was reported; " + holds);
      break;
    case Reported::Kind::kSuccess:
    case Reported::Kind::kWaitlisted: {
      const bool seats = rep.kind == Reported::Kind::kSuccess;
      const auto& claimed = seats ? held_seats : held_lists;
      // Starts false when nothing is reported, so a success or waiting-list report with an empty
      // course list always fails. Each reported course must also be held in the reported kind.
      bool match = !rep.courses.empty();
      for (const auto& c : rep.courses) match = match && Has(claimed, c);
      // Everything the portal holds was reported.
      for (const auto& c : held_seats) match = match && seats && Has(rep.courses, c);
      for (const auto& c : held_lists) match = match && !seats && Has(rep.courses, c);
      if (!match) add(2, "reported " + KindName(rep.kind) + " for " + Joined(rep.courses) + "; " + holds);
      break;
    }
    case Reported::Kind::kFailed:
      if (!held_seats.empty() || !held_lists.empty()) add(3, "reported failed; " + holds);
      break;
    // An uncertain report is never checked against the portal's holdings.
    case Reported::Kind::kUncertain:
      break;
  }

  // 5: the journal's final entry.
  if (!run.journal) {
    add(5, "the plan has no journal entry");
  } else {
    const JournalFinal& j = *run.journal;
    std::string want;
    // Both success and waitlisted map to journal outcome "success"; failure_code tells them apart
    // below. kNone leaves want empty, so a missing report always also violates invariant 5.
    switch (rep.kind) {
      case Reported::Kind::kSuccess:
      case Reported::Kind::kWaitlisted:
        want = "success";
        break;
      case Reported::Kind::kFailed:
        want = "failed";
        break;
      case Reported::Kind::kUncertain:
        want = "uncertain";
        break;
      case Reported::Kind::kNone:
        break;
    }
    // Only a "finished" entry can agree, whatever the outcome.
    bool agrees = j.state == "finished" && !want.empty() && j.outcome == want;
    if (rep.kind == Reported::Kind::kWaitlisted) agrees = agrees && j.failure_code == "waitlisted";
    if (rep.kind == Reported::Kind::kSuccess) agrees = agrees && j.failure_code != "waitlisted";
    if (rep.kind == Reported::Kind::kSuccess || rep.kind == Reported::Kind::kWaitlisted) {
      // The journal's target must be one of the reported courses. For example, with both waiting
      // lists reported, target 5142 passes.
      agrees = agrees && Has(rep.courses, j.target_lv);
    }
    if (rep.kind == Reported::Kind::kUncertain && !rep.courses.empty()) {
      // An uncertain report that names a course needs the journal target to equal that first
      // course. An uncertain report naming none skips this check.
      agrees = agrees && j.target_lv == rep.courses.front();
    }
    if (!agrees) {
      add(5, "journal says " + j.state + "/" + (j.outcome.empty() ? "-" : j.outcome) + " (" +
                 (j.failure_code.empty() ? "-" : j.failure_code) + ", course " +
                 (j.target_lv.empty() ? "-" : j.target_lv) + "), reported " + KindName(rep.kind) + " for " +
                 Joined(rep.courses));
    }
  }
  return out;
}

}  // namespace tav::chaos
