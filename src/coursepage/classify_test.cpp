/*
 * Table-driven checks of ClassifySubmissionResult. Each case builds a page from Page, Row and
 * Table, then classifies it with a result URL against kFrom and a one-element course list, and
 * compares both kind and reason. The cases fix an order the classifier must honour: a foreign host
 * or an expired page decides first, then a single matching course row, then page-wide negative,
 * full, not-open and success phrases. Anything else is uncertain. A second test checks that two
 * rows for the same course decide nothing.
 */
#include <gtest/gtest.h>

#include "coursepage/coursepage.h"

namespace tav::coursepage {
namespace {

// The page the form was sent from; kResult shares its host, so only the "other host" case leaves
// the origin.
constexpr const char* kFrom = "https://lpis.wu.example/kdcs/bach-s/204312/DLVO?SPP=9";
constexpr const char* kResult = "https://lpis.wu.example/kdcs/bach-s/204312/LVA";

// Every page carries a logout link, so the body alone should decide each case.
std::string Page(const std::string& body) {
  return "<html><head><title>LPIS</title></head><body><a href='/logout'>Abmelden</a>" + body + "</body></html>";
}

// The course number is followed by a line break and term text, so matching has to read the cell's
// first word, not the whole cell text.
std::string Row(const std::string& lv, const std::string& cells) {
  return "<tr><td>" + lv + "<br>WiSe 2025</td>" + cells + "</tr>";
}

std::string Table(const std::string& rows) { return "<table>" + rows + "</table>"; }

TEST(ClassifyTest, Table) {
  struct Case {
    const char* name;
    std::string page;
    std::string result_url;
    std::string lv;
    ResultKind kind;
    const char* reason;
  };
  // In "row negative falls to page tests", a row holding both "nicht angemeldet" and "angemeldet"
  // is dropped and the page text then yields result_unrecognized. In "other course angemeldet does
  // not count", the 5678 row is ignored and the page's not-open phrase decides.
  const Case cases[] = {
      {"other host", Page("<p>Anmeldung erfolgreich</p>"), "https://evil.example/LVA", "1234", ResultKind::kUncertain,
       "session_expired_mid_submit"},
      {"expired page", Page("<p>LPIS Session ist abgelaufen</p>"), kResult, "1234", ResultKind::kUncertain,
       "session_expired_mid_submit"},
      {"deregister + waitlist box",
       Page(Table(Row("1234",
                      "<td><div class='box waitlist'>Warteliste</div><form><input type='submit' "
                      "value='Abmelden'></form></td>"))),
       kResult, "1234", ResultKind::kSuccess, "waitlisted"},
      {"deregister only", Page(Table(Row("1234", "<td><form><input type='submit' value=' abmelden '></form></td>"))),
       kResult, "1234", ResultKind::kSuccess, ""},
      {"disabled deregister ignored",
       Page(Table(Row("1234", "<td><form><input type='submit' value='Abmelden' disabled></form></td>"))), kResult,
       "1234", ResultKind::kUncertain, "result_unrecognized"},
      {"austragen + box",
       Page(Table(Row("1234", "<td><div class='box waitlist'>Platz 3</div><a href='x'>Austragen</a></td>"))), kResult,
       "1234", ResultKind::kSuccess, "waitlisted"},
      {"row status angemeldet", Page(Table(Row("1234", "<td><span> Angemeldet </span></td>"))), kResult, "1234",
       ResultKind::kSuccess, ""},
      {"row waitlist box text", Page(Table(Row("1234", "<td><div class='box waitlist'>Auf der Warteliste</div></td>"))),
       kResult, "1234", ResultKind::kSuccess, "waitlisted"},
      {"row negative falls to page tests, row removed",
       Page(Table(Row("1234", "<td>Sie sind nicht angemeldet</td><td>Status: angemeldet</td>")) +
            "<p>Bitte versuchen Sie es erneut.</p>"),
       kResult, "1234", ResultKind::kUncertain, "result_unrecognized"},
      {"other course angemeldet does not count",
       Page(Table(Row("1234", "<td>Anmeldung ist noch nicht möglich</td>") +
                  Row("5678", "<td><span>angemeldet</span></td>")) +
            "<p>Anmeldung ist noch nicht möglich</p>"),
       kResult, "1234", ResultKind::kNotOpen, "registration_not_open"},
      {"booked out and waiting list full", Page("<p>Die LV ist ausgebucht. Warteliste voll.</p>"), kResult, "1234",
       ResultKind::kFull, "course_full"},
      {"waiting list mentioned only", Page("<p>Informationen zur Warteliste</p>"), kResult, "1234",
       ResultKind::kUncertain, "result_unrecognized"},
      {"not open", Page("<p>Anmeldung ist noch nicht möglich</p>"), kResult, "1234", ResultKind::kNotOpen,
       "registration_not_open"},
      {"page success", Page("<h3>Ihre Anmeldung wurde erfolgreich durchgeführt</h3>"), kResult, "1234",
       ResultKind::kSuccess, ""},
      {"registered pattern", Page("<p>Sie wurden für die LV 1234 angemeldet.</p>"), kResult, "", ResultKind::kSuccess,
       ""},
      {"waitlist confirmation", Page("<p>Sie wurden auf die Warteliste\n der LV eingetragen.</p>"), kResult, "1234",
       ResultKind::kSuccess, "waitlisted"},
      {"wartelisteneintrag gespeichert", Page("<p>Wartelisteneintrag wurde gespeichert</p>"), kResult, "",
       ResultKind::kSuccess, "waitlisted"},
      {"page negative beats success", Page("<p>Anmeldung erfolgreich? Nein: nicht erfolgreich</p>"), kResult, "",
       ResultKind::kUncertain, "result_unrecognized"},
      {"phrase only in script", Page("<script>var s='Anmeldung erfolgreich';</script><p>Hallo</p>"), kResult, "",
       ResultKind::kUncertain, "result_unrecognized"},
      {"phrase only in button", Page("<form><button>anmeldung erfolgreich</button></form>"), kResult, "",
       ResultKind::kUncertain, "result_unrecognized"},
      {"line breaks read as blanks", Page("<p>Anmeldung<br>erfolgreich</p>"), kResult, "", ResultKind::kSuccess, ""},
      {"full word", Page("<p>Kurs ist voll.</p>"), kResult, "", ResultKind::kFull, "course_full"},
      {"nothing", Page("<p>Willkommen</p>"), kResult, "1234", ResultKind::kUncertain, "result_unrecognized"},
  };
  // Each case classifies against a one-element course list holding its own lv, which is empty in
  // some page-only cases.
  for (const auto& c : cases) {
    std::vector<std::string> lvs;
    lvs.push_back(c.lv);
    Classification got = ClassifySubmissionResult(c.page, c.result_url, kFrom, lvs);
    // Kinds are compared through KindName so a failure prints readable names, and the case name is
    // streamed to show which case failed.
    EXPECT_EQ(KindName(got.kind), KindName(c.kind)) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
}

// Two rows carry 1234 and one has a deregister button, yet this must not count as registered; the
// page has no deciding phrase, so uncertain is expected.
TEST(ClassifyTest, TwoRowsOfTheCourseSkipRowLevel) {
  std::string page = Page(
      Table(Row("1234", "<td><form><input type='submit' value='Abmelden'></form></td>") + Row("1234", "<td>x</td>")));
  auto got = ClassifySubmissionResult(page, kResult, kFrom, {"1234"});
  EXPECT_EQ(got.kind, ResultKind::kUncertain) << "ambiguous rows decide nothing, and are removed";
}

}  // namespace
}  // namespace tav::coursepage
