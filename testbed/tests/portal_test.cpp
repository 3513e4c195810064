// The simulated portal and sign-on service through plain HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "testbed/tests/fixture.h"

namespace tav::testbed::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One Browser runs the whole flow, so cookies set by the sign-on service and by the portal carry
// from step to step. The login page must offer a password field and both listed sign-in choices.
TEST_F(WorldTest, SignOnLoginPageInterstitialAndSession) {
  Browser b;
  Reply login = b.Get(world().SignOnURL());
  ASSERT_EQ(login.status, 200);
  EXPECT_THAT(login.body, HasSubstr("type=\"password\""));
  EXPECT_THAT(login.body, HasSubstr("bach-lpislg-prod"));
  EXPECT_THAT(login.body, HasSubstr("social-wu-microsoft"));
  // The sign-on service has its own origin.
  EXPECT_NE(world().SignOnOrigin(), world().PortalOrigin());

  // A wrong password shows the login page again, with the error and without a sign-on cookie.
  Reply wrong = b.Post(world().SignOnOrigin() + "/idp/login", {{"username", "s01"}, {"password", "nope"}});
  EXPECT_EQ(wrong.status, 200);
  EXPECT_THAT(wrong.body, HasSubstr("Benutzername oder Passwort ist falsch"));
  EXPECT_THAT(wrong.body, HasSubstr("type=\"password\""));
  EXPECT_EQ(wrong.Header("set-cookie"), "");

  // Correct credentials answer with an interstitial instead of a form. It redirects by script, and
  // RefreshTarget pulls the ticket URL out of it. The sign-on cookie it sets must be HttpOnly.
  Reply inter = b.Post(world().SignOnOrigin() + "/idp/login", {{"username", "s01"}, {"password", "pw01"}});
  EXPECT_THAT(inter.body, HasSubstr("Sie werden zu LPIS weitergeleitet"));
  EXPECT_THAT(inter.body, Not(HasSubstr("<form")));
  EXPECT_THAT(inter.body, Not(HasSubstr("type=\"password\"")));
  EXPECT_THAT(inter.body, HasSubstr("window.location.replace("));
  EXPECT_THAT(inter.Header("set-cookie"), HasSubstr("HttpOnly"));
  std::string target = RefreshTarget(inter.body);
  // rfind(prefix, 0) == 0 is a starts-with check: the target must be the portal's /einstieg with a
  // ticket in the query.
  ASSERT_EQ(target.rfind(world().PortalOrigin() + "/einstieg?ticket=", 0), 0u) << target;

  // With false, the reply is the 302 itself (its status is checked), so the test reads the
  // location header rather than the page it points to.
  Reply entry = b.Get(target, false);
  EXPECT_EQ(entry.status, 302);
  // Session paths have the form /kdcs/bach-test/<number>/SP. The number differs from session to
  // session, so a regex is used instead of a fixed string.
  std::regex session_path("^" + world().PortalOrigin() + "/kdcs/bach-test/[0-9]+/SP$");
  EXPECT_TRUE(std::regex_match(entry.Header("location"), session_path)) << entry.Header("location");
  bool http_only_session = false;
  // Headers are a list of pairs, so several set-cookie entries can appear. Only entries that start
  // with the session cookie name decide the flag, and the last such entry wins.
  for (const auto& [k, v] : entry.headers) {
    if (k == "set-cookie" && v.rfind("LPIS_SID=", 0) == 0) http_only_session = v.find("HttpOnly") != std::string::npos;
  }
  EXPECT_TRUE(http_only_session);
  // A ticket works once.
  EXPECT_EQ(b.Get(target, false).Header("location"), world().SignOnURL());

  // The bare root sends a logged-in student to the session's start page, others to the sign-on.
  EXPECT_EQ(b.Get(world().PortalURL(), false).Header("location"), entry.Header("location"));
  // A Browser with no cookies has no session, so the portal root sends it to the sign-on.
  Browser stranger;
  EXPECT_EQ(stranger.Get(world().PortalURL(), false).Header("location"), world().SignOnURL());
  // A sign-on session signs on again without the password (single sign-on), with a fresh number.
  Reply again = b.Get(world().SignOnURL());
  // The sign-on cookie from the first login lets the service skip the form and answer straight
  // away with the interstitial.
  EXPECT_THAT(again.body, HasSubstr("Sie werden zu LPIS weitergeleitet"));
  Reply second = b.Get(RefreshTarget(again.body), false);
  EXPECT_TRUE(std::regex_match(second.Header("location"), session_path));
  // Each sign-on opens a new portal session, so the number in the path differs from the first one.
  EXPECT_NE(second.Header("location"), entry.Header("location"));
}

