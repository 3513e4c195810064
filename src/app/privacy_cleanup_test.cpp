// The local data reset and the start-up removal of the web views' data folder, on real files in
// a private home folder of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/clock/clock.h"
#include "base/testsupport/testsupport.h"
#include "platform/fakes/fakes.h"

namespace tav::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

constexpr uid_t kOtherUser = 65534;
const char* const kPlan = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kDumps[] = {enroll::kDumpPage, enroll::kDumpSubmitSource, enroll::kDumpSubmitResult};

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

environment::Profile Staging() {
  environment::Profile p;
  p.name = "staging";
  p.data_directory = "Tavolenda";
  p.supabase_ref = "ref";
  return p;
}

// A private home (configuration, cache, runtime and temporary folders) and the application's
// locations in it.
struct Home {
  std::optional<testsupport::TempDir> dir;  // a home of this process's own, removed at the end
  std::string root;                         // its path, or the home of the process that started this one
  std::map<std::string, std::string> vars;
  environment::EnvReader env;
  environment::Profile profile = Staging();

  explicit Home(std::string existing = "") {
    if (existing.empty()) {
      dir.emplace("tav-reset");
      root = dir->Path();
    } else {
      root = std::move(existing);
    }
    for (const char* d : {"config", "cache", "runtime", "tmp"}) fs::create_directories(fs::path(root) / d);
    ::chmod((fs::path(root) / "runtime").c_str(), 0700);
    vars = {{"HOME", root},
            {"XDG_CONFIG_HOME", root + "/config"},
            {"XDG_CACHE_HOME", root + "/cache"},
            {"XDG_RUNTIME_DIR", root + "/runtime"},
            {"TMPDIR", root + "/tmp"}};
    env = [vars = vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
  }
  fs::path Data() const { return *environment::DataDir(profile, env); }
  fs::path Marker() const { return *environment::PendingAccountCleanupFile(profile, env); }
  fs::path WebView() const { return *environment::WebViewDataDir(profile, env); }
  fs::path ResetMarker() const { return *environment::WebViewResetMarkerFile(profile, env); }
  fs::path CookieCopy() const { return *environment::CookieCopyFile(profile, env); }
  fs::path CatalogCache() const { return *environment::CatalogCacheDir(profile, env); }
  fs::path Dump(std::string_view name) const { return *environment::DebugDumpFile(profile, name, env); }

  std::unique_ptr<App> NewTestApp(Clock& clock, std::function<void(int)> before_step = nullptr) const {
    AppOptions options;
    options.env = env;
    options.journal_dir = runjournal::FixedDir(Data() / "runs");
    securestore::Options store;
    store.paths = securestore::Paths{Data() / "secure-auth.bin", Data() / "secure-auth.key"};
    store.protection = std::make_shared<platform::fakes::FakeDataProtection>();
    options.secure_store = std::make_unique<securestore::Store>(profile, std::move(store));
    options.before_reset_step = std::move(before_step);
    return NewApp(profile, clock, std::move(options));
  }

  // Every trace a student leaves, for `user` (and a journal entry of another student).
  void Plant(App& app, const std::string& user) const {
    ASSERT_FALSE(app.secure_store->Set("sb-ref-auth-token", "session"));
    Write(CatalogCache() / "catalog.json", "{}");
    for (std::string_view name : kDumps) {
      Write(Dump(name), "<html>");
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) Write(CookieCopy().string() + suffix, "sqlite");
    for (const std::string& owner : {user, std::string("someone-else")}) {
      runjournal::Entry e;
      e.user_id = owner;
      e.idempotency_key = kPlan;
      e.state = "armed";
      ASSERT_FALSE(app.journal->Write(e));
    }
  }
  // Which of the traces are still there.
  std::vector<std::string> Left(App& app) const {
    std::vector<std::string> left;
    if (auto v = app.secure_store->Get("sb-ref-auth-token"); !v.ok() || !v->empty()) left.push_back("secure value");
    if (Exists(Data() / "secure-auth.bin")) left.push_back("secure store file");
    if (Exists(CatalogCache())) left.push_back("catalog cache");
    for (std::string_view name : kDumps) {
      if (Exists(Dump(name))) left.emplace_back(name);
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      if (Exists(CookieCopy().string() + suffix)) left.push_back(std::string("cookie copy") + suffix);
    }
    if (auto list = app.journal->List(); list.ok()) {
      for (const auto& e : list->entries) left.push_back("journal of " + e.user_id);
    }
    return left;
  }
};

struct ResetTest : ::testing::Test {
  Home home;
  FakeClock clock{WallTime(nanoseconds(1'700'000'000'000'000'000))};
};

TEST_F(ResetTest, MarkerAndUserRules) {
  struct Case {
    const char* what;
    std::optional<std::string> marker;  // content of a pending marker, none: no marker
    std::string user;
    std::string error;          // "" = success
    bool marker_after = false;  // the pending marker exists afterwards
  };
  const std::vector<Case> cases = {
      {"nothing to do", std::nullopt, "", "", false},
      {"leading blank", std::nullopt, " anna", "invalid account cleanup user", false},
      {"trailing line end", std::nullopt, "anna\n", "invalid account cleanup user", false},
      {"257 bytes", std::nullopt, std::string(257, 'a'), "invalid account cleanup user", false},
      {"256 bytes", std::nullopt, std::string(256, 'a'), "", false},
      {"blank marker", std::string("  \n"), "", "invalid pending account cleanup", true},
      {"empty marker", std::string(""), "anna", "invalid pending account cleanup", true},
      {"marker of 257 bytes", std::string(257, 'a'), "", "invalid pending account cleanup", true},
      {"another student's marker", std::string("ben"), "anna", "another account cleanup is pending", true},
      {"resumed without a user", std::string("ben"), "", "", false},
      {"resumed by the same user", std::string("ben"), "ben", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home.Data());
    if (c.marker) Write(home.Marker(), *c.marker);
    auto app = home.NewTestApp(clock);
    Error err = app->ClearLocalTraces(c.user);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(Exists(home.Marker()), c.marker_after);
    // Nothing was scheduled unless a reset ran.
    EXPECT_EQ(Exists(home.ResetMarker()), c.error.empty() && (c.marker || !c.user.empty()));
    fs::remove(home.ResetMarker());
  }
}

TEST_F(ResetTest, RemovesEveryTraceButAnotherStudentsJournal) {
  auto app = home.NewTestApp(clock);
  home.Plant(*app, "anna");
  http::Cookie sid;
  sid.name = "sid";
  sid.value = "1";
  ASSERT_FALSE(app->http_client->SetCookies("https://lpis.example.org/", {sid}));
  // Another user's file of a debug dump's name in the shared temporary folder is not ours.
  const bool root = ::geteuid() == 0;
  const fs::path foreign = home.Dump(enroll::kDumpSubmitResult);
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
  }

