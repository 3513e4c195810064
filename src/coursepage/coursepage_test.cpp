/*
 * Unit tests for course-page parsing. They cover row matching by course number, capacity cells,
 * register-button detection, form hints among forms sharing an action, SPP and full markers, row
 * inspection with its capacity log, and the pre-flight check driven by a scripted navigator.
 * Documents are built with Doc around a body fragment.
 */
#include "coursepage/coursepage.h"

#include <gtest/gtest.h>

#include "webfetch/testing/fake_navigator.h"

namespace tav::coursepage {
namespace {

// Its SPP is 123, and the trailing ";ASPP=9" checks that SppOf ignores the later parameter;
// relative form actions resolve against this URL.
constexpr const char* kPageURL = "https://lpis.wu.example/kdcs/bach-s/204312/DLVO?SPP=123;ASPP=9";

html::Document Doc(const std::string& body) { return html::Document::Parse("<html><body>" + body + "</body></html>"); }

// Dereferences the match unchecked, so callers pass selectors that surely match.
html::Node First(const html::Node& root, const char* sel) { return *root.SelectFirst(sel); }

TEST(CourseRowTest, MatchesCourseNumber) {
  struct Case {
    std::string table;
    bool want;
  };
  // Each case expects one matching row or none. "12345" and "1234VUE" fail because their first
  // word is not exactly 1234, while "1234<BR/>SoSe 2026" passes because the break splits the
  // words.
  const Case cases[] = {
      {"<tr><td>1234<br>VUE</td><td>x</td></tr>", true},
      {"<tr><td> 1234 </td><td>x</td></tr>", true},
      {"<tr><td>1234<BR/>SoSe 2026</td></tr>", true},
      {"<tr><td>12345</td><td>x</td></tr>", false},
      {"<tr><td>1234VUE</td></tr>", false},
      {"<tr><th>1234</th><td>x</td></tr>", false},  // a header cell does not count
      {"<tr><th>Nr</th><td>1234</td></tr>", true},  // the first td follows the header cell
      {"<tr><td>x</td><td>1234</td></tr>", false},
  };
  for (const auto& c : cases) {
    auto doc = Doc("<table>" + c.table + "</table>");
    EXPECT_EQ(MatchingCourseRows(doc, "1234").size(), c.want ? 1u : 0u) << c.table;
  }
  // The th is rejected although its text matches, while the first td of the same row is accepted.
  auto doc = Doc("<table><tr><th>1234</th><td>1234</td></tr></table>");
  EXPECT_FALSE(MatchesCourseNumber(First(doc, "th"), "1234"));
  EXPECT_TRUE(MatchesCourseNumber(First(doc, "td"), "1234"));
  auto second = Doc("<table><tr><td>x</td><td>1234</td></tr></table>");
  // The second td is not the row's first td, so it fails even though its text is 1234.
  EXPECT_FALSE(MatchesCourseNumber((*second.Select("td"))[1], "1234"));
}

TEST(CourseRowTest, Capacity) {
  struct Case {
    std::string row;
    bool ok;
    long long free, total;
  };
  // The empty td.capacity is skipped and the capacity_entry span is read; a non-empty cell without
  // "n / m" gives nullopt; a pair outside a capacity cell is not read.
  const Case cases[] = {
      {"<td>1234</td><td class='capacity'>12 / 30</td>", true, 12, 30},
      {"<td>1234</td><td class='capacity'></td><td><span class='x capacity_entry'>0/25</span></td>", true, 0, 25},
      {"<td>1234</td><td class='capacity'>frei</td>", false, 0, 0},
      {"<td>1234</td><td>12 / 30</td>", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto doc = Doc("<table><tr>" + c.row + "</tr></table>");
    auto cap = ParseRowCapacity(First(doc, "tr"));
    ASSERT_EQ(cap.has_value(), c.ok) << c.row;
    if (cap) {
      EXPECT_EQ(cap->free, c.free);
      EXPECT_EQ(cap->total, c.total);
    }
  }
}

TEST(CourseRowTest, RegisterButtons) {
  struct Case {
    std::string form;
    bool want;
  };
  // Cases: a disabled input, then an enabled untyped button (true); type='button' (false); an
  // upper-case SUBMIT type (true); the deregister label (false); a text input, which is never
  // read.
  const Case cases[] = {
      {"<input type='submit' value='Anmelden' disabled>", false},
      {"<input type='submit' value='Anmelden' disabled><button>  Anmelden  </button>", true},
      {"<button type='button'>anmelden</button>", false},
      {"<button type='SUBMIT'>Registrieren</button>", true},
      {"<input type='submit' value='Eintragen'>", true},
      {"<input type='submit' value='Abmelden'>", false},
      {"<input type='submit' value='Details'>", false},
      {"<input type='text' value='anmelden'>", false},
  };
  for (const auto& c : cases) {
    auto doc = Doc("<form action='x'>" + c.form + "</form>");
    EXPECT_EQ(FindEnabledRegisterButton(First(doc, "form")), c.want) << c.form;
  }
  // The stem matches inside a longer label because the test is by substring.
  EXPECT_TRUE(IsRegisterButtonLabel("zur teilnehmen-seite"));
  EXPECT_FALSE(IsRegisterButtonLabel("abmelden"));
}

TEST(CourseRowTest, FormHintIndexAmongSharedActions) {
  // Forms in order: "/other", two "LVA?x=1" forms resolving under kPageURL, and one without an
  // action, which resolves to kPageURL itself.
  auto doc =
      Doc("<form action='/other'></form>"
          "<table><tr><td>1111</td><td><form action='LVA?x=1'><input type='submit' value='anmelden'></form></td></tr>"
          "<tr><td>2222</td><td><form action='LVA?x=1'><input type='submit' value='anmelden'></form></td></tr></table>"
          "<form></form>");
  auto forms = *doc.Select("form");
  auto second = BuildFormHint(doc, forms[2], kPageURL);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->action_url, "https://lpis.wu.example/kdcs/bach-s/204312/LVA?x=1");
  // One earlier form shares the LVA action, so the index is 1; "/other" is not counted.
  EXPECT_EQ(second->index, 1);
  auto first = BuildFormHint(doc, forms[1], kPageURL);
  EXPECT_EQ(first->index, 0);
  auto no_action = BuildFormHint(doc, forms[3], kPageURL);
  // The action-less form is the only one resolving to the page URL, so its index is 0.
  EXPECT_EQ(no_action->action_url, kPageURL);
  EXPECT_EQ(no_action->index, 0);
  auto other = Doc("<form action='LVA?x=1'></form>");
  // A form from another document never equals a form of doc, so the error names the action URL
  // that was searched.
  auto missing = BuildFormHint(doc, First(other, "form"), kPageURL);
  EXPECT_EQ(missing.error().Message(),
            "couldn't locate the matched form among forms sharing action "
            "https://lpis.wu.example/kdcs/bach-s/204312/LVA?x=1");
  // forms[0] is in doc, so the failure can only come from the page URL failing to parse.
  EXPECT_FALSE(BuildFormHint(doc, forms[0], "http://bad host/").ok());
}

TEST(CourseRowTest, SppAndFullMarkers) {
  EXPECT_TRUE(HrefHasSPP("DLVO?SPP=12", "12"));
  EXPECT_TRUE(HrefHasSPP("DLVO?x=1;SPP=12&y", "12"));
  EXPECT_FALSE(HrefHasSPP("DLVO?SPP=123", "12"));
  EXPECT_FALSE(HrefHasSPP("DLVO?XSPP=12", "12"));
  EXPECT_FALSE(HrefHasSPP("DLVO?SPP=", ""));
  // After the literal "1." comes the digit 2, so the (\D|$) boundary rejects the match.
  EXPECT_FALSE(HrefHasSPP("DLVO?SPP=1.2", "1.")) << "the id is taken literally";
  EXPECT_EQ(SppOf(kPageURL), "123");
  EXPECT_EQ(SppOf("https://x/DLVO"), "");
  // Every phrase is already lower-case, as HasFullMarker expects; "(voll)" shows that punctuation
  // counts as a word boundary.
  for (const char* full : {"ausgebucht", "keine freien plätze", "warteliste", "kurs voll", "voll", "(voll)"}) {
    EXPECT_TRUE(HasFullMarker(full)) << full;
  }
  for (const char* open : {"vollständig", "anmeldung möglich", "wundervoll"}) EXPECT_FALSE(HasFullMarker(open)) << open;
}

TEST(InspectRowTest, FormsLinksFullAndCapacityLog) {
  std::vector<std::string> logs;
  CapacityLog log([&](const std::string& type, const std::string& msg) { logs.push_back(type + ":" + msg); });
  // 0/25 free with a waitlist-possible box and an enabled "eintragen" form: full comes from
  // capacity, and form_waitlist follows waitlist_possible.
  auto doc =
      Doc("<table><tr><td>1234</td><td class='capacity'>0 / 25</td>"
          "<td><div class='box waitlist possible'>Wartelisteneintrag möglich</div>"
          "<form action='LVA'><input type='submit' value='eintragen'></form></td></tr></table>");
  auto r = InspectCourseRow(First(doc, "tr"), "Main", "1234", false, &log);
  EXPECT_TRUE(r.row_seen);
  EXPECT_TRUE(r.waitlist_possible);
  EXPECT_TRUE(r.full);
  ASSERT_TRUE(r.form);
  EXPECT_TRUE(r.form_waitlist);
  // Same label and value, so CapacityLog drops it; only two lines are logged in total.
  InspectCourseRow(First(doc, "tr"), "Main", "1234", false, &log);  // same value: no second line
  auto doc2 =
      Doc("<table><tr><td>1234</td><td class='capacity'>3 / 25</td><td>"
          "<a href=''>Anmelden</a><a href='LVA?SPP=1'> anmelden </a></td></tr></table>");
  auto r2 = InspectCourseRow(First(doc2, "tr"), "Main", "1234", false, &log);
  EXPECT_FALSE(r2.full);
  EXPECT_FALSE(r2.form);
  EXPECT_EQ(r2.register_link, "LVA?SPP=1");
  // A listing page takes no link; capacity is 3/25 again, so nothing new is logged.
  auto r3 = InspectCourseRow(First(doc2, "tr"), "Main", "1234", true, &log);
  EXPECT_EQ(r3.register_link, "") << "listing pages give no registration link";
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "info:[Main] LV 1234 capacity: 0/25 free.");
  EXPECT_EQ(logs[1], "info:[Main] LV 1234 capacity: 3/25 free.");
  // No capacity cell, but "ausgebucht" in the lower-cased text and no form or link mark it full; a
  // null log is allowed.
  auto doc3 = Doc("<table><tr><td>1234</td><td>Ausgebucht</td></tr></table>");
  EXPECT_TRUE(InspectCourseRow(First(doc3, "tr"), "Main", "1234", false, nullptr).full);
  // Unparsable capacity leaves capacity empty and, with no text marker, full false.
  auto doc4 = Doc("<table><tr><td>1234</td><td class='capacity'>n/a</td></tr></table>");
  auto r4 = InspectCourseRow(First(doc4, "tr"), "Main", "1234", false, nullptr);
  EXPECT_FALSE(r4.capacity.has_value());
  EXPECT_FALSE(r4.full);
}

std::string Authenticated(const std::string& body) {
  return "<html><body><a href='/logout'>Abmelden</a>" + body + "</body></html>";
}

TEST(PreflightTest, Answers) {
  webfetch::testing::ScriptedNavigator nav;
  const std::string url = kPageURL;
  // One matching row, so the course is found and the session is not expired.
  nav.SetPage(url, Authenticated("<table><tr><td>1234</td><td>anmelden</td></tr></table>"));
  auto r = PreflightCheck(Token::Background(), nav, url, "1234");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->lv_found);
  EXPECT_FALSE(r->session_expired);
  auto empty_lv = PreflightCheck(Token::Background(), nav, url, "");
  EXPECT_TRUE(empty_lv->lv_found);

