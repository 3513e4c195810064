/*
 * Tests the catalog's disk cache round trip and the scope hash it is keyed by. Each TEST_F gets a
 * fresh temporary folder from testsupport::TempDir, and file_ is the exact path ReadCache and
 * WriteCache use for kScope. Sample builds a result holding two listing courses and two courses
 * that WriteCache must drop. The Read and Write helpers go around the cache functions, so tests
 * can inspect the raw file or plant spoiled contents in it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto/crypto.h"
#include "base/testsupport/testsupport.h"
#include "base/timeutil/timeutil.h"
#include "lvcatalog/lvcatalog.h"

namespace tav::lvcatalog {
namespace {

using json = nlohmann::json;
using std::chrono::hours;

// The quarter second checks that saved_at keeps fractions through the round trip.
const WallTime kNow = *timeutil::ParseRFC3339("2025-09-05T10:00:00.25Z");
// A real SHA-256 hex digest, so ValidScope accepts it.
const std::string kScope = crypto::Sha256Hex("student");
// Carries a path, query and fragment, so the tests can show ReadCache drops them from the
// synthetic base but keeps the port.
const std::string kPortal = "https://lpis.test:8443/lpis?x=1#f";
const std::string kListing77 = "https://lpis.test:8443/kdcs/bach-s/4711/DLVO?SPP=77;P=12_3";

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the temporary folder cannot be made, the test stops in setup.
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Path();
    file_ = dir_ + "/" + kScope + ".json";
  }

  // Courses a and b share the DLVO route of kListing77, so both are saved and come back with one
  // synthetic URL. on_plan_page leads to a DSP route and without_route has no routes entry, so
  // WriteCache drops both. b also checks that a missing ects and free_seats −1 survive the round
  // trip.
  static CatalogResult Sample() {
    CatalogResult r;
    Course a;
    a.number = "1234";
    a.title = "Mikroökonomie";
    a.type = "VUE";
    a.semester = "WiSe 2025";
    a.status = "open";
    a.opens_at = "2025-09-01T10:00:00+02:00";
    a.free_seats = 5;
    a.total_seats = 30;
    a.ects = 4.5;
    a.target_url = kListing77;
    Course b = a;
    b.number = "1300";
    b.ects.reset();
    b.free_seats = -1;
    Course on_plan_page = a;  // a course read from a study-plan page: not a listing
    on_plan_page.number = "1400";
    on_plan_page.target_url = "https://lpis.test:8443/kdcs/bach-s/4711/DSP?P=12_3";
    Course without_route = a;
    without_route.number = "1500";
    without_route.target_url = "https://lpis.test:8443/elsewhere";
    r.courses = {a, b, on_plan_page, without_route};
    r.routes[kListing77] = Route{"12_3", "DLVO", "SPP=77"};
    r.routes[on_plan_page.target_url] = Route{"12_3", "DSP", ""};
    // ReadCache rebuilds these two fields rather than storing them. kNow, 10:00:00.25Z, shows as
    // 12:00:00+02:00 in Vienna and so equals this string, while pages_scanned comes back as 0.
    r.refreshed_at = "2025-09-05T12:00:00+02:00";
    r.pages_scanned = 5;
    return r;
  }

  std::string Read() const {
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Truncates and overwrites the cache file directly, going around WriteCache.
  void Write(const std::string& content) const { std::ofstream(file_, std::ios::trunc) << content; }

  testsupport::TempDir tmp_{"lvcatalog-cache"};
  std::string dir_, file_;
};

TEST_F(CacheTest, WrittenCatalogReadsBackWithSyntheticTargetURLs) {
  ASSERT_FALSE(WriteCache(dir_, kScope, kNow, Sample()));
  json saved = json::parse(Read());
  EXPECT_EQ(saved["version"], 1);
  EXPECT_EQ(saved["scope"], kScope);
  EXPECT_EQ(*timeutil::ParseRFC3339(saved["saved_at"].get<std::string>()), kNow);  // fraction kept
  ASSERT_EQ(saved["courses"].size(), 2u);                                          // only the listing courses
  EXPECT_EQ(saved["courses"][0]["course"]["target_url"], "");
  // json::parse sorts object keys, so this dump is alphabetical. The hash below instead uses
  // ToJSON's plan, endpoint, params order.
  EXPECT_EQ(saved["courses"][0]["route"].dump(), R"({"endpoint":"DLVO","params":"SPP=77","plan":"12_3"})");

  auto r = ReadCache(dir_, kScope, kPortal, kNow + hours(1));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->cached);
  EXPECT_FALSE(r->partial);
  EXPECT_EQ(r->pages_scanned, 0);
  EXPECT_EQ(r->refreshed_at, "2025-09-05T12:00:00+02:00");
  EXPECT_EQ(r->scope, kScope);
  // The synthetic URL keeps kPortal's port but drops its path, query and fragment.
  const std::string synthetic = "https://lpis.test:8443/?tavolenda_catalog=" +
                                crypto::Sha256Hex(R"({"plan":"12_3","endpoint":"DLVO","params":"SPP=77"})");
  ASSERT_EQ(r->courses.size(), 2u);
  Course want = Sample().courses[0];
  want.target_url = synthetic;
  want.study_plan = "12_3";
  EXPECT_EQ(r->courses[0], want);
  EXPECT_EQ(r->courses[1].number, "1300");
  EXPECT_FALSE(r->courses[1].ects.has_value());
  EXPECT_EQ(r->courses[1].free_seats, -1);
  EXPECT_EQ(r->courses[1].target_url, synthetic);  // same route, same URL
  ASSERT_EQ(r->routes.size(), 1u);
  EXPECT_EQ(r->routes[synthetic], (Route{"12_3", "DLVO", "SPP=77"}));
  // The synthetic URL is not a listing URL.
  EXPECT_FALSE(IsListingURL(synthetic));
}

TEST_F(CacheTest, UsedForTwentyFourHours) {
  ASSERT_FALSE(WriteCache(dir_, kScope, kNow, Sample()));
  struct Case {
    WallTime now;
    bool hit;
  };
  // The cases are the boundaries: exactly 24 hours is still a hit, 25 hours is a miss, and an hour
  // before the save time is a miss because saved_at then lies in the future.
  for (const Case c : {Case{kNow, true}, Case{kNow + hours(23), true}, Case{kNow + hours(24), true},
                       Case{kNow + hours(25), false}, Case{kNow - hours(1), false}}) {
    EXPECT_EQ(ReadCache(dir_, kScope, kPortal, c.now).has_value(), c.hit) << timeutil::FormatRFC3339(c.now);
  }
}

TEST_F(CacheTest, FilesThatFailAnyCheckAreIgnored) {
  ASSERT_FALSE(WriteCache(dir_, kScope, kNow, Sample()));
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
    // Each case starts from the good document, so exactly one check fails per case.
    json spoiled = good;
    c.spoil(spoiled);
    Write(spoiled.dump());
    EXPECT_FALSE(ReadCache(dir_, kScope, kPortal, kNow).has_value()) << c.name;
    EXPECT_TRUE(std::filesystem::exists(file_)) << c.name;  // ignored, not deleted
  }
  // A truncated document, non-JSON text and an empty file must also be misses.
  for (const std::string& raw : {std::string("{\"version\":1,"), std::string("garbage"), std::string()}) {
    Write(raw);
    EXPECT_FALSE(ReadCache(dir_, kScope, kPortal, kNow).has_value()) << raw;
  }
  // Restoring the good file proves the misses came from the spoiled contents.
  Write(good.dump());
  EXPECT_TRUE(ReadCache(dir_, kScope, kPortal, kNow).has_value());
}

TEST_F(CacheTest, SizeLimitOfEightMebibytes) {
  ASSERT_FALSE(WriteCache(dir_, kScope, kNow, Sample()));
  const std::string good = Read();
  // Trailing spaces are still valid JSON, so only the byte count decides the result: exactly
  // kCacheMaxBytes is read, and one byte more is not.
  Write(good + std::string(kCacheMaxBytes - good.size(), ' '));
  EXPECT_TRUE(ReadCache(dir_, kScope, kPortal, kNow).has_value());
  Write(good + std::string(kCacheMaxBytes - good.size() + 1, ' '));
  EXPECT_FALSE(ReadCache(dir_, kScope, kPortal, kNow).has_value());
}

TEST_F(CacheTest, NothingReadWithoutFolderOrValidScope) {
  ASSERT_FALSE(WriteCache(dir_, kScope, kNow, Sample()));
  EXPECT_FALSE(ReadCache("", kScope, kPortal, kNow).has_value());
  EXPECT_FALSE(ReadCache(dir_, "", kPortal, kNow).has_value());
  // A valid scope with no file behind it is a miss.
  EXPECT_FALSE(ReadCache(dir_, crypto::Sha256Hex("nobody"), kPortal, kNow).has_value());
  // The same length as a digest, but the '.' and '/' fail the hex check.
  EXPECT_FALSE(ReadCache(dir_, "../" + kScope.substr(3), kPortal, kNow).has_value());
}

TEST_F(CacheTest, NothingWrittenForIncompleteResults) {
  // Removing kListing77 leaves only the DSP route, so no course qualifies for saving.
  CatalogResult partial = Sample();
  partial.partial = true;
  CatalogResult no_listing = Sample();
  no_listing.routes.erase(kListing77);
  struct Case {
    const char* name;
    std::string dir, scope;
    CatalogResult result;
  };
  const Case cases[] = {
      {"partial", dir_, kScope, partial},
      {"no listing route", dir_, kScope, no_listing},
      {"no courses", dir_, kScope, CatalogResult{}},
      {"no scope", dir_, "", Sample()},
      {"no folder", "", kScope, Sample()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(WriteCache(c.dir, c.scope, kNow, c.result)) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << c.name;
  }
  // A non-empty but invalid scope returns an error, unlike the silent skips above, and writes
  // nothing.
  EXPECT_TRUE(WriteCache(dir_, "../escape", kNow, Sample()));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(CacheTest, RewriteReplacesTheFileWithoutLeftovers) {
  ASSERT_FALSE(WriteCache(dir_, kScope, kNow, Sample()));
  CatalogResult one = Sample();
  // Keeps only course a, so the read-back count shows the second write replaced the first.
  one.courses.resize(1);
  ASSERT_FALSE(WriteCache(dir_, kScope, kNow + hours(2), one));
  auto r = ReadCache(dir_, kScope, kPortal, kNow + hours(3));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->courses.size(), 1u);
  int files = 0;
  // Counts every folder entry, which catches any temporary file left behind.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1);
}

// The expected scope is the SHA-256 of the portal origin, NUL, the eight-digit number 12345678 and
// NUL, followed by the term. The page also holds a seven-digit number and a second eight-digit
// one.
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
  // Terms follow Vienna local time: from 1 March the term is "S" of that year, from 1 September it
  // is "W", and January and February belong to the previous year's "W".
  const Case cases[] = {
      {"2026-01-15T10:00:00Z", "2025W"}, {"2026-02-28T22:30:00Z", "2025W"},  // 23:30 in Vienna
      {"2026-02-28T23:30:00Z", "2026S"},                                     // already 1 March in Vienna
      {"2026-08-31T21:59:00Z", "2026S"}, {"2026-08-31T22:00:00Z", "2026W"},  // midnight of 1 September in Vienna
      {"2026-12-31T10:00:00Z", "2026W"},
  };
  for (const auto& c : cases) {
    WallTime now = *timeutil::ParseRFC3339(c.now);
    EXPECT_EQ(CacheScope(page, "https://lpis.test/lpis", now), want("https://lpis.test", c.term)) << c.now;
  }
  WallTime now = *timeutil::ParseRFC3339("2026-01-15T10:00:00Z");
  // The origin keeps the port and drops the path.
  EXPECT_EQ(CacheScope(page, "https://lpis.test:8443/x", now), want("https://lpis.test:8443", "2025W"));
  EXPECT_NE(CacheScope(page, "https://lpis.test/x", now), CacheScope(page, "https://other.test/x", now));
  // For this page CacheScope yields an empty scope, which WriteCache treats as nothing to write.
  EXPECT_EQ(CacheScope("<table><tr><td>12345678</td><td>Gast</td></tr></table>", "https://lpis.test/", now), "");
}

}  // namespace
}  // namespace tav::lvcatalog
