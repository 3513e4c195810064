/*
 * Checks the owner-only folder and file helpers against entries that another user could leave in
 * their way. Each test works in a fresh temporary folder from the fixture. The refusal tests plant
 * one kind of entry per case at a fixed path and call EnsurePrivateDir or WritePrivateFile. They
 * then compare the whole error message, and use lstat or a victim file to show that nothing was
 * changed, followed or written through. Cases that give an entry to another user run only as root.
 */
#include "base/privatefs/privatefs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/testsupport/testsupport.h"

namespace tav::privatefs {
namespace {

namespace fs = std::filesystem;

// A user id other than root's. Only the root-only cases hand entries to it, and their expected
// messages spell it out as 65534.
constexpr uid_t kOtherUser = 65534;

// A fresh folder (0700, made by mkdtemp) removed with its content at the end.
class PrivateFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    root_ = dir_.Path();
  }

  // lstat, so a symbolic link reports its own mode; 07777 keeps the permission, set-id and sticky
  // bits. EXPECT rather than ASSERT, since gtest's ASSERT needs a void function.
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;

  testsupport::TempDir dir_{"privatefs-test"};
};

TEST_F(PrivateFsTest, CreatesTheFolderOwnerOnlyAndItsParentsOrdinarily) {
  // A fixed mask makes the parents' modes predictable. It is restored before the first ASSERT,
  // which would return early and leave the mask changed.
  const mode_t old_mask = ::umask(022);
  const fs::path dir = root_ / "a" / "b" / "data";
  Error err = EnsurePrivateDir(dir);
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.Message();
  // The last folder is 0700 whatever the mask, while the parents follow the 022 mask set above.
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(root_ / "a"), 0755u);
  EXPECT_EQ(Mode(root_ / "a" / "b"), 0755u);
  // An existing owner-only folder is accepted as it is, with its content.
  { std::ofstream(dir / "cookies") << "x"; }
  EXPECT_FALSE(EnsurePrivateDir(dir));
  // A trailing slash names the same folder and is accepted too.
  EXPECT_FALSE(EnsurePrivateDir(dir.string() + "/"));
  EXPECT_EQ(Read(dir / "cookies"), "x");
}

TEST_F(PrivateFsTest, RefusesWhatAnotherUserCouldHavePlanted) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& path)> plant;
    std::string reason;  // the message after `refusing folder "<path>": `
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"folder with a wider mode", [](const fs::path& p) { ::mkdir(p.c_str(), 0755); },
       "group or others have access (mode 0755)"},
      {"folder readable by the group only", [](const fs::path& p) { ::mkdir(p.c_str(), 0740); },
       "group or others have access (mode 0740)"},
      {"symbolic link to an owner-only folder",
       [this](const fs::path& p) {
         ::mkdir((root_ / "target").c_str(), 0700);
         // Even a link whose target would pass on its own is refused, so the check looks at the
         // link and does not follow it.
         fs::create_directory_symlink(root_ / "target", p);
       },
       "it is a symbolic link"},
      {"dangling symbolic link", [this](const fs::path& p) { fs::create_symlink(root_ / "nowhere", p); },
       "it is a symbolic link"},
      {"regular file", [](const fs::path& p) { std::ofstream(p) << "x"; }, "it is not a folder"},
      {"folder of another user",
       [](const fs::path& p) {
         ::mkdir(p.c_str(), 0700);
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       "it belongs to user 65534, not to user 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
    // Every case uses the same path. The two remove_all calls at the end of the loop clear it, and
    // the link target, for the next case.
    const fs::path path = root_ / "data";
    c.plant(path);
    // Comparing inode, mode and owner before and after shows the entry was not chmod'ed, chown'ed,
    // or removed and made again.
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    Error err = EnsurePrivateDir(path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "refusing folder " + Quote(path.string()) + ": " + c.reason);
    // Nothing was repaired or replaced.
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    fs::remove_all(path);
    fs::remove_all(root_ / "target");
  }
}