// LoginAs leaves b on student 0's start page; Url(0, …) is then used for pages of that student's
// session.
TEST_F(WorldTest, StartPageCarriesStudentNavigationAndStudyPlanForm) {
  Browser b;
  Reply sp = LoginAs(b, 0);
  ASSERT_EQ(sp.status, 200);
  EXPECT_THAT(sp.url, HasSubstr("/kdcs/bach-test/"));
  EXPECT_THAT(sp.body, HasSubstr("<td class=\"stud\">12000001 Student 01</td>"));
  // Links are matched as exact markup, entities included, so any change in attribute order or
  // escaping fails here.
  for (const char* link : {"<a href=\"SP\">Studienplan</a>", "<a href=\"SP#lv\">LV anmelden</a>",
                           "<a href=\"GP\" title=\"Gro&szlig;pr&uuml;fungsanmeldung\">Pr&uuml;fungsanmeldung</a>",
                           "<a href=\"AL\">Meine Anmeldungen</a>", "<a href=\"NT\" title=\"Notenlisten\">Noten</a>",
                           "<a href=\"LOGOUT\" class=\"logout\">Logout</a>"}) {
    EXPECT_THAT(sp.body, HasSubstr(link));
  }
  EXPECT_THAT(sp.body, HasSubstr("<form method=\"get\" action=\"DSP\""));
  EXPECT_THAT(sp.body, HasSubstr("<input type=\"hidden\" name=\"MODE\" value=\"D\">"));
  // On a fresh session plan 1_1 is preselected, and 2_1 is offered as the student's second plan.
  EXPECT_THAT(sp.body, HasSubstr("<option value=\"1_1\" selected>"));
  EXPECT_THAT(sp.body, HasSubstr("<option value=\"2_1\">"));
  EXPECT_THAT(sp.body, HasSubstr("name=\"cmd\" value=\"anzeigen\""));
  // The course-registration link for the selected plan carries SPP=100 and the plan number.
  EXPECT_THAT(sp.body, HasSubstr("<a href=\"DLVO?SPP=100;P=1_1\">LV anmelden</a>"));
  EXPECT_THAT(sp.body, HasSubstr("<title>LPIS – Studienplan</title>"));
  // The portal's clock is sent as the Date header.
  EXPECT_FALSE(sp.Header("date").empty());

  // The selected plan is remembered: DSP selects, the start page shows it later.
  Reply dsp = b.Get(Url(0, "DSP?MODE=D&LANG=de&P=2_1&cmd=anzeigen"));
  // Sending the DSP form with P=2_1 switches the plan and its link to SPP=200. The later bare SP
  // request shows that the choice is kept by the session, not only by the URL.
  EXPECT_THAT(dsp.body, HasSubstr("<option value=\"2_1\" selected>"));
  EXPECT_THAT(dsp.body, HasSubstr("DLVO?SPP=200;P=2_1"));
  EXPECT_THAT(b.Get(Url(0, "SP")).body, HasSubstr("<option value=\"2_1\" selected>"));
  // A plan of a study the student does not have is not selected.
  Browser other;
  LoginAs(other, 1);
  // Student 1 lacks the study that owns plan 2_1, so the value must be absent from the whole page,
  // not just unselected.
  EXPECT_THAT(other.Get(Url(1, "DSP?P=2_1")).body, Not(HasSubstr("2_1")));
}