  ASSERT_FALSE(app->ClearLocalTraces("anna"));
  std::vector<std::string> expected = {"journal of someone-else"};
  if (root) expected.insert(expected.begin(), std::string(enroll::kDumpSubmitResult));
  EXPECT_EQ(home.Left(*app), expected);
  EXPECT_TRUE(app->http_client->Cookies().empty());
  // The web views' folder goes at the next start; the reset itself is finished.
  EXPECT_EQ(Read(home.ResetMarker()), "pending\n");
  struct stat st {};
  ASSERT_EQ(::stat(home.ResetMarker().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Exists(home.Marker()));
  for (const auto& e : fs::directory_iterator(home.Data())) {
    EXPECT_EQ(e.path().filename().string().rfind("cleanup-", 0), std::string::npos) << e.path();
  }
}

TEST_F(ResetTest, AFailingStepKeepsTheMarkerWhileTheOthersRun) {
  auto app = home.NewTestApp(clock);
  home.Plant(*app, "anna");
  // The working copy's name is taken by a folder: that step fails, every other one runs.
  fs::remove(home.CookieCopy());
  fs::create_directories(home.CookieCopy() / "inner");

  Error err = app->ClearLocalTraces("anna");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("remove cookie database copy: remove ", 0), 0u) << err.Message();
  EXPECT_EQ(home.Left(*app), (std::vector<std::string>{"cookie copy", "journal of someone-else"}));
  EXPECT_EQ(Read(home.Marker()), "anna");
  EXPECT_EQ(app->ClearLocalTraces("ben").Message(), "another account cleanup is pending");

