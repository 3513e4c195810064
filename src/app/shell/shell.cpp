#include "app/shell/shell.h"

#include <glib-unix.h>
#include <signal.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/bridge/bridge.h"
#include "app/splash/splash.h"
#include "base/diag/diag.h"
#include "base/privatefs/privatefs.h"
#include "environment/environment.h"
#include "platform/linux/linux.h"

namespace tav::shell {

using nlohmann::json;
namespace gtk = platform::gtk;

// The back button in portal pages recognises the application's own pages by this scheme.
static_assert(kScheme == portal::kAppScheme);

namespace {

std::string_view Extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

// A fixed table rather than GIO's content-type guessing: module scripts and style sheets are
// refused unless their type is exact, and the shared MIME database may be absent on a machine.
std::string MimeType(std::string_view path) {
  static const std::map<std::string_view, std::string_view> kTypes{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"txt", "text/plain; charset=utf-8"},
  };
  auto it = kTypes.find(Extension(path));
  return it != kTypes.end() ? std::string(it->second) : std::string("application/octet-stream");
}

// Shows the splash picture at the desktop's resolution; null when there is none to show.
std::shared_ptr<platform::Splash> ShowSplash(std::string_view png) {
  if (png.empty()) return nullptr;
  auto image = gtk::DecodeImage(png);
  if (!image.ok()) {
    diag::Line("SPLASH", image.error().Message());
    return nullptr;
  }
  const int side = splash::SplashSide(image->width, gtk::SystemDPI());
  return gtk::ShowSplashWindow(side, splash::SplashPixels(*image, side), splash::kTitle);
}

}  // namespace

void SetMainWindowCloaked(platform::WebViewHost& main_window, bool on) {
  if (on) {
    main_window.Hide();
  } else {
    main_window.Show();  // maximised, as the window was made
  }
}

platform::SchemeResponse ServeAsset(embed::Files files, std::string_view path) {
  platform::SchemeResponse r;
  r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  std::string_view logical = path;
  while (!logical.empty() && logical.front() == '/') logical.remove_prefix(1);
  if (logical.empty()) logical = "index.html";
  // The lookup is by exact logical name, so ".." and friends simply find nothing.
  if (auto data = embed::Find(files, logical)) {
    r.mime_type = MimeType(logical);
    r.body = *data;
    return r;
  }
  r.status = 404;
  r.mime_type = "text/plain; charset=utf-8";
  r.body = "not found";
  return r;
}

