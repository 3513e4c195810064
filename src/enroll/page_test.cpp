// The result page, the duration text of the run log, and the debug dumps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/html/html.h"
#include "enroll/test_support.h"

namespace tav::enroll::testing {
namespace {

namespace fs = std::filesystem;

// Scans every `.panel .row` and returns the text of the `.value` cell in the first row whose
// `.label` text equals `label`, so tests can check the rendered values after they have been parsed
// back. A label with no matching row yields "<missing>", which makes the failing expectation show
// plainly which row was absent.
std::string Value(const html::Document& doc, const std::string& label) {
  for (const auto& row : *doc.Select(".panel .row")) {
    if (row.SelectFirst(".label")->Text() == label) return row.SelectFirst(".value")->Text();
  }
  return "<missing>";
}

// Every value the page shows carries markup characters, so escaping is checked on the raw text
// and, after parsing, the decoded values must equal the inputs. The confirmed time is given as a
// Vienna summer wall time and must come back unchanged; the submitted time must show its
// milliseconds as three digits.
TEST(ResultPageTest, ValuesAreEscapedAndTimesInVienna) {
  ResultPage page;
  page.host = "lpis.test\"><script>";
  page.courses = {"12<b>34"};
  page.submitted = At("10:00:00", 12ms);
  // Summer time: 14:30:05.250 in Vienna is 12:30:05.250 UTC.
  page.confirmed = *universitytime::ParseEnrollmentTime("2025-07-01 14:30:05") + std::chrono::milliseconds(250);
  page.url = "https://lpis.test/kdcs/x?a=1&b=\"2\"";
  const std::string text = RenderResultPage(page);
  // No `<script` anywhere proves that the host's injected tag was escaped both in the `<base>`
  // element and everywhere else it might appear.
  EXPECT_EQ(text.find("<script"), std::string::npos);
  EXPECT_NE(text.find("<base href=\"https://lpis.test&quot;&gt;&lt;script&gt;/\">"), std::string::npos);
  EXPECT_NE(text.find("12&lt;b&gt;34"), std::string::npos);
  EXPECT_NE(text.find("a=1&amp;b=&quot;2&quot;"), std::string::npos);

  // Parsing turns the entities back into characters, so the values read below must match the raw
  // inputs exactly and not their escaped forms.
  auto doc = html::Document::Parse(text);
  EXPECT_EQ(doc.Body().AttrOr("data-enrollment-outcome"), "enrolled");
  EXPECT_FALSE(doc.Body().HasAttr("data-waitlisted-lvs"));
  EXPECT_EQ(doc.SelectFirst("h1")->Text(), "Erfolgreich angemeldet");
  EXPECT_EQ(doc.SelectFirst("p.sub")->Text(), "Das Universitätsportal hat die Anmeldung bestätigt.");
  EXPECT_EQ(Value(doc, "Kurs"), "12<b>34");
  EXPECT_EQ(Value(doc, "Anmeldung gestartet"), "10:00:00.012");
  EXPECT_EQ(Value(doc, "Bestätigung erhalten"), "14:30:05.250");
  EXPECT_EQ(Value(doc, "URL"), page.url);
  // The check mark icon is inline SVG. The page must contain no script element at all.
  EXPECT_TRUE(doc.SelectFirst("svg")->IsElement());
  EXPECT_FALSE(*doc.SelectFirst("script"));
}

// Each case gives an outcome, course list and summary flag, and the heading and course cell it
// must produce. An empty course name shows as "Wunsch-LV". One waitlisted course keeps the
// singular heading even with the summary flag set; only two courses with the flag switch to
// "beiden". The `data-waitlisted-lvs` attribute must be present exactly when the summary flag is
// set.
TEST(ResultPageTest, Titles) {
  struct Case {
    ResultPage::Outcome outcome;
    std::vector<std::string> courses;
    bool summary;
    std::string title, kurs;
  };
  const Case cases[] = {
      {ResultPage::Outcome::kEnrolled, {""}, false, "Erfolgreich angemeldet", "Wunsch-LV"},
      {ResultPage::Outcome::kWaitlisted, {"1234"}, false, "Auf der Warteliste eingetragen", "1234"},
      {ResultPage::Outcome::kWaitlisted, {"1234"}, true, "Auf der Warteliste eingetragen", "1234"},
      {ResultPage::Outcome::kWaitlisted, {"1234", "5678"}, true, "Auf beiden Wartelisten eingetragen", "1234, 5678"},
  };
  for (const auto& c : cases) {
    ResultPage page;
    page.outcome = c.outcome;
    page.courses = c.courses;
    page.waitlist_summary = c.summary;
    auto doc = html::Document::Parse(RenderResultPage(page));
    EXPECT_EQ(doc.SelectFirst("h1")->Text(), c.title);
    EXPECT_EQ(Value(doc, "Kurs"), c.kurs);
    EXPECT_EQ(doc.Body().HasAttr("data-waitlisted-lvs"), c.summary);
  }
}

// Cases cover zero, a value under a minute, units kept when they are zero but lie between non-zero
// ones (240 gives "4m0s", 3605 gives "1h0m5s"), and a negative value with a single leading sign.
TEST(DurationTextTest, LikeGo) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0s"}, {20, "20s"}, {272, "4m32s"}, {1197, "19m57s"}, {240, "4m0s"}, {3605, "1h0m5s"}, {-61, "-1m1s"},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(GoDurationText(seconds), want);
}

// Each test gets its own directory under the system temporary path, named after the process id and
// removed again in TearDown. The reader from `Env` points TMPDIR at that directory and answers the
// dump switch with the given value, so dumps never reach the real temporary directory.
class DebugDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tav-enroll-dumps-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  environment::EnvReader Env(const std::string& switch_value) {
    // Names other than TMPDIR and the switch read as empty.
    return [this, switch_value](std::string_view name) -> std::string {
      if (name == "TMPDIR") return dir_.string();
      if (name == kDebugDumpSwitch) return switch_value;
      return "";
    };
  }
  static environment::Profile Profile(const char* name) {
    auto p = environment::Lookup(name);
    EXPECT_TRUE(p.ok()) << name;
    return *p;
  }