  fs::remove_all(home.CookieCopy());
  EXPECT_FALSE(app->ClearLocalTraces(""));
  EXPECT_FALSE(Exists(home.Marker()));
  EXPECT_FALSE(app->ClearLocalTraces("ben"));  // a new reset may start now
}

// The armed run is taken out before anything else: it is cancelled, no longer live, and none of
// its own endings writes an entry or sends an event afterwards.
TEST_F(ResetTest, TheArmedRunEndsSilently) {
  auto app = home.NewTestApp(clock);
  std::vector<std::string> events;
  app->emit_event = [&](const std::string& name, const nlohmann::json&) { events.push_back(name); };
  auto run = app->plans.Install(Token::Background(clock), "anna", kPlan, "https://lpis.example.org/");
  ASSERT_TRUE(app->plans.IsLive(kPlan));

  ASSERT_FALSE(app->ClearLocalTraces("anna"));
  EXPECT_TRUE(run->RunToken().Done());
  EXPECT_TRUE(run->Finished());
  EXPECT_FALSE(app->plans.AnyActive());
  EXPECT_FALSE(app->plans.IsLive(kPlan));

  EnrollEventsAdapter events_of_run(*app, run);
  events_of_run.Fail("Course is full");
  events_of_run.Success("<html>ok</html>");
  app->WaitForTasks();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(app->journal->List()->entries.empty());
}

// The process of the crash test: resets the student of the home folder TAV_RESET_HOME and is
// killed just before step TAV_RESET_STEP.
TEST(ResetCrashChild, Run) {
  const char* root = std::getenv("TAV_RESET_HOME");
  const char* step_text = std::getenv("TAV_RESET_STEP");
  if (root == nullptr || step_text == nullptr) GTEST_SKIP() << "runs as the crash test's child only";
  const int step = std::atoi(step_text);
  Home home(root);
  FakeClock clock{WallTime(nanoseconds(1'700'000'000'000'000'000))};
  auto app = home.NewTestApp(clock, [step](int s) {
    if (s == step) ::kill(::getpid(), SIGKILL);
  });
  (void)app->ClearLocalTraces("anna");
  std::_Exit(0);
}

