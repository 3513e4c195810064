// tavolenda-chaos: the randomized fault campaign. Each run draws a scenario from its seed, runs
// one plan through the application object and the HTTP navigator against a fresh portal world,
// and has the judge compare the portal's record with what was reported and journaled. Prints one
// line per violation with its seed (replay with --seed SEED --runs 1), then the summary line
//   chaos: runs=N violations=V uncertain=U success=S waitlisted=W failed=F seconds=T
// Options: --runs N (20), --seed S (first seed; default random), --jobs J (runs at once, 4),
// --kill (each plan runs in a child process killed with SIGKILL at a drawn moment, then a fresh
// application recovers it and the recovered entry is judged), --verbose (one line per run), --trace (also each run's
// log and the portal's request log). Exits 1 when a run violated an invariant or could not be set up.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "campaign.h"

namespace {

// A private folder for the run's journals and for HOME and the XDG folders, so that nothing of
// the user's is read or written.
std::filesystem::path PrivateDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavolenda-chaos-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") return tav::chaos::ChildMain(argv[2]);
  int runs = 20;
  bool kill = false;
  int jobs = 4;
  bool verbose = false;
  bool trace = false;
  std::uint64_t first = std::random_device{}() * 1000003ULL % 1000000007ULL;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--runs") {
      runs = std::max(1, std::atoi(next()));
    } else if (arg == "--seed") {
      first = std::strtoull(next(), nullptr, 10);
    } else if (arg == "--jobs") {
      jobs = std::max(1, std::atoi(next()));
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--kill") {
      kill = true;
    } else if (arg == "--trace") {
      verbose = trace = true;
    } else {
      std::fprintf(stderr, "usage: tavolenda-chaos [--runs N] [--seed S] [--jobs J] [--kill] [--verbose] [--trace]\n");
      return 2;
    }
  }
  const std::filesystem::path dir = PrivateDir();
  if (dir.empty()) {
    std::fprintf(stderr, "chaos: cannot create a private folder\n");
    return 1;
  }
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const auto sub = dir / (std::string("env-") + name);
    std::filesystem::create_directories(sub);
    ::setenv(name, sub.c_str(), 1);
  }

  std::error_code self_error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", self_error).string();

  std::mutex mu;
  std::atomic<int> next_run{0};
  int violations = 0, uncertain = 0, success = 0, waitlisted = 0, failed = 0, broken = 0;
  const auto started = std::chrono::steady_clock::now();
  auto worker = [&] {
    for (;;) {
      const int i = next_run++;
      if (i >= runs) return;
      const std::uint64_t seed = first + static_cast<std::uint64_t>(i);
      const tav::chaos::Scenario scenario = tav::chaos::Draw(seed);
      const std::filesystem::path work = dir / ("run-" + std::to_string(seed));
      const tav::chaos::RunOutcome r =
          kill ? tav::chaos::RunKilled(scenario, work, self) : tav::chaos::RunScenario(scenario, work);
      std::lock_guard<std::mutex> g(mu);
      if (!r.setup_error.empty()) {
        ++broken;
        std::printf("setup seed=%llu: %s\n", static_cast<unsigned long long>(seed), r.setup_error.c_str());
      } else {
        switch (r.reported.kind) {
          case tav::chaos::Reported::Kind::kSuccess:
            ++success;
            break;
          case tav::chaos::Reported::Kind::kWaitlisted:
            ++waitlisted;
            break;
          case tav::chaos::Reported::Kind::kFailed:
            ++failed;
            break;
          case tav::chaos::Reported::Kind::kUncertain:
            ++uncertain;
            break;
          case tav::chaos::Reported::Kind::kNone:
            break;
        }
      }
      for (const auto& v : r.violations) {
        ++violations;
        std::printf("violation seed=%llu invariant=%d: %s [%s]\n", static_cast<unsigned long long>(seed), v.invariant,
                    v.detail.c_str(), scenario.Describe().c_str());
      }
      if (verbose) {
        std::printf("run seed=%llu outcome=%s seconds=%.1f [%s]\n", static_cast<unsigned long long>(seed),
                    tav::chaos::KindName(r.reported.kind).c_str(), r.seconds, scenario.Describe().c_str());
      }
      if (trace || (!r.violations.empty() && verbose)) {
        for (const auto& line : r.trace) std::printf("  %s\n", line.c_str());
      }
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> pool;
  for (int j = 0; j < std::min(jobs, runs); ++j) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("chaos: runs=%d violations=%d uncertain=%d success=%d waitlisted=%d failed=%d seconds=%.0f\n", runs,
              violations, uncertain, success, waitlisted, failed, seconds);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return violations > 0 || broken > 0 ? 1 : 0;
}
