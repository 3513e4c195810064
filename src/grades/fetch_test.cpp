// The two imports against the scripted navigator: which pages they load, in which order, and how
// they end.
#include <gtest/gtest.h>

#include <memory>

#include "grades/grades.h"
#include "webfetch/testing/fake_navigator.h"

namespace tav::grades {
namespace {

using webfetch::Page;
using webfetch::testing::Call;
using webfetch::testing::ScriptedSessionNavigator;

// Every URL shares this origin, so each load passes the portal check unless a case deliberately
// aims elsewhere.
const std::string kOrigin = "https://lpis.wu.example";
// The start page the imports are given; relative links such as "NT" and "GP" resolve against it.
const std::string kStart = "https://lpis.wu.example/kdcs/bach-s25w/1/SP";
// As the want_loads lists show, session recovery loads the origin's root after an expired page.
const std::string kRoot = "https://lpis.wu.example/";
// The page an ended session serves. The tests use it to trigger recovery and, when it persists, to
// expect the session-expired error.
const std::string kExpired = "<html><body class=b3k_pagestatus_login>Ihre LPIS Session ist abgelaufen</body></html>";

// Returns the URLs the navigator was asked to load, in call order. Tests use it to check both
// which pages were loaded and that nothing further was.
std::vector<std::string> Loads(const ScriptedSessionNavigator& nav) {
  std::vector<std::string> out;
  for (const Call& c : nav.Calls()) out.push_back(c.url);
  return out;
}

// ---- Session recovery --------------------------------------------------------------------------

TEST(LoadPageWithSessionRecovery, Branches) {
  // Each case scripts the navigator and optionally runs through the wrapper. It then checks the
  // returned HTML, every load in order, and how many login prompts were raised.
  struct Case {
    std::string name;
    std::function<void(ScriptedSessionNavigator&)> script;
    bool wrap;  // through the campus reads' wrapper
    std::string want_html;
    std::vector<std::string> want_loads;
    // Login prompts are counted on the scripted navigator itself.
    int want_prompts;
  } cases[] = {
      {"live page", [](auto& n) { n.SetPage(kStart, "start"); }, false, "start", {kStart}, 0},
      {"root fails: the expired page, no error",
       [](auto& n) {
         // The expired start page sends recovery to the root. A queued error there makes recovery
         // give up and return the expired page without an error.
         n.SetPage(kStart, kExpired);
         n.QueueLoad(kRoot, Error::New("browser navigation failed: x"));
       },
       false,
       kExpired,
       {kStart, kRoot},
       0},
      {"root expired too: a login is prompted, the root page returned",
       [](auto& n) {
         // The root is expired too, so a login is prompted once and the root page is returned
         // without reloading the start page.
         n.SetPage(kStart, kExpired);
         n.SetPage(kRoot, kExpired + "<!--root-->");
       },
       false,
       kExpired + "<!--root-->",
       {kStart, kRoot},
       1},
      {"root expired behind the wrapper: the browser's prompt is reached",
       [](auto& n) {
         // Same script, run through the wrapper: the prompt still reaches the scripted navigator
         // beneath it.
         n.SetPage(kStart, kExpired);
         n.SetPage(kRoot, kExpired + "<!--root-->");
       },
       true,
       kExpired + "<!--root-->",
       {kStart, kRoot},
       1},
      {"reload fails: the root page",
       [](auto& n) {
         // Queued results are used before the set page. The first load of kStart gets the expired
         // page and the reload gets the error, so recovery returns the root page it loaded.
         n.QueueLoad(kStart, Page{kExpired, kStart});
         n.QueueLoad(kStart, Error::New("browser navigation failed: x"));
         n.SetPage(kRoot, "root");
       },
       false,
       "root",
       {kStart, kRoot, kStart},
       0},
      {"reload succeeds",
       [](auto& n) {
         // The first load gets the queued expired page. After the live root, the reload falls
         // through to the set page, "fresh".
         n.QueueLoad(kStart, Page{kExpired, kStart});
         n.SetPage(kStart, "fresh");
         n.SetPage(kRoot, "root");
       },
       false,
       "fresh",
       {kStart, kRoot, kStart},
       0},
  };
  for (const auto& c : cases) {
    // Shared ownership lets the wrapper and the test drive the same navigator. Loads and
    // LoginPrompts therefore read the one record, whichever view was used.
    auto nav = std::make_shared<ScriptedSessionNavigator>();
    c.script(*nav);
    webfetch::UninterruptedCatalogNavigator wrapper(nav);
    // The cast gives both branches of the conditional the base type.
    webfetch::Navigator& used = c.wrap ? static_cast<webfetch::Navigator&>(wrapper) : *nav;
    auto page = LoadPageWithSessionRecovery(Token::Background(), used, kStart);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().Message();
    EXPECT_EQ(page->html, c.want_html) << c.name;
    EXPECT_EQ(Loads(*nav), c.want_loads) << c.name;
    EXPECT_EQ(nav->LoginPrompts(), c.want_prompts) << c.name;
  }
}

TEST(LoadPageWithSessionRecovery, FirstFailureIsTheErrorAndRootKeepsThePort) {
  ScriptedSessionNavigator nav;
  auto failed = LoadPageWithSessionRecovery(Token::Background(), nav, "http://127.0.0.1:18480/kdcs/a/1/NT");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Loads(nav), (std::vector<std::string>{"http://127.0.0.1:18480/kdcs/a/1/NT"}));

