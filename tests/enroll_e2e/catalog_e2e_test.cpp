// The course catalog end to end: a full crawl of the demo portal through the HTTP navigator, the
// disk cache on the next load and after a day, and a crawl that meets another student's page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "httpnavigator.h"
#include "lvcatalog/lvcatalog.h"
#include "testbed/testbed.h"

namespace tav::httpnavigator {
namespace {

using namespace std::chrono_literals;

// SetUp signs the first demo student in through the HTTP navigator and keeps the landing URL as
// the start of every crawl. The cache folder is emptied before and after each test.
class CatalogE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto world = testbed::World::FromFile(TAV_DEMO_SCENARIO);
    ASSERT_TRUE(world.ok()) << world.error().Message();
    world_ = std::move(*world);
    auto nav = HttpNavigator::New();
    ASSERT_TRUE(nav.ok()) << nav.error().Message();
    nav_ = std::move(*nav);
    auto student = world_->StudentAt(0);
    auto landing = nav_->SignIn(Token::Background(), world_->SignOnURL(), student.login, student.password);
    ASSERT_TRUE(landing.ok()) << landing.error().Message();
    start_ = landing->url;
    // The process id in the name keeps test processes that run at the same time out of each
    // other's cache.
    cache_ = (std::filesystem::temp_directory_path() / ("tav-catalog-e2e-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(cache_);
  }
  void TearDown() override { std::filesystem::remove_all(cache_); }

  Result<lvcatalog::CatalogResult> Load(bool refresh, WallTime now) {
    // Each load is cut off after 120 s; cancel ends the timeout once the load has returned.
    auto [token, cancel] = WithTimeout(Token::Background(), 120s);
    auto r = lvcatalog::Load(token, *nav_, start_, cache_, refresh, now);
    cancel();
    return r;
  }

  std::unique_ptr<testbed::World> world_;
  std::unique_ptr<HttpNavigator> nav_;
  std::string start_;
  std::string cache_;
};

TEST_F(CatalogE2ETest, FullCrawlThenCacheHitThenMissAfterADay) {
  const WallTime now = world_->PortalNow();
  auto first = Load(false, now);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_FALSE(first->partial);
  EXPECT_FALSE(first->cached);
  EXPECT_GT(first->pages_scanned, 1);

  // Every course the portal offers on a study-plan point is in the catalog, once per listing
  // page that shows it, with a route.
  std::set<std::string> numbers;
  // Pairs of number and listing URL catch a course listed twice on one page. The same course on
  // different listings is allowed.
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& c : first->courses) {
    numbers.insert(c.number);
    EXPECT_TRUE(listed.insert({c.number, c.target_url}).second) << "twice on one listing: " << c.number;
    auto state = world_->Course(c.number);
    EXPECT_TRUE(state.ok()) << "not a course of the portal: " << c.number;
    EXPECT_TRUE(first->routes.count(c.target_url)) << "no route for " << c.number;
  }
  // Every four-digit number is tried. Only courses the portal knows that sit on at least one
  // study-plan point must appear.
  for (int n = 0; n < 10000; ++n) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", n);
    if (!world_->Course(number).ok() || world_->PointsOfCourse(number).empty()) continue;
    EXPECT_TRUE(numbers.count(number)) << "missing from the catalog: " << number;
  }

  // The request log is cleared so that only the second load's requests are checked.
  world_->ClearRequests();
  auto second = Load(false, now + 1h);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(second->cached);
  EXPECT_EQ(second->pages_scanned, 0);
  EXPECT_EQ(second->courses.size(), first->courses.size());
  for (const auto& r : world_->Requests()) {
    EXPECT_NE(r.route, "listing") << "a cached catalog reads no listing page";
  }

  // One hour later the cached catalog is used; 25 hours later it is crawled again.
  auto stale = Load(false, now + 25h);
  ASSERT_TRUE(stale.ok()) << stale.error().Message();
  EXPECT_FALSE(stale->cached);
  EXPECT_GT(stale->pages_scanned, 1);
}

// A listing page for another student, armed with skip 2, must stop a refreshing crawl with the
// login-required error.
TEST_F(CatalogE2ETest, AnotherStudentsPageEndsTheCrawl) {
  testbed::FaultSpec fault;
  fault.route = "listing";
  fault.kind = testbed::FaultKind::kOtherStudent;
  fault.skip = 2;
  ASSERT_TRUE(world_->ArmFault(fault).ok());
  auto r = Load(true, world_->PortalNow());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(lvcatalog::ErrUniversityLoginRequired())) << r.error().Message();
  // The check passes when the cache folder is missing or empty.
  EXPECT_FALSE(std::filesystem::exists(cache_) && !std::filesystem::is_empty(cache_)) << "nothing cached";
}

}  // namespace
}  // namespace tav::httpnavigator
