// The Linux desktop layer: GTK 3 and WebKitGTK 4.1 on the GTK main thread. Functions marked
// "UI thread" must be called on the thread that runs the GTK main loop; everything else may be
// called from any thread and marshals its work onto that thread without waiting for it there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "platform/platform.h"

namespace tav::platform::gtk {

// Initialises GTK on the calling thread, which becomes the UI thread. Fails without a display.
Error Init();
// The dispatcher of the default main context (the UI thread's).
std::shared_ptr<UiDispatcher> MainDispatcher();
// Runs the GTK main loop until QuitMainLoop (UI thread).
void RunMainLoop();
// Ends RunMainLoop (any thread).
void QuitMainLoop();

struct EngineOptions {
  // The folders of the website data (cookies, storage) and of the cache; both empty: nothing is
  // kept on disk. The data folder (and a cache folder outside it) is made owner-only and refused
  // when it is not the user's own private folder (privatefs::EnsurePrivateDir).
  std::string data_directory;
  std::string cache_directory;
  // Custom URI schemes served from memory; registered as secure and CORS-enabled.
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  // Lets a WebDriver session drive the window created with `controlled_by_automation`.
  bool automation = false;
  std::string application_name;
  std::string application_version;
};

// One web engine context shared by every web view of the process (one cookie store).
class WebEngine {
 public:
  virtual ~WebEngine() = default;
  // UI thread.
  static Result<std::shared_ptr<WebEngine>> Create(const EngineOptions& options);
  // A new top-level window with a web view, not yet shown (UI thread).
  virtual std::shared_ptr<WebViewHost> NewWindow(const WindowOptions& options) = 0;
};

// The maximised state of a window made by WebEngine::NewWindow (UI thread); a window manager
// carries the request out. Hosts of another kind: nothing happens, and false.
void SetWindowMaximised(const std::shared_ptr<WebViewHost>& host, bool maximised);
bool IsWindowMaximised(const std::shared_ptr<WebViewHost>& host);

// Deletes every cookie of the engine's website data (all its windows share them); `done` gets
// the outcome on the UI thread. UI thread.
void ClearCookies(const std::shared_ptr<WebEngine>& engine, std::function<void(Error)> done);

struct PortalViewOptions {
  std::string title;
  int width = 1000;
  int height = 750;
  // Every request of the view carries this user agent (empty: the engine's own).
  std::string user_agent;
  // The script world of the view's scripts and bound functions.
  std::string world = "tavolenda";
  PortalScripts scripts;
};

// A hidden, centred top-level window with a PortalView on `engine`'s website data (so it shares
// the cookies of the engine's other windows); developer tools and context menus are off. UI thread.
Result<std::shared_ptr<PortalView>> NewPortalView(const std::shared_ptr<WebEngine>& engine,
                                                  const PortalViewOptions& options);

// Dialogs attached to `parent` (may be null).
class GtkDialogs : public Dialogs {
 public:
  // Answers every dialog still open with an error and refuses new ones (any thread); used at
  // shutdown so that no thread keeps waiting for a dialog.
  virtual void Shutdown() = 0;
};
std::shared_ptr<GtkDialogs> NewDialogs(std::shared_ptr<WebViewHost> parent);

std::shared_ptr<Desktop> NewDesktop();

// GApplication uniqueness on the session bus under `application_id` (a D-Bus name). Without a
// session bus every process counts as the first instance. UI thread.
std::shared_ptr<SingleInstance> NewSingleInstance(std::string application_id);

// Desktop notifications through libnotify, on the session bus (DBUS_SESSION_BUS_ADDRESS).
std::unique_ptr<Notifier> NewDesktopNotifier();

// The power request as a logind inhibitor lock ("sleep:idle", mode "block") taken over D-Bus; it
// lasts as long as the file descriptor that logind hands out stays open.
struct LogindOptions {
  // D-Bus address of the bus where logind answers; empty: the system bus.
  std::string bus_address;
  // How long the Inhibit call may take.
  int timeout_ms = 5000;
};
std::unique_ptr<PowerRequest> NewLogindPowerRequest(LogindOptions options = {});

// Decodes a PNG (or another format GdkPixbuf reads) into 8-bit RGBA; no display needed.
Result<RGBAImage> DecodeImage(std::string_view bytes);

// The desktop's resolution in dots per inch: the "gtk-xft-dpi" setting / 1024 (96 when unset)
// times the primary monitor's scale factor. UI thread.
int SystemDPI();

// Shows `side` × `side` premultiplied B, G, R, A pixels (row after row) in a popup window titled
// `title`, centred on the primary monitor, never focused and without a task-bar entry. On a
// composited screen the pixels' alpha blends with what lies below; otherwise the window is cut to
// the pixels whose alpha is at least 128. Null when the window cannot be made. UI thread.
std::shared_ptr<Splash> ShowSplashWindow(int side, std::vector<std::uint8_t> bgra, const std::string& title);

// Data protection for the current user (DPAPI's place): AES-256-GCM (nonce, ciphertext, tag; the
// description as additional data) under a 32-byte key of the user's. The key is an item in the
// Secret Service's default collection (label `label`, schema `schema` with the attribute
// `service`, the key in base64). Only when the session has no Secret Service (no session bus, or
// no owner of "org.freedesktop.secrets" and nothing to activate it) is the key the owner-only
// file `key_file`, announced once by a "[SECURE STORE]" line. A locked collection or item and
// every error of the Secret Service are errors, never a reason to use the file. Every exchange
// with the bus is bounded by `timeout_ms`. The session bus is DBUS_SESSION_BUS_ADDRESS, else the
// user's bus socket $XDG_RUNTIME_DIR/bus, else none (no bus is started on demand).
struct DataProtectionOptions {
  std::string schema;
  std::string service;
  std::string label;
  std::string key_file;
  int timeout_ms = 10000;
};
std::unique_ptr<DataProtection> NewUserDataProtection(DataProtectionOptions options);

}  // namespace tav::platform::gtk
