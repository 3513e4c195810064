// Interfaces to the desktop: the UI thread, a window with a web view, dialogs, opening URLs and
// files with the desktop's default application, the single-instance lock, desktop notifications
// the power request that keeps the computer awake, and the protection of data for the current
// user (encryption under a key that only this user's login reaches). The Linux
// implementation lives in platform/linux, the test doubles in platform/fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"

namespace tav::platform {

// The web engine's persistent cookie store, a file in the web views' shared data folder (read by
// the cookie extraction, written only by the engine).
inline constexpr const char* kCookieStoreFile = "cookies.sqlite";

// A decoded picture: width × height pixels of 8-bit R, G, B, A (straight alpha), row after row.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// A borderless picture in the middle of the screen while the application starts.
class Splash {
 public:
  virtual ~Splash() = default;
  // Removes the window. Idempotent; any thread.
  virtual void Close() = 0;
};

// Runs work on the UI thread. Post never blocks the caller and never runs fn on the caller's
// thread unless the caller is the UI thread itself.
class UiDispatcher {
 public:
  virtual ~UiDispatcher() = default;
  virtual void Post(std::function<void()> fn) = 0;
  // True on the UI thread.
  virtual bool OnUiThread() const = 0;
};

// The answer to a request for a URI of a custom scheme. `body` must stay valid for the whole
// process (the embedded files do).
struct SchemeResponse {
  int status = 200;
  std::string mime_type;
  std::string_view body;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Called on the UI thread with the path of the requested URI (for "tavolenda://app/a/b.js": "/a/b.js").
using SchemeHandler = std::function<SchemeResponse(std::string_view path)>;

// The answer to one script message. Return or Reject may be called once, from any thread.
class ScriptReply {
 public:
  virtual ~ScriptReply() = default;
  // Resolves the page's promise with the given text.
  virtual void Return(std::string text) = 0;
  // Rejects the page's promise with an error carrying `message`.
  virtual void Reject(std::string message) = 0;
};
// Called on the UI thread with the message's text (the page posts a string).
using ScriptMessageHandler = std::function<void(std::string body, std::unique_ptr<ScriptReply> reply)>;

enum class LoadEvent { kStarted, kRedirected, kCommitted, kFinished, kFailed };

struct WindowOptions {
  std::string title;
  int width = 1024;
  int height = 768;
  bool maximised = false;
  // Every request of the web view carries this user agent (empty: the engine's own).
  std::string user_agent;
  // Allows the developer inspector (it stays closed until the user opens it).
  bool developer_extras = false;
  // The web view is the one an automation session (WebDriver) drives.
  bool controlled_by_automation = false;
};

// A top-level window holding one web view. Every method may be called from any thread: work is
// marshalled onto the UI thread. Callbacks run on the UI thread.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Brings the window to the front and gives it focus.
  virtual void Raise() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void Navigate(const std::string& url) = 0;
  // The URI of the document currently shown (updated when a navigation commits).
  virtual std::string CommittedUri() const = 0;
  // Runs script in the main frame, in the named script world ("" = the page's own world).
  // `done` receives the result converted to text (JSON for objects), or the script's error.
  virtual void EvaluateScript(const std::string& script, const std::string& world,
                              std::function<void(Result<std::string>)> done) = 0;
  // A script that runs at document start in the top frame of every page whose URI matches one
  // of `allow_list` (patterns like "https://host/*"; empty: every page), in the named world.
  virtual void AddDocumentStartScript(const std::string& source, const std::string& world,
                                      const std::vector<std::string>& allow_list) = 0;
  // Receives `window.webkit.messageHandlers.<name>.postMessage(text)` from the named world; the
  // page's promise settles with the reply.
  virtual void AddScriptMessageHandler(const std::string& name, const std::string& world,
                                       ScriptMessageHandler handler) = 0;
  // Navigation progress of the main frame.
  virtual void OnLoadEvent(std::function<void(LoadEvent, const std::string& uri)> fn) = 0;
  // The user asked to close the window; the window stays open (the callback decides).
  virtual void OnCloseRequest(std::function<void()> fn) = 0;
  // Destroys the window.
  virtual void Close() = 0;
};

// The scripts a PortalView places into documents; supplied by its user so that this layer does
// not depend on the page scripts.
struct PortalScripts {
  // Document-start script added before every other one (defines the readiness request).
  std::string document_start;
  // Asks the current document to report itself as the document of navigation `id`.
  std::function<std::string(std::uint64_t id)> ready_request;
  // Wraps a submission script so that it runs only in the document reported under
  // `document_id` and reports its failures with `document_id` and `evaluation`.
  std::function<std::string(std::uint64_t document_id, std::uint64_t evaluation, const std::string& script)>
      wrap_submission;
};

// A native function bound into the pages of a PortalView, called with its arguments as text.
using BoundFunction = std::function<void(const std::vector<std::string>& args)>;

// A web view that reports each of its navigations exactly once, as a ready document (URL and
// HTML) or as a failure, and runs a submission script only in the document it was meant for.
// Scripts and bound functions live in a script world of their own that the page's scripts cannot
// reach. Every method must be called on the UI thread; bound functions run there too.
class PortalView {
 public:
  virtual ~PortalView() = default;
  // Exposes fn to page scripts under the global `name`. Two names are kept by the view as its
  // report callbacks instead: "__tavolendaPageReady" (url, html) and "__tavolendaSubmitFailed"
  // (message); "__tavolendaNavigationFailed" is both exposed and used for failed navigations.
  virtual void Bind(const std::string& name, BoundFunction fn) = 0;
  // Adds a script that runs at the start of every top-level document (after the view's own).
  virtual void Init(const std::string& script) = 0;
  // Starts a navigation (a new navigation whose report is awaited).
  virtual void Navigate(const std::string& url) = 0;
  // Runs a script in the current document (in the view's world); the result is not awaited.
  virtual void Eval(const std::string& script) = 0;
  // Runs a submission script in the current document, guarded by the document's identity.
  virtual void EvalInCurrentDocument(const std::string& script) = 0;
  // Atomically with respect to the reports: resets the navigation state when `reset` (a
  // navigation follows), counts a new evaluation and calls `registration`; returns its answer.
  virtual bool RegisterNavigation(bool reset, const std::function<bool()>& registration) = 0;
  // Shows the window in front of others (restored, kept above, focused); Hide undoes it.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Destroys the window and the web view; the view does nothing afterwards. `onEnded`
  // callbacks run once, on the UI thread, when the view is gone.
  virtual void Destroy() = 0;
  virtual void OnEnded(std::function<void()> fn) = 0;
};

enum class MessageKind { kInfo, kWarning, kError };

struct QuestionOptions {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::string default_button;
  // The answer when the dialog is closed without a button.
  std::string cancel_button;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.ics"
};

struct SaveFileOptions {
  std::string title;
  std::string default_directory;
  std::string default_filename;
  std::vector<FileFilter> filters;
  // The dialog offers to create folders; hidden files are listed.
  bool create_folders = true;
  bool show_hidden = false;
};

// Modal dialogs. Each call blocks the calling thread until the user answers; calling from the
// UI thread is refused with an error (the UI thread never waits).
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The label of the button chosen (the cancel button when the dialog was closed).
  virtual Result<std::string> Question(const QuestionOptions& options) = 0;
  virtual Error Message(MessageKind kind, const std::string& title, const std::string& message) = 0;
  // The chosen path, or no value when the user cancelled.
  virtual Result<std::optional<std::string>> SaveFile(const SaveFileOptions& options) = 0;
};

