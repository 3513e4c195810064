/*
 * Embeds WebKitGTK web views in GTK windows and builds the web context they share.
 * WebEngine::Create makes one WebKitWebContext, either ephemeral or backed by private data and
 * cache folders, serves registered custom URI schemes through OnSchemeRequest, and can allow
 * automation. NewWindow creates GtkWebViewHost objects, each owning a window, a view and a user
 * content manager. Their public calls may come from any thread and are routed through OnUi to the
 * UI thread, where WebKit signals feed load listeners, the committed URI and script message
 * handlers. The free functions at the end reach the GTK objects behind the interfaces by
 * dynamic_cast.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/diag/diag.h"
#include "base/privatefs/privatefs.h"
#include "platform/linux/internal.h"
#include "platform/linux/linux.h"

namespace tav::platform::gtk {
namespace {

// Takes ownership of a GError and turns it into an Error.
Error TakeError(GError* err, std::string_view what) {
  // Uses a fixed message when WebKit gave no GError. The GError is freed here in every case, so
  // callers must not touch it afterwards.
  std::string msg = err != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return Errorf("%s: %s", what, msg);
}

// One reply of a script message handler; the WebKit objects are touched on the UI thread only.
class GtkScriptReply final : public ScriptReply {
 public:
  // Holds its own references so the reply and context outlive the signal handler that created this
  // object, letting the handler answer later from any thread.
  GtkScriptReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  // The last owner may sit on another thread, so the unrefs are posted to the UI thread instead of
  // running here.
  ~GtkScriptReply() override {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* ctx = ctx_;
    MainDispatcher()->Post([reply, ctx] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }
  void Return(std::string text) override {
    // The posted task takes its own references, so it stays valid even if this object is destroyed
    // before the task runs.
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(ctx_));
    MainDispatcher()->Post([reply, ctx, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }
  void Reject(std::string message) override {
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    MainDispatcher()->Post([reply, message = std::move(message)] {
      webkit_script_message_reply_return_error_message(reply, message.c_str());
      webkit_script_message_reply_unref(reply);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

class GtkWebViewHost;

struct HandlerEntry {
  GtkWebViewHost* host;
  ScriptMessageHandler handler;
};

class GtkWebViewHost final : public WebViewHost, public std::enable_shared_from_this<GtkWebViewHost> {
 public:
  GtkWebViewHost(WebKitWebContext* context, const WindowOptions& options) {
    ucm_ = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    if (!options.user_agent.empty()) webkit_settings_set_user_agent(settings, options.user_agent.c_str());
    webkit_settings_set_enable_developer_extras(settings, options.developer_extras ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Settings and content manager are construct properties of the view, so they are built first.
    // Scripts may not open windows automatically.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm_,
                                         "settings", settings, "is-controlled-by-automation",
                                         options.controlled_by_automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    // The view keeps its own reference to the settings, so the local one is dropped. Sinking makes
    // the view's reference owned by this host rather than by the window.
    g_object_ref_sink(view_);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    if (options.maximised) gtk_window_maximize(GTK_WINDOW(window_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    // These handlers receive the raw this pointer. The destructor passes this, the widgets and the
    // handler entries to TearDownViewWindow.
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebViewHost::OnLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkWebViewHost::OnLoadFailed), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(&GtkWebViewHost::OnUriChanged), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebViewHost::OnDeleteEvent), this);
  }

  // handlers_ is moved into the teardown call, handing over the HandlerEntry objects whose raw
  // addresses were given to the content manager's signals.
  ~GtkWebViewHost() override { internal::TearDownViewWindow(window_, view_, ucm_, this, std::move(handlers_)); }

  GtkWindow* Window() const { return GTK_WINDOW(window_); }

  void Show() override {
    OnUi([](GtkWebViewHost& h) { gtk_widget_show(h.window_); });
  }
  void Hide() override {
    OnUi([](GtkWebViewHost& h) { gtk_widget_hide(h.window_); });
  }
  void Raise() override {
    OnUi([](GtkWebViewHost& h) {
      // Shows the window first, so a hidden window is mapped before it is presented.
      gtk_widget_show(h.window_);
      gtk_window_present(GTK_WINDOW(h.window_));
    });
  }
  void SetTitle(const std::string& title) override {
    OnUi([title](GtkWebViewHost& h) { gtk_window_set_title(GTK_WINDOW(h.window_), title.c_str()); });
  }
  void Navigate(const std::string& url) override {
    OnUi([url](GtkWebViewHost& h) { webkit_web_view_load_uri(h.view_, url.c_str()); });
  }
  std::string CommittedUri() const override {
    // Locked because any thread may read the URI while the UI thread stores it on commit or on a
    // same-document navigation.
    std::lock_guard<std::mutex> g(uri_mu_);
    return committed_uri_;
  }

  void EvaluateScript(const std::string& script, const std::string& world,
                      std::function<void(Result<std::string>)> done) override {
    OnUi([script, world, done = std::move(done)](GtkWebViewHost& h) mutable {
      // The callback lives on the heap until WebKit completes. The completion takes it back into a
      // unique_ptr, so it is freed on both the error and the success path.
      auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
      webkit_web_view_evaluate_javascript(
          h.view_, script.c_str(), static_cast<gssize>(script.size()), world.empty() ? nullptr : world.c_str(), nullptr,
          nullptr,
          [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::function<void(Result<std::string>)>> fn(
                static_cast<std::function<void(Result<std::string>)>*>(data));
            GError* err = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
            if (value == nullptr) {
              if (*fn) (*fn)(TakeError(err, "evaluate script"));
              return;
            }
            std::string text;
            // Strings come back unchanged, and other values except undefined come back as JSON
            // text. undefined, or a JSON conversion that gives null, leaves the text empty. For
            // example, a script ending in 1+1 yields "2".
            if (jsc_value_is_string(value)) {
              char* s = jsc_value_to_string(value);
              text = s;
              g_free(s);
            } else if (!jsc_value_is_undefined(value)) {
              char* s = jsc_value_to_json(value, 0);
              if (s != nullptr) text = s;
              g_free(s);
            }
            g_object_unref(value);
            if (*fn) (*fn)(std::move(text));
          },
          cb);
    });
  }

  void AddDocumentStartScript(const std::string& source, const std::string& world,
                              const std::vector<std::string>& allow_list) override {
    OnUi([source, world, allow_list](GtkWebViewHost& h) {
      std::vector<const char*> allow;
      for (const auto& a : allow_list) allow.push_back(a.c_str());
      allow.push_back(nullptr);
      // An empty allow list passes null instead of an array that holds only the terminating null.
      const char* const* allow_arg = allow_list.empty() ? nullptr : allow.data();
      WebKitUserScript* script =
          world.empty() ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_arg, nullptr)
                        : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
                                                           allow_arg, nullptr);
      webkit_user_content_manager_add_script(h.ucm_, script);
      // The content manager keeps its own reference, so the local one is released.
      webkit_user_script_unref(script);
    });
  }

  void AddScriptMessageHandler(const std::string& name, const std::string& world,
                               ScriptMessageHandler handler) override {
    OnUi([name, world, handler = std::move(handler)](GtkWebViewHost& h) mutable {
      // The entry is shared so its address, passed raw to the signal, stays fixed while handlers_
      // grows, and the vector keeps it alive for the host's lifetime.
      auto entry = std::make_shared<HandlerEntry>(HandlerEntry{&h, std::move(handler)});
      // The detailed signal name ties the handler to this message name alone, for example
      // "script-message-with-reply-received::bridge" for name "bridge".
      std::string signal = "script-message-with-reply-received::" + name;
      g_signal_connect(h.ucm_, signal.c_str(), G_CALLBACK(&GtkWebViewHost::OnScriptMessage), entry.get());
      // A failed registration is only logged, and the entry is kept either way.
      if (!webkit_user_content_manager_register_script_message_handler_with_reply(
              h.ucm_, name.c_str(), world.empty() ? nullptr : world.c_str())) {
        diag::Line("WEBVIEW", "script message handler " + name + " could not be registered");
      }
      h.handlers_.push_back(std::move(entry));
    });
  }

  void OnLoadEvent(std::function<void(LoadEvent, const std::string&)> fn) override {
    OnUi([fn = std::move(fn)](GtkWebViewHost& h) mutable { h.load_listeners_.push_back(std::move(fn)); });
  }
  void OnCloseRequest(std::function<void()> fn) override {
    // A later call replaces the previous close handler.
    OnUi([fn = std::move(fn)](GtkWebViewHost& h) mutable { h.close_request_ = std::move(fn); });
  }
  void Close() override {
    // Close only hides the window. The GTK objects live until the host is destroyed.
    OnUi([](GtkWebViewHost& h) { gtk_widget_hide(h.window_); });
  }

  WebKitWebView* View() const { return view_; }

 private:
  // Runs fn on the UI thread while the host is alive.
  void OnUi(std::function<void(GtkWebViewHost&)> fn) {
    if (MainDispatcher()->OnUiThread()) {
      fn(*this);
      return;
    }
    // From another thread the host may be gone before the task runs, so only a weak reference is
    // captured and an expired task does nothing. This needs the host to be owned by a shared_ptr,
    // as NewWindow does.
    std::weak_ptr<GtkWebViewHost> weak = weak_from_this();
    MainDispatcher()->Post([weak, fn = std::move(fn)] {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  void SetCommitted(const char* uri) {
    std::lock_guard<std::mutex> g(uri_mu_);
    committed_uri_ = uri != nullptr ? uri : "";
  }

  void Notify(LoadEvent ev, const std::string& uri) {
    // Iterates a copy, because a listener that calls OnLoadEvent on the UI thread appends to
    // load_listeners_ at once.
    auto listeners = load_listeners_;
    for (auto& fn : listeners) fn(ev, uri);
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
    auto* h = static_cast<GtkWebViewHost*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    std::string u = uri != nullptr ? uri : "";
    switch (ev) {
      case WEBKIT_LOAD_STARTED:
        h->Notify(LoadEvent::kStarted, u);
        break;
      case WEBKIT_LOAD_REDIRECTED:
        h->Notify(LoadEvent::kRedirected, u);
        break;
      case WEBKIT_LOAD_COMMITTED:
        // The URI is stored before listeners are told, so a listener that calls CommittedUri sees
        // the new value.
        h->SetCommitted(uri);
        h->Notify(LoadEvent::kCommitted, u);
        break;
      case WEBKIT_LOAD_FINISHED:
        h->Notify(LoadEvent::kFinished, u);
        break;
    }
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data) {
    static_cast<GtkWebViewHost*>(data)->Notify(LoadEvent::kFailed, failing_uri != nullptr ? failing_uri : "");
    // Returning FALSE lets WebKit's default handling of the failure run as well.
    return FALSE;
  }

  // Same-document navigations (fragment, history API) change the URI without a load.
  static void OnUriChanged(WebKitWebView* view, GParamSpec*, gpointer data) {
    // During a load, URI changes are left to the committed event, so only same-document changes
    // are stored here.
    if (webkit_web_view_is_loading(view)) return;
    static_cast<GtkWebViewHost*>(data)->SetCommitted(webkit_web_view_get_uri(view));
  }

  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* h = static_cast<GtkWebViewHost*>(data);
    // Without a close handler, FALSE lets GTK close the window as usual. With one, TRUE stops that
    // and the handler decides.
    if (!h->close_request_) return FALSE;
    // Called through a copy, so the handler may replace close_request_ while it runs.
    auto fn = h->close_request_;
    fn();
    return TRUE;
  }

  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto* entry = static_cast<HandlerEntry*>(data);
    // The reply is built before the check, so a non-string message is still answered, with an
    // error, rather than left without a reply.
    auto r = std::make_unique<GtkScriptReply>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
      r->Reject("the message must be a string");
      return TRUE;
    }
    char* s = jsc_value_to_string(value);
    std::string body = s;
    g_free(s);
    entry->handler(std::move(body), std::move(r));
    // Returning TRUE tells WebKit the reply is handled here. The handler now owns r and answers
    // through it.
    return TRUE;
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  mutable std::mutex uri_mu_;
  std::string committed_uri_;
  // UI thread only:
  std::vector<std::function<void(LoadEvent, const std::string&)>> load_listeners_;
  std::function<void()> close_request_;
  std::vector<std::shared_ptr<HandlerEntry>> handlers_;
};

struct SchemeEntry {
  SchemeHandler handler;
};

class GtkWebEngine final : public WebEngine {
 public:
  explicit GtkWebEngine(WebKitWebContext* ctx) : ctx_(ctx) {}
  ~GtkWebEngine() override {
    // The automation handler holds this raw, so it is disconnected before the context is released.
    g_signal_handlers_disconnect_by_data(ctx_, this);
    g_object_unref(ctx_);
  }

  std::shared_ptr<WebViewHost> NewWindow(const WindowOptions& options) override {
    auto host = std::make_shared<GtkWebViewHost>(ctx_, options);
    // Only the latest automation-controlled window is kept, and only weakly. That window is the
    // one handed to automation sessions.
    if (options.controlled_by_automation) automation_view_ = host;
    return host;
  }

  WebKitWebContext* Context() const { return ctx_; }

  void EnableAutomation(const std::string& name, const std::string& version) {
    app_name_ = name;
    app_version_ = version;
    webkit_web_context_set_automation_allowed(ctx_, TRUE);
    g_signal_connect(ctx_, "automation-started", G_CALLBACK(&GtkWebEngine::OnAutomationStarted), this);
  }

 private:
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkWebEngine*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->app_name_.c_str());
    guint64 major = 0, minor = 0, micro = 0;
    // For example, "1.4.2" gives 1, 4 and 2, while missing parts stay 0, so "2.1" gives 2.1.0.
    std::sscanf(self->app_version_.c_str(), "%lu.%lu.%lu", &major, &minor, &micro);  // NOLINT
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkWebEngine::OnCreateWebView), self);
  }

  static WebKitWebView* OnCreateWebView(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkWebEngine*>(data);
    auto host = self->automation_view_.lock();
    // Returns null when no automation window was created or it is already gone.
    if (!host) return nullptr;
    auto* h = static_cast<GtkWebViewHost*>(host.get());
    h->Raise();
    return h->View();
  }

  WebKitWebContext* ctx_;
  std::string app_name_;
  std::string app_version_;
  std::weak_ptr<WebViewHost> automation_view_;
};

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is served as "/".
  SchemeResponse res = entry->handler(path != nullptr ? path : "/");
  GInputStream* stream =
      g_memory_input_stream_new_from_data(res.body.data(), static_cast<gssize>(res.body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  if (!res.mime_type.empty()) webkit_uri_scheme_response_set_content_type(response, res.mime_type.c_str());
  if (!res.headers.empty()) {
    // Headers given here replace the response's own, including its content type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The custom headers replace the response's own, so the content type is added here again.
    if (!res.mime_type.empty()) soup_message_headers_replace(headers, "Content-Type", res.mime_type.c_str());
    for (const auto& [name, value] : res.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

Result<std::shared_ptr<WebEngine>> WebEngine::Create(const EngineOptions& options) {
  WebKitWebContext* ctx = nullptr;
  if (options.data_directory.empty() && options.cache_directory.empty()) {
    ctx = webkit_web_context_new_ephemeral();
  } else {
    // The portal session's cookies live here: a folder of the user's own, or nothing.
    if (Error e = privatefs::EnsurePrivateDir(options.data_directory)) return Errorf("web view data folder: %w", e);
    const std::filesystem::path cache(options.cache_directory);
    // The cache folder is made private separately only when it lies outside the data folder. For
    // example, data /d with cache /d/c gives "c" and is skipped, while cache /x gives "../x" and
    // is created. An empty cache path is skipped.
    const std::filesystem::path rel = cache.lexically_relative(options.data_directory);
    if (!cache.empty() && (rel.empty() || *rel.begin() == "..")) {
      if (Error e = privatefs::EnsurePrivateDir(cache)) return Errorf("web view cache folder: %w", e);
    }
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", options.data_directory.c_str(), "base-cache-directory",
                                        options.cache_directory.c_str(), nullptr);
    ctx = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // Cookies are stored in an SQLite file inside the data folder.
    std::string cookies = options.data_directory + "/" + kCookieStoreFile;
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(ctx), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  for (const auto& [scheme, handler] : options.schemes) {
    // Each scheme gets its own heap SchemeEntry, with DeleteData given as the destroy function for
    // that data.
    webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), &OnSchemeRequest, new SchemeEntry{handler},
                                           internal::DeleteData<SchemeEntry>);
    // Pages from these schemes count as secure contexts, and requests to them may pass CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  auto engine = std::make_shared<GtkWebEngine>(ctx);
  // Automation is enabled after the engine exists, because the signal handler receives the
  // engine's address.
  if (options.automation) engine->EnableAutomation(options.application_name, options.application_version);
  return std::shared_ptr<WebEngine>(engine);
}

void SetWindowMaximised(const std::shared_ptr<WebViewHost>& host, bool maximised) {
  // Hosts not made by this engine give null and are ignored.
  GtkWindow* window = internal::WindowOf(host);
  if (window == nullptr) return;
  if (maximised) {
    gtk_window_maximize(window);
  } else {
    gtk_window_unmaximize(window);
  }
}

bool IsWindowMaximised(const std::shared_ptr<WebViewHost>& host) {
  GtkWindow* window = internal::WindowOf(host);
  return window != nullptr && gtk_window_is_maximized(window);
}

void ClearCookies(const std::shared_ptr<WebEngine>& engine, std::function<void(Error)> done) {
  WebKitWebContext* ctx = internal::ContextOf(engine);
  // An engine of another type gets an error through done instead of a WebKit call.
  if (ctx == nullptr) {
    if (done) done(Error::New("clear cookies: not a web engine of this desktop"));
    return;
  }
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(ctx);
  auto* pending = new std::function<void(Error)>(std::move(done));
  // done moves to the heap for the asynchronous clear and is reclaimed in the completion. A
  // timespan of 0 clears cookies of any age.
  webkit_website_data_manager_clear(
      manager, WEBKIT_WEBSITE_DATA_COOKIES, 0, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Error)>> callback(static_cast<std::function<void(Error)>*>(data));
        GError* error = nullptr;
        // A default Error means success. It is set only when the finish call reports failure.
        Error outcome;
        if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
          outcome = Errorf("clear cookies: %s", error != nullptr ? error->message : "unknown error");
          if (error != nullptr) g_error_free(error);
        }
        if (*callback) (*callback)(outcome);
      },
      pending);
}

namespace internal {
GtkWindow* WindowOf(const std::shared_ptr<WebViewHost>& host) {
  // A null host or one of another type gives null here instead of a bad cast.
  auto* h = dynamic_cast<GtkWebViewHost*>(host.get());
  return h != nullptr ? h->Window() : nullptr;
}
WebKitWebContext* ContextOf(const std::shared_ptr<WebEngine>& engine) {
  auto* e = dynamic_cast<GtkWebEngine*>(engine.get());
  return e != nullptr ? e->Context() : nullptr;
}
}  // namespace internal

}  // namespace tav::platform::gtk
