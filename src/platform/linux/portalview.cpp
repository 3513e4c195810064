// The portal view on WebKitGTK. WebKit gives its navigations no ids, so the view numbers them
// itself: every WEBKIT_LOAD_STARTED of the main frame begins navigation n+1, and every report of
// the view (document ready or navigation failed) names the navigation it belongs to, so that
// each navigation is reported exactly once and reports of older navigations are ignored. The
// HTTP status comes from the main resource's response (its policy decision, or the main resource
// once the load has finished); 403, 429 and 503 fail the navigation.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/diag/diag.h"
#include "platform/linux/internal.h"
#include "platform/linux/linux.h"

namespace tav::platform::gtk {
namespace {

// Names that Bind treats specially: page-ready and submit-failed callbacks are kept in fields and
// called by the view itself, not registered as message handlers.
constexpr const char* kPageReady = "__tavolendaPageReady";
constexpr const char* kSubmitFailed = "__tavolendaSubmitFailed";
constexpr const char* kNavigationFailed = "__tavolendaNavigationFailed";
// Message handlers that the constructor registers for the page scripts to post to.
constexpr const char* kDocumentReady = "__tavolendaWindowsDocumentReady";
constexpr const char* kWindowsSubmitFailed = "__tavolendaWindowsSubmitFailed";
// The view's own message: a document's content has loaded (the document is then asked to report).
constexpr const char* kDocumentLoaded = "__tavolendaDocumentLoaded";

// Runs in the top frame only, and only when the kDocumentLoaded handler exists in this script
// world. It posts an empty message once, at DOMContentLoaded or immediately if the document has
// already left the loading state.
constexpr const char* kDocumentLoadedScript = R"JS((function(){
var w=window,k=w.webkit,h=k&&k.messageHandlers&&k.messageHandlers.__tavolendaDocumentLoaded;
if(!h||w.top!==w)return;
var d=document,f=function(){h.postMessage("");};
if(d.readyState==="loading")d.addEventListener("DOMContentLoaded",f,{once:true});else f();
})();
)JS";

// The whole text has to be decimal digits that fit in 64 bits: "42" gives 42, while "", "42x" and
// "-1" give nothing.
std::optional<std::uint64_t> ParseID(const std::string& text) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return v;
}

// Anything unparsable, including an empty string, gives 0, which the view treats as an unknown
// status.
int ParseStatus(const std::string& text) {
  int v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end) return 0;
  return v;
}

// These statuses fail a navigation, through navigation_failed_, instead of reporting its document.
bool Refused(int status) { return status == 403 || status == 429 || status == 503; }

// The arguments a page posted as one array, each converted to text.
std::vector<std::string> ArgsOf(JSCValue* value) {
  std::vector<std::string> out;
  auto text = [](JSCValue* v) {
    std::string s;
    if (jsc_value_is_undefined(v) || jsc_value_is_null(v)) return s;
    char* c = jsc_value_to_string(v);
    if (c != nullptr) s = c;
    g_free(c);
    return s;
  };
  if (!jsc_value_is_array(value)) {
    out.push_back(text(value));
    return out;
  }
  JSCValue* length = jsc_value_object_get_property(value, "length");
  int n = jsc_value_to_int32(length);
  g_object_unref(length);
  for (int i = 0; i < n; i++) {
    JSCValue* item = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
    out.push_back(text(item));
    g_object_unref(item);
  }
  return out;
}

class GtkPortalView;

// The data pointer of one script-message connection. entries_ owns it, so it outlives the
// connection, and the teardown disconnects by this pointer.
struct HandlerEntry {
  GtkPortalView* view;
  std::string name;
};

