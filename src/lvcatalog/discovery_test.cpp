/*
 * Drives the catalog crawl, the disk-cached Load and the route resolvers against
 * testportal::Portal, a scripted portal attached to a ScriptedNavigator whose recorded calls show
 * which URLs were loaded. The fixture builds two study plans and five listings, fixes the clock at
 * kNow and gives each test a fresh temporary cache folder. Faults are injected per URL through
 * portal_.fault, where each assignment replaces the previous fault. Many cases reset
 * portal_.selected because a crawl switches the session's plan.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/testsupport/testsupport.h"
#include "base/timeutil/timeutil.h"
#include "lvcatalog/lvcatalog.h"
#include "lvcatalog/test_portal.h"

namespace tav::lvcatalog {
namespace {

using testportal::Row;
using webfetch::Page;

// 10:00 UTC is 12:00 in Vienna in September, which is the refreshed_at checked below, and it falls
// in the 2025 winter term.
const WallTime kNow = *timeutil::ParseRFC3339("2025-09-05T10:00:00Z");
// A registration window after kNow, so the row that carries it is reported as "upcoming".
const std::string kUpcoming = "ab 20.09.2025 10:00<br>bis 30.09.2025 23:59";

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Plan 12_3 lists 77, 78 and 79, and plan 12_4 lists only 90. Listing 80 belongs to no plan
    // and is reachable only through 78's link.
    portal_.plans = {{"12_3", {"77", "78", "79"}}, {"12_4", {"90"}}};
    portal_.selected = "12_3";
    // Rows titled "-" take the heading as their title. Course 1300, with no free seats, is
    // expected as full.
    portal_.listings["77"] = {"<h3>VUE Mikro&ouml;konomie</h3>",
                              Row("1234", "WiSe 2025", "-", 5, 30) + Row("1300", "WiSe 2025", "-", 0, 25), ""};
    // No heading: titles from the rows. Links a listing without plan in its URL.
    portal_.listings["78"] = {
        "",
        Row("1234", "WiSe 2025", "Mikro B", 3, 30, "Frist abgelaufen") + Row("1100", "WiSe 2025", "Buchhaltung", 1, 20),
        "<a href=\"DLVO?SPP=80\">Lehrveranstaltungen</a>"};
    // The same listing as 77, written differently: visited once.
    portal_.listings["79"] = {"", Row("1234", "WiSe 2025", "Aaa", 2, 30),
                              "<a href=\"DLVO?P=12_3&amp;SPP=77#top\">LV anmelden</a>"};
    portal_.listings["80"] = {"", Row("1400", "WiSe 2025", "Recht", 9, 40), ""};
    // Course 1234 appears again under the other plan with the upcoming window, which exercises the
    // sort by status rank.
    portal_.listings["90"] = {"<h3>PI Zeta</h3>", Row("1234", "WiSe 2025", "-", 9, 9, "", kUpcoming), ""};
    portal_.Attach(nav_);
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Path();
  }

  // The start page is served straight from the portal, not through nav_, so it never shows up in
  // nav_.Calls(). The cancellation test's count of one relies on this.
  Result<CatalogResult> Crawl(int limit = kPageLimit) {
    auto start = portal_.Serve(portal_.start);
    if (!start.ok()) return start.error();
    return DiscoverFromPage(token_, nav_, portal_.start, start->html, start->url, limit, kNow);
  }

  std::vector<std::string> Loads() const {
    std::vector<std::string> out;
    for (const auto& c : nav_.Calls()) out.push_back(c.url);
    return out;
  }

  // A fault for one URL: `answer` each time it is requested.
  void FailOn(const std::string& url, std::function<Result<Page>()> answer) {
    // Other URLs fall through to the normal portal by returning nullopt.
    portal_.fault = [url, answer](const std::string& u) -> std::optional<Result<Page>> {
      if (u == url) return answer();
      return std::nullopt;
    };
  }

  testportal::Portal portal_;
  webfetch::testing::ScriptedNavigator nav_;
  Token token_ = Token::Background();
  testsupport::TempDir tmp_{"lvcatalog-test"};
  std::string dir_;
};

TEST_F(DiscoveryTest, CrawlCollectsSortsAndReturnsToTheSelectedPlan) {
  auto r = Crawl();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->partial);
  EXPECT_FALSE(r->cached);
  EXPECT_EQ(r->pages_scanned, 8);  // SP, two plan pages, listings 77 78 79 80 90
  EXPECT_EQ(r->refreshed_at, "2025-09-05T12:00:00+02:00");
  EXPECT_EQ(r->scope.size(), 64u);

  // Expected order is by number, then upcoming before open before full or closed, then by title.
  // Both open 1234 rows remain because they sit on different listings, while 79's link back to 77
  // with a fragment is not crawled a second time.
  struct Want {
    std::string number, status, title, spp, plan;
  };
  const Want want[] = {
      {"1100", "open", "Buchhaltung", "78", "12_3"}, {"1234", "upcoming", "Zeta", "90", "12_4"},
      {"1234", "open", "Aaa", "79", "12_3"},         {"1234", "open", "Mikroökonomie", "77", "12_3"},
      {"1234", "closed", "Mikro B", "78", "12_3"},   {"1300", "full", "Mikroökonomie", "77", "12_3"},
      {"1400", "open", "Recht", "80", ""},  // reached from listing 78, itself reached from the start page
  };
  ASSERT_EQ(r->courses.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Course& c = r->courses[i];
    EXPECT_EQ(c.number, want[i].number) << i;
    EXPECT_EQ(c.status, want[i].status) << i;
    EXPECT_EQ(c.title, want[i].title) << i;
    EXPECT_EQ(c.study_plan, want[i].plan) << i;
    ASSERT_EQ(r->routes.count(c.target_url), 1u) << c.target_url;
    // Routes hold the plan, the endpoint and the parameters, without the session path.
    EXPECT_EQ(r->routes[c.target_url], (Route{want[i].plan, "DLVO", "SPP=" + want[i].spp})) << c.target_url;
  }
  EXPECT_EQ(r->courses[6].target_url, portal_.Base() + "DLVO?SPP=80");

  // Every page once (by canonical URL), then back to the plan the student had selected.
  std::vector<std::string> loads = Loads();
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.back(), portal_.PlanURL("12_3"));
  loads.pop_back();
  std::set<std::string> seen;
  for (const auto& u : loads) EXPECT_TRUE(seen.insert(CanonicalURL(u)).second) << u;
  // The portal's selection ends where it started.
  EXPECT_EQ(portal_.selected, "12_3");
}

TEST_F(DiscoveryTest, ListingWithoutPlanInItsURLTakesThePlanItWasReachedUnder) {
  // With plan_in_links off, no listing URL names a plan, so each route's plan is the one its
  // listing was first parsed under; each canonical URL is visited only once.
  portal_.plan_in_links = false;
  auto r = Crawl();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Listing 90 is linked only from plan 12_4's page; listing 77 already from the start page,
  // which was reached under no plan.
  EXPECT_EQ(r->routes[portal_.Base() + "DLVO?SPP=90"], (Route{"12_4", "DLVO", "SPP=90"}));
  EXPECT_EQ(r->routes[portal_.Base() + "DLVO?SPP=77"], (Route{"", "DLVO", "SPP=77"}));
  for (const auto& c : r->courses) {
    if (c.target_url == portal_.Base() + "DLVO?SPP=90") {
      EXPECT_EQ(c.study_plan, "12_4");
    }
  }
}

// Limits 3 and 7 leave unvisited pages queued and so are partial. A limit of 8 scans all eight
// pages and stays complete. A limit of 0 falls back to kPageLimit, which covers all eight.
TEST_F(DiscoveryTest, PageLimit) {
  struct Case {
    int limit;
    long long scanned;
    bool partial;
  };
  for (const Case c : {Case{3, 3, true}, Case{7, 7, true}, Case{8, 8, false}, Case{0, 8, false}}) {
    // Each case starts from the same selected plan.
    portal_.selected = "12_3";
    auto r = Crawl(c.limit);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->pages_scanned, c.scanned) << c.limit;
    EXPECT_EQ(r->partial, c.partial) << c.limit;
  }
}

TEST_F(DiscoveryTest, LinkDepthTwelve) {
  // A chain of listings, each linking the next: listing n is n link hops from the start page.
  for (int length : {11, 13}) {
    // A single plan that lists only listing 1, so every further listing is reached through the
    // chain's links.
    portal_.plans = {{"12_3", {"1"}}};
    portal_.listings.clear();
    for (int n = 1; n <= length; ++n) {
      std::string next = n < length ? "<a href=\"DLVO?SPP=" + std::to_string(n + 1) + "\">weiter</a>" : "";
      portal_.listings[std::to_string(n)] = {"", Row(std::to_string(1000 + n), "WiSe 2025", "T", 1, 2), next};
    }
    auto r = Crawl();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::vector<std::string> loads = Loads();
    bool loaded_13 = std::find(loads.begin(), loads.end(), portal_.Base() + "DLVO?SPP=13") != loads.end();
    if (length == 11) {
      // With 11 listings the deepest sits at depth 11, and everything is collected.
      EXPECT_FALSE(r->partial);
      EXPECT_EQ(r->courses.size(), 11u);
    } else {
      EXPECT_TRUE(r->partial);  // listing 12 sits at depth 12: its link is not followed
      EXPECT_EQ(r->courses.size(), 12u);
      EXPECT_FALSE(loaded_13);
    }
  }
}

// Each case breaks one page and expects a finished crawl with courses, marked partial. The cases
// are a failed load, a listing redirected to the study plan page, a same-origin page without
// session navigation, a failed return load, and a return load that still shows plan 12_4.
TEST_F(DiscoveryTest, SinglePageFailuresMakeTheResultPartial) {
  const std::string l78 = portal_.ListingURL("78", "12_3");
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // Counts loads of plan 12_3's URL. The first is the crawl's visit and is served normally; the
  // second is the return load that the case breaks. It is reset for every case.
  int plan_loads = 0;
  const Case cases[] = {
      {"load error",
       [&] { FailOn(l78, [] { return Result<Page>(Errorf("browser navigation failed: %s", "boom")); }); }},
      {"listing redirected to the study plan",
       [&] { FailOn(l78, [&] {
               return Result<Page>(Page{portal_.StudyPlanPage(), portal_.Base() + "SP"});
             }); }},
      {"page without session navigation",
       [&] {
         FailOn(l78, [&] {
           return Result<Page>(Page{"<table>" + Row("1100", "WiSe 2025", "B", 1, 2) + "</table>", l78});
         });
       }},
      {"return load fails",
       [&] {
         FailOn(portal_.PlanURL("12_3"), [&]() -> Result<Page> {
           if (++plan_loads == 1) return portal_.Serve(portal_.PlanURL("12_3"));
           return Errorf("browser navigation failed: %s", "boom");
         });
       }},
      {"portal keeps another plan selected",
       [&] {
         FailOn(portal_.PlanURL("12_3"), [&]() -> Result<Page> {
           if (++plan_loads == 1) return portal_.Serve(portal_.PlanURL("12_3"));
           return Page{portal_.StudyPlanPage(), portal_.PlanURL("12_3")};  // still 12_4
         });
       }},
  };
  for (const auto& c : cases) {
    portal_.selected = "12_3";
    plan_loads = 0;
    c.arrange();
    auto r = Crawl();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(r->partial) << c.name;
    EXPECT_FALSE(r->courses.empty()) << c.name;
  }
}

// Each case must end the crawl with an error and load nothing after the faulted URL. Portal
// refusals keep their own error, while another student's page, an expired page and a redirect to a
// foreign sign-on origin all become ErrUniversityLoginRequired.
TEST_F(DiscoveryTest, FailuresThatEndTheCrawl) {
  const std::string l78 = portal_.ListingURL("78", "12_3");
  struct Case {
    const char* name;
    std::string url;
    std::function<Result<Page>()> answer;
    bool refused;
  };
  int plan_loads = 0;
  auto other_student = [&] {
    // A copy of the portal with a different matriculation number, so its pages hash to a different
    // cache scope.
    testportal::Portal other = portal_;
    other.matriculation = "87654321";
    return other;
  };
  const Case cases[] = {
      {"refused", l78, [] { return Result<Page>(webfetch::PortalRefused(429)); }, true},
      {"another student", l78,
       [&] {
         return Result<Page>(Page{other_student().ListingPage(portal_.listings["78"]), l78});
       },
       false},
      {"expired session", l78,
       [&] {
         return Result<Page>(Page{portal_.ExpiredPage(), l78});
       },
       false},
      {"sign-on page", l78,
       [] {
         // A different origin, so the page is rejected by the origin check before it is parsed.
         return Result<Page>(Page{"<form><input type=password></form>", "https://signon.test/login"});
       },
       false},
      {"return load refused", portal_.PlanURL("12_3"),
       [&]() -> Result<Page> {
         if (++plan_loads == 1) return portal_.Serve(portal_.PlanURL("12_3"));
         return webfetch::PortalRefused(503);
       },
       true},
      {"return load shows another student", portal_.PlanURL("12_3"),
       [&]() -> Result<Page> {
         if (++plan_loads == 1) return portal_.Serve(portal_.PlanURL("12_3"));
         return Page{other_student().StudyPlanPage(), portal_.PlanURL("12_3")};
       },
       false},
  };
  for (const auto& c : cases) {
    portal_.selected = "12_3";
    plan_loads = 0;
    FailOn(c.url, c.answer);
    // Calls made before this crawl, used to check that the crawl itself loaded at least one page.
    size_t before = nav_.Calls().size();
    auto r = Crawl();
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.refused) {
      EXPECT_TRUE(r.error().Is(webfetch::ErrPortalRefused())) << c.name << ": " << r.error().Message();
    } else {
      EXPECT_TRUE(r.error().Is(ErrUniversityLoginRequired())) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r.error().Message(), "university login required");
    }
    // Nothing is loaded after the page that ended the crawl.
    EXPECT_EQ(nav_.Calls().back().url, c.url) << c.name;
    EXPECT_GT(nav_.Calls().size(), before);
  }
}

TEST_F(DiscoveryTest, StartPageMustShowTheSession) {
  // The start HTML is already expired, so DiscoverFromPage rejects it before it uses the
  // navigator.
  auto r = DiscoverFromPage(token_, nav_, portal_.start, portal_.ExpiredPage(), portal_.Base() + "SP", 0, kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrUniversityLoginRequired()));
  EXPECT_TRUE(nav_.Calls().empty());
}

TEST_F(DiscoveryTest, CancellationEndsTheCrawlWithTheTokensError) {
  auto [t, cancel] = WithCancel(Token::Background());
  token_ = t;
  // The fault cancels the token while failing the first crawled load. FatalLoadError then returns
  // the token's error instead of skipping the page, and no second load follows.
  portal_.fault = [this, cancel = cancel](const std::string& u) -> std::optional<Result<Page>> {
    if (u == portal_.start) return std::nullopt;
    cancel();
    return Result<Page>(Errorf("browser navigation failed: %s", "aborted"));
  };
  auto r = Crawl();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Message();
  EXPECT_EQ(nav_.Calls().size(), 1u);
}

TEST_F(DiscoveryTest, WithoutMatriculationNumberTheScopeIsEmpty) {
  // A non-numeric matriculation leaves no eight-digit cell, so every scope is empty, the scope
  // checks are skipped, and the crawl still returns all seven courses.
  portal_.matriculation = "Gast";
  auto r = Crawl();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->scope, "");
  EXPECT_EQ(r->courses.size(), 7u);
}

// ---- Load ------------------------------------------------------------------------------------

TEST_F(DiscoveryTest, LoadCrawlsWritesTheCacheAndServesItUntilItIsStale) {
  auto first = Load(token_, nav_, portal_.start, dir_, false, kNow);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_FALSE(first->cached);
  EXPECT_FALSE(first->partial);
  // The cache file is named after the scope, inside the cache folder.
  std::string file = dir_ + "/" + first->scope + ".json";
  EXPECT_TRUE(std::filesystem::exists(file));

  // A second load within 24 hours costs one page load and is served from the disk cache.
  size_t calls = nav_.Calls().size();
  auto second = Load(token_, nav_, portal_.start, dir_, false, kNow + std::chrono::hours(23));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(second->cached);
  EXPECT_EQ(second->pages_scanned, 0);
  // Only the start page was loaded, because Load needs it to compute the scope before it reads the
  // cache.
  EXPECT_EQ(nav_.Calls().size(), calls + 1);
  ASSERT_EQ(second->courses.size(), first->courses.size());
  for (size_t i = 0; i < first->courses.size(); ++i) {
    const Course& a = first->courses[i];
    const Course& b = second->courses[i];
    EXPECT_EQ(b.number, a.number);
    EXPECT_EQ(b.title, a.title);
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(b.study_plan, a.study_plan);
    EXPECT_EQ(second->routes.at(b.target_url), first->routes.at(a.target_url));
  }

  // Refresh always crawls; so does a load 25 hours after the save.
  for (auto [refresh, when] : {std::pair{true, kNow}, std::pair{false, kNow + std::chrono::hours(25)}}) {
    calls = nav_.Calls().size();
    auto again = Load(token_, nav_, portal_.start, dir_, refresh, when);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->cached);
    EXPECT_EQ(again->pages_scanned, 8);
    // A crawl means more loads than the start page alone.
    EXPECT_GT(nav_.Calls().size(), calls + 1);
  }
}

TEST_F(DiscoveryTest, LoadWithoutCacheWhenNoStudentIsKnownOrTheCrawlIsPartial) {
  // With an empty scope, and later with a partial crawl, Load returns its result but leaves the
  // cache folder empty.
  portal_.matriculation = "Gast";
  auto r = Load(token_, nav_, portal_.start, dir_, false, kNow);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->partial);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));

  // A real student number again, so only the failed listing 90 keeps the cache from being written.
  portal_.matriculation = "12345678";
  FailOn(portal_.ListingURL("90", "12_4"), [] { return Result<Page>(Errorf("browser navigation failed: %s", "x")); });
  r = Load(token_, nav_, portal_.start, dir_, false, kNow);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->partial);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(DiscoveryTest, LoadReportsAFailedCacheWriteAsPartial) {
  // A regular file where the cache folder should be makes the write fail; the courses are still
  // returned, marked partial.
  std::string blocker = dir_ + "/file";
  std::ofstream(blocker) << "x";
  auto r = Load(token_, nav_, portal_.start, blocker + "/cache", false, kNow);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->partial);
  EXPECT_EQ(r->courses.size(), 7u);
}

TEST_F(DiscoveryTest, LoadCreatesThePrivateCacheFolder) {
  // Load creates each missing folder with mode 0700 and leaves only .json files behind.
  std::string nested = dir_ + "/a/course-catalog";
  ASSERT_TRUE(Load(token_, nav_, portal_.start, nested, false, kNow).ok());
  for (const std::string& d : {dir_ + "/a", nested}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  for (const auto& e : std::filesystem::directory_iterator(nested)) {
    EXPECT_EQ(e.path().extension(), ".json") << e.path();  // no temporary file left behind
  }
}

TEST_F(DiscoveryTest, LoadRequiresALoggedInStudent) {
  // An expired start page and a refused start load both end Load before any crawl; either error is
  // accepted.
  for (auto answer :
       {Result<Page>(Page{portal_.ExpiredPage(), "https://lpis.test/"}), Result<Page>(webfetch::PortalRefused(403))}) {
    FailOn(portal_.start, [answer] { return answer; });
    auto r = Load(token_, nav_, portal_.start, dir_, false, kNow);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrUniversityLoginRequired()) || r.error().Is(webfetch::ErrPortalRefused()));
  }
}

// ---- Routes in a new session -------------------------------------------------------------------

TEST_F(DiscoveryTest, ResolveListingURLAfterANewLogin) {
  const std::string old77 = portal_.ListingURL("77", "12_3");
  const std::string old90 = portal_.ListingURL("90", "12_4");
  // A new login changes the session part of every listing URL, so the URLs saved above are stale.
  portal_.session = 5000;
  struct Case {
    std::string listing, fallback;
    std::string want;  // empty: the route changed
  };
  // Listings with a plan in their URL resolve under that plan. A URL without a plan uses the
  // fallback, which works for 12_3 but not for 12_4, where 77 is not listed. An unknown listing,
  // an unknown plan, a non-listing endpoint and a foreign host all report the route as changed.
  const Case cases[] = {
      {old77, "", portal_.ListingURL("77", "12_3")},
      {old90, "", portal_.ListingURL("90", "12_4")},  // through the other plan's page
      {"https://lpis.test/kdcs/bach-s/4711/DLVO?SPP=77", "12_3", portal_.ListingURL("77", "12_3")},
      {"https://lpis.test/kdcs/bach-s/4711/DLVO?SPP=77", "12_4", ""},
      {"https://lpis.test/kdcs/bach-s/4711/DLVO?SPP=99;P=12_3", "", ""},
      {"https://lpis.test/kdcs/bach-s/4711/DLVO?SPP=77;P=99_9", "", ""},
      {"https://lpis.test/kdcs/bach-s/4711/DSP?P=12_3", "", ""},
      {"https://other.test/kdcs/bach-s/4711/DLVO?SPP=77;P=12_3", "", ""},
  };
  for (const auto& c : cases) {
    portal_.selected = "12_3";
    auto r = ResolveListingURL(token_, nav_, portal_.start, c.listing, c.fallback);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.listing;
      EXPECT_TRUE(r.error().Is(ErrSavedCourseRouteChanged())) << c.listing << ": " << r.error().Message();
      EXPECT_EQ(r.error().Message(), "saved course route changed; refresh the course list");
    } else {
      ASSERT_TRUE(r.ok()) << c.listing << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST_F(DiscoveryTest, ListingLinksWithoutPlanCountOnlyUnderTheSelectedPlan) {
  // A listing link that names no plan counts only when the requested plan is the one the portal
  // actually shows.
  portal_.plan_in_links = false;
  auto r = NavigationURL(token_, nav_, portal_.start, "12_3", "DLVO", "SPP=77");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, portal_.Base() + "DLVO?SPP=77");

  // The portal ignores the switch to plan 12_4 and still shows 12_3's listings.
  portal_.plans[1].spps = {"77"};
  portal_.selected = "12_3";
  FailOn(portal_.PlanURL("12_4"), [&] { return Result<Page>(Page{portal_.StudyPlanPage(), portal_.PlanURL("12_4")}); });
  r = NavigationURL(token_, nav_, portal_.start, "12_4", "DLVO", "SPP=77");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrSavedCourseRouteChanged()));

  portal_.fault = nullptr;
  // An expired start page becomes ErrUniversityLoginRequired rather than a changed route.
  FailOn(portal_.start, [&] { return Result<Page>(Page{portal_.ExpiredPage(), "https://lpis.test/"}); });
  r = NavigationURL(token_, nav_, portal_.start, "12_3", "DLVO", "SPP=77");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrUniversityLoginRequired()));
}

TEST_F(DiscoveryTest, ResolveRouteRereadsTheCourse) {
  // ResolveRoute rereads the listing in the new session and returns the course's current seats and
  // URL.
  portal_.session = 5000;
  auto c = ResolveRoute(token_, nav_, portal_.start, "1234", "12_3", "DLVO", "SPP=77", "WiSe 2025", kNow);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->study_plan, "12_3");
  EXPECT_EQ(c->free_seats, 5);
  EXPECT_EQ(c->target_url, portal_.ListingURL("77", "12_3"));

  // A different term, or an empty one, matches no row.
  for (const char* term : {"SoSe 2026", ""}) {
    c = ResolveRoute(token_, nav_, portal_.start, "1234", "12_3", "DLVO", "SPP=77", term, kNow);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().Is(ErrSavedCourseRouteChanged()));
  }
  // The listing now leads elsewhere.
  FailOn(portal_.ListingURL("77", "12_3"), [&] {
    return Result<Page>(Page{portal_.StudyPlanPage(), portal_.Base() + "SP"});
  });
  c = ResolveRoute(token_, nav_, portal_.start, "1234", "12_3", "DLVO", "SPP=77", "WiSe 2025", kNow);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrSavedCourseRouteChanged()));
}

TEST_F(DiscoveryTest, ResolveWithCacheCrawlsAgainWhenTheRouteChanged) {
  // Course 1500 moved from listing 77 to listing 91.
  portal_.plans[0].spps = {"78", "91"};
  portal_.listings["91"] = {"", Row("1500", "WiSe 2025", "Neu", 4, 10), ""};
  const Route old{"12_3", "DLVO", "SPP=77"};
  auto c = ResolveWithCache(token_, nav_, portal_.start, dir_, old, "1500", "WiSe 2025", kNow);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->target_url, portal_.ListingURL("91", "12_3"));
  EXPECT_EQ(c->study_plan, "12_3");
  EXPECT_FALSE(std::filesystem::is_empty(dir_));  // the new crawl rewrote the cache

  // A course that sits on no listing stays unresolved even after the crawl.
  c = ResolveWithCache(token_, nav_, portal_.start, dir_, old, "1999", "WiSe 2025", kNow);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrSavedCourseRouteChanged()));

  // Other failures are returned without a crawl.
  FailOn(portal_.start, [] { return Result<Page>(webfetch::PortalRefused(429)); });
  size_t calls = nav_.Calls().size();
  c = ResolveWithCache(token_, nav_, portal_.start, dir_, old, "1500", "WiSe 2025", kNow);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(webfetch::ErrPortalRefused()));
  // Only the refused start load happened: ResolveRoute's own error is returned without a crawl.
  EXPECT_EQ(nav_.Calls().size(), calls + 1);
}

TEST(CatalogResultTest, JSONKeys) {
  // Only courses, refreshed_at, pages_scanned, partial and cached are serialized, in that order.
  // The routes and scope set here must not appear.
  CatalogResult r;
  r.courses.push_back(Course{});
  r.refreshed_at = "2025-09-05T12:00:00+02:00";
  r.pages_scanned = 3;
  r.partial = true;
  r.routes["x"] = Route{"1_1", "DLVO", "SPP=1"};
  r.scope = "s";
  EXPECT_EQ(ToJSON(r).dump().substr(0, 12), R"({"courses":[)");
  nlohmann::ordered_json j = ToJSON(r);
  j.erase("courses");
  EXPECT_EQ(j.dump(),
            R"({"refreshed_at":"2025-09-05T12:00:00+02:00","pages_scanned":3,"partial":true,"cached":false})");
  EXPECT_EQ(ToJSON(Route{"1_1", "DLVO", "SPP=1"}).dump(), R"({"plan":"1_1","endpoint":"DLVO","params":"SPP=1"})");
}

}  // namespace
}  // namespace tav::lvcatalog
