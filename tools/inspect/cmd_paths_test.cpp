/*
 * Checks that "local-paths" answers every location of the staging profile from the environment
 * variables the test sets. It also checks that a missing profile name, an unknown profile or an
 * extra argument exits 2. ScopedEnv points HOME, the XDG folders and TMPDIR into a temporary
 * folder and restores them afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/testsupport/testsupport.h"
#include "inspect.h"

namespace tav::inspect {
void AddCommands_paths(Commands& commands);
namespace {

Captured RunArgs(const Args& args) { return RunCaptured(AddCommands_paths, args); }

// The variables the locations come from, set for the test and put back afterwards.
class ScopedEnv {
 public:
  // The previous value is saved before it is overwritten, so the destructor can restore it. The
  // name pointer is kept, so it must outlive the object; string literals do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before the test is unset again rather than left empty.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(InspectPathsTest, EveryLocationOfTheProfile) {
  testsupport::TempDir dir("tav-inspect-paths");
  ScopedEnv home("HOME", dir.Path());
  ScopedEnv config("XDG_CONFIG_HOME", dir.File("config"));
  ScopedEnv cache("XDG_CACHE_HOME", dir.File("cache"));
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.File("run"));
  ScopedEnv tmp("TMPDIR", dir.File("tmp"));
  // For staging, the data folder is "Tavolenda Staging" under XDG_CONFIG_HOME. The web view and
  // cookie copy go under XDG_RUNTIME_DIR, and the debug dumps under TMPDIR.
  auto r = RunArgs({"local-paths", "--env", "staging"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  const std::string data = dir.File("config") + "/Tavolenda Staging";
  EXPECT_EQ(j["data_dir"], data) << r.out;
  EXPECT_EQ(j["secure_store"], data + "/secure-auth.bin");
  EXPECT_EQ(j["secure_store_key_file"], data + "/secure-auth.key");
  EXPECT_EQ(j["pending_cleanup"], data + "/pending-account-cleanup");
  EXPECT_EQ(j["runs"], data + "/runs");
  EXPECT_EQ(j["catalog_cache"], data + "/course-catalog");
  EXPECT_EQ(j["webview_data"], dir.File("run") + "/tavolenda-webview-auth-staging");
  EXPECT_EQ(j["webview_reset_marker"], dir.File("run") + "/tavolenda-webview-auth-staging.reset");
  EXPECT_EQ(j["webview_lock"], data + "/webview.lock");
  EXPECT_EQ(j["cookie_copy"], dir.File("run") + "/tavolenda-cookies-copy-staging.db");
  ASSERT_EQ(j["debug_dumps"].size(), 3u);
  EXPECT_EQ(j["debug_dumps"][0], dir.File("tmp") + "/tavolenda-debug-dump.html-staging");
}

TEST(InspectPathsTest, UsageErrors) {
  // Covers no --env, an unknown profile and a trailing extra argument.
  for (const Args& args : {Args{"local-paths"}, Args{"local-paths", "--env", "nowhere"},
                           Args{"local-paths", "--env", "staging", "extra"}}) {
    auto r = RunArgs(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
}  // namespace tav::inspect
