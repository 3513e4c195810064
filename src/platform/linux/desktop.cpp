#include <gio/gio.h>

#include <condition_variable>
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

  void Settle(Error e) {
    {
      std::lock_guard<std::mutex> g(mu);
      result = std::move(e);
    }
    cv.notify_all();
  }
};

// Falls back to xdg-open (argument vector, no shell) when GIO knows no handler.
Error SpawnXdgOpen(const std::string& uri) {
  const char* argv[] = {"xdg-open", uri.c_str(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(
          nullptr, const_cast<char**>(argv), nullptr,  // NOLINT(cppcoreguidelines-pro-type-const-cast)
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
          nullptr, nullptr, nullptr, &err)) {
    std::string msg = err->message;
    g_error_free(err);
    return Errorf("open %q: %s", uri, msg);
  }
  return Error();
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
            (*l)->Settle(SpawnXdgOpen((*l)->uri));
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