  ScriptedSessionNavigator nav2;
  nav2.SetPage("http://127.0.0.1:18480/kdcs/a/1/NT", kExpired);
  nav2.SetPage("http://127.0.0.1:18480/", "root");
  (void)LoadPageWithSessionRecovery(Token::Background(), nav2, "http://127.0.0.1:18480/kdcs/a/1/NT");
  EXPECT_EQ(Loads(nav2)[1], "http://127.0.0.1:18480/");
}

// ---- Grades ------------------------------------------------------------------------------------

const std::string kStartPage = "<title>LPIS</title><a href=SP>Studienplan</a><a href=NT title=Notenlisten>Noten</a>";
// A header row plus one grade row with five cells.
const std::string kGradePage =
    "<table><tr><th>Titel</th><th>SSt</th><th>ECTS</th><th>Datum</th><th>Note</th></tr>"
    "<tr><td>PI Marketing Basics</td><td>2</td><td>4</td><td>12.3.2025</td><td>Gut</td></tr></table>";
// The "NT" link on kStartPage, resolved against kStart.
const std::string kGradeURL = "https://lpis.wu.example/kdcs/bach-s25w/1/NT";

// The grade link is followed exactly once. The expected key is built from the title without its
// leading "PI " and with the date padded to 12.03.2025.
TEST(FetchGrades, FollowsTheLinkOnce) {
  ScriptedSessionNavigator nav;
  nav.SetPage(kStart, kStartPage);
  nav.SetPage(kGradeURL, kGradePage);
  // Surrounding spaces in the portal URL are trimmed before loading, as the recorded load shows.
  auto got = FetchGrades(Token::Background(), &nav, "  " + kStart + " ", kOrigin);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].key, "Marketing Basics 12.03.2025");
  EXPECT_EQ(Loads(nav), (std::vector<std::string>{kStart, kGradeURL}));
}

// A start page that already holds a readable grade table is parsed as it is. Its NT link is not
// followed, so only one load happens.
TEST(FetchGrades, StartPageThatIsTheGradeListIsParsedDirectly) {
  ScriptedSessionNavigator nav;
  nav.SetPage("https://lpis.wu.example/x",
              "<table><tr><td class=erg_title>VO Recht</td><td>2</td><td>4</td></tr>"
              "</table><a href=NT>Noten</a>");
  auto got = FetchGrades(Token::Background(), &nav, "lpis.wu.example/x", kOrigin);  // https:// put in front
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(Loads(nav), (std::vector<std::string>{"https://lpis.wu.example/x"}));
}