// The SPP=100 listing holds one course in each state. RowOf cuts out the table row of one course
// number, so each expectation sees only that row.
TEST_F(WorldTest, ListingRowsShowEveryRegistrationState) {
  Browser b;
  LoginAs(b, 0);
  Reply page = b.Get(Url(0, "DLVO?SPP=100;P=1_1"));
  ASSERT_EQ(page.status, 200);
  const std::string& h = page.body;
  EXPECT_THAT(h, HasSubstr("<h3 class=\"lv-titel\">PI Marketing</h3>"));
  EXPECT_THAT(h, HasSubstr("<th>ECTS</th>"));

  // Course 1001 is before its window: the row shows the semester, capacity 2 / 2, ECTS and the "ab
  // … bis …" dates as dd.mm.yyyy hh:mm, with a disabled button.
  std::string before = RowOf(h, "1001");
  EXPECT_THAT(before, HasSubstr("<br><span class=\"ver_sem\">WiSe 2025</span></td>"));
  EXPECT_THAT(before, HasSubstr("<td class=\"capacity\">2 / 2</td>"));
  EXPECT_THAT(before, HasSubstr("<td class=\"ver_ects\">4</td>"));
  std::regex window(
      "ab [0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}</span><br><span>bis [0-9]{2}\\.[0-9]{2}\\.[0-9]{4} "
      "[0-9]{2}:[0-9]{2}");
  EXPECT_TRUE(std::regex_search(before, window)) << before;
  EXPECT_THAT(before, HasSubstr("Anmeldung nicht m&ouml;glich"));
  EXPECT_THAT(before, HasSubstr("value=\"anmelden\" disabled>"));

  // Course 1002 has no free seat but has waiting-list places, so the button reads "eintragen"
  // instead of "anmelden".
  std::string waitlist = RowOf(h, "1002");
  EXPECT_THAT(waitlist, HasSubstr("<td class=\"capacity\">0 / 10</td>"));
  EXPECT_THAT(waitlist, HasSubstr("<div class=\"box waitlist possible\">Wartelisteneintrag m&ouml;glich</div>"));
  EXPECT_THAT(waitlist, HasSubstr("value=\"eintragen\">"));

  std::string full = RowOf(h, "1003");
  EXPECT_THAT(full, HasSubstr("ausgebucht"));
  // Fractional ECTS use a decimal comma; for example 4.5 is shown as 4,5.
  EXPECT_THAT(full, HasSubstr("<td class=\"ver_ects\">4,5</td>"));
  EXPECT_THAT(full, Not(HasSubstr("<form")));

  std::string closed = RowOf(h, "1006");
  EXPECT_THAT(closed, HasSubstr("Frist abgelaufen"));
  EXPECT_THAT(closed, Not(HasSubstr("<form")));  // closed_control "absent"

  // All rows post to one action; the course number identifies the row.
  std::regex action("action=\"([^\"]*)\"");
  // Collects every form action except the plan selector's DSP. A single remaining value means
  // every row posts back to the listing URL, and only the LV field tells the rows apart.
  std::set<std::string> actions;
  for (auto it = std::sregex_iterator(h.begin(), h.end(), action); it != std::sregex_iterator(); ++it) {
    if ((*it)[1] != "DSP") actions.insert((*it)[1]);
  }
  EXPECT_EQ(actions, std::set<std::string>{"DLVO?SPP=100;P=1_1"});

  // The SPP=101 listing holds course 1010 with its window open.
  std::string open = RowOf(b.Get(Url(0, "DLVO?SPP=101;P=1_1")).body, "1010");
  EXPECT_THAT(open, HasSubstr("<div class=\"box possible\">Anmeldung m&ouml;glich</div>"));
  EXPECT_THAT(open, HasSubstr("value=\"anmelden\">"));
  // The number links to the course's own page, which has its capacity in a capacity_entry.
  EXPECT_THAT(open, HasSubstr("<a href=\"LV?SPP=101;LV=1010;P=1_1\">1010</a>"));
  // The course page shows its title as h2 and posts back to its own URL.
  Reply course = b.Get(Url(0, "LV?SPP=101;LV=1010;P=1_1"));
  EXPECT_THAT(course.body, HasSubstr("<h2 class=\"lv-titel\">VUE Statistik</h2>"));
  EXPECT_THAT(course.body, HasSubstr("<div class=\"capacity_entry\">5 / 5</div>"));
  EXPECT_THAT(course.body, HasSubstr("action=\"LV?SPP=101;LV=1010;P=1_1\""));
}

