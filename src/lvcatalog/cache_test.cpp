#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto/crypto.h"
#include "base/timeutil/timeutil.h"
#include "lvcatalog/lvcatalog.h"

namespace tav::lvcatalog {
namespace {

using json = nlohmann::json;
using std::chrono::hours;

const WallTime kNow = *timeutil::ParseRFC3339("2025-09-05T10:00:00.25Z");
const std::string kScope = crypto::Sha256Hex("student");
const std::string kPortal = "https://lpis.test:8443/lpis?x=1#f";
const std::string kListing77 = "https://lpis.test:8443/kdcs/bach-s/4711/DLVO?SPP=77;P=12_3";

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "lvcatalog-cache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    file = dir + "/" + kScope + ".json";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static CatalogResult Sample() {
    CatalogResult r;
    Course a;
    a.Number = "1234";
    a.Title = "Mikroökonomie";
    a.Type = "VUE";
    a.Semester = "WiSe 2025";
    a.Status = "open";
    a.OpensAt = "2025-09-01T10:00:00+02:00";
    a.FreeSeats = 5;
    a.TotalSeats = 30;
    a.ECTS = 4.5;
    a.TargetURL = kListing77;
    Course b = a;
    b.Number = "1300";
    b.ECTS.reset();
    b.FreeSeats = -1;
    Course on_plan_page = a;  // a course read from a study-plan page: not a listing
    on_plan_page.Number = "1400";
    on_plan_page.TargetURL = "https://lpis.test:8443/kdcs/bach-s/4711/DSP?P=12_3";
    Course without_route = a;
    without_route.Number = "1500";
    without_route.TargetURL = "https://lpis.test:8443/elsewhere";
    r.Courses = {a, b, on_plan_page, without_route};
    r.Routes[kListing77] = Route{"12_3", "DLVO", "SPP=77"};
    r.Routes[on_plan_page.TargetURL] = Route{"12_3", "DSP", ""};
    r.RefreshedAt = "2025-09-05T12:00:00+02:00";
    r.PagesScanned = 5;
    return r;
  }

  std::string Read() const {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& content) const { std::ofstream(file, std::ios::trunc) << content; }

  std::string dir, file;
};

TEST_F(CacheTest, WrittenCatalogReadsBackWithSyntheticTargetURLs) {
  ASSERT_FALSE(writeCache(dir, kScope, kNow, Sample()));
  json saved = json::parse(Read());
  EXPECT_EQ(saved["version"], 1);
  EXPECT_EQ(saved["scope"], kScope);
  EXPECT_EQ(*timeutil::ParseRFC3339(saved["saved_at"].get<std::string>()), kNow);  // fraction kept
  ASSERT_EQ(saved["courses"].size(), 2u);                                          // only the listing courses
  EXPECT_EQ(saved["courses"][0]["course"]["target_url"], "");
  EXPECT_EQ(saved["courses"][0]["route"].dump(), R"({"endpoint":"DLVO","params":"SPP=77","plan":"12_3"})");

  auto r = readCache(dir, kScope, kPortal, kNow + hours(1));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Cached);
  EXPECT_FALSE(r->Partial);
  EXPECT_EQ(r->PagesScanned, 0);
  EXPECT_EQ(r->RefreshedAt, "2025-09-05T12:00:00+02:00");
  EXPECT_EQ(r->scope, kScope);
  const std::string synthetic = "https://lpis.test:8443/?tavolenda_catalog=" +
                                crypto::Sha256Hex(R"({"plan":"12_3","endpoint":"DLVO","params":"SPP=77"})");
  ASSERT_EQ(r->Courses.size(), 2u);
  Course want = Sample().Courses[0];
  want.TargetURL = synthetic;
  want.StudyPlan = "12_3";
  EXPECT_EQ(r->Courses[0], want);
  EXPECT_EQ(r->Courses[1].Number, "1300");
  EXPECT_FALSE(r->Courses[1].ECTS.has_value());
  EXPECT_EQ(r->Courses[1].FreeSeats, -1);
  EXPECT_EQ(r->Courses[1].TargetURL, synthetic);  // same route, same URL
  ASSERT_EQ(r->Routes.size(), 1u);
  EXPECT_EQ(r->Routes[synthetic], (Route{"12_3", "DLVO", "SPP=77"}));
  EXPECT_FALSE(IsListingURL(synthetic));
}

TEST_F(CacheTest, UsedForTwentyFourHours) {
  ASSERT_FALSE(writeCache(dir, kScope, kNow, Sample()));
  struct Case {
    WallTime now;
    bool hit;
  };
  for (const Case c : {Case{kNow, true}, Case{kNow + hours(23), true}, Case{kNow + hours(24), true},
                       Case{kNow + hours(25), false}, Case{kNow - hours(1), false}}) {
    EXPECT_EQ(readCache(dir, kScope, kPortal, c.now).has_value(), c.hit) << timeutil::FormatRFC3339(c.now);
  }
}