// Each case checks the exact message and the exact loads. Cases whose URL fails validation load
// nothing at all.
TEST(FetchGrades, Failures) {
  struct Case {
    std::string name;
    std::string url;
    std::function<void(ScriptedSessionNavigator&)> script;
    std::string error;
    std::vector<std::string> want_loads;
  } cases[] = {
      {"empty URL", " ", [](auto&) {}, "portal URL is empty", {}},
      {"invalid URL",
       "https://lpis.wu.example:abc/",
       [](auto&) {},
       "invalid portal URL: https://lpis.wu.example:abc/",
       {}},
      {"plain HTTP loads nothing",
       "http://lpis.wu.example/",
       [](auto&) {},
       "portal URL is not the LPIS portal: http://lpis.wu.example/",
       {}},
      {"another host loads nothing",
       "https://evil.example/",
       [](auto&) {},
       "portal URL is not the LPIS portal: https://evil.example/",
       {}},
      {"a link to another host is not followed",
       kStart,
       [](auto& n) { n.SetPage(kStart, "<a href='https://evil.example/NT' title=Notenlisten>Noten</a>"); },
       "invalid Noten link URL (https://evil.example/NT): not on the LPIS portal",
       {kStart}},
      {"load failure",
       kStart,
       [](auto&) {},
       "portal request failed: browser navigation failed: no scripted page for " + kStart,
       {kStart}},
      {"no link",
       kStart,
       [](auto& n) { n.SetPage(kStart, "<a href=SP>Studienplan</a>"); },
       "Noten-Link nicht gefunden",
       {kStart}},
      {"sign-on URL",
       kStart,
       [](auto& n) { n.SetPage(kStart, "<p>x</p>", "https://sso.wu.example/idp/login"); },
       "Sitzung abgelaufen, bitte im Portal neu einloggen",
       {kStart}},
      {"password field",
       kStart,
       [](auto& n) { n.SetPage(kStart, "<input type=password>"); },
       "Sitzung abgelaufen, bitte im Portal neu einloggen",
       {kStart}},
      // The session stays expired through the recovery: the session's end, not a missing link.
      {"still expired after recovery",
       kStart,
       [](auto& n) {
         // Start and root both stay expired, so the error is the session's end after two loads.
         n.SetPage(kStart, kExpired);
         n.SetPage(kRoot, kExpired);
       },
       "Sitzung abgelaufen, bitte im Portal neu einloggen",
       {kStart, kRoot}},
      {"grade page still expired",
       kStart,
       [](auto& n) {
         // The start page is fine, but the grade page is expired and the root load fails. Recovery
         // cannot help, so the session-expired error results.
         n.SetPage(kStart, kStartPage);
         n.SetPage(kGradeURL, kExpired);
         n.QueueLoad(kRoot, Error::New("browser navigation failed: x"));
       },
       "Sitzung abgelaufen, bitte im Portal neu einloggen",
       {kStart, kGradeURL, kRoot}},
      {"grade page fails",
       kStart,
       [](auto& n) { n.SetPage(kStart, kStartPage); },
       "failed to fetch Noten page: browser navigation failed: no scripted page for " + kGradeURL,
       {kStart, kGradeURL}},
  };
  // A fresh navigator per case keeps one case's loads out of the next.
  for (const auto& c : cases) {
    ScriptedSessionNavigator nav;
    c.script(nav);
    auto got = FetchGrades(Token::Background(), &nav, c.url, kOrigin);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    EXPECT_EQ(Loads(nav), c.want_loads) << c.name;
  }
  // The session-expired failure must also match ErrSessionExpired as an error kind, not just by
  // its message.
  auto expired_kind = [] {
    ScriptedSessionNavigator nav;
    nav.SetPage(kStart, kExpired);
    nav.SetPage(kRoot, kExpired);
    return FetchGrades(Token::Background(), &nav, kStart, kOrigin);
  }();
  EXPECT_TRUE(expired_kind.error().Is(ErrSessionExpired()));
  // A null navigator is refused before anything else.
  EXPECT_EQ(FetchGrades(Token::Background(), nullptr, kStart, kOrigin).error().Message(), "navigator is nil");
}

// ---- Exams -------------------------------------------------------------------------------------

const std::string kGP = "https://lpis.wu.example/kdcs/bach-s25w/1/GP";

// Three studies A, B and C, with one marked selected. The two hidden LANG inputs check that the
// later value, "d e", is the one sent.
std::string StudyForm(const std::string& selected, const std::string& attrs = "method=get action=GP") {
  std::string options;
  for (std::string s : {"A", "B", "C"}) {
    options += "<option value=" + s + (s == selected ? " selected" : "") + ">Studium " + s + "</option>";
  }
  return "<form id=gp_an_ab " + attrs + "><input type=hidden name=MODE value=GP><input type=hidden name=LANG " +
         "value=de><input type=hidden name=LANG value='d e'><select name=SH>" + options +
         "</select><input type=submit name=cmd value=anzeigen></form>";
}

// A full exam page: the study form plus an ECTS table with one exam on 12.01.2026 from 09:00 to
// 11:00. attrs lets cases change the form's method and action.
std::string ExamsOf(const std::string& selected, const std::string& title, const std::string& study,
                    const std::string& attrs = "method=get action=GP") {
  return StudyForm(selected, attrs) +
         "<table class=b3k-data><thead><tr><th>ECTS</th></tr></thead><tbody>"
         "<tr><td class=thd colspan=5>12.01.2026</td></tr><tr><td>09:00 - 11:00</td><td class=ver_title>" +
         title + "</td><td>4,0</td><td>TC</td><td>" + study + "</td></tr></tbody></table>";
}

// The URL FetchExams should build. Keys are in sorted byte order with uppercase first, and the
// space in "d e" is encoded as '+'.
std::string StudyURL(const std::string& study) { return kGP + "?LANG=d+e&MODE=GP&SH=" + study + "&cmd=anzeigen"; }