TEST_F(WorldTest, ControlAppearsAtTheOpeningOnThePortalClock) {
  auto course = world().Course("1001");
  ASSERT_TRUE(course.ok());
  WallTime opens = course->opens;

  // Before the opening: the control is disabled and a submission gets the not-open answer.
  // (The clock moves before the login: a jump of an hour ends idle sessions.)
  world().SetClock(opens - std::chrono::seconds(5));
  // The session is opened only after the clock is set, as the note above requires.
  Browser b;
  LoginAs(b, 0);
  // A submission five seconds before the opening is refused, logged as not_open, and leaves both
  // free seats.
  Reply early = Submit(b, 0, "100", "1_1", "1001", "anmelden");
  EXPECT_THAT(early.body, HasSubstr("Anmeldung ist noch nicht m&ouml;glich"));
  EXPECT_EQ(LastRecord("register")->outcome, "not_open");
  EXPECT_EQ(world().Course("1001")->free, 2);

  // Around the opening, every page shows the control exactly when it arrived at or after it.
  world().SetClock(opens - std::chrono::milliseconds(40));
  // Listings are fetched from 40 ms before the opening, at most 2000 times. Each response must
  // match the portal's logged arrival time, so no page shows the button early or withholds it
  // late. The ASSERT after the loop needs the portal clock to pass the opening within those
  // requests.
  bool enabled = false;
  for (int i = 0; i < 2000 && !enabled; ++i) {
    std::string row = RowOf(b.Get(Url(0, "DLVO?SPP=100;P=1_1")).body, "1001");
    enabled = row.find("value=\"anmelden\">") != std::string::npos;
    auto rec = LastRecord("listing");
    ASSERT_TRUE(rec);
    EXPECT_EQ(enabled, rec->arrival_portal >= opens) << "enabled=" << enabled;
  }
  ASSERT_TRUE(enabled);

  // After the registration, the row shows the enrolled box and offers "abmelden". The log records
  // the student's login, s01.
  Reply ok = Submit(b, 0, "100", "1_1", "1001", "anmelden");
  std::string row = RowOf(ok.body, "1001");
  EXPECT_THAT(row, HasSubstr("<div class=\"box enrolled\">angemeldet</div>"));
  EXPECT_THAT(row, HasSubstr("value=\"abmelden\""));
  auto rec = LastRecord("register");
  EXPECT_EQ(rec->outcome, "registered");
  EXPECT_GE(rec->arrival_portal, opens);
  EXPECT_EQ(rec->student, "s01");
  EXPECT_EQ(world().Course("1001")->registered, std::vector<std::string>{"s01"});

  // A second registration of the same student.
  Reply twice = Submit(b, 0, "100", "1_1", "1001", "anmelden");
  // A repeated "anmelden" is answered as already registered and takes no second seat: free stays
  // at 1 of the 2.
  EXPECT_THAT(twice.body, HasSubstr("bereits angemeldet"));
  EXPECT_EQ(LastRecord("register")->outcome, "already_registered");
  EXPECT_EQ(world().Course("1001")->free, 1);

  // After the closing.
  world().SetClock(world().Course("1001")->closes + std::chrono::seconds(1));
  // A different student tries after the closing, so the answer cannot be confused with
  // already_registered.
  Browser late;
  LoginAs(late, 1);
  Reply closed = Submit(late, 1, "100", "1_1", "1001", "anmelden");
  EXPECT_THAT(closed.body, HasSubstr("Anmeldung geschlossen"));
  EXPECT_EQ(LastRecord("register")->outcome, "closed");
}

// Twelve logged-in students post for course 1010 at once after its seats are set to five; each
// thread uses only its own Browser.
TEST_F(WorldTest, ConcurrentSubmissionsTakeExactlyTheFreeSeats) {
  constexpr int kStudents = 12;
  constexpr int kSeats = 5;
  ASSERT_TRUE(world().SetSeats("1010", kSeats, kSeats).Ok());
  std::vector<std::unique_ptr<Browser>> browsers;
  for (int i = 0; i < kStudents; ++i) {
    browsers.push_back(std::make_unique<Browser>());
    ASSERT_EQ(LoginAs(*browsers.back(), static_cast<size_t>(i)).status, 200);
  }
  // Each thread counts itself in and then spins until all twelve have arrived, so the posts start
  // as close together as possible.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  // replies is sized in advance and each thread writes only its own index, so no lock is needed.
  // The urls are built before any thread starts, so the threads only read them.
  std::vector<Reply> replies(kStudents);
  std::vector<std::string> urls;
  for (int i = 0; i < kStudents; ++i) urls.push_back(Url(static_cast<size_t>(i), "DLVO?SPP=101;P=1_1"));
  for (int i = 0; i < kStudents; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kStudents) std::this_thread::yield();
      replies[static_cast<size_t>(i)] =
          browsers[static_cast<size_t>(i)]->Post(urls[static_cast<size_t>(i)], {{"LV", "1010"}, {"bt", "anmelden"}});
    });
  }
  for (auto& t : threads) t.join();
  int registered = 0;
  int full = 0;
  // Outcomes are counted from the world's request log, not from the reply pages. Exactly 5
  // registered and 7 full shows that no seat was handed out twice or lost.
  for (const auto& r : world().Requests()) {
    if (r.route != "register") continue;
    registered += r.outcome == "registered";
    full += r.outcome == "full";
  }
  EXPECT_EQ(registered, kSeats);
  EXPECT_EQ(full, kStudents - kSeats);
  auto c = world().Course("1010");
  EXPECT_EQ(c->free, 0);
  EXPECT_EQ(c->registered.size(), static_cast<size_t>(kSeats));
  // Even refused registrations answer with status 200.
  for (const auto& r : replies) EXPECT_EQ(r.status, 200);
}

