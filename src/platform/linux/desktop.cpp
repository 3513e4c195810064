#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/linux.h"

namespace tav::platform::gtk {
namespace {

struct Launch {
  std::string uri;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> result;

  // The first outcome counts.
  void Settle(Error e) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (result) return;
      result = std::move(e);
    }
    cv.notify_all();
  }
};

// How long a fallback launcher may take to fail before its start counts as success (it may stay
// running as long as the application it started).
constexpr guint kLauncherGraceMs = 2000;

// Falls back to xdg-open (argument vector, no shell) when GIO knows no handler. Runs on the UI
// thread and settles `launch` without blocking it: a failure when xdg-open cannot start or ends
// with a non-zero status within the grace period, success when it ends with status 0 or is still
// running then.
void SpawnXdgOpen(const std::shared_ptr<Launch>& launch) {
  const char* argv[] = {"xdg-open", launch->uri.c_str(), nullptr};
  GError* err = nullptr;
  GSubprocess* proc = g_subprocess_newv(
      argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &err);
  if (proc == nullptr) {
    std::string msg = err->message;
    g_error_free(err);
    launch->Settle(Errorf("open %q: %s", launch->uri, msg));
    return;
  }
  g_subprocess_wait_async(
      proc, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Launch>> l(static_cast<std::shared_ptr<Launch>*>(data));
        auto* p = G_SUBPROCESS(source);
        GError* werr = nullptr;
        if (!g_subprocess_wait_finish(p, res, &werr)) {
          g_error_free(werr);
          (*l)->Settle(Errorf("open %q: waiting for xdg-open failed", (*l)->uri));
        } else if (g_subprocess_get_if_exited(p) && g_subprocess_get_exit_status(p) == 0) {
          (*l)->Settle(Error());
        } else if (g_subprocess_get_if_exited(p)) {
          (*l)->Settle(Errorf("open %q: xdg-open exited with status %d", (*l)->uri,
                              static_cast<std::int64_t>(g_subprocess_get_exit_status(p))));
        } else {
          (*l)->Settle(Errorf("open %q: xdg-open ended abnormally", (*l)->uri));
        }
        g_object_unref(p);
      },
      new std::shared_ptr<Launch>(launch));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kLauncherGraceMs,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<Launch>*>(data))->Settle(Error());
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Launch>(launch), [](gpointer data) { delete static_cast<std::shared_ptr<Launch>*>(data); });
}

class GioDesktop final : public Desktop {
 public:
  Error OpenUrl(const std::string& url) override {
    if (url.empty()) return Error::New("open: empty address");
    char* scheme = g_uri_parse_scheme(url.c_str());
    if (scheme == nullptr) return Errorf("open %q: not an absolute address", url);
    g_free(scheme);
    return Open(url);
  }

  Error OpenFile(const std::string& path) override {
    if (!g_path_is_absolute(path.c_str())) return Errorf("open %q: not an absolute path", path);
    GError* err = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
    if (uri == nullptr) {
      std::string msg = err->message;
      g_error_free(err);
      return Errorf("open %q: %s", path, msg);
    }
    std::string u = uri;
    g_free(uri);
    return Open(u);
  }

 private:
  // Launches on the UI thread; a caller on another thread waits for the outcome.
  static Error Open(const std::string& uri) {
    auto launch = std::make_shared<Launch>();
    launch->uri = uri;
    bool on_ui = MainDispatcher()->OnUiThread();
    MainDispatcher()->Post([launch] {
      auto* keep = new std::shared_ptr<Launch>(launch);
      g_app_info_launch_default_for_uri_async(
          launch->uri.c_str(), nullptr, nullptr,
          [](GObject*, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<Launch>> l(static_cast<std::shared_ptr<Launch>*>(data));
            GError* err = nullptr;
            if (g_app_info_launch_default_for_uri_finish(res, &err)) {
              (*l)->Settle(Error());
              return;
            }
            g_error_free(err);
            SpawnXdgOpen(*l);
          },
          keep);
    });
    if (on_ui) return Error();
    std::unique_lock<std::mutex> lock(launch->mu);
    launch->cv.wait(lock, [&] { return launch->result.has_value(); });
    return *launch->result;
  }
};

}  // namespace

std::shared_ptr<Desktop> NewDesktop() { return std::make_shared<GioDesktop>(); }

}  // namespace tav::platform::gtk