TEST_F(PrivateFsTest, RefusesAParentOtherUsersMayChange) {
  const fs::path open_parent = root_ / "open";
  ASSERT_EQ(::mkdir(open_parent.c_str(), 0700), 0);
  // chmod after mkdir, since mkdir's mode is cut by the umask and 0777 would not survive a 022
  // mask.
  ASSERT_EQ(::chmod(open_parent.c_str(), 0777), 0);
  Error err = EnsurePrivateDir(open_parent / "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refusing folder " + Quote((open_parent / "data").string()) +
                               ": other users may replace entries of its parent folder " + Quote(open_parent.string()) +
                               " (mode 0777)");
  // The refusal comes before anything is created under the open parent.
  EXPECT_FALSE(fs::exists(open_parent / "data"));
  // The sticky bit (as on the temporary directory) keeps others off entries that are not theirs.
  ASSERT_EQ(::chmod(open_parent.c_str(), 01777), 0);
  EXPECT_FALSE(EnsurePrivateDir(open_parent / "data"));
  err = WritePrivateFile(open_parent / "dump", "x");
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(PrivateFsTest, WritesAnOwnerOnlyFile) {
  const fs::path file = root_ / "dump.html";
  // The first content is longer so that an overwrite without truncation would show: "second"
  // written over it in place would leave "secondcontent, longer".
  ASSERT_FALSE(WritePrivateFile(file, "first content, longer"));
  EXPECT_EQ(Mode(file), 0600u);
  ASSERT_FALSE(WritePrivateFile(file, "second"));
  EXPECT_EQ(Read(file), "second");
}

TEST_F(PrivateFsTest, AFileOthersCouldOpenIsReplacedByANewOne) {
  const fs::path file = root_ / "dump.html";
  { std::ofstream(file) << "old"; }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // Someone opened it while it was readable; the new content must not reach them.
  const int early_reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(early_reader, 0);
  ASSERT_FALSE(WritePrivateFile(file, "secret"));
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Read(file), "secret");
  // The early reader still sees "old". So the new content went into a new file under the same
  // name, not into the one it had opened.
  char buf[16] = {};
  const ssize_t n = ::read(early_reader, buf, sizeof buf);
  ::close(early_reader);
  // A failed read returns -1; mapping it to length 0 keeps it from turning into a huge size_t.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "old");
}

TEST_F(PrivateFsTest, RefusesFilesItMustNotWriteThrough) {
  const fs::path victim = root_ / "victim";
  // Kept outside the table so that the loop can close it after each case; only the
  // FIFO-with-reader case sets it.
  int reader = -1;  // the FIFO's reader, open during the write
  struct Case {
    const char* what;
    std::function<void(const fs::path& path)> plant;
    std::string reason;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"symbolic link", [&](const fs::path& p) { fs::create_symlink(victim, p); }, "it is a symbolic link"},
      {"hard link to another file of the user", [&](const fs::path& p) { fs::create_hard_link(victim, p); },
       "it has further names (hard links)"},
      {"folder", [](const fs::path& p) { ::mkdir(p.c_str(), 0700); }, "it is not a regular file"},
      {"FIFO nobody reads", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "it is not a regular file"},
      {"FIFO with a reader",
       [&](const fs::path& p) {
         ::mkfifo(p.c_str(), 0600);
         // O_NONBLOCK lets this read-side open return although no writer exists. With a reader
         // present, an open for writing need not block or fail, so the refusal has to come from
         // the type.
         reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       },
       "it is not a regular file"},
      {"file of another user",
       [](const fs::path& p) {
         std::ofstream(p) << "theirs";
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
         // By its mode the file is writable by anyone, so only the owner check stands between the
         // call and the file.
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
       },
       "it belongs to user 65534, not to user 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    { std::ofstream(victim) << "keep"; }
    const fs::path path = root_ / "dump.html";
    c.plant(path);
    Error err = WritePrivateFile(path, "evil");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "refusing file " + Quote(path.string()) + ": " + c.reason);
    EXPECT_EQ(Read(victim), "keep");
    fs::remove_all(path);
    // Resetting after close keeps a later case from closing the same descriptor twice.
    if (reader >= 0) ::close(reader);
    reader = -1;
  }
}

}  // namespace
}  // namespace tav::privatefs