TEST_F(WorldTest, WaitingListAndFullAnswers) {
  Browser a, b, c;
  LoginAs(a, 0);
  LoginAs(b, 1);
  LoginAs(c, 2);
  // "anmelden" on a full course: ausgebucht.
  Reply full = Submit(a, 0, "100", "1_1", "1003", "anmelden");
  EXPECT_THAT(full.body, HasSubstr("Die Lehrveranstaltung ist ausgebucht."));
  EXPECT_EQ(LastRecord("register")->outcome, "full");

  // "eintragen" on 1002 puts student 0 on the waiting list, and the row then offers "austragen".
  Reply wl = Submit(a, 0, "100", "1_1", "1002", "eintragen");
  std::string row = RowOf(wl.body, "1002");
  EXPECT_THAT(row, HasSubstr("<div class=\"box waitlist\">Auf der Warteliste</div>"));
  EXPECT_THAT(row, HasSubstr("value=\"austragen\""));
  EXPECT_EQ(LastRecord("register")->outcome, "waitlisted");
  EXPECT_EQ(Submit(b, 1, "100", "1_1", "1002", "eintragen").status, 200);
  // The waiting list (2 places) is full now.
  Reply wl_full = Submit(c, 2, "100", "1_1", "1002", "eintragen");
  // The third student is refused. waitlisted keeps the order of entry (s01, s02), and
  // waitlist_taken counts both places.
  EXPECT_THAT(wl_full.body, HasSubstr("Warteliste voll"));
  EXPECT_EQ(LastRecord("register")->outcome, "waitlist_full");
  auto course = world().Course("1002");
  EXPECT_EQ(course->waitlisted, (std::vector<std::string>{"s01", "s02"}));
  EXPECT_EQ(course->waitlist_taken, 2);

  // Leaving the waiting list frees a place.
  Reply out = Submit(a, 0, "100", "1_1", "1002", "austragen");
  EXPECT_EQ(LastRecord("register")->outcome, "left_waitlist");
  // After "austragen", the same student is offered "eintragen" again.
  EXPECT_THAT(RowOf(out.body, "1002"), HasSubstr("value=\"eintragen\""));
}

TEST_F(WorldTest, AnswerWordingsPerScenario) {
  Browser b;
  LoginAs(b, 0);
  // A separate result page: page-level phrases, and the student's other registrations.
  Reply page = Submit(b, 0, "102", "1_1", "1004", "anmelden");
  // Course 1004 answers with a separate result page that has no post forms and lists the student's
  // other registrations, such as 2001.
  EXPECT_THAT(page.body, HasSubstr("<h3>Anmeldung erfolgreich</h3>"));
  EXPECT_THAT(page.body, HasSubstr("Ihre weiteren Anmeldungen"));
  EXPECT_THAT(RowOf(page.body, "2001"), HasSubstr("angemeldet"));
  EXPECT_THAT(page.body, Not(HasSubstr("<form method=\"post\"")));
  Reply twice = Submit(b, 0, "102", "1_1", "1004", "anmelden");
  // On this page, a second attempt words the refusal as "(Status: angemeldet)".
  EXPECT_THAT(twice.body, HasSubstr("(Status: angemeldet)"));

  // An unrecognisable page, while the registration did happen.
  Reply vague = Submit(b, 0, "102", "1_1", "1005", "anmelden");
  // Course 1005's page never says "angemeldet", yet the log records registered and free drops to
  // 4. The page text alone cannot tell the outcome.
  EXPECT_THAT(vague.body, HasSubstr("Ihre Anfrage wurde entgegengenommen"));
  EXPECT_THAT(vague.body, Not(HasSubstr("angemeldet")));
  EXPECT_EQ(LastRecord("register")->outcome, "registered");
  EXPECT_EQ(world().Course("1005")->free, 4);

  // A course that the page does not list is unknown there.
  Submit(b, 0, "102", "1_1", "1010", "anmelden");
  // Course 1010 is listed on the SPP=101 page, not on 102, so posting it to the 102 page is logged
  // as unknown_course.
  EXPECT_EQ(LastRecord("register")->outcome, "unknown_course");
  // Registrations list with deregistration.
  Reply al = b.Get(Url(0, "AL"));
  // The AL page lists 1004 with "abmelden". Posting that through AL deregisters the student, and
  // 1004's free count returns to 5.
  EXPECT_THAT(RowOf(al.body, "1004"), HasSubstr("value=\"abmelden\""));
  b.Post(Url(0, "AL"), {{"LV", "1004"}, {"bt", "abmelden"}});
  EXPECT_EQ(LastRecord("register")->outcome, "deregistered");
  EXPECT_EQ(world().Course("1004")->free, 5);
}