class GtkPortalView final : public PortalView {
 public:
  GtkPortalView(WebKitWebContext* context, const PortalViewOptions& options)
      : world_(options.world), scripts_(options.scripts) {
    // The view, the window and the content manager each hold a reference owned by this object
    // (ref_sink takes over the floating ones), and TearDownViewWindow drops all three.
    ucm_ = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    if (!options.user_agent.empty()) webkit_settings_set_user_agent(settings, options.user_agent.c_str());
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm_,
                                         "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_ref_sink(view_);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    // Connected with this as data, so the teardown's disconnect-by-data on the view removes
    // exactly these handlers.
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkPortalView::OnLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkPortalView::OnLoadFailed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkPortalView::OnDecidePolicy), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkPortalView::OnContextMenu), this);
    // Closing the window by hand only hides it: the view lives until Destroy.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&gtk_widget_hide_on_delete), nullptr);

    Handle(kDocumentReady);
    Handle(kWindowsSubmitFailed);
    Handle(kDocumentLoaded);
    AddScript(scripts_.document_start);
    AddScript(kDocumentLoadedScript);
  }

  // After Destroy everything has already been released. Otherwise the teardown may be posted,
  // because this destructor can run on any thread.
  ~GtkPortalView() override {
    if (destroyed_) return;
    // The last reference may go on another thread; the widgets are torn down on the UI thread.
    internal::TearDownViewWindow(window_, view_, ucm_, this, std::move(entries_));
  }

  // page_ready_ and submit_failed_ are only stored, since Deliver and SubmitFailed call them.
  // navigation_failed_ is stored and also registered, so the view and the page can both report a
  // failure.
  void Bind(const std::string& name, BoundFunction fn) override {
    if (destroyed_) return;
    if (name == kPageReady) {
      page_ready_ = std::move(fn);
      return;
    }
    if (name == kSubmitFailed) {
      submit_failed_ = std::move(fn);
      return;
    }
    if (name == kNavigationFailed) navigation_failed_ = fn;
    bound_.emplace_back(name, std::move(fn));
    Handle(name);
  }

  void Init(const std::string& script) override {
    if (!destroyed_) AddScript(script);
  }

  // Reset to id 0 so that no navigation is open until WEBKIT_LOAD_STARTED assigns the next id, and
  // reports arriving in between are ignored.
  void Navigate(const std::string& url) override {
    if (destroyed_) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      ResetLocked(0);
    }
    webkit_web_view_load_uri(view_, url.c_str());
  }

  void Eval(const std::string& script) override {
    if (destroyed_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), world_.c_str(),
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // Tags the script with the current document's navigation id and the evaluation count, which
  // SubmitFailed later checks before passing a failure on.
  void EvalInCurrentDocument(const std::string& script) override {
    if (destroyed_) return;
    std::uint64_t doc = 0, eval = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      doc = document_id_;
      eval = evaluation_;
    }
    Eval(scripts_.wrap_submission(doc, eval, script));
  }

  // Holding callback_mu_ keeps reports from being delivered between the counter bump and the
  // caller's registration. The bump makes submit failures from earlier evaluations stale.
  bool RegisterNavigation(bool reset, const std::function<bool()>& registration) override {
    std::lock_guard<std::mutex> cb(callback_mu_);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (reset) ResetLocked(0);
      evaluation_++;
    }
    return registration();
  }

  void Show() override {
    if (destroyed_) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void Hide() override {
    if (destroyed_) return;
    gtk_window_set_keep_above(GTK_WINDOW(window_), FALSE);
    gtk_widget_hide(window_);
  }

  // Called on the UI thread, so the teardown runs immediately. The callbacks are cleared before
  // the OnEnded functions run, so none of them can reach the dead view.
  void Destroy() override {
    if (destroyed_) return;
    destroyed_ = true;
    webkit_web_view_stop_loading(view_);
    internal::TearDownViewWindow(window_, view_, ucm_, this, std::move(entries_));  // at once: UI thread
    entries_.clear();
    window_ = nullptr;
    view_ = nullptr;
    ucm_ = nullptr;
    page_ready_ = nullptr;
    submit_failed_ = nullptr;
    navigation_failed_ = nullptr;
    bound_.clear();
    // Moved out first, so the list is already empty while the callbacks run.
    auto ended = std::move(ended_);
    for (auto& fn : ended) fn();
  }

  // Registering after Destroy calls fn immediately instead of storing it.
  void OnEnded(std::function<void()> fn) override {
    if (destroyed_) {
      fn();
      return;
    }
    ended_.push_back(std::move(fn));
  }

 private:
  // Every script is injected at document start into the top frame only, in the view's own world.
  void AddScript(const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, script);
    webkit_user_script_unref(script);
  }

  // The signal detail restricts the connection to messages posted under this name.
  void Handle(const std::string& name) {
    auto entry = std::make_shared<HandlerEntry>(HandlerEntry{this, name});
    std::string signal = "script-message-with-reply-received::" + name;
    g_signal_connect(ucm_, signal.c_str(), G_CALLBACK(&GtkPortalView::OnScriptMessage), entry.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, name.c_str(), world_.c_str())) {
      diag::Line("WEBVIEW", "script message handler " + name + " could not be registered");
    }
    entries_.push_back(std::move(entry));
  }

  // Under mu_: a new navigation `id` (0: requested, not yet started).
  void ResetLocked(std::uint64_t id) {
    navigation_id_ = id;
    delivered_id_ = 0;
    document_id_ = 0;
    native_status_ = 0;
    committed_ = false;
    finished_ = false;
    document_url_.clear();
    document_html_.clear();
  }

  // Under mu_: the navigation in progress awaits its report.
  bool OpenLocked(std::uint64_t id) const { return id != 0 && id == navigation_id_ && delivered_id_ != id; }

  // Asks the current document to report itself, when it belongs to the open navigation.
  void AskReady() {
    // Requires a committed document, so the previous page is never asked to report for a new
    // navigation.
    std::uint64_t id = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!OpenLocked(navigation_id_) || !committed_) return;
      id = navigation_id_;
    }
    Eval(scripts_.ready_request(id));
  }

  // Reports navigation `status` with its document, under callback_mu_.
  void Deliver(int status, std::string url, std::string html) {
    if (Refused(status)) {
      if (navigation_failed_) navigation_failed_({std::to_string(status)});
      return;
    }
    if (page_ready_) page_ready_({std::move(url), std::move(html)});
  }

  // Expects args as navigation id, url, html and status. A page status of 0 falls back to the main
  // resource's status. With no status while the load is still running, the document is stashed for
  // Complete to deliver.
  void DocumentReady(std::vector<std::string> args) {
    if (args.size() < 4) return;
    auto id = ParseID(args[0]);
    if (!id) return;
    int status = ParseStatus(args[3]);
    std::lock_guard<std::mutex> cb(callback_mu_);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!OpenLocked(*id)) return;
      document_id_ = *id;
      if (status == 0) status = native_status_;
      // Documents that are not served over HTTP have no status once their load has finished.
      if (status == 0 && !finished_) {
        document_url_ = std::move(args[1]);
        document_html_ = std::move(args[2]);
        return;
      }
      delivered_id_ = *id;
    }
    Deliver(status, std::move(args[1]), std::move(args[2]));
  }

  // The load of the open navigation has finished with `status` (0: unknown).
  void Complete(int status) {
    std::string url, html;
    {
      std::lock_guard<std::mutex> cb(callback_mu_);
      bool reported = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        // AskReady is called after the locks have been released, so a failed or repeated
        // completion asks nothing.
        if (!OpenLocked(navigation_id_)) return;
        finished_ = true;
        if (status != 0) native_status_ = status;
        status = native_status_;
        if (document_id_ == navigation_id_) {
          reported = true;
          delivered_id_ = navigation_id_;
          url = std::move(document_url_);
          html = std::move(document_html_);
        }
      }
      if (reported) {
        Deliver(status, std::move(url), std::move(html));
        return;
      }
    }
    AskReady();
  }

  // Closes the navigation, so a document report or completion that arrives later is ignored.
  void Fail(const std::string& message) {
    std::lock_guard<std::mutex> cb(callback_mu_);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!OpenLocked(navigation_id_)) return;
      delivered_id_ = navigation_id_;
    }
    if (navigation_failed_) navigation_failed_({message});
  }

  // Expects args as document id, evaluation count and message, and passes the failure on only when
  // both ids are current.
  void SubmitFailed(const std::vector<std::string>& args) {
    if (args.size() < 3) return;
    auto doc = ParseID(args[0]);
    auto eval = ParseID(args[1]);
    if (!doc || !eval) return;
    std::lock_guard<std::mutex> cb(callback_mu_);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (*doc != navigation_id_ || *eval != evaluation_) return;
    }
    if (submit_failed_) submit_failed_({args[2]});
  }

  // Returns 0 when there is no main resource or no response yet.
  int MainResourceStatus() const {
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view_);
    if (resource == nullptr) return 0;
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    return response != nullptr ? static_cast<int>(webkit_uri_response_get_status_code(response)) : 0;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    auto* self = static_cast<GtkPortalView*>(data);
    switch (ev) {
      case WEBKIT_LOAD_STARTED: {
        std::lock_guard<std::mutex> g(self->mu_);
        // counter_ is never reset, so ids start at 1, never repeat, and never clash with 0 meaning
        // "requested".
        self->ResetLocked(++self->counter_);
        break;
      }
      case WEBKIT_LOAD_REDIRECTED:
        break;
      case WEBKIT_LOAD_COMMITTED: {
        int status = self->MainResourceStatus();
        std::lock_guard<std::mutex> g(self->mu_);
        if (!self->OpenLocked(self->navigation_id_)) break;
        self->committed_ = true;
        // The response policy decision takes precedence; the committed resource only fills in a
        // status that is still unknown.
        if (self->native_status_ == 0) self->native_status_ = status;
        break;
      }
      case WEBKIT_LOAD_FINISHED:
        self->Complete(self->MainResourceStatus());
        break;
    }
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* self = static_cast<GtkPortalView*>(data);
    std::string message =
        error != nullptr ? Sprintf("WebKit error %d (%s)", error->code, error->message) : std::string("WebKit error");
    self->Fail(message);
    // No error page: it would be a navigation of its own, and nobody sees this window.
    return TRUE;
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    // Only the response to the main frame's main resource is recorded. Returning FALSE leaves the
    // decision to WebKit's default policy.
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* d = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(d)) return FALSE;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(d);
    int status = response != nullptr ? static_cast<int>(webkit_uri_response_get_status_code(response)) : 0;
    auto* self = static_cast<GtkPortalView*>(data);
    std::lock_guard<std::mutex> g(self->mu_);
    if (self->OpenLocked(self->navigation_id_)) self->native_status_ = status;
    return FALSE;
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Returning TRUE suppresses the context menu.
    return TRUE;
  }

  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto* entry = static_cast<HandlerEntry*>(data);
    // Replies with undefined straight away, so the page's postMessage promise settles whatever the
    // handler does.
    JSCValue* undefined = jsc_value_new_undefined(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, undefined);
    g_object_unref(undefined);
    GtkPortalView* self = entry->view;
    // Messages that arrive after Destroy are dropped.
    if (self->destroyed_) return TRUE;
    std::vector<std::string> args = ArgsOf(value);
    const std::string& name = entry->name;
    if (name == kDocumentReady) {
      self->DocumentReady(std::move(args));
    } else if (name == kWindowsSubmitFailed) {
      self->SubmitFailed(args);
    } else if (name == kDocumentLoaded) {
      self->AskReady();
    } else {
      for (auto& [n, fn] : self->bound_) {
        if (n == name) {
          // Copied before the call, so a Bind made inside it that grows bound_ cannot destroy the
          // function while it runs.
          auto call = fn;
          call(args);
          break;
        }
      }
    }
    return TRUE;
  }

  std::string world_;
  PortalScripts scripts_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  // UI thread only:
  bool destroyed_ = false;
  std::uint64_t counter_ = 0;
  std::vector<std::shared_ptr<HandlerEntry>> entries_;
  std::vector<std::pair<std::string, BoundFunction>> bound_;
  // Stored apart from bound_, because the view's own reports call them.
  BoundFunction page_ready_, submit_failed_, navigation_failed_;
  std::vector<std::function<void()>> ended_;

  // Held while a report is decided and delivered, and while a navigation is registered.
  std::mutex callback_mu_;
  // Guards the navigation state below.
  std::mutex mu_;
  std::uint64_t navigation_id_ = 0;  // the navigation in progress; 0: requested, not yet started
  std::uint64_t delivered_id_ = 0;   // the navigation whose report has been delivered
  std::uint64_t document_id_ = 0;    // the navigation whose document has reported its content
  std::string document_url_, document_html_;
  int native_status_ = 0;   // the main resource's HTTP status; 0 while unknown
  bool committed_ = false;  // the navigation's document has replaced the previous one
  bool finished_ = false;   // the navigation's load has finished
  // Counts registered navigations, and a submit failure matches only the current count.
  std::uint64_t evaluation_ = 0;
};

}  // namespace

Result<std::shared_ptr<PortalView>> NewPortalView(const std::shared_ptr<WebEngine>& engine,
                                                  const PortalViewOptions& options) {
  WebKitWebContext* context = internal::ContextOf(engine);
  if (context == nullptr) return Error::New("portal view: no web engine");
  // Both are required, because AskReady and EvalInCurrentDocument call them without checking.
  if (!options.scripts.ready_request || !options.scripts.wrap_submission) {
    return Error::New("portal view: page scripts missing");
  }
  return std::shared_ptr<PortalView>(std::make_shared<GtkPortalView>(context, options));
}

}  // namespace tav::platform::gtk
