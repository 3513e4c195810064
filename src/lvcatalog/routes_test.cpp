/*
 * Table-driven tests for the route helpers: RouteFor, CanonicalURL, listing recognition and
 * same-listing checks across sessions, session prefix discovery, SafeListing, study-plan forms,
 * link scores, and the ordering of crawl links. Every page lives under kBase, whose session prefix
 * is "/kdcs/bach-s/4711/".
 */
#include <gtest/gtest.h>

#include "base/html/html.h"
#include "base/url/url.h"
#include "lvcatalog/lvcatalog.h"

namespace tav::lvcatalog {
namespace {

const std::string kBase = "https://lpis.test/kdcs/bach-s/4711/";

TEST(RouteTest, RouteForReadsPlanEndpointAndKeptParams) {
  struct Case {
    std::string url;
    Route want;
  };
  // These cases show the plan taken from any key, ';' used as a separator, keys sorted with upper
  // case before lower case, repeated "semester" values kept in query order, "%20" and "+" both
  // read as blanks and written back as "+", and unkept keys dropped.
  const Case cases[] = {
      {kBase + "DLVO?SPP=77;P=12_3", {"12_3", "DLVO", "SPP=77"}},
      {kBase + "DLVO?P=12_3&LANG=de&SPP=77#top", {"12_3", "DLVO", "SPP=77"}},
      {kBase + "DLVO?semester=b&A=1&semester=a&page=2&PAGE=3&offset=0&F=x&SH=y",
       {"", "DLVO", "A=1&F=x&PAGE=3&SH=y&offset=0&page=2&semester=b&semester=a"}},
      {kBase + "DLVO?SPP=a%20b+c;x=1", {"", "DLVO", "SPP=a+b+c"}},
      {kBase + "DSP?LANG=de&MODE=D&P=12_4&cmd=anzeigen", {"12_4", "DSP", ""}},
      {kBase + "DLVO/", {"", "DLVO", ""}},
      {"https://lpis.test/", {"", "/", ""}},
      {"https://lpis.test", {"", ".", ""}},
      {"https://lpis.test/%zz", {"", "", ""}},  // does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(RouteFor(c.url), c.want) << c.url;
}

TEST(RouteTest, CanonicalURLIgnoresOrderFragmentAndOtherParams) {
  // A semicolon query with the plan last is the reference form that the following URLs must match.
  const std::string a = kBase + "DLVO?SPP=77;P=12_3";
  EXPECT_EQ(CanonicalURL(a), kBase + "DLVO?SPP=77&plan=12_3");
  for (const std::string& b :
       {kBase + "DLVO?P=12_3&SPP=77", kBase + "DLVO?SPP=77;P=12_3#lv", kBase + "DLVO?LANG=en;SPP=77;P=12_3;R=1"}) {
    EXPECT_EQ(CanonicalURL(b), CanonicalURL(a)) << b;
  }
  // A different SPP or a different plan must change the canonical URL.
  EXPECT_NE(CanonicalURL(kBase + "DLVO?SPP=78;P=12_3"), CanonicalURL(a));
  EXPECT_NE(CanonicalURL(kBase + "DLVO?SPP=77;P=12_4"), CanonicalURL(a));
  EXPECT_EQ(CanonicalURL(kBase + "SP#lv"), kBase + "SP");
  // A URL that does not parse comes back unchanged.
  EXPECT_EQ(CanonicalURL("%zz"), "%zz");
}

TEST(RouteTest, ListingRecognitionAndSameListingAcrossSessions) {
  EXPECT_TRUE(IsListingURL(kBase + "DLVO?SPP=77"));
  EXPECT_FALSE(IsListingURL(kBase + "DSP?P=12_3"));
  EXPECT_FALSE(IsListingURL("https://lpis.test/DLVO?SPP=77"));            // no session prefix
  EXPECT_FALSE(IsListingURL("https://lpis.test/kdcs/bach-s/x/DLVO"));     // session segment not numeric
  EXPECT_FALSE(IsListingURL("https://lpis.test/?tavolenda_catalog=ab"));  // synthetic cache URL

  const std::string listing = kBase + "DLVO?SPP=77;P=12_3";
  struct Case {
    std::string a, b;
    bool same;
  };
  // A new session number still counts as the same listing. An upper-case host with the explicit
  // default port matches. A different scheme, a different host, a different plan, a different SPP,
  // or a missing plan does not match.
  const Case cases[] = {
      {listing, "https://lpis.test/kdcs/bach-s/5000/DLVO?P=12_3;SPP=77", true},  // a new session number
      {listing, "https://LPIS.test:443/kdcs/bach-s/4711/DLVO?SPP=77;P=12_3#x", true},
      {listing, "http://lpis.test/kdcs/bach-s/4711/DLVO?SPP=77;P=12_3", false},
      {listing, "https://other.test/kdcs/bach-s/4711/DLVO?SPP=77;P=12_3", false},
      {listing, kBase + "DLVO?SPP=77;P=12_4", false},
      {listing, kBase + "DLVO?SPP=78;P=12_3", false},
      {listing, kBase + "DLVO?SPP=77", false},
      {kBase + "DSP?SPP=77;P=12_3", kBase + "DSP?SPP=77;P=12_3", false},  // a is no listing
  };
  for (const auto& c : cases) EXPECT_EQ(SameListing(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(RouteTest, SessionPrefixFromPageURLOrFirstLink) {
  // The page URL's own prefix wins over a link with a different prefix.
  EXPECT_EQ(DiscoverSessionPrefix("<a href='/kdcs/x/1/SP'>", kBase + "SP"), "/kdcs/bach-s/4711/");
  // "/help" has no prefix, and the padded href is trimmed before it is used. The first link with a
  // prefix wins over the later "/kdcs/z/1/".
  EXPECT_EQ(DiscoverSessionPrefix("<a href='/help'>h</a><a href=' /kdcs/bach-s/99/SP '>s</a><a href='/kdcs/z/1/SP'>",
                                  "https://lpis.test/lpis"),
            "/kdcs/bach-s/99/");
  EXPECT_EQ(DiscoverSessionPrefix("<a href='/help'>h</a>", "https://lpis.test/lpis"), "");
}

TEST(RouteTest, SafeListing) {
  const std::string page = kBase + "SP";
  const std::string prefix = "/kdcs/bach-s/4711/";
  EXPECT_TRUE(SafeListing(kBase + "DLVO?SPP=1", page, prefix));
  EXPECT_TRUE(SafeListing(kBase + "DSP?P=12_3", page, prefix));
  EXPECT_TRUE(SafeListing(kBase + "SP", page, prefix));
  EXPECT_FALSE(SafeListing(kBase + "AL", page, prefix));
  EXPECT_FALSE(SafeListing(kBase + "DLVO?SPP=1", page, ""));
  EXPECT_FALSE(SafeListing("https://lpis.test/kdcs/bach-s/1/DLVO", page, prefix));  // another session
  EXPECT_FALSE(SafeListing("https://evil.test/kdcs/bach-s/4711/DLVO", page, prefix));
  EXPECT_FALSE(SafeListing("%zz", page, prefix));
}

// This form has two hidden LANG inputs, a disabled input, a text input, a "suchen" submit and an
// upper-case "SUBMIT" type. It also has two options that are not plan ids and an action with a
// fragment. Only the enabled hidden inputs and the "Anzeigen" submit become shared parameters.
const std::string kPlanForm =
    "<form method='GET' action='DSP#f'>"
    "<input type='hidden' name='MODE' value='D'><input type='hidden' name='LANG' value='de'>"
    "<input type='hidden' name='LANG' value='en'>"
    "<input type='hidden' name='X' value='1' disabled><input type='text' name='Q' value='q'>"
    "<input type='submit' name='go' value='suchen'>"
    "<select name='P'><option value=''>-</option><option value='12_3'>A</option><option value='12_4'>B</option>"
    "<option value='12x'>C</option></select>"
    "<input type='SUBMIT' name='cmd' value='Anzeigen'></form>";

TEST(RouteTest, StudyPlansFromGetForms) {
  StudyPlans plans = FindStudyPlans(kPlanForm, kBase + "SP", "/kdcs/bach-s/4711/");
  ASSERT_EQ(plans.urls.size(), 2u);
  // LANG comes out as "en" because the later hidden input overwrites the earlier one, and the
  // fragment of the action stays at the end.
  EXPECT_EQ(plans.urls["12_3"], kBase + "DSP?LANG=en&MODE=D&P=12_3&cmd=Anzeigen#f");
  EXPECT_EQ(plans.urls["12_4"], kBase + "DSP?LANG=en&MODE=D&P=12_4&cmd=Anzeigen#f");
  EXPECT_EQ(plans.selected, plans.urls["12_3"]);  // none selected: the first plan

  // This form has no method attribute, which counts as GET. When two options are marked selected,
  // the later one wins.
  std::string two_selected =
      "<form action='DSP'><select name='P'><option value='1_1' selected>a</option>"
      "<option value='1_2' selected>b</option><option value='1_3'>c</option></select></form>";
  plans = FindStudyPlans(two_selected, kBase + "SP", "/kdcs/bach-s/4711/");
  EXPECT_EQ(plans.selected, kBase + "DSP?P=1_2");

  // Forms that do not count: POST, another endpoint, outside the session, no prefix known.
  for (const char* form : {"<form method='post' action='DSP'><select name='P'><option value='1_1'></select></form>",
                           "<form action='SP'><select name='P'><option value='1_1'></select></form>",
                           "<form action='/kdcs/bach-s/1/DSP'><select name='P'><option value='1_1'></select></form>",
                           "<form action='https://evil.test/kdcs/bach-s/4711/DSP'><select name='P'><option "
                           "value='1_1'></select></form>"}) {
    plans = FindStudyPlans(form, kBase + "SP", "/kdcs/bach-s/4711/");
    EXPECT_TRUE(plans.urls.empty()) << form;
    EXPECT_EQ(plans.selected, "") << form;
  }
  // Without a known session prefix, no form counts.
  EXPECT_TRUE(FindStudyPlans(kPlanForm, kBase + "SP", "").urls.empty());
}

// The host is given in upper case so that the comparison is case-insensitive. The href is resolved
// against the page URL before it is scored.
int Score(const std::string& anchor, const std::string& page = kBase + "SP") {
  html::Document doc = html::Document::Parse(anchor);
  html::Node a = *doc.SelectFirst("a");
  auto resolved = *url::ResolveText(page, a.AttrOr("href"));
  return CrawlLinkScore(a, resolved.String(), "LPIS.test", "/kdcs/bach-s/4711/");
}

TEST(RouteTest, CrawlLinkScores) {
  struct Case {
    std::string anchor;
    int score;
  };
  // "LV  anmelden" is normalised to a single blank. "SP#lv" and "GP" fail the DLVO rule for
  // "anmelden" links. "storno" hits the "storn" veto. "Noten" matches no key. Another host or
  // another session scores 0.
  const Case cases[] = {
      {"<a href='DLVO?SPP=1'>Anmelden</a>", 0},
      {"<a href='DLVO?SPP=1'>LV  anmelden</a>", 100},
      {"<a href='SP#lv'>LV anmelden</a>", 0},
      {"<a href='GP'>PRF anmelden</a>", 0},
      {"<a href='DLVO?SPP=1;storno=1'>LV</a>", 0},
      {"<a href='DLVO?SPP=1'>Abmelden</a>", 0},
      {"<a href='LOGOUT'>Ende</a>", 0},
      {"<a href='DLVO?delete=1'>x</a>", 0},
      {"<a href='X?SPP=5'>Punkt</a>", 95},
      {"<a href='DSP?P=1_1'>x</a>", 85},
      {"<a href='SP'>Home</a>", 80},
      {"<a href='X'>Studienplan</a>", 75},
      {"<a href='X'>Nummerneingabe</a>", 70},
      {"<a href='X'>Lehrveranstaltungen</a>", 65},
      {"<a href='X'>Veranstaltung</a>", 50},
      {"<a href='X'>Noten</a>", 0},
      {"<a href='https://other.test/kdcs/bach-s/4711/DLVO'>x</a>", 0},
      {"<a href='/kdcs/bach-s/1/DLVO'>x</a>", 0},
      {"<a href='https://lpis.test:8443/kdcs/bach-s/4711/DLVO'>x</a>", 100},  // host compared without port
  };
  for (const auto& c : cases) EXPECT_EQ(Score(c.anchor), c.score) << c.anchor;
}

TEST(RouteTest, CrawlLinksBestFirstInDocumentOrder) {
  // The empty href, the padded javascript: link, "AL" (an endpoint that is not safe), the bare
  // "Anmelden" link, and the link on port 8443 (another origin for SafeListing) are all dropped.
  // The repeated SPP=1 listing is kept.
  std::string page =
      "<a href=''>empty</a><a href=' javascript:go()'>DLVO</a><a href='SP'>Studienplan</a>"
      "<a href='DLVO?SPP=1'>LV anmelden</a><a href='DSP?P=1_1'>Plan</a><a href='DLVO?SPP=2'>LV anmelden</a>"
      "<a href='AL'>Meine Anmeldungen</a><a href='DLVO?SPP=1'>LV anmelden</a><a href='SP#lv'>Anmelden</a>"
      "<a href='https://lpis.test:8443/kdcs/bach-s/4711/DLVO'>x</a>";
  // The DLVO links (100) keep their document order, then come "DSP" (85) and "SP" (80).
  std::vector<std::string> want = {kBase + "DLVO?SPP=1", kBase + "DLVO?SPP=2", kBase + "DLVO?SPP=1",
                                   kBase + "DSP?P=1_1", kBase + "SP"};
  EXPECT_EQ(CrawlLinks(page, kBase + "SP", "/kdcs/bach-s/4711/"), want);
  EXPECT_TRUE(CrawlLinks(page, kBase + "SP", "").empty());
}

}  // namespace
}  // namespace tav::lvcatalog