TEST_F(WorldTest, SessionsExpireIdleOnLogoutAndOnASecondSession) {
  Browser b;
  LoginAs(b, 0);
  std::string listing = Url(0, "DLVO?SPP=101;P=1_1");

  // Idle: the portal clock moves past the idle time.
  world().MoveClock(std::chrono::minutes(10) + std::chrono::seconds(1));
  // After 10 min 1 s of portal time without a request, the listing still answers 200, but with the
  // login-status page, the expiry text and no logout link.
  Reply idle = b.Get(listing);
  EXPECT_EQ(idle.status, 200);
  EXPECT_THAT(idle.body, HasSubstr("b3k_pagestatus_login"));
  EXPECT_THAT(idle.body, HasSubstr("Ihre LPIS Session ist abgelaufen"));
  EXPECT_THAT(idle.body, Not(HasSubstr("LOGOUT")));

  // Logout.
  LoginAs(b, 0);
  // start is taken after the fresh login, so it belongs to the new session. After LOGOUT that same
  // URL shows the expiry text.
  std::string start = Url(0, "SP");
  Reply bye = b.Get(Url(0, "LOGOUT"));
  EXPECT_THAT(bye.body, HasSubstr("b3k_pagestatus_login"));
  EXPECT_THAT(b.Get(start).body, HasSubstr("Ihre LPIS Session ist abgelaufen"));

  // A second session elsewhere ends the first one.
  LoginAs(b, 0);
  // first keeps b's URL before the phone logs in as the same student. Afterwards b gets the
  // second-session notice, while the phone's own session page works.
  std::string first = Url(0, "SP");
  Browser phone;
  LoginAs(phone, 0);
  Reply kicked = b.Get(first);
  EXPECT_THAT(kicked.body, HasSubstr("eine zweite aktive Sitzung"));
  EXPECT_THAT(kicked.body, HasSubstr("b3k_pagestatus_login"));
  EXPECT_EQ(phone.Get(Url(0, "SP")).status, 200);

  // No cookie at all.
  Browser bare;
  // Without any cookie, the portal answers a session URL with the invalid-cookie text.
  EXPECT_THAT(bare.Get(Url(0, "SP")).body, HasSubstr("Cookie ung&uuml;ltig"));
}