TEST_F(CacheTest, FilesThatFailAnyCheckAreIgnored) {
  ASSERT_FALSE(writeCache(dir, kScope, kNow, Sample()));
  const json good = json::parse(Read());
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
  };
  const Case cases[] = {
      {"version 2", [](json& j) { j["version"] = 2; }},
      {"version as text", [](json& j) { j["version"] = "1"; }},
      {"another scope", [](json& j) { j["scope"] = crypto::Sha256Hex("other"); }},
      {"no courses", [](json& j) { j["courses"] = json::array(); }},
      {"courses not a list", [](json& j) { j["courses"] = json::object(); }},
      {"no save time", [](json& j) { j.erase("saved_at"); }},
      {"bad save time", [](json& j) { j["saved_at"] = "yesterday"; }},
      {"five-digit number", [](json& j) { j["courses"][1]["course"]["number"] = "12345"; }},
      {"number with letters", [](json& j) { j["courses"][1]["course"]["number"] = "12a4"; }},
      {"route to a plan page", [](json& j) { j["courses"][1]["route"]["endpoint"] = "DSP"; }},
      {"no route", [](json& j) { j["courses"][1].erase("route"); }},
      {"seats as text", [](json& j) { j["courses"][0]["course"]["free_seats"] = "5"; }},
      {"course not an object", [](json& j) { j["courses"][0]["course"] = 7; }},
  };
  for (const auto& c : cases) {
    json spoiled = good;
    c.spoil(spoiled);
    Write(spoiled.dump());
    EXPECT_FALSE(readCache(dir, kScope, kPortal, kNow).has_value()) << c.name;
    EXPECT_TRUE(std::filesystem::exists(file)) << c.name;  // ignored, not deleted
  }
  for (const std::string& raw : {std::string("{\"version\":1,"), std::string("garbage"), std::string()}) {
    Write(raw);
    EXPECT_FALSE(readCache(dir, kScope, kPortal, kNow).has_value()) << raw;
  }
  Write(good.dump());
  EXPECT_TRUE(readCache(dir, kScope, kPortal, kNow).has_value());
}

TEST_F(CacheTest, SizeLimitOfEightMebibytes) {
  ASSERT_FALSE(writeCache(dir, kScope, kNow, Sample()));
  const std::string good = Read();
  Write(good + std::string(kCacheMaxBytes - good.size(), ' '));
  EXPECT_TRUE(readCache(dir, kScope, kPortal, kNow).has_value());
  Write(good + std::string(kCacheMaxBytes - good.size() + 1, ' '));
  EXPECT_FALSE(readCache(dir, kScope, kPortal, kNow).has_value());
}

TEST_F(CacheTest, NothingReadWithoutFolderOrValidScope) {
  ASSERT_FALSE(writeCache(dir, kScope, kNow, Sample()));
  EXPECT_FALSE(readCache("", kScope, kPortal, kNow).has_value());
  EXPECT_FALSE(readCache(dir, "", kPortal, kNow).has_value());
  EXPECT_FALSE(readCache(dir, crypto::Sha256Hex("nobody"), kPortal, kNow).has_value());
  EXPECT_FALSE(readCache(dir, "../" + kScope.substr(3), kPortal, kNow).has_value());
}

TEST_F(CacheTest, NothingWrittenForIncompleteResults) {
  CatalogResult partial = Sample();
  partial.Partial = true;
  CatalogResult no_listing = Sample();
  no_listing.Routes.erase(kListing77);
  struct Case {
    const char* name;
    std::string dir, scope;
    CatalogResult result;
  };
  const Case cases[] = {
      {"partial", dir, kScope, partial},
      {"no listing route", dir, kScope, no_listing},
      {"no courses", dir, kScope, CatalogResult{}},
      {"no scope", dir, "", Sample()},
      {"no folder", "", kScope, Sample()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(writeCache(c.dir, c.scope, kNow, c.result)) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << c.name;
  }
  EXPECT_TRUE(writeCache(dir, "../escape", kNow, Sample()));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(CacheTest, RewriteReplacesTheFileWithoutLeftovers) {
  ASSERT_FALSE(writeCache(dir, kScope, kNow, Sample()));
  CatalogResult one = Sample();
  one.Courses.resize(1);
  ASSERT_FALSE(writeCache(dir, kScope, kNow + hours(2), one));
  auto r = readCache(dir, kScope, kPortal, kNow + hours(3));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Courses.size(), 1u);
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1);
}

TEST(CacheScopeTest, OneStudentInOneTermAtOnePortal) {
  const std::string page =
      "<table><tr><td>Name</td><td>1234567 kurz</td><td> 12345678 Muster Max</td><td>87654321 x</td></tr></table>";
  auto want = [](const std::string& origin, const std::string& term) {
    return crypto::Sha256Hex(origin + std::string(1, '\0') + "12345678" + std::string(1, '\0') + term);
  };
  struct Case {
    const char* now;
    std::string term;
  };
  const Case cases[] = {
      {"2026-01-15T10:00:00Z", "2025W"}, {"2026-02-28T22:30:00Z", "2025W"},  // 23:30 in Vienna
      {"2026-02-28T23:30:00Z", "2026S"},                                     // already 1 March in Vienna
      {"2026-08-31T21:59:00Z", "2026S"}, {"2026-08-31T22:00:00Z", "2026W"},  // midnight of 1 September in Vienna
      {"2026-12-31T10:00:00Z", "2026W"},
  };
  for (const auto& c : cases) {
    WallTime now = *timeutil::ParseRFC3339(c.now);
    EXPECT_EQ(cacheScope(page, "https://lpis.test/lpis", now), want("https://lpis.test", c.term)) << c.now;
  }
  WallTime now = *timeutil::ParseRFC3339("2026-01-15T10:00:00Z");
  EXPECT_EQ(cacheScope(page, "https://lpis.test:8443/x", now), want("https://lpis.test:8443", "2025W"));
  EXPECT_NE(cacheScope(page, "https://lpis.test/x", now), cacheScope(page, "https://other.test/x", now));
  EXPECT_EQ(cacheScope("<table><tr><td>12345678</td><td>Gast</td></tr></table>", "https://lpis.test/", now), "");
}

}  // namespace
}  // namespace tav::lvcatalog
