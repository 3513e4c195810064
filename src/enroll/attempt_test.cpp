// Branches of the registration attempt and the waiting-list phase, each a whole run around an
// opening at 10:00:00 in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "enroll/test_support.h"

namespace tav::enroll::testing {
namespace {

// An origin other than the test portal's; an answer served from it is expected to classify as
// session_expired_mid_submit.
const std::string kOtherOrigin = "https://sso.elsewhere.test/login";

// Holds references to objects owned by the test body, so setup can configure them before the run
// and check can inspect them afterwards.
struct Fixture {
  Harness& h;
  SessionNav& nav;
  Params& params;
  Recorder& events;
};

// One branch: `setup` prepares navigator, parameters and recorder, and `check` asserts on what the
// run recorded. `name` also becomes the test name.
struct Case {
  std::string name;
  std::string start;  // Vienna time the run starts at
  std::function<void(Fixture&)> setup;
  std::function<void(Fixture&)> check;
};

// Only the one end report of the kind, with its first text.
void ExpectEnd(const Recorder& events, const std::string& kind, const std::string& text = "") {
  // The expected text is compared only when one is given, and every assertion prints the run's log
  // on failure.
  auto ends = events.Ends();
  ASSERT_EQ(ends.size(), 1u) << events.LogText();
  EXPECT_EQ(ends[0].kind, kind) << events.LogText();
  if (!text.empty()) {
    EXPECT_EQ(ends[0].a, text) << events.LogText();
  }
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Page load answers depending on the virtual time.
std::function<Result<Page>(const Token&, const std::string&)> Before(Harness& h, WallTime at, std::string before,
                                                                     std::string after) {
  // The portal root always answers with kRootPage. Any other URL answers `before` while the
  // virtual wall clock is earlier than `at`, and `after` from then on. The harness is captured by
  // reference, so it must outlive the handler.
  return [&h, at, before = std::move(before), after = std::move(after)](const Token&,
                                                                        const std::string& url) -> Result<Page> {
    if (url == kRoot) return Page{kRootPage, url};
    return Page{h.clock.Now().wall < at ? before : after, url};
  };
}

// Each case runs as one BranchTest instance with a fresh harness, navigator, parameters and
// recorder.
const Case kCases[] = {
    {"registration at the opening", "09:59:50",
     [](Fixture& f) {
       // The row switches from closed to open exactly at 10:00:00.
       f.nav.OnLoad(Before(f.h, At("10:00:00"), Table(ClosedRow("1234")), Table(OpenRow("1234"))));
       f.nav.QueueSubmit(Registered());
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Success");
       const std::string html = f.events.Ends()[0].a;
       EXPECT_TRUE(Contains(html, "data-enrollment-outcome=\"enrolled\""));
       EXPECT_TRUE(Contains(html, "<h1>Erfolgreich angemeldet</h1>"));
       // The result page carries a base href on the portal, so relative references in it resolve
       // against the portal.
       EXPECT_TRUE(Contains(html, "<base href=\"https://lpis.test/\">"));
       auto notes = f.events.Of("Notify");
       ASSERT_EQ(notes.size(), 1u);
       EXPECT_EQ(notes[0].a, "Tavolenda");
       EXPECT_EQ(notes[0].b, "Erfolgreich angemeldet für LV 1234!");
       auto submits = f.nav.Submits();
       ASSERT_EQ(submits.size(), 1u);
       // The only submission went out no earlier than the opening.
       EXPECT_GE(submits[0].at.wall, At("10:00:00"));
       EXPECT_FALSE(submits[0].hint.waitlist_only);
       auto auth = f.events.Of("Submitting");
       ASSERT_EQ(auth.size(), 1u);
       EXPECT_EQ(auth[0].a, "1234");
       EXPECT_FALSE(auth[0].backup);
       EXPECT_TRUE(f.events.Logged("info", "[Course Planner] Registration form found. Submitting..."));
       EXPECT_TRUE(f.events.Logged("success", "[Course Planner] Registration confirmed by the university portal."));
       // Both the closed row and the open row have their capacity logged.
       EXPECT_TRUE(f.events.Logged("info", "[Course Planner] LV 1234 capacity: 25/25 free."));
       EXPECT_TRUE(f.events.Logged("info", "[Course Planner] LV 1234 capacity: 5/25 free."));
     }},
    {"wished course full: backup in the same attempt", "09:59:58",
     [](Fixture& f) {
       // The wished course is full, and the backup lives on another URL.
       f.params.fallback_url = kFallback;
       f.params.fallback_lv = "5678";
       f.nav.SetPage(kTarget, Table(FullRow("1234")));
       f.nav.SetPage(kFallback, Table(OpenRow("5678")));
       f.nav.QueueSubmit(Registered());
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Success");
       auto loads = f.nav.Loads();
       // One load each: the full course's page is not loaded again before the switch.
       ASSERT_EQ(loads.size(), 2u);
       EXPECT_EQ(loads[0].url, kTarget);
       EXPECT_EQ(loads[1].url, kFallback);
       EXPECT_EQ(loads[1].at.wall, loads[0].at.wall + 50ms);  // no pause between the two
       auto submits = f.nav.Submits();
       ASSERT_EQ(submits.size(), 1u);
       EXPECT_EQ(submits[0].hint.course_number, "5678");
       EXPECT_TRUE(f.events.Logged("info", "Executing instant switch to Prio-2 Fallback LV (5678)..."));
       auto auth = f.events.Of("Submitting");
       ASSERT_EQ(auth.size(), 1u);
       EXPECT_EQ(auth[0].a, "5678");
       EXPECT_TRUE(auth[0].backup);
       EXPECT_EQ(f.events.Of("Notify")[0].b, "Erfolgreich angemeldet für LV 5678!");
       EXPECT_TRUE(f.events.Logged("success", "[Fallback-LV] Registration confirmed by the university portal."));
     }},
    {"backup on the same page uses the page already loaded", "09:59:58",
     [](Fixture& f) {
       // The backup shares the wished course's URL, so the page cached by the wished-course
       // attempt is reused.
       f.params.fallback_url = kTarget;
       f.params.fallback_lv = "5678";
       f.nav.SetPage(kTarget, Table(FullRow("1234") + OpenRow("5678")));
       f.nav.QueueSubmit(Registered());
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Success");
       // A single load serves both courses.
       EXPECT_EQ(f.nav.Loads().size(), 1u);
       ASSERT_EQ(f.nav.Submits().size(), 1u);
       EXPECT_EQ(f.nav.Submits()[0].hint.course_number, "5678");
     }},
    {"both full: both waiting lists", "09:59:58",
     [](Fixture& f) {
       f.params.fallback_url = kFallback;
       f.params.fallback_lv = "5678";
       // Both rows only offer waiting lists, so the regular attempts find both courses full and
       // the waitlist phase joins both.
       f.nav.SetPage(kTarget, Table(WaitlistRow("1234")));
       f.nav.SetPage(kFallback, Table(WaitlistRow("5678")));
       f.nav.QueueSubmit(WaitlistedAnswer());
       f.nav.QueueSubmit(WaitlistedAnswer());
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Waitlisted");
       const std::string html = f.events.Ends()[0].a;
       EXPECT_TRUE(Contains(html, "<h1>Auf beiden Wartelisten eingetragen</h1>"));
       EXPECT_TRUE(Contains(html, "Das Universitätsportal hat beide Wartelisteneinträge bestätigt."));
       EXPECT_TRUE(Contains(html, "data-enrollment-outcome=\"waitlisted\""));
       // The course numbers appear as an HTML-escaped JSON list in an attribute.
       EXPECT_TRUE(Contains(html, "data-waitlisted-lvs=\"[&quot;1234&quot;,&quot;5678&quot;]\""));
       EXPECT_TRUE(Contains(html, "<span class=\"value\">1234, 5678</span>"));
       auto notes = f.events.Of("Notify");
       ASSERT_EQ(notes.size(), 1u);
       EXPECT_EQ(notes[0].b, "Beide Wartelisteneinträge bestätigt: LV 1234, 5678!");
       auto confirmed = f.events.Of("WaitlistConfirmed");
       ASSERT_EQ(confirmed.size(), 2u);
       EXPECT_EQ(confirmed[0].a, "1234");
       EXPECT_FALSE(confirmed[0].backup);
       EXPECT_EQ(confirmed[1].a, "5678");
       EXPECT_TRUE(confirmed[1].backup);
       // The waiting-list extension authorizes both submissions, and Submitting is never called.
       EXPECT_EQ(f.events.Of("SubmittingWaitlist").size(), 2u);
       EXPECT_TRUE(f.events.Of("Submitting").empty());
       auto submits = f.nav.Submits();
       ASSERT_EQ(submits.size(), 2u);
       EXPECT_TRUE(submits[0].hint.waitlist_only);
       EXPECT_TRUE(submits[1].hint.waitlist_only);
       EXPECT_TRUE(f.events.Logged("info", "[Course Planner] Joining the waitlist for LV 1234..."));
       EXPECT_TRUE(f.events.Logged("info", "[Fallback-LV] Joining the waitlist for LV 5678..."));
     }},
    {"one waiting list confirmed, the other course closed", "09:59:58",
     [](Fixture& f) {
       f.params.fallback_url = kFallback;
       f.params.fallback_lv = "5678";
       f.nav.SetPage(kTarget, Table(WaitlistRow("1234")));
       // The backup is full without a waiting list, so only the wished course's entry is
       // collected.
       f.nav.SetPage(kFallback, Table(FullRow("5678")));
       f.nav.QueueSubmit(WaitlistedAnswer());
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Waitlisted");
       const std::string html = f.events.Ends()[0].a;
       EXPECT_TRUE(Contains(html, "<h1>Auf der Warteliste eingetragen</h1>"));
       EXPECT_TRUE(Contains(html, "data-waitlisted-lvs=\"[&quot;1234&quot;]\""));
       EXPECT_EQ(f.events.Of("Notify")[0].b, "Wartelisteneintrag bestätigt für LV 1234!");
       // Only one submission: nothing is sent for the full backup.
       EXPECT_EQ(f.nav.Submissions(), 1);
     }},
    {"second waiting list bounded to 15 more seconds; the first entry is kept", "09:59:58",
     [](Fixture& f) {
       f.params.fallback_url = kFallback;
       f.params.fallback_lv = "5678";
       f.nav.SetPage(kTarget, Table(WaitlistRow("1234")));
       f.nav.SetPage(kFallback, Table(WaitlistRow("5678")));
       // The first backup load, from the regular attempt, is quick; every later one takes 60 s, so
       // the backup's waiting-list attempt hangs until the narrowed deadline. The counter lives in
       // a shared_ptr so that copies of the function share it.
       f.nav.latency_of = [fallback_loads = std::make_shared<int>(0)](const std::string& url) {
         if (url != kFallback) return Duration(50ms);
         return ++*fallback_loads == 1 ? Duration(50ms) : Duration(std::chrono::seconds(60));  // hangs
       };
       f.nav.QueueSubmit(WaitlistedAnswer());
     },
     [](Fixture& f) {
       // The end comes 15 s after the confirmation, the bound given to the second waiting list.
       ExpectEnd(f.events, "Waitlisted");
       // Confirmed at 09:59:58.200 (after two loads, the waiting-list load and the submission).
       EXPECT_EQ(f.events.Ends()[0].at, At("10:00:13", 200ms));
       EXPECT_TRUE(Contains(f.events.Ends()[0].a, "<h1>Auf der Warteliste eingetragen</h1>"));
       EXPECT_EQ(f.events.Of("Notify")[0].b, "Wartelisteneintrag bestätigt für LV 1234!");
       EXPECT_EQ(f.nav.Submissions(), 1);
     }},
    {"waiting list answer that is not a waiting-list entry", "09:59:58",
     [](Fixture& f) {
       // A single course whose row offers a waiting-list form, answered with a plain registration.
       f.nav.SetPage(kTarget, Table(WaitlistRow("1234")));
       f.nav.QueueSubmit(Registered());
     },
     [](Fixture& f) {
       // A waiting-list submission answered by a plain registration success is not trusted.
       ExpectEnd(f.events, "Uncertain", "result_unrecognized");
       EXPECT_EQ(f.nav.Submissions(), 1);
     }},
    {"not open answers until the opening", "09:59:50",
     [](Fixture& f) {
       f.nav.SetPage(kTarget, Table(OpenRow("1234")));
       // The portal answers not open before 10:00:00 and registers afterwards.
       f.nav.OnSubmit([&h = f.h](const Token&, const webfetch::FormHint&) -> Result<Page> {
         return h.clock.Now().wall < At("10:00:00") ? NotOpenAnswer() : Registered();
       });
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Success");
       auto submits = f.nav.Submits();
       ASSERT_GE(submits.size(), 2u);
       // The first submission goes out two seconds before the opening, the earliest moment the
       // runner allows.
       EXPECT_EQ(submits.front().at.wall, At("09:59:58"));
       // Every not-open answer except the final success counts as a rejection.
       EXPECT_EQ(f.events.Of("SubmissionRejected").size(), submits.size() - 1);
       // Every submission follows a fresh look at the page.
       auto calls = f.nav.Calls();
       for (size_t i = 1; i < calls.size(); ++i) {
         if (calls[i].kind == Call::kSubmit) {
           EXPECT_EQ(calls[i - 1].kind, Call::kLoad);
         }
       }
     }},
    {"429 stops the run", "09:59:58", [](Fixture& f) { f.nav.QueueLoad(kTarget, webfetch::PortalRefused(429)); },
     [](Fixture& f) {
       // A 429 on the first load ends the run as a portal refusal after that single load, with
       // nothing submitted.
       ExpectEnd(f.events, "Fail", std::string(kFailPortalRefused));
       EXPECT_TRUE(f.events.Logged(
           "error", "The university portal refused further requests. Planning stopped; please check LPIS manually."));
       EXPECT_TRUE(f.events.Logged(
           "error", "[Course Planner] Connection error: portal refused requests (HTTP 403, 429 or 503): HTTP 429"));
       EXPECT_EQ(f.nav.Loads().size(), 1u);
       EXPECT_EQ(f.nav.Submissions(), 0);
     }},
    {"unrecognised result: uncertain, no second submission", "09:59:58",
     [](Fixture& f) {
       f.nav.SetPage(kTarget, Table(OpenRow("1234")));
       f.nav.QueueSubmit(Unrecognized());
       // The second queued answer must stay unused.
       f.nav.QueueSubmit(Registered());
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Uncertain", "result_unrecognized");
       // The uncertain end names the course and marks it as the wished one.
       EXPECT_EQ(f.events.Ends()[0].b, "1234");
       EXPECT_FALSE(f.events.Ends()[0].backup);
       EXPECT_EQ(f.nav.Submissions(), 1);
       EXPECT_EQ(f.nav.Calls().back().kind, Call::kSubmit);
       EXPECT_TRUE(f.events.Logged("warning",
                                   "[Course Planner] Registration was sent, but LPIS did not return a recognizable "
                                   "confirmation. No retry will be sent."));
     }},
    {"answer from another origin: session expired mid-submit", "09:59:58",
     [](Fixture& f) {
       f.nav.SetPage(kTarget, Table(OpenRow("1234")));
       // A success text served from another origin.
       f.nav.QueueSubmit(Answer("Anmeldung erfolgreich", kOtherOrigin));
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Uncertain", "session_expired_mid_submit");
       EXPECT_EQ(f.nav.Submissions(), 1);
     }},
    {"submission error after the click: dispatch_error", "09:59:58",
     [](Fixture& f) {
       f.nav.SetPage(kTarget, Table(OpenRow("1234")));
       // An error after the click; the success queued after it must never be used.
       f.nav.QueueSubmit(Errorf("browser navigation failed: %s", "connection reset"));
       f.nav.QueueSubmit(Registered());
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Uncertain", std::string(kReasonDispatchError));
       EXPECT_EQ(f.nav.Submissions(), 1);
       EXPECT_EQ(f.nav.Calls().back().kind, Call::kSubmit);
       EXPECT_TRUE(f.events.Logged("warning",
                                   "[Course Planner] The portal did not return a verifiable result after submit. "
                                   "Stopping to avoid a duplicate registration."));
     }},
    {"submission time-out: dispatch_error after 15 s", "09:59:58",
     [](Fixture& f) {
       f.nav.SetPage(kTarget, Table(OpenRow("1234")));
       // The submission would take 60 s.
       f.nav.submit_latency = std::chrono::seconds(60);
       f.nav.QueueSubmit(Registered());
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Uncertain", std::string(kReasonDispatchError));
       const auto submit = f.nav.Submits().at(0);
       // The run ends 15 s after the submission started, the bound the submission has of its own.
       EXPECT_EQ(f.events.Ends()[0].at, submit.at.wall + std::chrono::seconds(15));
     }},
    {"a submission just before the retry deadline is not cut off", "09:59:58",
     [](Fixture& f) {
       // Slow loads stay below the attempt limit; the form appears in time for one more look.
       f.nav.latency = 200ms;
       // The form appears at 10:00:19.400, shortly before the 20 s retry deadline, and the 1 s
       // submission runs past that deadline.
       f.nav.OnLoad(Before(f.h, At("10:00:19", 400ms), Table(ClosedRow("1234")), Table(OpenRow("1234"))));
       f.nav.submit_latency = 1s;
       f.nav.OnSubmit([](const Token& token, const webfetch::FormHint&) -> Result<Page> {
         // Inside the submission, the token's deadline is 15 s from now, not the retry deadline.
         EXPECT_EQ(token.Deadline(), token.clock().Now().mono + std::chrono::seconds(15));
         return Registered();
       });
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Success");
       ASSERT_EQ(f.nav.Submissions(), 1);
       // Sent before the deadline and answered after it, the submission still counts as a success.
       EXPECT_LT(f.nav.Submits()[0].at.wall, At("10:00:20"));
       EXPECT_GT(f.events.Ends()[0].at, At("10:00:20"));
     }},
    {"form changed before the click: rejected and retried", "09:59:58",
     [](Fixture& f) {
       f.nav.SetPage(kTarget, Table(OpenRow("1234")));
       // The first submit reports a changed form, and the second succeeds.
       f.nav.QueueSubmit(webfetch::FormChanged("form changed before submit: no matching row"));
       f.nav.QueueSubmit(Registered());
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Success");
       EXPECT_EQ(f.events.Of("SubmissionRejected").size(), 1u);
       auto calls = f.nav.Calls();
       // Expected order: load, rejected submit, load, submit.
       ASSERT_EQ(calls.size(), 4u);
       EXPECT_EQ(calls[2].kind, Call::kLoad);  // a fresh look before the second submission
       EXPECT_EQ(calls[3].kind, Call::kSubmit);
     }},
    {"retry deadline with its attempt count", "09:59:58",
     [](Fixture& f) {
       f.nav.latency = 200ms;  // too slow to reach the attempt limit
       // The course never opens.
       f.nav.SetPage(kTarget, Table(ClosedRow("1234")));
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Fail", std::string(kFailRetryDeadline));
       // The run ends exactly at the retry deadline, 20 s after the opening.
       EXPECT_EQ(f.events.Ends()[0].at, At("10:00:20"));
       const auto attempts = f.nav.Loads(kTarget).size();
       // 200 ms loads starting at 09:59:58 give well over 50 attempts before the deadline, but no
       // more than 110, so the limit of 120 is never reached.
       EXPECT_GT(attempts, 50u);
       EXPECT_LT(attempts, 120u);
       EXPECT_TRUE(f.events.Logged(
           "error", "No confirmation before the 20s retry deadline (" + std::to_string(attempts) + " attempts)."))
           << f.events.LogText();
       EXPECT_EQ(f.nav.Submissions(), 0);
     }},
    {"attempt limit: 120 attempts and more than 5 s after the opening", "09:59:58",
     [](Fixture& f) { f.nav.SetPage(kTarget, Table(ClosedRow("1234"))); },
     [](Fixture& f) {
       // Quick loads reach 120 attempts early, but the limit only applies more than 5 s after the
       // opening, so the run ends between 10:00:05 and 10:00:06.
       ExpectEnd(f.events, "Fail", std::string(kFailRetryLimit));
       EXPECT_TRUE(
           f.events.Logged("error", "No registration form found even after multiple attempts. Is registration open?"));
       EXPECT_GE(f.nav.Loads(kTarget).size(), 120u);
       EXPECT_GT(f.events.Ends()[0].at, At("10:00:05"));
       EXPECT_LT(f.events.Ends()[0].at, At("10:00:06"));
     }},
    {"Submitting refuses: nothing is sent", "09:59:58",
     [](Fixture& f) {
       f.nav.SetPage(kTarget, Table(OpenRow("1234")));
       // The authorization hook returns an error, so no request may be sent.
       f.events.refuse = Error::New("journal write failed");
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Fail", std::string(kFailNotAuthorized));
       EXPECT_TRUE(f.events.Logged("error", "Could not safely authorize registration. No request was sent."));
       EXPECT_EQ(f.nav.Submissions(), 0);
     }},
    {"expired session: background browser cannot log in", "09:59:58",
     [](Fixture& f) {
       // The course page and the portal root both show an expired session. The background browser
       // cannot log in, so the run must fail with login required.
       f.nav.SetPage(kTarget, kExpiredPage);
       f.nav.SetPage(kRoot, kExpiredPage);
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Fail", std::string(kFailLoginRequired));
       EXPECT_TRUE(f.events.Logged("error", "Your university session has expired - please log in again."));
       EXPECT_EQ(f.nav.Submissions(), 0);
     }},
    {"expired session, refresh refused: the refusal is reported", "09:59:58",
     [](Fixture& f) {
       f.nav.SetPage(kTarget, kExpiredPage);
       // The refresh through the root is refused with 403.
       f.nav.QueueLoad(kRoot, webfetch::PortalRefused(403));
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Fail", std::string(kFailPortalRefused));
       // The course page and the refused root are the only loads.
       EXPECT_EQ(f.nav.Loads().size(), 2u);
     }},
    {"expired course URL: portal root and its registration link", "09:59:58",
     [](Fixture& f) {
       f.nav.SetPage(kTarget, kExpiredPage);
       // Two registration links that differ only in their SPP. The run is expected to follow the
       // second one (SPP=777 followed by another parameter), not SPP=7777.
       f.nav.SetPage(kRoot, Portal("<a href=\"/kdcs/bach-s/999/LV?SPP=7777\">LV anmelden</a>"
                                   "<a href=\"/kdcs/bach-s/999/LV?SPP=777;X=1\">LV anmelden</a>"));
       f.nav.SetPage("https://lpis.test/kdcs/bach-s/999/LV?SPP=777;X=1", Table(OpenRow("1234")));
       f.nav.QueueSubmit(Registered());
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Success");
       auto loads = f.nav.Loads();
       // The loads are the course page, the root, then the followed link.
       ASSERT_EQ(loads.size(), 3u);
       EXPECT_EQ(loads[1].url, kRoot);
       EXPECT_EQ(loads[2].url, "https://lpis.test/kdcs/bach-s/999/LV?SPP=777;X=1");
     }},
    {"the page on screen of an immediate run", "09:59:58",
     [](Fixture& f) {
       // An immediate run whose browser already shows the open course page.
       f.params.start_time = "now";
       f.nav.current = [] { return std::optional<Page>(Page{Table(OpenRow("1234")), kTarget}); };
       f.nav.QueueSubmit(Registered());
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Success");
       // There is no load at all: the shown page is submitted at the start.
       EXPECT_TRUE(f.nav.Loads().empty());
       EXPECT_EQ(f.nav.Submits().at(0).at.wall, At("09:59:58"));
     }},
    {"semester differs from the catalog: never submitted", "09:59:58",
     [](Fixture& f) {
       // The catalog semester differs from the row's, so every attempt retries until the attempt
       // limit.
       f.params.catalog_semesters = {{"1234", "SoSe 2025"}};
       f.nav.SetPage(kTarget, Table(OpenRow("1234")));
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Fail", std::string(kFailRetryLimit));
       EXPECT_EQ(f.nav.Submissions(), 0);
     }},
    {"same semester as the catalog", "09:59:58",
     [](Fixture& f) {
       // This is the semester OpenRow shows, so the check passes.
       f.params.catalog_semesters = {{"1234", "WiSe 2025"}};
       f.nav.SetPage(kTarget, Table(OpenRow("1234")));
       f.nav.QueueSubmit(Registered());
     },
     [](Fixture& f) { ExpectEnd(f.events, "Success"); }},
    {"two rows of the course: ambiguous, never submitted", "09:59:58",
     [](Fixture& f) { f.nav.SetPage(kTarget, Table(OpenRow("1234") + OpenRow("1234"))); },
     [](Fixture& f) {
       // Two identical rows are ambiguous on every attempt until the attempt limit ends the run.
       ExpectEnd(f.events, "Fail", std::string(kFailRetryLimit));
       EXPECT_EQ(f.nav.Submissions(), 0);
     }},
    {"no course number: the first registration link", "09:59:58",
     [](Fixture& f) {
       // With no course number, the run follows the first registration link and takes the first
       // enabled form on the page it leads to.
       f.params.target_lv = "";
       f.nav.SetPage(kTarget, Portal("<a href=\"/kdcs/bach-s/204312/LVX\">Anmelden</a>"));
       f.nav.SetPage("https://lpis.test/kdcs/bach-s/204312/LVX",
                     Portal("<form action=\"LVA\" method=\"post\"><button>Anmelden</button></form>"));
       f.nav.QueueSubmit(Registered());
     },
     [](Fixture& f) {
       ExpectEnd(f.events, "Success");
       EXPECT_TRUE(f.events.Logged(
           "info", "[Course Planner] No specific LV requested - following the first available registration link."));
       // The notification names the course as Wunsch-LV.
       EXPECT_EQ(f.events.Of("Notify")[0].b, "Erfolgreich angemeldet für LV Wunsch-LV!");
       // The hint's action URL is the one expected for the form's relative action LVA.
       EXPECT_EQ(f.nav.Submits().at(0).hint.action_url, kFormAction);
     }},
};

class BranchTest : public ::testing::TestWithParam<Case> {};

TEST_P(BranchTest, Run) {
  const Case& c = GetParam();
  // Each case gets its own harness starting at the case's time. The root page is set before setup,
  // so a case may replace it.
  Harness h(At(c.start));
  SessionNav nav;
  nav.SetPage(kRoot, kRootPage);
  Params params = BaseParams();
  Recorder events(h.clock);
  Fixture f{h, nav, params, events};
  c.setup(f);
  h.Run(nav, events, params);
  c.check(f);
}

INSTANTIATE_TEST_SUITE_P(Attempt, BranchTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                           std::string name;
                           // Test names may only hold letters, digits and underscores, so every
                           // other character of the case name becomes '_'.
                           for (char ch : param_info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// Without the optional extensions a waiting-list entry is authorised by Submitting and reported
// by Success.
TEST(WaitlistTest, EventsWithoutExtensions) {
  Harness h(At("09:59:58"));
  SessionNav nav;
  nav.SetPage(kTarget, Table(WaitlistRow("1234")));
  nav.QueueSubmit(WaitlistedAnswer());
  BasicRecorder events(h.clock);
  // Without a fallback, the wished course is the only candidate.
  h.Run(nav, events, BaseParams());
  auto ends = events.Ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].kind, "Success");
  // The end is a Success whose page still marks the outcome as waitlisted.
  EXPECT_TRUE(Contains(ends[0].a, "data-enrollment-outcome=\"waitlisted\""));
  // Exactly one authorization, through Submitting.
  EXPECT_EQ(events.Of("Submitting").size(), 1u);
}

// A catalog whose listing page moves with each portal session.
class ScriptedCatalog : public Catalog {
 public:
  // The plan URL that this catalog treats as a listing.
  static constexpr const char* kListing = "https://lpis.test/kdcs/bach-s/111/DLVO?SPP=777&plan=12_3";
  // The live course page that every successful resolution returns.
  static constexpr const char* kLive = "https://lpis.test/kdcs/bach-s/204312/DLVO?SPP=777";
  // The arguments of each resolution, in call order.
  std::vector<std::string> portal_urls;
  std::vector<std::string> plans;
  // How many of the next resolutions fail with the login-required error before the live URL is
  // returned.
  int login_required_answers = 0;

  bool IsListingURL(const std::string& url) override { return url == kListing; }
  // Only the live page counts as the listing's page, and only for the listing URL.
  bool SameListing(const std::string& a, const std::string& b) override { return a == kLive && b == kListing; }
  Result<std::string> ResolveListingURL(const Token&, webfetch::Navigator&, const std::string& portal_url,
                                        const std::string& listing_url, const std::string& fallback_plan) override {
    portal_urls.push_back(portal_url);
    plans.push_back(fallback_plan);
    EXPECT_EQ(listing_url, kListing);
    if (login_required_answers > 0) {
      --login_required_answers;
      // The error is wrapped with %w; IsLoginRequired relies on Is finding the shared error
      // through that wrapping.
      return Errorf("%w", LoginRequired());
    }
    return std::string(kLive);
  }
  bool IsLoginRequired(const Error& err) override { return err.Is(LoginRequired()); }
  // A single shared instance, so Is always compares against the same error.
  static const Error& LoginRequired() {
    static const Error kErr = Error::New("university login required");
    return kErr;
  }
};

TEST(ListingTest, ResolvedThroughTheCatalog) {
  // Runs once with an immediate resolution and once with one login-required answer first.
  for (int login_required : {0, 1}) {
    SCOPED_TRACE(login_required);
    Harness h(At("09:59:58"));
    SessionNav nav;
    nav.SetPage(kRoot, kRootPage);
    nav.SetPage(ScriptedCatalog::kLive, Table(OpenRow("1234")));
    nav.QueueSubmit(Registered());
    ScriptedCatalog catalog;
    catalog.login_required_answers = login_required;
    Params p = BaseParams();
    p.target_url = ScriptedCatalog::kListing;
    p.catalog_study_plan = "12_3";
    p.listings = &catalog;
    Recorder events(h.clock);
    h.Run(nav, events, p);
    ASSERT_EQ(events.Ends().size(), 1u);
    EXPECT_EQ(events.Ends()[0].kind, "Success");
    // A login-required answer costs one extra resolution, and every resolution gets the portal
    // root as its portal URL.
    ASSERT_EQ(catalog.portal_urls.size(), 1u + login_required);
    EXPECT_EQ(catalog.portal_urls[0], kRoot);
    // The study plan from the parameters is passed as the fallback plan.
    EXPECT_EQ(catalog.plans[0], "12_3");
    auto loads = nav.Loads();
    // A login-required resolution refreshes through the portal root first; the next attempt
    // waits at least 80 ms after the resolution.
    ASSERT_EQ(loads.size(), 1u + login_required);
    EXPECT_EQ(loads.back().url, ScriptedCatalog::kLive);
    if (login_required) {
      EXPECT_EQ(loads[0].url, kRoot);
      EXPECT_GE(loads[1].at.wall - loads[0].at.wall, 80ms);
    }
  }
}

// A listing plan on a portal whose loads take 7 ms: every attempt first resolves the listing (one
// load of the listing page), then loads the live course page, and attempts start at least 80 ms
// apart. The attempt around the opening is placed so that its course page request, sent one
// resolution after the attempt's start, reaches the portal just after the opening.
TEST(ListingTest, AlignedAttemptPlacesTheCoursePageRequest) {
  // Each resolution first loads the listing page, which costs one 7 ms load, and fails if that
  // load does.
  class LoadingCatalog : public ScriptedCatalog {
   public:
    Result<std::string> ResolveListingURL(const Token& token, webfetch::Navigator& navigator,
                                          const std::string& portal_url, const std::string& listing_url,
                                          const std::string& fallback_plan) override {
      if (auto page = navigator.LoadPage(token, kListing); !page.ok()) return page.error();
      return ScriptedCatalog::ResolveListingURL(token, navigator, portal_url, listing_url, fallback_plan);
    }
  };
  Harness h(At("09:59:50"));
  SessionNav nav;
  nav.latency = 7ms;
  nav.submit_latency = 7ms;
  nav.OnLoad([&h](const Token&, const std::string& url) -> Result<Page> {
    if (url == kRoot) return Page{kRootPage, url};
    if (url == ScriptedCatalog::kListing) return Page{Portal("<p>Verzeichnis</p>"), url};
    if (url != ScriptedCatalog::kLive) return Errorf("no page for %s", url);
    // A request counts as reaching the portal half a load (3.5 ms) after it is sent. The course is
    // open for requests that arrive at or after 10:00:00.
    const bool open = h.clock.Now().wall + 3500us >= At("10:00:00");
    return Page{Table(open ? OpenRow("1234") : ClosedRow("1234")), url};
  });
  nav.QueueSubmit(Registered());
  LoadingCatalog catalog;
  Params p = BaseParams();
  p.target_url = ScriptedCatalog::kListing;
  p.catalog_study_plan = "12_3";
  p.listings = &catalog;
  p.server_clock_ping_ms = 4;  // 2 ms uncertainty: the 10 ms least margin applies
  Recorder events(h.clock);
  h.Run(nav, events, p);

  const auto resolutions = nav.Loads(ScriptedCatalog::kListing);
  const auto course = nav.Loads(ScriptedCatalog::kLive);
  // At least two attempts resolved, each at least 80 ms after the previous one.
  ASSERT_GE(resolutions.size(), 2u);
  for (size_t i = 1; i < resolutions.size(); ++i) {
    EXPECT_GE(resolutions[i].at.mono - resolutions[i - 1].at.mono, 80ms) << i;
  }
  // The first course page request that reaches the portal after the opening went at
  // opening + 10 ms - 3.5 ms, one 7 ms resolution after its attempt started.
  auto first_open =
      std::find_if(course.begin(), course.end(), [](const Call& c) { return c.at.wall + 3500us >= At("10:00:00"); });
  ASSERT_NE(first_open, course.end());
  EXPECT_EQ(first_open->at.wall, At("10:00:00", 6500us));
  // That request is the last course page load: the run submits on its answer and ends.
  EXPECT_EQ(first_open, course.end() - 1);
  ASSERT_EQ(nav.Submits().size(), 1u);
  // The submission follows that course page load by one 7 ms load.
  EXPECT_EQ(nav.Submits()[0].at.mono, first_open->at.mono + 7ms);
  ASSERT_EQ(events.Ends().size(), 1u);
  EXPECT_EQ(events.Ends()[0].kind, "Success");
  // No authorization happens earlier than two seconds before the opening.
  for (const auto& e : events.Of("Submitting")) EXPECT_GE(e.at, At("09:59:58"));
}

}  // namespace
}  // namespace tav::enroll::testing