TEST_F(WorldTest, GradeListAndExamPage) {
  Browser b;
  LoginAs(b, 0);
  Reply nt = b.Get(Url(0, "NT"));
  // The first study's grade table has separate SSt and ECTS columns; the second study's table
  // combines them into one.
  EXPECT_THAT(nt.body,
              HasSubstr("<th>Lehrveranstaltung</th><th>SSt</th><th>ECTS</th><th>Datum</th><th>Beurteilung</th>"));
  EXPECT_THAT(nt.body, HasSubstr("<td class=\"erg_title\"><span title=\"PI\">PI</span> Marketing Basics</td>"));
  EXPECT_THAT(nt.body, HasSubstr("<td>12.03.2025</td><td>gut (2)</td>"));
  EXPECT_THAT(nt.body, HasSubstr("mit Erfolg teilgenommen"));
  // The second study's table has one combined column.
  EXPECT_THAT(nt.body, HasSubstr("<th>SSt / ECTS</th>"));
  EXPECT_THAT(nt.body, HasSubstr("<td class=\"erg_sst_ects\">2 / 6</td>"));
  // The grade page must not carry a title ending in "Anmeldung".
  EXPECT_THAT(nt.body, Not(HasSubstr("Anmeldung</title>")));

  Reply gp = b.Get(Url(0, "GP"));
  // The exam page has a GET form with a study selector, preselected to J033561, and a day header
  // row that spans six columns.
  EXPECT_THAT(gp.body, HasSubstr("<form id=\"gp_an_ab\" method=\"get\" action=\"GP\">"));
  EXPECT_THAT(gp.body, HasSubstr("<select name=\"SH\"><option value=\"J033561\" selected>"));
  EXPECT_THAT(gp.body, HasSubstr("<option value=\"J066926\">"));
  EXPECT_THAT(gp.body, HasSubstr("name=\"cmd\" value=\"anzeigen\""));
  EXPECT_THAT(gp.body, HasSubstr("<table class=\"b3k-data gp\"><thead><tr><th>Zeit</th>"));
  EXPECT_THAT(gp.body, HasSubstr("<td class=\"thd\" colspan=\"6\">Montag, 12.01.2026</td>"));
  EXPECT_THAT(gp.body, HasSubstr("<tr><td>09:00 - 10:30</td><td class=\"ver_title\">Statistik</td><td>4,0</td>"));
  // The exam of the other study stays hidden until SH=J066926 is chosen through the form's query.
  EXPECT_THAT(gp.body, Not(HasSubstr("Informationsmanagement</td>")));
  Reply other = b.Get(Url(0, "GP?MODE=GP&LANG=de&SH=J066926&cmd=anzeigen"));
  EXPECT_THAT(other.body, HasSubstr("<option value=\"J066926\" selected>"));
  EXPECT_THAT(other.body, HasSubstr("<td class=\"ver_title\">Informationsmanagement</td><td>6,0</td>"));
}

TEST_F(WorldTest, DemoScenarioIsABelievableSemester) {
  // Loads the demo scenario into a World of its own instead of the fixture's.
  auto demo = World::FromFile(DemoScenarioPath());
  ASSERT_TRUE(demo.ok()) << demo.error().Message();
  World& w = **demo;
  // The backup course shares the wished course's page and opening, two minutes (rounded up to
  // the portal's whole minute) after the start.
  auto wished = w.Course("5141");
  auto backup = w.Course("5142");
  ASSERT_TRUE(wished.ok() && backup.ok());
  // Both courses open at the same moment and share their page points. The opening falls within
  // [120 s, 180 s) after the start time.
  EXPECT_EQ(wished->opens, backup->opens);
  EXPECT_EQ(w.PointsOfCourse("5141"), w.PointsOfCourse("5142"));
  auto until_open = wished->opens - w.StartTime();
  EXPECT_GE(until_open, std::chrono::seconds(120));
  EXPECT_LT(until_open, std::chrono::seconds(180));
  // Course 4305 is full with no waiting list, while 4410 still has free waiting-list places.
  EXPECT_EQ(w.Course("4305")->free, 0);
  EXPECT_EQ(w.Course("4305")->waitlist_capacity, 0);
  EXPECT_GT(w.Course("4410")->waitlist_capacity, w.Course("4410")->waitlist_taken);

  Browser b;
  StudentInfo anna = w.StudentAt(0);
  // Logs in through the sign-on with the scenario's first student, using b.Login instead of the
  // fixture helper.
  Reply sp = b.Login(w.SignOnURL(), anna.login, anna.password);
  ASSERT_EQ(sp.status, 200);
  for (const char* plan : {"12_3", "17_2"}) {
    Reply page = b.Get(w.SessionURL(anna.login, std::string("DSP?P=") + plan));
    // Adds up the counts in "(n LV)" and "(n LVs)" labels on each plan page; each plan must total
    // 20 to 40 courses.
    std::regex count("\\(([0-9]+) LVs?\\)");
    int courses = 0;
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), count); it != std::sregex_iterator();
         ++it) {
      courses += std::stoi((*it)[1]);
    }
    EXPECT_GE(courses, 20) << plan;
    EXPECT_LE(courses, 40) << plan;
  }
  // Two studies in the exam page's study selector.
  Reply gp = b.Get(w.SessionURL(anna.login, "GP"));
  EXPECT_THAT(gp.body, HasSubstr("<option value=\"J033561\""));
  EXPECT_THAT(gp.body, HasSubstr("<option value=\"J066926\""));
}

}  // namespace
}  // namespace tav::testbed::testing