  fs::path dir_;
};

// Only the exact value "1" turns dumps on. A trailing space, "true", "yes", "0" and empty all
// leave the directory untouched. A written dump holds exactly the given bytes and has mode 0600.
TEST_F(DebugDumpTest, OnlyWhenSwitchedOnExactly) {
  const auto staging = Profile("staging");
  for (const char* value : {"", "0", "true", "1 ", "yes"}) {
    auto [path, written] = WriteDebugDump(staging, kDumpPage, "<html></html>", Env(value));
    EXPECT_FALSE(written) << value;
  }
  EXPECT_TRUE(fs::is_empty(dir_));

  auto [path, written] = WriteDebugDump(staging, kDumpPage, "<html>x</html>", Env("1"));
  ASSERT_TRUE(written);
  // Outside production the profile name is appended after the extension.
  EXPECT_EQ(path, dir_ / "tavolenda-debug-dump.html-staging");
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "<html>x</html>");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Production names carry no suffix.
  EXPECT_EQ(DebugDumpPath(Profile("production"), kDumpSubmitResult, Env("1")),
            dir_ / "tavolenda-debug-submit-result.html");
}

// A dump file that already exists with longer content and wider permissions is truncated to the
// new bytes and narrowed to owner read and write. A symbolic link at the dump path makes the write
// fail, and the file it points to keeps its content.
TEST_F(DebugDumpTest, ExistingFileIsTightenedAndSymlinkIsNotFollowed) {
  const auto staging = Profile("staging");
  const fs::path path = DebugDumpPath(staging, kDumpSubmitSource, Env("1"));
  { std::ofstream(path) << "old content that is longer"; }
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(WriteDebugDump(staging, kDumpSubmitSource, "new", Env("1")).second);
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "new");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }
  const fs::path link = DebugDumpPath(staging, kDumpSubmitResult, Env("1"));
  fs::create_symlink(victim, link);
  EXPECT_FALSE(WriteDebugDump(staging, kDumpSubmitResult, "evil", Env("1")).second);
  std::ifstream victim_in(victim);
  std::stringstream kept;
  kept << victim_in.rdbuf();
  EXPECT_EQ(kept.str(), "keep");
}

