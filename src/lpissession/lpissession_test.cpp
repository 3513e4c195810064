/*
 * Table tests for session recognition against one fixed portal origin and a session page under it.
 * Page wraps each body fragment in a minimal titled document. The rows cover each expiry marker,
 * each redirect phrase, the origin rules, link-based authentication and the choice of session
 * control URL.
 */
#include "lpissession/lpissession.h"

#include <gtest/gtest.h>

namespace tav::lpissession {
namespace {

constexpr const char* kPortal = "https://lpis.wu.example/";
// The page is a session path on the portal, so relative hrefs such as "DLVO" resolve into
// "/kdcs/bach-s/204312/".
constexpr const char* kPage = "https://lpis.wu.example/kdcs/bach-s/204312/SP";

std::string Page(const std::string& body) {
  return "<html><head><title>LPIS</title></head><body>" + body + "</body></html>";
}

// Markers are found in any case and anywhere in the markup, including id, class and form-action
// attributes.
TEST(IsExpiredTest, MarkersInAnyCase) {
  struct Case {
    std::string html;
    bool want;
  };
  const Case cases[] = {
      {Page("<div id='B3K_PAGESTATUS_LOGIN'></div>"), true},
      {Page("Ihre LPIS Session ist abgelaufen."), true},
      {Page("COOKIE UNGÜLTIG"), true},
      {Page("<form action='https://login.wu.example/bach-lpislg-prod'></form>"), true},
      {Page("<a class='social-wu-microsoft'>Microsoft</a>"), true},
      {Page("Achtung: zweite Sitzung aktiv"), true},
      {Page("Es gibt eine zweite aktive Sitzung"), true},
      {Page("2 Sitzungen aktiv"), true},
      {Page("<a href='SP'>Studienplan</a> Willkommen"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExpired(c.html), c.want) << c.html;
}

// Phrases match across runs of spaces and newlines. A form or password field vetoes the page, text
// that sits only inside script or style does not count, and empty input is false.
TEST(AwaitingRedirectTest, OnlyFormlessPagesWithVisiblePhrase) {
  struct Case {
    std::string html;
    bool want;
  };
  const Case cases[] = {
      {Page("<p>Sie   werden zu\nLPIS weitergeleitet ...</p>"), true},
      {Page("<p>You are being redirected to LPIS.</p>"), true},
      {Page("<p>You will be redirected to LPIS</p>"), true},
      {Page("<p>Sie werden zu LPIS weitergeleitet</p><form action='x'></form>"), false},
      {Page("<p>Sie werden zu LPIS weitergeleitet</p><input type='password'>"), false},
      {Page("<script>var t='Sie werden zu LPIS weitergeleitet';</script><p>Bitte warten</p>"), false},
      {Page("<style>/* you are being redirected to lpis */</style>"), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AwaitingRedirect(c.html), c.want) << c.html;
}

// An upper-case scheme and host still match, and an explicit ":443" equals the implied default. A
// different scheme, a non-default port, user information on either side, non-http schemes,
// relative URLs and unparsable ports all fail.
TEST(SameOriginTest, SchemeHostPortRules) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  const Case cases[] = {
      {"HTTPS://LPIS.WU.EXAMPLE/kdcs/x", "https://lpis.wu.example/", true},
      {"https://lpis.wu.example:443/x", "https://lpis.wu.example/", true},
      {"http://lpis.wu.example/x", "https://lpis.wu.example/", false},
      {"http://lpis.wu.example:80/x", "http://lpis.wu.example/", true},
      {"https://lpis.wu.example:8443/", "https://lpis.wu.example/", false},
      {"https://user@lpis.wu.example/", "https://lpis.wu.example/", false},
      {"https://lpis.wu.example/", "https://user:pw@lpis.wu.example/", false},
      {"ftp://lpis.wu.example/", "ftp://lpis.wu.example/", false},
      {"/relative", "https://lpis.wu.example/", false},
      {"https://other.example/", "https://lpis.wu.example/", false},
      {"https://lpis.wu.example:x/", "https://lpis.wu.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameOrigin(c.a, c.b), c.want) << c.a << " ~ " << c.b;
}

// A logout label matches after collapsing ("Log\n Out" becomes "log out"). Off-origin links are
// ignored, and a navigation label counts only on a session path. A password field, an expiry
// marker or an off-origin page URL vetoes the page. Fragment and empty hrefs are skipped, and the
// upper-case "PRÜFUNGSANMELDUNG" still matches.
TEST(AuthenticatedTest, LinksDecide) {
  struct Case {
    std::string body;
    std::string page;
    bool want;
  };
  const Case cases[] = {
      {"<a href='/logout'>Abmelden</a>", kPage, true},
      {"<a href='https://elsewhere.example/logout'>Abmelden</a>", kPage, false},
      {"<a href='/logout'> Log\n Out </a>", kPage, true},
      {"<a href='/kdcs/x/12/SP'>Studienplan</a>", kPage, true},
      {"<a href='/help'>Studienplan</a>", kPage, false},
      {"<a href='DLVO'>LV anmelden</a>", kPage, true},  // resolves into the session path
      {"<a href='/logout'>Abmelden</a><input type='password' name='pw'>", kPage, false},
      {"<a href='/logout'>Abmelden</a> LPIS Session ist abgelaufen", kPage, false},
      {"<a href='/logout'>Abmelden</a>", "https://evil.example/kdcs/x/1/SP", false},
      {"<a href='#top'>Abmelden</a><a href=''>logout</a>", kPage, false},
      {"<a href='/kdcs/x/12/NT'>Prüfungsanmeldung</a>", kPage, true},
      {"<a href='/kdcs/x/12/NT'>PRÜFUNGSANMELDUNG</a>", kPage, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Authenticated(Page(c.body), c.page, kPortal), c.want) << c.body;
}

// The skip link, the non-session "/help/SP" and the foreign link are all passed over. The DSP link
// comes before the SP link in the page, so it wins for {"SP", "DSP"} even though "SP" is listed
// first. "NT" has no link. The last page has no logout link and no navigation label, so it is not
// authenticated.
TEST(SessionControlURLTest, FirstQualifyingLink) {
  std::string page = Page(
      "<a href='#main'>Springe</a>"
      "<a href='/help/SP'>Hilfe</a>"
      "<a href='https://other.example/kdcs/x/1/SP'>fremd</a>"
      "<a href='/kdcs/bach-s/204312/DSP?x=1'>Studium</a>"
      "<a href='/kdcs/bach-s/204312/SP'>Studienplan</a>"
      "<a href='/kdcs/bach-s/204312/AL'>Anmeldungen</a>"
      "<a href='/logout'>Abmelden</a>");
  EXPECT_EQ(SessionControlURL(page, kPage, kPortal, {"SP", "DSP"}),
            "https://lpis.wu.example/kdcs/bach-s/204312/DSP?x=1");
  EXPECT_EQ(SessionControlURL(page, kPage, kPortal, {"AL"}), "https://lpis.wu.example/kdcs/bach-s/204312/AL");
  EXPECT_EQ(SessionControlURL(page, kPage, kPortal, {"NT"}), "");
  // Not authenticated: nothing, even with a matching link.
  EXPECT_EQ(SessionControlURL(Page("<a href='/kdcs/a/1/SP'>SP</a>"), kPage, kPortal, {"SP"}), "");
}

// A hash-only href has no path and is skipped. "SP#anchor" resolves to the page's own path, so it
// is skipped as well.
TEST(SessionControlURLTest, InPageAnchorsYieldNothing) {
  std::string page = Page(
      "<a href='/logout'>Abmelden</a>"
      "<a href='#SP'>oben</a>"
      "<a href='SP#anchor'>hier</a>");
  // "SP#anchor" resolves to the page itself: an anchor within the page.
  EXPECT_EQ(SessionControlURL(page, kPage, kPortal, {"SP"}), "");
}

}  // namespace
}  // namespace tav::lpissession
