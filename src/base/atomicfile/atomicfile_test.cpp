/*
 * Tests that Replace leaves readers with either the whole previous or the whole new content and no
 * temporary file, and that ReadFile and ReadRegularFile enforce their size and file-type rules.
 * FaultyFs sits on the real POSIX file system, fails one chosen step a set number of times and
 * counts calls; a test plugs it in through Options::fs and then checks the counters. Each case
 * gets a fresh TempDir, whose Names() proves that no temporary file survived. The folder-flush
 * test sends diagnostic lines to a capturing sink and resets the sink when it ends.
 */
#include "base/atomicfile/atomicfile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "base/diag/diag.h"
#include "base/testsupport/testsupport.h"

namespace tav::atomicfile {
namespace {

using testsupport::TempDir;

// The 16 MiB limit (1 << 24) is far above the largest content written here (200000 bytes). A
// failed read records a non-fatal failure and returns an empty string, so the caller's comparison
// fails too instead of dereferencing an error.
std::string Read(const std::string& path) {
  auto r = ReadFile(path, 1 << 24);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

// Fails one chosen step (a number of times) and records what the replacement did.
class FaultyFs : public PosixFileSystem {
 public:
  // A step equal to fail_at fails while failures_left is above zero and then passes through to the
  // real call, so a test can make only the first N attempts fail.
  Step fail_at = Step::kCreate;
  int failures_left = 0;
  // creates counts only successful creates, while closes counts every call, failed ones included;
  // comparing the two shows that each opened descriptor was closed.
  int creates = 0, closes = 0, renames = 0, flushes = 0;
  // Only the part after the last '/', so tests can check the name pattern.
  std::vector<std::string> temp_names;

  Result<int> CreateExclusive(const std::string& path, mode_t mode) override {
    // An injected create failure returns before any file exists, so neither creates nor temp_names
    // changes.
    if (Fail(Step::kCreate)) return Error::New("injected create failure");
    auto fd = PosixFileSystem::CreateExclusive(path, mode);
    if (fd.ok()) {
      ++creates;
      temp_names.push_back(path.substr(path.rfind('/') + 1));
    }
    return fd;
  }
  Error WriteAll(int fd, std::string_view data, const std::string& path) override {
    if (Fail(Step::kWrite)) {
      // A partial write before the failure: the half-written temporary file must not survive.
      (void)PosixFileSystem::WriteAll(fd, data.substr(0, data.size() / 2), path);
      return Error::New("injected write failure");
    }
    return PosixFileSystem::WriteAll(fd, data, path);
  }
  Error Sync(int fd, const std::string& path) override {
    if (Fail(Step::kFlush)) return Error::New("injected flush failure");
    return PosixFileSystem::Sync(fd, path);
  }
  Error Close(int fd, const std::string& path) override {
    ++closes;
    // The real close runs before the injected failure, keeping the contract that the descriptor is
    // released even when an error is returned.
    Error e = PosixFileSystem::Close(fd, path);  // the descriptor is released either way
    if (Fail(Step::kClose)) return Error::New("injected close failure");
    return e;
  }
  Error Rename(const std::string& from, const std::string& to) override {
    // Counted before the failure check, so every retried attempt is counted.
    ++renames;
    if (Fail(Step::kRename)) return Error::New("injected rename failure");
    return PosixFileSystem::Rename(from, to);
  }
  Error SyncFolder(const std::string& folder) override {
    ++flushes;
    if (Fail(Step::kFolderFlush)) return Error::New("injected folder flush failure");
    return PosixFileSystem::SyncFolder(folder);
  }

 private:
  // Example: fail_at = kFolderFlush and failures_left = 2 make the first two folder flushes fail
  // and the third reach the real call.
  bool Fail(Step step) {
    if (step != fail_at || failures_left <= 0) return false;
    --failures_left;
    return true;
  }
};

TEST(ReplaceTest, CreatesAndReplacesWithoutLeftovers) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string target = dir.File("run.json");
  ASSERT_FALSE(Replace(target, "first"));
  EXPECT_EQ(Read(target), "first");
  ASSERT_FALSE(Replace(target, std::string(200000, 'x')));
  EXPECT_EQ(Read(target), std::string(200000, 'x'));
  ASSERT_FALSE(Replace(target, ""));
  EXPECT_EQ(Read(target), "");
  EXPECT_EQ(dir.Names(), std::set<std::string>{"run.json"});
}

TEST(ReplaceTest, EveryFailedStepLeavesPreviousFileAndNoTemporaryFile) {
  const struct Case {
    Step step;
    const char* message_start;
  } cases[] = {
      {Step::kCreate, "create temporary file for "},  {Step::kWrite, "write temporary file for "},
      {Step::kFlush, "flush temporary file for "},    {Step::kClose, "close temporary file for "},
      {Step::kRename, "rename temporary file onto "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(StepName(c.step)));
    TempDir dir;
    const std::string target = dir.File("entry.json");
    ASSERT_FALSE(Replace(target, "previous"));

    FaultyFs fs;
    fs.fail_at = c.step;
    // 1000 failures are more than any number of attempts the default options make, so every retry
    // of the step fails as well.
    fs.failures_left = 1000;
    Options opt;
    opt.fs = &fs;
    Failure failure;
    Error err = Replace(target, "next content", opt, &failure);
    ASSERT_TRUE(err);
    EXPECT_EQ(failure.step, c.step);
    // rfind(prefix, 0) == 0 is a starts-with test, for example "rename temporary file onto
    // <target>: injected rename failure".
    EXPECT_EQ(err.Message().rfind(c.message_start + target + ": injected", 0), 0u) << err.Message();
    EXPECT_TRUE(err.Is(failure.cause)) << "the error wraps the step's cause";
    EXPECT_FALSE(failure.cleanup);
    EXPECT_EQ(Read(target), "previous");
    EXPECT_EQ(dir.Names(), std::set<std::string>{"entry.json"});
    // For kCreate both counts stay 0; for the other steps each is 1.
    EXPECT_EQ(fs.closes, fs.creates) << "every created descriptor is closed";
  }
}

// Once the rename is done the new content is what every reader sees: a folder flush that keeps
// failing is retried, then noted as a diagnostic line, and the replacement counts as done.
TEST(ReplaceTest, FolderFlushIsRetriedAndALastingFailureIsNotedNotReturned) {
  std::vector<std::string> lines;
  diag::SetSinkForTesting([&](const std::string& line) { lines.push_back(line); });
  const struct Case {
    int failures;
    int attempts;
    int expected_flushes;
    bool noted;
  } cases[] = {{0, 3, 1, false}, {2, 3, 3, false}, {3, 3, 3, true}, {1000, 1, 1, true}, {1000, 0, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " failures, " + std::to_string(c.attempts) + " attempts");
    lines.clear();
    TempDir dir;
    const std::string target = dir.File("entry.json");
    ASSERT_FALSE(Replace(target, "previous"));
    FaultyFs fs;
    fs.fail_at = Step::kFolderFlush;
    fs.failures_left = c.failures;
    Options opt;
    opt.fs = &fs;
    opt.folder_flush_attempts = c.attempts;
    Failure failure;
    failure.step = Step::kCreate;
    EXPECT_FALSE(Replace(target, "next content", opt, &failure));
    EXPECT_EQ(fs.flushes, c.expected_flushes);
    EXPECT_EQ(Read(target), "next content");
    EXPECT_EQ(dir.Names(), std::set<std::string>{"entry.json"});
    if (c.noted) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "---> [FILE] flush folder of " + target +
                              ": injected folder flush failure (the new content is in place; it may not survive a "
                              "power loss)\n");
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
  // Restores the normal sink so later tests do not write into the captured lines.
  diag::SetSinkForTesting(nullptr);
}

TEST(ReplaceTest, RenameIsRetriedUpToTheGivenAttempts) {
  TempDir dir;
  const std::string target = dir.File("entry.json");
  ASSERT_FALSE(Replace(target, "previous"));
  FaultyFs fs;
  fs.fail_at = Step::kRename;
  Options opt;
  opt.fs = &fs;
  opt.rename_attempts = 20;
  // A 1 ms delay keeps the 19 waits between 20 attempts to about 19 ms.
  opt.rename_retry_delay = std::chrono::milliseconds(1);

  fs.failures_left = 19;  // the 20th attempt succeeds
  ASSERT_FALSE(Replace(target, "after retries", opt));
  EXPECT_EQ(fs.renames, 20);
  EXPECT_EQ(Read(target), "after retries");

  fs.renames = 0;
  // Both counters are reset, so this run exhausts all 20 attempts and the previous content stays.
  fs.failures_left = 20;  // every attempt fails
  Failure failure;
  Error err = Replace(target, "never", opt, &failure);
  ASSERT_TRUE(err);
  EXPECT_EQ(fs.renames, 20);
  EXPECT_EQ(failure.step, Step::kRename);
  EXPECT_EQ(Read(target), "after retries");
  EXPECT_EQ(dir.Names(), std::set<std::string>{"entry.json"});
}

TEST(ReplaceTest, TemporaryNamesFollowThePattern) {
  TempDir dir;
  FaultyFs fs;
  Options opt;
  opt.fs = &fs;
  ASSERT_FALSE(Replace(dir.File("a.json"), "1", opt));
  ASSERT_FALSE(Replace(dir.File("a.json"), "2", opt));
  opt.temp_pattern = "run-*.tmp";
  ASSERT_FALSE(Replace(dir.File("b.json"), "3", opt));
  ASSERT_EQ(fs.temp_names.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const std::string& n = fs.temp_names[static_cast<size_t>(i)];
    EXPECT_EQ(n.rfind(".a.json-", 0), 0u) << n;
    EXPECT_TRUE(IsTempName(n)) << n;
    // 8 characters of ".a.json-" + 16 random hexadecimal digits + 4 of ".tmp" = 28.
    EXPECT_EQ(n.size(), std::string(".a.json-").size() + 16 + 4) << n;
  }
  EXPECT_NE(fs.temp_names[0], fs.temp_names[1]) << "random part differs";
  EXPECT_EQ(fs.temp_names[2].rfind("run-", 0), 0u);
  EXPECT_TRUE(IsTempName(fs.temp_names[2]));

  // No '*', two '*', a '/', and an ending other than ".tmp": each is rejected as a create failure
  // before any file is made.
  for (const char* bad : {"run.tmp", "run-*-*.tmp", "sub/run-*.tmp", "run-*.json"}) {
    opt.temp_pattern = bad;
    Failure failure;
    Error err = Replace(dir.File("c.json"), "x", opt, &failure);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(failure.step, Step::kCreate);
  }
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"a.json", "b.json"}));
  // The folder must already exist, so this replacement fails.
  EXPECT_TRUE(Replace(dir.File("missing-folder/x.json"), "x"));
}