  // Two rows with 1234 make the course not found.
  nav.SetPage(url, Authenticated("<table><tr><td>1234</td></tr><tr><td>1234</td></tr></table>"));
  EXPECT_FALSE(PreflightCheck(Token::Background(), nav, url, "1234")->lv_found) << "two rows are ambiguous";

  // No row; the link's SPP=123 equals the target's SPP, so found, while SPP=1234 in the next page
  // differs.
  nav.SetPage(url, Authenticated("<a href='LVA?SPP=123&lv=1234'>Anmelden</a>"));
  EXPECT_TRUE(PreflightCheck(Token::Background(), nav, url, "1234")->lv_found) << "found by SPP link";
  nav.SetPage(url, Authenticated("<a href='LVA?SPP=1234'>Anmelden</a>"));
  EXPECT_FALSE(PreflightCheck(Token::Background(), nav, url, "1234")->lv_found);

  // Expired: the root is tried; not authenticated there -> session expired.
  nav.SetPage(url, "<html><body><div id='b3k_pagestatus_login'></div></body></html>");
  // With the target expired, the root page holds a password form and the test expects it to count
  // as not signed in.
  nav.SetPage("https://lpis.wu.example/", "<html><body><form><input type='password'></form></body></html>");
  auto expired = PreflightCheck(Token::Background(), nav, url, "1234");
  EXPECT_TRUE(expired->session_expired);
  EXPECT_FALSE(expired->lv_found);
  // Redirected elsewhere, the root is authenticated and shows the course.
  nav.SetPage(url, "<html>login</html>", "https://login.wu.example/");
  nav.SetPage("https://lpis.wu.example/", Authenticated("<table><tr><td>1234</td></tr></table>"));
  auto via_root = PreflightCheck(Token::Background(), nav, url, "1234");
  EXPECT_FALSE(via_root->session_expired);
  EXPECT_TRUE(via_root->lv_found);

  // A queued load error is returned unchanged.
  nav.QueueLoad(url, Error::New("browser navigation failed: boom"));
  EXPECT_EQ(PreflightCheck(Token::Background(), nav, url, "1234").error().Message(), "browser navigation failed: boom");
  EXPECT_EQ(*RootOf("https://lpis.wu.example:8443/kdcs/x?y"), "https://lpis.wu.example:8443/");
  // A host "a:b:c" does not parse, so RootOf gives nullopt.
  EXPECT_FALSE(RootOf("http://a:b:c/").has_value());
}

}  // namespace
}  // namespace tav::coursepage