Error Run(app::App& app, const Options& options) {
  // Checked before anything else: without a private data folder the shell does not start.
  if (!options.web_view_data_dir.empty()) {
    if (Error e = privatefs::EnsurePrivateDir(options.web_view_data_dir)) return Errorf("web view data folder: %w", e);
  }
  if (Error e = gtk::Init()) return e;
  const environment::Profile& profile = app.profile();
  const bool staging = !profile.IsProduction();

  gtk::EngineOptions eo;
  if (!options.web_view_data_dir.empty()) {
    eo.data_directory = options.web_view_data_dir;
    eo.cache_directory = options.web_view_data_dir + "/cache";
  }
  embed::Files files = options.frontend;
  eo.schemes.emplace_back(std::string(kScheme), [files](std::string_view path) { return ServeAsset(files, path); });
  eo.automation = staging && options.automation;
  eo.application_name = profile.executable;
  eo.application_version = std::string(environment::AppVersion());
  auto engine = gtk::WebEngine::Create(eo);
  if (!engine.ok()) return engine.error();

  platform::WindowOptions wo;
  wo.title = profile.app_name;
  wo.width = 1024;
  wo.height = 768;
  wo.maximised = true;
  wo.user_agent = std::string(kUserAgent);
  wo.developer_extras = staging && options.inspector;
  wo.controlled_by_automation = eo.automation;
  std::shared_ptr<platform::WebViewHost> view = engine.value()->NewWindow(wo);

  auto pool = std::make_shared<WorkerPool>(4);
  auto desktop = gtk::NewDesktop();
  bridge::Bridge bridge(view, desktop, pool, app::BoundMethods(app), std::string(kAppPrefix));
  bridge::WindowRuntime window_runtime;
  window_runtime.set_maximised = [view](bool maximised) { gtk::SetWindowMaximised(view, maximised); };
  window_runtime.is_maximised = [view] { return gtk::IsWindowMaximised(view); };
  // Used after an account's local data is gone: no close question, the normal shutdown follows.
  window_runtime.quit = [] { gtk::QuitMainLoop(); };
  bridge.SetWindowRuntime(std::move(window_runtime));
  bridge.Install();
  auto dialogs = gtk::NewDialogs(view);

  if (eo.automation) {
    // Test facility of automated staging runs: the page asks for a native "log" event, which
    // then travels the same way as every other native event.
    bridge.OnPageEvent("tavolenda:automation:log", [&app](const json& p) {
      if (!p.is_object()) return;
      app.EmitLog(p.value("type", std::string("info")), p.value("message", std::string()));
    });
    // ... and a few native events with a payload of the test's choosing, for screens that only
    // such an event opens.
    bridge.OnPageEvent("tavolenda:automation:emit", [&app](const json& p) {
      if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) return;
      const std::string name = p["name"].get<std::string>();
      if (name != "log" && name != "update_required" && name != "app:update-status" && name != "start_rejected") return;
      app.Emit(name, p.contains("payload") ? p["payload"] : json(nullptr));
    });
  }

  auto [token, cancel] = WithCancel(Token::Background());
  auto ctx = std::make_shared<app::ShellContext>();
  ctx->token = token;
  ctx->dialogs = dialogs;
  ctx->emit = [&bridge](const std::string& name, const json& payload) { bridge.Emit(name, payload); };
  ctx->ui = gtk::MainDispatcher();
  ctx->web_view_data_dir = options.web_view_data_dir;
  ctx->navigate_main = [view](const std::string& url) { view->Navigate(url); };
  ctx->evaluate_in_main = [view](const std::string& script, const std::string& world) {
    view->EvaluateScript(script, world, nullptr);
  };
  ctx->clear_web_cookies = [ui = ctx->ui, engine = *engine](std::function<void(Error)> done) {
    ui->Post([engine, done = std::move(done)] { gtk::ClearCookies(engine, done); });
  };
  ctx->new_portal_view = [engine = *engine] {
    gtk::PortalViewOptions v;
    v.title = lpisbridge::kWindowTitle;
    v.user_agent = std::string(kUserAgent);
    v.scripts = lpisbridge::PortalViewScripts();
    return gtk::NewPortalView(engine, v);
  };

  // Closing asks `BeforeClose` on a thread of its own: the confirmation waits for the user there,
  // never on the UI thread. A second request while one is open is refused at once.
  std::mutex closers_mu;
  std::vector<std::thread> closers;
  view->OnCloseRequest([&] {
    std::lock_guard<std::mutex> g(closers_mu);
    closers.emplace_back([&app, ctx] {
      diag::RunRecovered("close request", [&] {
        if (!app.BeforeClose(ctx)) gtk::QuitMainLoop();
      });
    });
  });
  auto on_signal = +[](gpointer) -> gboolean {
    gtk::QuitMainLoop();
    return G_SOURCE_CONTINUE;
  };
  guint sigint = g_unix_signal_add(SIGINT, on_signal, nullptr);
  guint sigterm = g_unix_signal_add(SIGTERM, on_signal, nullptr);

  // The splash stays until the front end has drawn its first screen; the main window loads
  // unmapped meanwhile and appears once (see splash::Reveal).
  std::shared_ptr<platform::Splash> splash_window = ShowSplash(options.splash_png);
  auto reveal = std::make_shared<splash::Reveal>(options.clock != nullptr ? *options.clock : SystemClock(),
                                                 [view, splash_window] {
                                                   gtk::MainDispatcher()->Post([view, splash_window] {
                                                     diag::Line("SPLASH", "main window shown");
                                                     SetMainWindowCloaked(*view, false);
                                                     if (splash_window) splash_window->Close();
                                                   });
                                                 });
  // The first finished load of an application page watches its start-up screen.
  auto watching = std::make_shared<bool>(false);  // UI thread only
  view->OnLoadEvent([&bridge, view, reveal, watching](platform::LoadEvent ev, const std::string& uri) {
    if (ev != platform::LoadEvent::kFinished || *watching || uri.rfind(kAppPrefix, 0) != 0) return;
    *watching = true;
    bridge.OnPageEvent(
        splash::kReadyEvent,
        [reveal](const json&) {
          diag::Line("SPLASH", "front end ready");
          reveal->Ready();
        },
        /*once=*/true);
    view->EvaluateScript(splash::InitScreenWatcherScript(), "", nullptr);
  });

  SetMainWindowCloaked(*view, true);
  reveal->Armed();
  app.Startup(ctx);
  view->Navigate(std::string(kStartPage));
  gtk::RunMainLoop();

  g_source_remove(sigint);
  g_source_remove(sigterm);
  reveal.reset();
  if (splash_window) splash_window->Close();
  cancel();
  app.Shutdown(ctx);
  // Let the background browser's queued teardown run on this thread.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  bridge.Close();
  dialogs->Shutdown();
  pool->Stop();
  {
    std::lock_guard<std::mutex> g(closers_mu);
    for (auto& t : closers) t.join();
  }
  view->Close();
  return Error();
}

}  // namespace tav::shell
