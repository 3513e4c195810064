#include "app/shell/shell.h"

#include <glib-unix.h>
#include <signal.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/bridge/bridge.h"
#include "base/diag/diag.h"
#include "base/privatefs/privatefs.h"
#include "environment/environment.h"
#include "platform/linux/linux.h"

namespace tav::shell {

using nlohmann::json;
namespace gtk = platform::gtk;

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
  static const std::map<std::string_view, std::string_view> types{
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
  auto it = types.find(Extension(path));
  return it != types.end() ? std::string(it->second) : std::string("application/octet-stream");
}

}  // namespace

platform::SchemeResponse ServeAsset(embed::Files files, std::string_view path) {
  platform::SchemeResponse r;
  r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  std::string_view logical = path;
  while (!logical.empty() && logical.front() == '/') logical.remove_prefix(1);
  if (logical.empty()) logical = "index.html";
  // The lookup is by exact logical name, so ".." and friends simply find nothing.
  if (auto data = embed::Find(files, logical)) {
    r.mimeType = MimeType(logical);
    r.body = *data;
    return r;
  }
  r.status = 404;
  r.mimeType = "text/plain; charset=utf-8";
  r.body = "not found";
  return r;
}

Error Run(app::App& app, const Options& options) {
  // Checked before anything else: without a private data folder the shell does not start.
  if (!options.webViewDataDir.empty()) {
    if (Error e = privatefs::EnsurePrivateDir(options.webViewDataDir)) return Errorf("web view data folder: %w", e);
  }
  if (Error e = gtk::Init()) return e;
  const environment::Profile& profile = app.profile();
  const bool staging = !profile.IsProduction();

  gtk::EngineOptions eo;
  if (!options.webViewDataDir.empty()) {
    eo.dataDirectory = options.webViewDataDir;
    eo.cacheDirectory = options.webViewDataDir + "/cache";
  }
  embed::Files files = options.frontend;
  eo.schemes.emplace_back(std::string(kScheme), [files](std::string_view path) { return ServeAsset(files, path); });
  eo.automation = staging && options.automation;
  eo.applicationName = profile.Executable;
  eo.applicationVersion = std::string(environment::AppVersion());
  auto engine = gtk::WebEngine::Create(eo);
  if (!engine.ok()) return engine.error();

  platform::WindowOptions wo;
  wo.title = profile.AppName;
  wo.width = 1024;
  wo.height = 768;
  wo.maximised = true;
  wo.userAgent = std::string(kUserAgent);
  wo.developerExtras = staging && options.inspector;
  wo.controlledByAutomation = eo.automation;
  std::shared_ptr<platform::WebViewHost> view = engine.value()->NewWindow(wo);

  auto pool = std::make_shared<bridge::WorkerPool>(4);
  auto desktop = gtk::NewDesktop();
  bridge::Bridge bridge(view, desktop, pool, app::BoundMethods(app), std::string(kAppPrefix));
  bridge.Install();
  auto dialogs = gtk::NewDialogs(view);

  if (eo.automation) {
    // Test facility of automated staging runs: the page asks for a native "log" event, which
    // then travels the same way as every other native event.
    bridge.OnPageEvent("tavolenda:automation:log", [&app](const json& p) {
      if (!p.is_object()) return;
      app.emitLog(p.value("type", std::string("info")), p.value("message", std::string()));
    });
  }

  auto [token, cancel] = WithCancel(Token::Background());
  auto ctx = std::make_shared<app::ShellContext>();
  ctx->token = token;
  ctx->dialogs = dialogs;
  ctx->emit = [&bridge](const std::string& name, const json& payload) { bridge.Emit(name, payload); };
  ctx->ui = gtk::MainDispatcher();
  ctx->webViewDataDir = options.webViewDataDir;
  ctx->newPortalView = [engine = *engine] {
    gtk::PortalViewOptions v;
    v.title = lpisbridge::kWindowTitle;
    v.userAgent = std::string(kUserAgent);
    v.scripts = lpisbridge::PortalViewScripts();
    return gtk::NewPortalView(engine, v);
  };

  // Closing asks `beforeClose` on a thread of its own: the confirmation waits for the user there,
  // never on the UI thread. A second request while one is open is refused at once.
  std::mutex closersMu;
  std::vector<std::thread> closers;
  view->OnCloseRequest([&] {
    std::lock_guard<std::mutex> g(closersMu);
    closers.emplace_back([&app, ctx] {
      diag::RunRecovered("close request", [&] {
        if (!app.beforeClose(ctx)) gtk::QuitMainLoop();
      });
    });
  });
  auto onSignal = +[](gpointer) -> gboolean {
    gtk::QuitMainLoop();
    return G_SOURCE_CONTINUE;
  };
  guint sigint = g_unix_signal_add(SIGINT, onSignal, nullptr);
  guint sigterm = g_unix_signal_add(SIGTERM, onSignal, nullptr);

  app.startup(ctx);
  view->Navigate(std::string(kStartPage));
  view->Show();
  gtk::RunMainLoop();

  g_source_remove(sigint);
  g_source_remove(sigterm);
  cancel();
  app.shutdown(ctx);
  // Let the background browser's queued teardown run on this thread.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  bridge.Close();
  dialogs->Shutdown();
  pool->Stop();
  {
    std::lock_guard<std::mutex> g(closersMu);
    for (auto& t : closers) t.join();
  }
  view->Close();
  return Error();
}

}  // namespace tav::shell