// Runs the crash test's child (this test program, started anew) and answers its wait status.
int RunKilledReset(const std::string& root, int step) {
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return -1;
  std::string filter = "--gtest_filter=ResetCrashChild.Run";
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("TAV_RESET_HOME=" + root);
  env_text.push_back("TAV_RESET_STEP=" + std::to_string(step));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// A crash before any step: a new process resumes the same student's reset and finishes it; until
// then another student's reset is refused.
TEST_F(ResetTest, ACrashAtAnyStepIsFinishedByTheNextProcess) {
  for (int step = 1; step <= 12; ++step) {
    SCOPED_TRACE("killed before step " + std::to_string(step));
    fs::remove_all(home.Data());
    fs::remove(home.ResetMarker());
    {
      auto app = home.NewTestApp(clock);
      home.Plant(*app, "anna");
    }
    const int status = RunKilledReset(home.root, step);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
    auto app = home.NewTestApp(clock);
    if (step > 1) {
      EXPECT_EQ(Read(home.Marker()), "anna");
      EXPECT_EQ(app->ClearLocalTraces("ben").Message(), "another account cleanup is pending");
      EXPECT_FALSE(app->ClearLocalTraces(""));
      EXPECT_EQ(home.Left(*app), std::vector<std::string>{"journal of someone-else"});
      EXPECT_EQ(Read(home.ResetMarker()), "pending\n");
    }
    EXPECT_FALSE(Exists(home.Marker()));  // finished, or (step 1) never recorded
  }
}

// ---- Start-up removal of the web views' data folder ----------------------------------------------

struct StartCleanupTest : ::testing::Test {
  Home home;
  fs::path victim;

  void SetUp() override {
    victim = fs::path(home.root) / "victim";
    Write(victim / "keep.txt", "keep");
  }
  // A folder as a web engine leaves it, with a link to a folder outside.
  void PlantFolder() {
    Write(home.WebView() / "cookies.sqlite", "cookies");
    Write(home.WebView() / "localstorage" / "https_example.org_0.localstorage", "ls");
    Write(home.WebView() / "cache" / "WebKitCache" / "Version 16" / "Records" / "x", "cached");
    fs::create_directory_symlink(victim, home.WebView() / "outside");
    ::chmod(home.WebView().c_str(), 0700);
  }
  void Schedule() { Write(home.ResetMarker(), "pending\n"); }
  void Run() { CleanupPendingWebViewProfile(home.profile, home.env); }
};

TEST_F(StartCleanupTest, RemovesTheScheduledFolderWithoutFollowingLinks) {
  PlantFolder();
  Schedule();
  Run();
  EXPECT_FALSE(Exists(home.WebView()));
  EXPECT_FALSE(Exists(home.ResetMarker()));
  EXPECT_EQ(Read(victim / "keep.txt"), "keep");

  // A folder already gone counts as removed; no marker, nothing happens.
  Schedule();
  Run();
  EXPECT_FALSE(Exists(home.ResetMarker()));
  PlantFolder();
  Run();
  EXPECT_TRUE(Exists(home.WebView() / "cookies.sqlite"));
}

TEST_F(StartCleanupTest, LeavesWhatIsNotPlainlyOurs) {
  struct Case {
    const char* what;
    std::function<void(StartCleanupTest&)> plant;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"folder is a link",
       [](StartCleanupTest& t) {
         fs::create_directory_symlink(t.victim, t.home.WebView());
         t.Schedule();
       }},
      {"marker is a link",
       [](StartCleanupTest& t) {
         t.PlantFolder();
         Write(t.victim / "marker", "pending\n");
         fs::create_symlink(t.victim / "marker", t.home.ResetMarker());
       }},
      {"folder of another user",
       [](StartCleanupTest& t) {
         t.PlantFolder();
         ASSERT_EQ(::chown(t.home.WebView().c_str(), kOtherUser, kOtherUser), 0);
         t.Schedule();
       },
       true},
      {"marker of another user",
       [](StartCleanupTest& t) {
         t.PlantFolder();
         t.Schedule();
         ASSERT_EQ(::chown(t.home.ResetMarker().c_str(), kOtherUser, kOtherUser), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(home.WebView());
    fs::remove(home.ResetMarker());
    c.plant(*this);
    Run();
    EXPECT_TRUE(Exists(home.WebView()));
    EXPECT_TRUE(Exists(home.ResetMarker()));
    EXPECT_EQ(Read(victim / "keep.txt"), "keep");
  }
  fs::remove(home.ResetMarker());
}

// Another instance's engine may still use the folder: the removal waits for a start without it.
TEST_F(StartCleanupTest, WaitsWhileAnotherInstanceHoldsTheLock) {
  PlantFolder();
  Schedule();
  {
    auto lock = WebViewLock::Hold(home.profile, home.env);
    ASSERT_TRUE(lock.ok()) << lock.error().Message();
    Run();
    EXPECT_TRUE(Exists(home.WebView() / "cookies.sqlite"));
    EXPECT_TRUE(Exists(home.ResetMarker()));
  }
  Run();
  EXPECT_FALSE(Exists(home.WebView()));
  EXPECT_FALSE(Exists(home.ResetMarker()));
}

// What an interrupted removal leaves (part of the tree and the marker) goes at the next start.
TEST_F(StartCleanupTest, AHalfDeletedFolderIsFinishedNextStart) {
  PlantFolder();
  Schedule();
  // What an interrupted removal leaves: part of the tree, the marker.
  fs::remove_all(home.WebView() / "localstorage");
  fs::remove(home.WebView() / "outside");
  Run();
  EXPECT_FALSE(Exists(home.WebView()));
  EXPECT_FALSE(Exists(home.ResetMarker()));
}

}  // namespace
}  // namespace tav::app
