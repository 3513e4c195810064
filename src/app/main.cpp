// The executable: checks that the embedded front end matches the native environment, builds the
// application object and runs the desktop shell.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/shell/shell.h"
#include "base/clock/clock.h"
#include "base/embed/embed.h"
#include "base/timeutil/timeutil.h"
#include "environment/environment.h"

tav::embed::Files tav_embedded_tav_frontend_files();
tav::embed::Files tav_embedded_tav_splash_image();

int main(int argc, char** argv) {
  using namespace tav;
  // The university's zone comes first: opening times, the catalog and results all need it.
  if (auto zone = timeutil::LoadVienna(); !zone.ok()) {
    std::fprintf(stderr, "%s\n", timeutil::ViennaUnavailable(zone.error()).Message().c_str());
    return 1;
  }
  const embed::Files frontend = tav_embedded_tav_frontend_files();
  if (Error e = environment::VerifyEmbeddedEnvironment(frontend)) {
    std::fprintf(stderr, "Error: %s\n", e.Message().c_str());
    return 1;
  }

  shell::Options options;
  options.frontend = frontend;
  options.splash_png = embed::Find(tav_embedded_tav_splash_image(), "splash.png").value_or(std::string_view());
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--automation") {
      options.automation = true;
    } else if (arg == "--inspector") {
      options.inspector = true;
    }
  }

  const environment::Profile profile = environment::BuildProfile();
  if (profile.IsProduction() && (options.automation || options.inspector)) {
    std::fprintf(stderr, "%s: --automation and --inspector exist in staging builds only\n", profile.executable.c_str());
    options.automation = false;
    options.inspector = false;
  }
  // A local data reset scheduled the removal of the web views' data: done now, before any display
  // or web engine is needed. From here on this instance holds the shared lock that keeps another
  // starting instance from removing the folder under its engine.
  app::CleanupPendingWebViewProfile(profile);
  auto web_view_lock = app::WebViewLock::Hold(profile);
  if (!web_view_lock.ok()) {
    std::fprintf(stderr, "Error: web view data lock: %s\n", web_view_lock.error().Message().c_str());
    return 1;
  }
  // The portal session's cookies: in a folder of the user's own (the shell refuses any other).
  Result<std::filesystem::path> data_dir = environment::WebViewDataDir(profile);
  if (!data_dir.ok()) {
    std::fprintf(stderr, "Error: web view data folder: %s\n", data_dir.error().Message().c_str());
    return 1;
  }
  options.web_view_data_dir = data_dir->string();

  auto app = app::NewApp(profile, SystemClock());

  if (Error e = shell::Run(*app, options)) {
    std::fprintf(stderr, "Error: %s\n", e.Message().c_str());
    return 1;
  }
  return 0;
}
