// Kills a journal writer with SIGKILL at random moments, round after round, and checks after
// every kill that each entry file decodes, belongs to its owner and plan, and holds exactly one
// version that was written: the last one the writer confirmed, or the one it was writing.
//
// A process crash (unlike a power loss) keeps everything the kernel accepted, so the folder may
// be in memory: by default it lies under /dev/shm where a flush costs nothing, a write takes
// microseconds and the kills land in every step of a write. TAVOLENDA_CRASH_DIR puts it elsewhere
// (a disk folder, where most kills land in a flush), TAVOLENDA_CRASH_ROUNDS sets the number of
// rounds (default 200), TAVOLENDA_CRASH_SEED the seed, TAVOLENDA_CRASH_MAX_DELAY_US the longest
// wait before a kill (default 5000).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash_versions.h"
#include "runjournal/runjournal.h"
#include "runjournal/test_support.h"

namespace tav::runjournal {
namespace {

// Where the crash rounds write: memory-backed when possible.
std::string BaseFolder() {
  if (const char* v = std::getenv("TAVOLENDA_CRASH_DIR"); v != nullptr && *v == '/') return v;
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
}

long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtol(v, nullptr, 10);
}

// The writer: continues every plan from the version on disk and rewrites the plans in turn
// until it is killed. Reports "ready" once it has read the journal, then "<plan> <version>" after
// every write that returned success; a failure reports "E <message>" and ends the process.
[[noreturn]] void RunWriter(const std::string& dir, int out) {
  auto say = [out](const std::string& line) {
    std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(out, text.data() + done, text.size() - done);
      if (n <= 0) _exit(4);
      done += static_cast<std::size_t>(n);
    }
  };
  Store store(StoreOptions{FixedDir(dir), nullptr, nullptr});
  std::array<long, crash::kPlans> current{};
  for (int k = 0; k < crash::kPlans; ++k) {
    auto got = store.ReadOwnedSnapshot(crash::Owner(k), crash::Plan(k));
    if (!got.ok()) {
      say("E read: " + got.error().Message());
      _exit(3);
    }
    if (got->found) {
      auto n = crash::VersionOf(got->entry);
      if (!n) {
        say("E stored entry without a version: " + got->entry.failure_code);
        _exit(3);
      }
      current[static_cast<std::size_t>(k)] = *n;
    }
  }
  say("ready");
  for (unsigned i = 0;; ++i) {
    const int k = static_cast<int>(i % crash::kPlans);
    const long n = ++current[static_cast<std::size_t>(k)];
    if (Error e = store.Write(crash::Version(k, n))) {
      say("E write: " + e.Message());
      _exit(3);
    }
    say(std::to_string(k) + " " + std::to_string(n));
  }
}

// A writer process (forked: this test process has no other threads) reporting on a pipe.
class Child {
 public:
  explicit Child(const std::string& dir) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      RunWriter(dir, fds[1]);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool Started() const { return pid_ > 0 && out_ >= 0; }

  // Waits (up to a minute) for the line "ready".
  bool AwaitReady() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (buffer_.find("ready\n") == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      if (!ReadSome()) return false;
    }
    return true;
  }

  // Kills the child and returns everything it printed, and whether SIGKILL ended it.
  std::string KillAndCollect(bool* killed) {
    ::kill(pid_, SIGKILL);
    while (ReadSome()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return buffer_;
  }

 private:
  bool ReadSome() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

TEST(JournalCrash, EveryKillLeavesOneCompleteWrittenVersionPerPlan) {
  const long rounds = EnvNumber("TAVOLENDA_CRASH_ROUNDS", 200);
  const long max_delay_us = EnvNumber("TAVOLENDA_CRASH_MAX_DELAY_US", 5000);
  const auto seed = static_cast<std::uint32_t>(EnvNumber("TAVOLENDA_CRASH_SEED", std::random_device{}()));
  testsupport::TempDir folder("journal-crash", BaseFolder());
  ASSERT_FALSE(folder.Path().empty());
  std::printf("journal crash test: %ld rounds in %s, seed %u (TAVOLENDA_CRASH_SEED)\n", rounds, folder.Path().c_str(),
              seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> delay(0, max_delay_us);

  const std::string dir = folder.Path() + "/runs";
  Store store(StoreOptions{FixedDir(dir), nullptr, nullptr});
  std::array<long, crash::kPlans> on_disk{};  // the version found after the previous kill
  long writes = 0, in_flight_found = 0;

  for (long round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    Child child(dir);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.AwaitReady());
    // On a slow, busy machine every early kill may come before the first write ends; then the
    // later rounds give the writer longer, so that the test still sees confirmed writes.
    const long wait_us = writes == 0 && round >= rounds / 2 ? 200'000 : delay(rng);
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
    bool killed = false;
    const std::string out = child.KillAndCollect(&killed);
    ASSERT_EQ(out.find("E "), std::string::npos) << out;
    ASSERT_TRUE(killed) << out;

    // The versions the child confirmed in this round.
    std::array<long, crash::kPlans> confirmed = on_disk;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line == "ready") continue;
      int k = -1;
      long n = 0;
      std::istringstream fields(line);
      if (!(fields >> k >> n) || k < 0 || k >= crash::kPlans) continue;  // a line cut by the kill
      confirmed[static_cast<std::size_t>(k)] = std::max(confirmed[static_cast<std::size_t>(k)], n);
      ++writes;
    }

    // The folder as the store reads it: nothing to quarantine, only our plans.
    auto listed = store.List();
    ASSERT_TRUE(listed.ok()) << listed.error().Message();
    ASSERT_TRUE(listed->quarantined.empty()) << listed->quarantined.front();
    for (const auto& e : listed->entries) {
      bool ours = false;
      for (int k = 0; k < crash::kPlans; ++k)
        ours |= e.user_id == crash::Owner(k) && e.idempotency_key == crash::Plan(k);
      ASSERT_TRUE(ours) << e.user_id << " " << e.idempotency_key;
    }

    for (int k = 0; k < crash::kPlans; ++k) {
      const auto ku = static_cast<std::size_t>(k);
      auto got = store.ReadOwnedSnapshot(crash::Owner(k), crash::Plan(k));
      ASSERT_TRUE(got.ok()) << "plan " << k << ": " << got.error().Message();
      long n = 0;
      if (got->found) {
        auto v = crash::VersionOf(got->entry);
        ASSERT_TRUE(v.has_value()) << got->entry.failure_code;
        n = *v;
        Entry want = crash::Stored(k, n);
        want.updated_at = got->entry.updated_at;
        ASSERT_EQ(got->entry, want) << "plan " << k << " version " << n;
        ASSERT_TRUE(got->entry.updated_at.has_value());
      }
      // The last confirmed version, or the one being written when the kill came.
      ASSERT_GE(n, confirmed[ku]) << "plan " << k << " lost a confirmed write";
      ASSERT_LE(n, confirmed[ku] + 1) << "plan " << k;
      if (n == confirmed[ku] + 1) ++in_flight_found;
      on_disk[ku] = n;
    }
  }
  std::printf(
      "journal crash test: %ld confirmed writes, %ld kills found the unconfirmed version on disk, "
      "%d temporary files left by kills\n",
      writes, in_flight_found, testing::TempFileCount(dir));
  EXPECT_GT(writes, 0);
}

}  // namespace
}  // namespace tav::runjournal