// Opens URLs and files with the desktop's default application. A launcher that ends with a
// failure within two seconds is a failure of the call.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual Error OpenUrl(const std::string& url) = 0;
  // `path` must be absolute.
  virtual Error OpenFile(const std::string& path) = 0;
};

// One running instance per user and application id.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // True when this process is the first instance; `on_forwarded` then receives the arguments of
  // every later start (on the UI thread). False when another instance runs: `args` were handed
  // to it and this process should end.
  virtual Result<bool> Acquire(const std::vector<std::string>& args,
                               std::function<void(std::vector<std::string>)> on_forwarded) = 0;
};

// Desktop notifications ("toasts"): a title and a body shown by the desktop's notification
// service under the application name kNotificationAppName.
inline constexpr const char* kNotificationAppName = "Tavolenda";

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; waits for the service's answer (never call it on the UI thread).
  // No notification service is an error.
  virtual Error Show(const std::string& title, const std::string& body) = 0;
};

// The power request that keeps the computer awake while an enrollment plan is armed or running:
// what it blocks, who asks, why, and how (the names a Linux inhibitor lock shows).
inline constexpr const char* kPowerWhat = "sleep:idle";
inline constexpr const char* kPowerWho = "Tavolenda";
inline constexpr const char* kPowerWhy = "Tavolenda enrollment in progress";
inline constexpr const char* kPowerMode = "block";

// One process-wide request. Enabling while active and disabling while inactive do nothing.
// Safe to call from any thread except the UI thread (the system call may wait for an answer).
class PowerRequest {
 public:
  virtual ~PowerRequest() = default;
  virtual Error Enable() = 0;
  virtual Error Disable() = 0;
  virtual bool Active() const = 0;
};

// Whether Protect may make the user's key when there is none yet.
enum class KeyCreation { kExistingOnly, kCreateIfMissing };

// Encrypts and decrypts data for the current user: the key belongs to the user (kept where the
// user's login protects it) and never leaves this layer. `description` is bound to the sealed
// data (authenticated, not stored): Unprotect succeeds only with the description that Protect
// was given. Every call may wait for the system's key store (never call it on the UI thread).
class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Seals `data` under the user's key. A missing key is an error unless `creation` allows
  // making it.
  virtual Result<std::string> Protect(std::string_view data, std::string_view description, KeyCreation creation) = 0;
  // Opens what Protect sealed for this user. A missing key, another user's or another key's data,
  // damaged data or another description is an error.
  virtual Result<std::string> Unprotect(std::string_view sealed, std::string_view description) = 0;
  // Deletes the user's key; whatever was sealed under it can no longer be opened. No key is no
  // error.
  virtual Error DeleteKey() = 0;
};

}  // namespace tav::platform
