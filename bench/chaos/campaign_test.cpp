// A short fault campaign: twenty drawn scenarios, each run through the application object and the
// HTTP navigator against its own portal world, with no violation of the judge's invariants; and
// the scenarios of seeds that once found a fault, replayed.
#include "campaign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tav::chaos {
namespace {

class CampaignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tav-chaos-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      const auto sub = dir_ / name;
      std::filesystem::create_directories(sub);
      ::setenv(name, sub.c_str(), 1);
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the seeds, four at a time (one at a time under the thread sanitizer: the HTTP server
  // library of the doubles is not instrumented, and its worker threads of worlds running side by
  // side look like races there); every run must set up, end with an outcome and pass the judge.
  void Campaign(const std::vector<std::uint64_t>& seeds) {
#if defined(__SANITIZE_THREAD__)
    constexpr int kJobs = 1;
#else
    constexpr int kJobs = 4;
#endif
    std::mutex mu;
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i = next++; i < seeds.size(); i = next++) {
        const Scenario s = Draw(seeds[i]);
        const RunOutcome r = RunScenario(s, dir_ / ("run-" + std::to_string(s.seed)));
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(r.setup_error, "") << "seed " << s.seed;
        EXPECT_NE(r.reported.kind, Reported::Kind::kNone) << "seed " << s.seed << ": " << s.Describe();
        for (const Violation& v : r.violations) {
          ADD_FAILURE() << "seed " << s.seed << " invariant " << v.invariant << ": " << v.detail << " [" << s.Describe()
                        << "]";
        }
      }
    };
    std::vector<std::thread> pool;
    for (int j = 0; j < kJobs; ++j) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
  }

  std::filesystem::path dir_;
};

// Under the thread sanitizer the runs go one at a time (see Campaign), so only the first six: that
// pass looks for races, the campaign's breadth comes from the other builds and the program.
TEST_F(CampaignTest, TwentyDrawnRunsKeepEveryInvariant) {
#if defined(__SANITIZE_THREAD__)
  constexpr std::uint64_t kSeeds = 6;
#else
  constexpr std::uint64_t kSeeds = 20;
#endif
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) seeds.push_back(seed);
  Campaign(seeds);
}

TEST(CampaignDraw, TheSeedDecidesTheScenario) {
  for (std::uint64_t seed : {1u, 7u, 1234567u}) EXPECT_EQ(Draw(seed).Describe(), Draw(seed).Describe());
  std::set<std::string> styles;
  bool backup = false, faults = false, expiry = false, full = false;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    const Scenario s = Draw(seed);
    styles.insert(s.answers);
    backup |= s.with_backup;
    faults |= !s.faults.empty();
    expiry |= s.expire_at.has_value();
    full |= s.wished.free == 0;
  }
  EXPECT_EQ(styles, (std::set<std::string>{"row", "page", "unrecognized"}));
  EXPECT_TRUE(backup && faults && expiry && full);
}

}  // namespace
}  // namespace tav::chaos