// The start page links to GP, whose form shows study B. B is parsed from that page, and only A and
// C are requested, in option order. C's page repeats B's exam, which is dropped, leaving Recht
// then Mathe.
TEST(FetchExams, WalksEveryOtherStudyOnceAndDropsDuplicates) {
  ScriptedSessionNavigator nav;
  nav.SetPage(kStart, "<a href=GP title=\"Großprüfungsanmeldung\">Prüfungsanmeldung</a>");
  nav.SetPage(kGP, ExamsOf("B", "Recht", "B"));
  nav.SetPage(StudyURL("A"), ExamsOf("A", "Mathe", "A"));
  nav.SetPage(StudyURL("C"), ExamsOf("C", "Recht", "B"));  // the same slot as study B's page
  auto got = FetchExams(Token::Background(), &nav, kStart, kOrigin);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Loads(nav), (std::vector<std::string>{kStart, kGP, StudyURL("A"), StudyURL("C")}));
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "Recht");
  EXPECT_EQ((*got)[1].name, "Mathe");
  EXPECT_EQ((*got)[1].starts_at, "2026-01-12T09:00:00+01:00");
}

// Each case checks the message and the loads made before the failure. An off-portal start URL,
// link, redirect or form action ends the import without loading the foreign page.
TEST(FetchExams, Failures) {
  struct Case {
    std::string name;
    std::string url;
    std::function<void(ScriptedSessionNavigator&)> script;
    std::string error;
    std::vector<std::string> want_loads;
  } cases[] = {
      {"plain HTTP loads nothing", "http://lpis.wu.example/kdcs/x/GP", [](auto&) {}, kExamPortalRequired, {}},
      {"another host loads nothing", "https://evil.example/GP", [](auto&) {}, kExamPortalRequired, {}},
      {"no link",
       kStart,
       [](auto& n) { n.SetPage(kStart, "<a href=GP title='Exam registration'>x</a>"); },
       kExamLinkNotFound,
       {kStart}},
      {"link without href",
       kStart,
       [](auto& n) { n.SetPage(kStart, "<a title='Großprüfungsanmeldung'>x</a>"); },
       kExamLinkNotFound,
       {kStart}},
      {"link not to GP",
       kStart,
       [](auto& n) { n.SetPage(kStart, "<a href=GPX title='Großprüfungsanmeldung'>x</a>"); },
       kExamLinkInvalid,
       {kStart}},
      {"link to another host",
       kStart,
       [](auto& n) { n.SetPage(kStart, "<a href='https://evil.example/GP' title='Großprüfungsanmeldung'>x</a>"); },
       kExamPortalRequired,
       {kStart}},
      {"redirected off the portal",
       kGP,
       [](auto& n) { n.SetPage(kGP, ExamsOf("A", "M", "A"), "https://evil.example/GP"); },
       kExamPortalRequired,
       {kGP}},
      {"POST form",
       kGP,
       [](auto& n) { n.SetPage(kGP, ExamsOf("A", "M", "A", "method=POST action=GP")); },
       kStudyFormUnknown,
       {kGP}},
      {"action not to GP",
       kGP,
       [](auto& n) { n.SetPage(kGP, ExamsOf("A", "M", "A", "action=SP")); },
       kStudyFormInvalid,
       {kGP}},
      {"foreign action loads nothing",
       kGP,
       [](auto& n) { n.SetPage(kGP, ExamsOf("A", "M", "A", "action='https://evil.example/GP'")); },
       kExamPortalRequired,
       {kGP}},
      {"further study unreadable",
       kGP,
       [](auto& n) {
         // The first study parses, but study B's page has neither study form nor exam table, so
         // the error carries the further-study prefix.
         n.SetPage(kGP, ExamsOf("A", "M", "A"));
         n.SetPage(StudyURL("B"), "<p>Wartung</p>");
       },
       std::string("weiteres Studium: ") + kExamPlanNotRecognised,
       {kGP, StudyURL("B")}},
      {"still expired after recovery",
       kGP,
       [](auto& n) {
         // Starting right at the GP page, with both it and the root expired, the import ends with
         // the session error after two loads.
         n.SetPage(kGP, kExpired);
         n.SetPage(kRoot, kExpired);
       },
       "Sitzung abgelaufen, bitte im Portal neu einloggen",
       {kGP, kRoot}},
      {"start page still expired",
       kStart,
       [](auto& n) {
         // With the root load failing, recovery gives back the expired start page, which
         // FetchExamPage then reports as the session's end.
         n.SetPage(kStart, kExpired);
         n.QueueLoad(kRoot, Error::New("browser navigation failed: x"));
       },
       "Sitzung abgelaufen, bitte im Portal neu einloggen",
       {kStart, kRoot}},
  };
  // A fresh navigator per case, as in the grade tests.
  for (const auto& c : cases) {
    ScriptedSessionNavigator nav;
    c.script(nav);
    auto got = FetchExams(Token::Background(), &nav, c.url, kOrigin);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    EXPECT_EQ(Loads(nav), c.want_loads) << c.name;
  }
  // A null navigator is refused before the URL is checked.
  EXPECT_EQ(FetchExams(Token::Background(), nullptr, kGP, kOrigin).error().Message(), "navigator is nil");
}

}  // namespace
}  // namespace tav::grades