TEST(ReplaceTest, ModeBitsAreExactWhateverTheUmask) {
  TempDir dir;
  // With umask 077 an ordinary create would clear the group and other bits (0640 would become
  // 0600), so an exact match shows the umask was not applied.
  mode_t old_mask = ::umask(077);
  for (mode_t mode : {0600, 0640, 0644, 0400}) {
    const std::string target = dir.File("m" + std::to_string(mode));
    Options opt;
    opt.mode = mode;
    ASSERT_FALSE(Replace(target, "x", opt));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  ::umask(old_mask);
}

TEST(ReplaceTest, ConcurrentWritersNeverMixVersions) {
  TempDir dir;
  const std::string target = dir.File("shared.json");
  constexpr int kWriters = 6;
  constexpr int kRounds = 25;
  constexpr std::size_t kSize = 48 * 1024;
  // The starting 'A' content also passes the reader's check, since it is full-size and a single
  // letter.
  ASSERT_FALSE(Replace(target, std::string(kSize, 'A')));

  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> failed_writes{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto r = ReadFile(target, kSize);
      // A file larger than kSize fails ReadFile; the size test runs before (*r)[0] is read on a
      // shorter result.
      if (!r.ok() || r->size() != kSize || r->find_first_not_of((*r)[0]) != std::string::npos) bad_reads++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string content(kSize, static_cast<char>('a' + w));
      for (int i = 0; i < kRounds; ++i) {
        if (Replace(target, content)) failed_writes++;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();

  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0) << "a reader saw a partial or mixed file";
  std::string final = Read(target);
  ASSERT_EQ(final.size(), kSize);
  // The final letter must be one writer's, 'a' to 'f' for six writers.
  EXPECT_GE(final[0], 'a');
  EXPECT_LT(final[0], 'a' + kWriters);
  EXPECT_EQ(final.find_first_not_of(final[0]), std::string::npos);
  EXPECT_EQ(dir.Names(), std::set<std::string>{"shared.json"});
}

TEST(ReadFileTest, SizeLimitAndMissingFile) {
  TempDir dir;
  const std::string path = dir.File("f");
  ASSERT_FALSE(Replace(path, std::string(100, 'z')));
  struct Case {
    std::size_t max;
    bool ok;
  } cases[] = {{100, true}, {1000, true}, {99, false}, {0, false}};
  for (const auto& c : cases) {
    auto r = ReadFile(path, c.max);
    EXPECT_EQ(r.ok(), c.ok) << c.max;
    if (r.ok()) {
      EXPECT_EQ(*r, std::string(100, 'z'));
    } else {
      EXPECT_TRUE(r.error().Is(ErrTooLarge())) << r.error().Message();
    }
  }
  ASSERT_FALSE(Replace(path, ""));
  // An empty file fits even a limit of 0.
  auto empty = ReadFile(path, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  auto missing = ReadFile(dir.File("nope"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
  EXPECT_FALSE(missing.error().Is(ErrTooLarge()));
}

TEST(ReadFileTest, RegularFilesOnlyWithoutFollowingLinks) {
  TempDir dir;
  const std::string file = dir.File("f");
  ASSERT_FALSE(Replace(file, "content"));
  ASSERT_EQ(::symlink(file.c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("nowhere").c_str(), dir.File("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);

  auto regular = ReadRegularFile(file, 100);
  ASSERT_TRUE(regular.ok()) << regular.error().Message();
  EXPECT_EQ(*regular, "content");
  // "content" is 7 bytes, one over the limit of 6.
  EXPECT_TRUE(ReadRegularFile(file, 6).error().Is(ErrTooLarge()));
  EXPECT_TRUE(ReadRegularFile(dir.File("nope"), 100).error().Is(ErrNotExist()));
  // The FIFO has no writer: an ordinary open for reading would wait here forever.
  for (const char* name : {"link", "dangling", "fifo", "sub"}) {
    auto r = ReadRegularFile(dir.File(name), 100);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(r.error().Is(ErrNotRegular())) << name << ": " << r.error().Message();
  }
  EXPECT_TRUE(ReadFile(dir.File("link"), 100).ok()) << "the plain reader still follows links";
  ::rmdir(dir.File("sub").c_str());
}

TEST(TempNameTest, Recognised) {
  for (const char* n : {".x.json-0123456789abcdef.tmp", "run-abc.tmp", "catalog-1.tmp", ".tmp"}) {
    EXPECT_TRUE(IsTempName(n)) << n;
  }
  // The ".tmp" ending is case-sensitive and needs its dot, and it must come last: "x.tmp.json"
  // does not count.
  for (const char* n : {"run.json", "x.tmp.json", "tmp", "x.TMP", ""}) EXPECT_FALSE(IsTempName(n)) << n;
}

}  // namespace
}  // namespace tav::atomicfile