// Clearing removes only the three dump names and leaves other files in the directory. It returns
// no error when the files are absent, and it works with the switch off.
TEST_F(DebugDumpTest, ClearRemovesTheThreeFiles) {
  const auto staging = Profile("staging");
  EXPECT_FALSE(ClearDebugDumps(staging, Env("")));  // nothing there: no error
  for (auto name : {kDumpPage, kDumpSubmitSource, kDumpSubmitResult}) {
    ASSERT_TRUE(WriteDebugDump(staging, name, "x", Env("1")).second);
  }
  { std::ofstream(dir_ / "other.html") << "x"; }
  EXPECT_FALSE(ClearDebugDumps(staging, Env("")));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"other.html"});

  // The temporary directory is shared: a link is removed without touching its target, and
  // another user's file is left in place without failing the clear.
  const fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, DebugDumpPath(staging, kDumpSubmitSource, Env("")));
  // Changing a file's owner needs root, so the foreign-file case runs only with effective uid 0.
  // Without root only the link case is checked.
  if (::geteuid() == 0) {
    const fs::path foreign = DebugDumpPath(staging, kDumpSubmitResult, Env(""));
    { std::ofstream(foreign) << "theirs"; }
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  EXPECT_FALSE(ClearDebugDumps(staging, Env("")));
  EXPECT_FALSE(fs::is_symlink(DebugDumpPath(staging, kDumpSubmitSource, Env(""))));
  EXPECT_TRUE(fs::exists(victim));
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::exists(DebugDumpPath(staging, kDumpSubmitResult, Env(""))));
  }
  // The foreign file and the link target are removed here so the next case starts from a directory
  // without them.
  fs::remove(DebugDumpPath(staging, kDumpSubmitResult, Env("")));
  fs::remove(victim);

  // A dump path that cannot be removed is reported with its path.
  fs::create_directories(DebugDumpPath(staging, kDumpPage, Env("")) / "inner");
  // A non-empty directory at the page dump path cannot be removed as a file. The error message
  // must start with "remove debug dump <path>: ".
  Error err = ClearDebugDumps(staging, Env(""));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("remove debug dump " + DebugDumpPath(staging, kDumpPage, Env("")).string() + ": ", 0),
            0u)
      << err.Message();
}

// A run writes its dumps only when switched on.
TEST_F(DebugDumpTest, RunWritesTheSubmissionDumps) {
  // Both switch values run a full enrollment to its single end against a page with an open row and
  // a queued registered answer. The submit result dump must exist only for "1", looked up under
  // the build's own profile.
  for (const char* value : {"0", "1"}) {
    SCOPED_TRACE(value);
    Harness h(At("09:59:58"));
    SessionNav nav;
    nav.SetPage(kTarget, Table(OpenRow("1234")));
    nav.QueueSubmit(Registered());
    Recorder events(h.clock);
    Params p = BaseParams();
    p.env = Env(value);
    h.Run(nav, events, p);
    ASSERT_EQ(events.Ends().size(), 1u);
    const fs::path result = DebugDumpPath(environment::BuildProfile(), kDumpSubmitResult, Env(value));
    EXPECT_EQ(fs::exists(result), std::string(value) == "1");
  }
}

}  // namespace
}  // namespace tav::enroll::testing
