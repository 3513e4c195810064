/*
 * Checks two parts of the shell that work without a display: serving embedded front-end files by
 * exact logical name with their fixed content type, and Run's refusal of a web view data folder
 * that others can reach. Run checks that folder before starting GTK, so the second test never
 * opens a window.
 */
#include "app/shell/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "base/testsupport/testsupport.h"

namespace tav::shell {
namespace {

TEST(ServeAsset, ServesEmbeddedFilesWithTheirTypeAndNothingElse) {
  static const std::array<embed::File, 4> kFiles{{
      {"index.html", "<!doctype html>"},
      {"assets/index-1a2b.js", "console.log(1)"},
      {"environment.json", "{}"},
      {"sounds/planning-start.wav", "RIFF"},
  }};
  struct Case {
    const char* path;
    int status;
    const char* mime;
    const char* body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"/assets/index-1a2b.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/environment.json", 200, "application/json", "{}"},
      {"/sounds/planning-start.wav", 200, "audio/wav", "RIFF"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "not found"},
      {"/../index.html", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/../index.html", 404, "text/plain; charset=utf-8", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Leading slashes are stripped first, so "/" becomes "" and then index.html, while
    // "/../index.html" becomes "../index.html", a name no embedded file has, giving 404.
    auto r = ServeAsset(kFiles, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.mime_type, c.mime);
    EXPECT_EQ(r.body, c.body);
  }
}

// A web view data folder that is not the user's own private folder stops the shell before any
// window (no display needed to see it).
TEST(ShellRun, RefusesASharedWebViewDataFolder) {
  testsupport::TempDir tmp("shell-test");
  ASSERT_TRUE(tmp.Ok());
  const std::string root = tmp.Path();
  const std::string data = root + "/tavolenda-webview-auth-staging";
  // The umask may clear bits of mkdir's mode, so the chmod below sets 0777 explicitly; the
  // expected message depends on that exact mode.
  ASSERT_EQ(::mkdir(data.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);

  FakeClock clock{WallTime(std::chrono::seconds(1'700'000'000))};
  environment::Profile profile;
  profile.name = "staging";
  app::AppOptions app_options;
  app_options.journal_dir = runjournal::FixedDir(std::filesystem::path(root) / "runs");
  auto app = app::NewApp(profile, clock, std::move(app_options));
  Options options;
  options.web_view_data_dir = data;
  // No automation, inspector or splash is set: the folder check returns before any of them
  // matters.
  Error err = shell::Run(*app, options);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "web view data folder: refusing folder " + Quote(data) + ": group or others have access (mode 0777)");
}

}  // namespace
}  // namespace tav::shell
