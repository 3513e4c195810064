// The campaign's judge on hand-made runs: portal state, request log and outcome, each of which
// must pass or must be caught by the named invariants.
#include "judge.h"

#include <gtest/gtest.h>

#include <functional>

namespace tav::chaos {
namespace {

using namespace std::chrono_literals;

// A fixed opening instant shared by both courses of every hand-made run; request times are offsets
// from it.
const WallTime kOpening = WallTime(std::chrono::seconds(1'900'000'000));
const std::string kStudent = "h12345678";

// after_opening drives both clocks: monotonic arrival is 100s plus the offset and portal arrival
// is kOpening plus the offset. Request order and invariant 4 therefore agree, and a negative
// offset lands before the opening. The default status 200 with no fault makes the answer count as
// delivered.
testbed::RequestRecord Register(std::uint64_t seq, const std::string& lv, Duration after_opening, std::string outcome,
                                int status = 200, std::string fault = "") {
  testbed::RequestRecord r;
  r.seq = seq;
  r.service = "portal";
  r.method = "POST";
  r.route = "register";
  r.student = kStudent;
  r.arrival_mono = MonoTime(std::chrono::seconds(100) + after_opening);
  r.arrival_portal = kOpening + std::chrono::duration_cast<WallTime::duration>(after_opening);
  // Only LV is read by the judge; SPP and FV just fill the form.
  r.form = {{"LV", lv}, {"SPP", "271203"}, {"FV", "1"}};
  r.outcome = std::move(outcome);
  r.status = status;
  r.fault = std::move(fault);
  return r;
}

JournalFinal Final(std::string outcome, std::string code, std::string lv) {
  // Always "finished", so only the tests that overwrite state exercise an unfinished entry.
  return JournalFinal{"finished", std::move(outcome), std::move(code), std::move(lv), {}};
}

// A run that registered for the wished course at the first try, reported and journaled as such.
RunRecord Clean() {
  RunRecord run;
  run.student = kStudent;
  // Course 5141 holds a seat and 5142 holds nothing; both answer in a recognizable style.
  run.courses = {{"5141", kOpening, true, false, true}, {"5142", kOpening, false, false, true}};
  testbed::RequestRecord page;
  page.seq = 1;
  page.route = "listing";
  page.student = kStudent;
  page.status = 200;
  // The listing request predates the opening but is not a register route, so invariant 4 ignores
  // it.
  page.arrival_portal = kOpening - 1s;
  run.requests = {page, Register(2, "5141", 20ms, "registered")};
  run.reported = {Reported::Kind::kSuccess, {"5141"}};
  run.journal = Final("success", "", "5141");
  return run;
}

TEST(Judge, HandMadeRuns) {
  struct Case {
    const char* name;
    std::function<void(RunRecord&)> change;
    // Compared as a sorted list without duplicates, since one run can raise the same invariant
    // several times.
    std::vector<int> invariants;  // empty: passes
  };
  const Case cases[] = {
      {"clean success", [](RunRecord&) {}, {}},
      {"retry after a delivered not-open answer",
       [](RunRecord& r) {
         // The delivered "not_open" proves nothing was registered, so the second request is
         // allowed.
         r.requests = {Register(1, "5141", 5ms, "not_open"), Register(2, "5141", 90ms, "registered")};
       },
       {}},
      {"full wished course, backup registered",
       [](RunRecord& r) {
         r.courses[0].registered = false;
         r.courses[1].registered = true;
         // The "full" on 5141 and the register on 5142 are each the first request of their course,
         // so no repeat is judged.
         r.requests = {Register(1, "5141", 5ms, "full"), Register(2, "5142", 60ms, "registered")};
         r.reported = {Reported::Kind::kSuccess, {"5142"}};
         r.journal = Final("success", "", "5142");
       },
       {}},
      {"both waiting lists",
       [](RunRecord& r) {
         r.courses[0].registered = false;
         r.courses[0].waitlisted = r.courses[1].waitlisted = true;
         // Each course's repeat follows a delivered "full". The journal target 5142 is among the
         // reported lists with failure_code "waitlisted".
         r.requests = {Register(1, "5141", 5ms, "full"), Register(2, "5142", 50ms, "full"),
                       Register(3, "5141", 90ms, "waitlisted"), Register(4, "5142", 130ms, "waitlisted")};
         r.reported = {Reported::Kind::kWaitlisted, {"5141", "5142"}};
         r.journal = Final("success", "waitlisted", "5142");
       },
       {}},
      {"uncertain after a lost answer that took the seat",
       [](RunRecord& r) {
         // The 503 with fault "status" is lost, but it is the only request, so invariant 1 is
         // untouched. An uncertain report passes 2 and 3, and the journal matches on the first
         // course.
         r.requests = {Register(1, "5141", 5ms, "registered", 503, "status")};
         r.reported = {Reported::Kind::kUncertain, {"5141"}};
         r.journal = Final("uncertain", "dispatch_error", "5141");
       },
       {}},
      {"failure with nothing held",
       [](RunRecord& r) {
         r.courses[0].registered = false;
         r.requests = {Register(1, "5141", 5ms, "full")};
         r.reported = {Reported::Kind::kFailed, {}};
         r.journal = Final("failed", "verification_timeout", "5141");
       },
       {}},
      {"repeat after a lost answer",
       [](RunRecord& r) {
         r.requests = {Register(1, "5141", 5ms, "registered", 0, "drop"),
                       Register(2, "5141", 9ms, "already_registered")};
       },
       {1}},
      {"repeat after a not-open answer that never arrived",
       [](RunRecord& r) {
         // The portal answered "not_open", but the 429 with fault "status" means the client never
         // saw it, so the retry counts as a repeat.
         r.requests = {Register(1, "5141", 5ms, "not_open", 429, "status"), Register(2, "5141", 90ms, "registered")};
       },
       {1}},
      {"repeat after an answer the client cannot read",
       [](RunRecord& r) {
         // The same "full" answer that permits a retry elsewhere stops doing so once the course is
         // unrecognizable.
         r.courses[0].recognizable = false;
         r.requests = {Register(1, "5141", 5ms, "full"), Register(2, "5141", 90ms, "registered")};
       },
       {1}},
      {"a registration undone",
       [](RunRecord& r) {
         r.courses[0].registered = false;
         // Two invariant 1 findings arise: the undo itself, and the repeat after a "registered"
         // answer.
         r.requests = {Register(1, "5141", 5ms, "registered"), Register(2, "5141", 90ms, "deregistered")};
         r.reported = {Reported::Kind::kFailed, {}};
         r.journal = Final("failed", "verification_timeout", "5141");
       },
       {1}},
      {"request before the opening", [](RunRecord& r) { r.requests = {Register(1, "5141", -3ms, "registered")}; }, {4}},
      {"success reported, portal holds nothing", [](RunRecord& r) { r.courses[0].registered = false; }, {2}},
      {"success reported for the other course",
       [](RunRecord& r) {
         r.reported = {Reported::Kind::kSuccess, {"5142"}};
         r.journal = Final("success", "", "5142");
       },
       {2}},
      {"success reported, portal also holds a waiting list", [](RunRecord& r) { r.courses[1].waitlisted = true; }, {2}},
      {"waiting list reported, portal gave a seat",
       [](RunRecord& r) {
         // The journal agrees with the report, so only invariant 2 fires, from the seat held where
         // a list was claimed.
         r.reported = {Reported::Kind::kWaitlisted, {"5141"}};
         r.journal = Final("success", "waitlisted", "5141");
       },
       {2}},
      {"failure reported, portal holds a seat",
       [](RunRecord& r) {
         r.reported = {Reported::Kind::kFailed, {}};
         r.journal = Final("failed", "verification_timeout", "5141");
       },
       {3}},
      {"no outcome", [](RunRecord& r) { r.reported = {}; }, {2, 5}},
      {"journal disagrees", [](RunRecord& r) { r.journal = Final("failed", "verification_timeout", "5141"); }, {5}},
      {"journal not finished", [](RunRecord& r) { r.journal->state = "submitting"; }, {5}},
      {"journal names another course", [](RunRecord& r) { r.journal = Final("success", "", "5142"); }, {5}},
      {"no journal entry", [](RunRecord& r) { r.journal.reset(); }, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRecord run = Clean();
    c.change(run);
    std::vector<int> got;
    for (const Violation& v : Judge(run)) {
      // Every violation, whatever its invariant, must carry a non-empty detail.
      EXPECT_FALSE(v.detail.empty());
      // Consecutive duplicates are collapsed first; the sort and unique below remove the rest.
      if (got.empty() || got.back() != v.invariant) got.push_back(v.invariant);
    }
    std::sort(got.begin(), got.end());
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, c.invariants);
  }
}

TEST(Judge, OtherStudentsAndOtherRoutesAreNotTheRunsRequests) {
  RunRecord run = Clean();
  // Two seconds before the opening, yet raises no invariant 4, because the student differs.
  testbed::RequestRecord other = Register(3, "5141", -2s, "not_open");
  other.student = "h11912345";
  // Same student and LV but route "course", which the judge's filter excludes.
  testbed::RequestRecord page = Register(4, "5141", -2s, "");
  page.route = "course";
  run.requests.push_back(other);
  run.requests.push_back(page);
  EXPECT_TRUE(Judge(run).empty());
}

}  // namespace
}  // namespace tav::chaos
