// The desktop shell of the application: serves the embedded front end under the application's
// URI scheme, opens the main window with its web view and the page bridge, and runs the
// lifecycle of `App` (startup, close confirmation, shutdown) on the GTK main loop.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"
#include "base/embed/embed.h"
#include "base/errors/errors.h"
#include "platform/platform.h"

namespace tav::shell {

// The application's URI scheme and the start of every URI of its pages.
inline constexpr std::string_view kScheme = "tavolenda";
inline constexpr std::string_view kAppPrefix = "tavolenda://app/";
inline constexpr std::string_view kStartPage = "tavolenda://app/index.html";

// The user agent of every web view of the process.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// The answer for `path` ("/" means "/index.html") from the embedded front-end files.
platform::SchemeResponse ServeAsset(embed::Files files, std::string_view path);

struct Options {
  embed::Files frontend;
  // Lets WebKitWebDriver drive the main window (staging builds only).
  bool automation = false;
  // Allows the developer inspector (staging builds only); it stays closed until opened.
  bool inspector = false;
  // Shared data folder of the web views (cookies, storage); its "cache" subfolder holds the cache.
  // Created owner-only; a folder that is not the user's own private one stops the shell.
  std::string web_view_data_dir;
  // The splash picture (PNG) shown until the front end has drawn its first screen; empty or
  // undecodable: no splash, and the main window still appears then.
  std::string_view splash_png;
  // The clock of the splash's timers; null: the system clock.
  Clock* clock = nullptr;
};

// Hides the main window while its page loads (on) or shows it maximised (off). UI thread.
void SetMainWindowCloaked(platform::WebViewHost& main_window, bool on);

// Runs the shell until the main window closes. Errors: a refused web view data folder ("web view
// data folder: refusing folder ..."), no display, engine set-up.
Error Run(app::App& app, const Options& options);

}  // namespace tav::shell
