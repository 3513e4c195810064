// Runs the shared case table in a hidden WebKitGTK web view, set up as the background browser
// sets itself up: the document-start scripts and the evaluated scripts in an isolated script
// world, the native functions as script message handlers of that world. Fixture pages record
// every form submission (and cancel it) in a page global that the page's own world reads back.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pagescripts/browsertest/cases.h"
#include "pagescripts/pagescripts.h"

namespace tav::pagescripts::browsertest {
namespace {

using nlohmann::json;

// Script world shared by the document-start scripts, the message handlers and isolated
// evaluations; the page's own scripts run outside it.
constexpr char kWorld[] = "tavolenda-test";
constexpr gint64 kWaitLimitMicros = 30 * G_USEC_PER_SEC;  // only against hanging, never asserted

// Lowercase hex, two digits per byte, so "A\n" becomes "410a"; used to compare request bodies
// through an HTTP header.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Decodes the base64 body of a fetch result into raw bytes, keeping any NUL bytes.
std::string FromBase64(const std::string& text) {
  gsize length = 0;
  guchar* data = g_base64_decode(text.c_str(), &length);
  std::string out(reinterpret_cast<const char*>(data), length);
  g_free(data);
  return out;
}

// Owns a hidden web view set up like the background browser and records every native message by
// handler name; loads and evaluations finish by spinning the default main context through
// SpinUntil.
class WebKitPage {
 public:
  explicit WebKitPage(const json& document_start) {
    manager_ = webkit_user_content_manager_new();
    for (std::string_view name : kNativeBindings) {
      // Each Slot carries the page and the handler name to OnMessage; slots_ keeps it alive while
      // the signal can fire.
      auto slot = std::make_unique<Slot>(Slot{this, std::string(name)});
      std::string signal = "script-message-received::" + slot->name;
      g_signal_connect(manager_, signal.c_str(), reinterpret_cast<GCallback>(&WebKitPage::OnMessage), slot.get());
      EXPECT_TRUE(
          webkit_user_content_manager_register_script_message_handler_in_world(manager_, slot->name.c_str(), kWorld));
      slots_.push_back(std::move(slot));
    }
    // Order matters: the prelude must come before the readiness script, which captures the
    // forwarder globals when it starts.
    for (const json& source : document_start) {
      WebKitUserScript* script =
          webkit_user_script_new_for_world(source.get<std::string>().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager_, script);
      webkit_user_script_unref(script);
    }
    view_ =
        reinterpret_cast<WebKitWebView*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager_, nullptr));
    g_signal_connect(view_, "load-changed", reinterpret_cast<GCallback>(&WebKitPage::OnLoadChanged), this);
    g_signal_connect(view_, "load-failed", reinterpret_cast<GCallback>(&WebKitPage::OnLoadFailed), this);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);  // never shown
    gtk_container_add(reinterpret_cast<GtkContainer*>(window_), reinterpret_cast<GtkWidget*>(view_));
  }
  ~WebKitPage() {
    // Destroying the window also destroys the view it contains.
    gtk_widget_destroy(window_);
    g_object_unref(manager_);
  }
  WebKitPage(const WebKitPage&) = delete;
  WebKitPage& operator=(const WebKitPage&) = delete;

  // Waits, running the main loop, until `done` holds; false when the wait limit passed.
  bool SpinUntil(const std::function<bool()>& done) {
    // Two limits: the monotonic deadline ends the loop, and the timeout source wakes an iteration
    // that would otherwise block waiting for an event; with 30 s the source fires after 31 s.
    const gint64 limit = g_get_monotonic_time() + kWaitLimitMicros;
    bool expired = false;
    guint source = g_timeout_add_seconds(
        kWaitLimitMicros / G_USEC_PER_SEC + 1,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired && g_get_monotonic_time() < limit) g_main_context_iteration(nullptr, TRUE);
    // An expired source already removed itself by returning G_SOURCE_REMOVE, so it is removed here
    // only while still pending.
    if (!expired) g_source_remove(source);
    return done();
  }

  void LoadHTML(const std::string& html, const std::string& base) {
    // Clears messages and load state first, so results from the previous page cannot satisfy the
    // wait.
    Reset();
    // The base URL becomes the document's location, which the scripts report as the page URL.
    webkit_web_view_load_html(view_, html.c_str(), base.c_str());
    ASSERT_TRUE(SpinUntil([&] { return finished_; })) << "page did not finish loading";
    ASSERT_EQ(load_error_, "");
  }

  void LoadURI(const std::string& uri) {
    Reset();
    webkit_web_view_load_uri(view_, uri.c_str());
    ASSERT_TRUE(SpinUntil([&] { return finished_; })) << "page did not finish loading";
    ASSERT_EQ(load_error_, "");
  }

  // Evaluates in the scripts' world (isolated) or the page's own; returns the result as JSON.
  json Eval(const std::string& script, bool isolated) {
    // Filled by the completion callback; the default "null" stays when the result has no JSON
    // form.
    struct State {
      bool done = false;
      std::string json_text = "null";
      std::string error;
    } state;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), isolated ? kWorld : nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* st = static_cast<State*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(reinterpret_cast<WebKitWebView*>(source), result, &error);
          if (!value) {
            st->error = error ? error->message : "unknown error";
            if (error) g_error_free(error);
          } else {
            if (char* text = jsc_value_to_json(value, 0)) {
              st->json_text = text;
              g_free(text);
            }
            g_object_unref(value);
          }
          st->done = true;
        },
        &state);
    EXPECT_TRUE(SpinUntil([&] { return state.done; })) << "evaluation did not finish";
    EXPECT_EQ(state.error, "") << script;
    // Parsed without exceptions: unparsable text gives a discarded value rather than a throw.
    return json::parse(state.json_text, nullptr, false);
  }

  // Lets every message the page posted so far arrive: messages keep their order, so once a
  // marker posted now has arrived, all earlier ones have.
  void Flush() {
    // Example: with one kPageLoaded message recorded, the marker makes two, the wait ends, and
    // popping the last entry leaves the original one.
    std::size_t before = messages[std::string(kPageLoaded)].size();
    // Runs in kWorld, where the prelude's forwarder exists, so the marker takes the same message
    // path as the page's earlier posts.
    Eval("window.__tavolendaPageLoaded(\"flush\");", true);
    ASSERT_TRUE(SpinUntil([&] { return messages[std::string(kPageLoaded)].size() > before; }));
    messages[std::string(kPageLoaded)].pop_back();
  }

  // Handler name to the argument arrays it received, in arrival order; cleared by each load.
  std::map<std::string, std::vector<json>> messages;

 private:
  // User data for one handler's signal connection.
  struct Slot {
    WebKitPage* page;
    std::string name;
  };

  void Reset() {
    messages.clear();
    finished_ = false;
    load_error_.clear();
  }

  // The value is the array the prelude's forwarder posted; a value with no JSON form is stored as
  // null.
  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* slot = static_cast<Slot*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_json(value, 0);
    slot->page->messages[slot->name].push_back(json::parse(text ? text : "null", nullptr, false));
    g_free(text);
  }
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<WebKitPage*>(data)->finished_ = true;
  }
  // Records the failure so LoadHTML and LoadURI can assert on it; returning FALSE leaves the
  // signal to further handlers.
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    static_cast<WebKitPage*>(data)->load_error_ = std::string(uri) + ": " + error->message;
    return FALSE;
  }

  WebKitUserContentManager* manager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::vector<std::unique_ptr<Slot>> slots_;
  bool finished_ = false;
  std::string load_error_;
};

class WebKitPageScripts : public testing::Test {
 protected:
  // Runs once per suite: GTK needs a display, and the parsed table is shared by every test through
  // the static pointer.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under Xvfb (DISPLAY must be set)";
    Result<json> loaded = LoadCases();
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    cases = new json(std::move(*loaded));
  }
  static void TearDownTestSuite() {
    delete cases;
    cases = nullptr;
  }
  static json* cases;
};
json* WebKitPageScripts::cases = nullptr;

TEST_F(WebKitPageScripts, CaseTable) {
  const json& table = *cases;
  // Port 1 on loopback only fills the fetch base; this test runs no fetch scripts.
  Result<json> scripts = BuildScripts(table, "http://127.0.0.1:1");
  ASSERT_TRUE(scripts.ok()) << scripts.error().Message();
  WebKitPage page(scripts->at("documentStart"));
  const std::string base = table.at("baseURL");
  const std::string ready_name(kWindowsDocumentReady), failed_name(kWindowsSubmitFailed);

  for (std::size_t i = 0; i < table.at("cases").size(); i++) {
    const json& c = table.at("cases")[i];
    SCOPED_TRACE(c.at("name").get<std::string>());
    // The recorder from the table goes into the head, so it runs before the case's body markup.
    page.LoadHTML("<!DOCTYPE html><html><head>" + table.at("recorder").get<std::string>() + "</head><body>" +
                      c.at("html").get<std::string>() + "</body></html>",
                  base);
    // Waits until every message posted during loading has arrived before they are checked.
    page.Flush();
    // The top document announced itself once; the report it tried while loading was dropped.
    EXPECT_EQ(page.messages[std::string(kPageLoaded)], std::vector<json>{json::array({base})});
    EXPECT_TRUE(page.messages[ready_name].empty()) << json(page.messages[ready_name]).dump();
    // No id is stored yet, because the early report returned while the document was loading.
    EXPECT_EQ(page.Eval("window.__tavolendaNativeDocumentID === undefined", true), json(true));

    // The document is complete now, so it stores kNavigationID and reports itself once.
    page.Eval(scripts->at("documentReady"), true);
    ASSERT_TRUE(page.SpinUntil([&] { return !page.messages[ready_name].empty(); })) << "document did not report";
    const json& ready = page.messages[ready_name].front();
    ASSERT_EQ(ready.size(), 4u) << ready.dump();
    EXPECT_EQ(ready[0], std::to_string(kNavigationID));
    EXPECT_EQ(ready[1], base);
    // The outerHTML of the root element starts at <html>, without the doctype, and includes the
    // recorder's __clicks code.
    EXPECT_TRUE(ready[2].get<std::string>().rfind("<html>", 0) == 0 &&
                ready[2].get<std::string>().find("__clicks") != std::string::npos)
        << ready[2];
    EXPECT_EQ(ready[3], 0) << "WebKit's navigation timing has no response status";
    EXPECT_EQ(page.Eval("window.__tavolendaNativeDocumentID", true), json(std::to_string(kNavigationID)));

    // Wrappers were built in case order, so index i is this case's wrapper.
    page.Eval(scripts->at("wrappers")[i], true);
    page.Flush();
    // Read in the page's own world, where the recorder keeps its clicks; the isolated world has
    // its own window globals.
    EXPECT_EQ(page.Eval("window.__clicks", false), c.at("clicked"));
    json want = json::array();
    for (const json& message : c.at("reports")) {
      // Each expected report is [document id, evaluation, message], as sent through the wrapper's
      // __tavolendaSubmitFailed.
      want.push_back(json::array({std::to_string(kNavigationID), std::to_string(kEvaluation), message}));
    }
    EXPECT_EQ(json(page.messages[failed_name]), want);
    // Submitting must not make the document report again.
    EXPECT_EQ(page.messages[ready_name].size(), 1u);
  }
}

TEST_F(WebKitPageScripts, FetchInThePage) {
  const json& spec = cases->at("fetch");
  const std::string echo_body = EchoBody(spec.at("bodyLength").get<std::size_t>());
  httplib::Server server;
  server.set_keep_alive_max_count(1);  // so that stopping never waits for an idle connection
  server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    // The cookie set here must come back with the in-page fetch, which shows that credentials are
    // sent.
    res.set_header("Set-Cookie", "tav=c1; Path=/");
    res.set_content("<!DOCTYPE html><html><body><p>portal</p></body></html>", "text/html");
  });
  server.Post("/redirect", [](const httplib::Request&, httplib::Response& res) {
    // A 307 keeps the method and body, so the request arrives at /echo as the same POST.
    res.status = 307;
    res.set_header("Location", "/echo");
  });
  // Reflects the method, cookie, custom header and body (as hex) in response headers, and answers
  // with the echo body bytes.
  server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Echo-Method", req.method);
    res.set_header("X-Echo-Cookie", req.get_header_value("Cookie"));
    res.set_header("X-Echo-Custom", req.get_header_value("X-Custom"));
    res.set_header("X-Echo-Body-Hex", Hex(req.body));
    res.set_content(echo_body, "application/octet-stream");
  });
  // Binds to a free loopback port before serving, so the URL is known before the thread starts.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  Result<json> scripts = BuildScripts(*cases, base);
  ASSERT_TRUE(scripts.ok()) << scripts.error().Message();
  {
    WebKitPage page(scripts->at("documentStart"));
    // Loading from the server makes the fetches same-origin and stores the cookie.
    page.LoadURI(base + "/page");
    for (const json& script : scripts->at("fetch")) page.Eval(script, true);
    const std::string name(kDeliverFetchResult);
    EXPECT_TRUE(page.SpinUntil([&] { return page.messages[name].size() >= 2; })) << "results did not arrive";

    std::map<std::string, json> by_id;
    // Results may arrive in any order; keying them by request id, their first element, pairs them
    // with the requests.
    for (const json& m : page.messages[name]) by_id[m.at(0).get<std::string>()] = m;
    const json& ok_request = spec.at("requests")[0];
    const json& bad_request = spec.at("requests")[1];
    ASSERT_TRUE(by_id.count(ok_request.at("id"))) << json(page.messages[name]).dump();
    ASSERT_TRUE(by_id.count(bad_request.at("id"))) << json(page.messages[name]).dump();

    const json& ok = by_id[ok_request.at("id")];
    ASSERT_EQ(ok.size(), 6u);
    EXPECT_EQ(ok[1], 200);
    // The final URL after the redirect.
    EXPECT_EQ(ok[2], base + "/echo");
    EXPECT_TRUE(FromBase64(ok[3].get<std::string>()) == echo_body) << "body differs";
    json headers = json::parse(ok[4].get<std::string>());
    EXPECT_EQ(headers.value("x-echo-method", ""), "POST");
    EXPECT_NE(headers.value("x-echo-cookie", "").find("tav=c1"), std::string::npos) << headers.dump();
    EXPECT_EQ(headers.value("x-echo-custom", ""), ok_request.at("headers").at("X-Custom"));
    EXPECT_EQ(headers.value("x-echo-body-hex", ""), Hex(ok_request.at("body").get<std::string>()));
    EXPECT_EQ(headers.value("content-type", ""), "application/octet-stream");
    EXPECT_EQ(ok[5], "");

    const json& bad = by_id[bad_request.at("id")];
    ASSERT_EQ(bad.size(), 6u);
    // A failed request reports status 0, an empty url, body and headers, and a non-empty error
    // text.
    EXPECT_EQ(bad[1], 0);
    EXPECT_EQ(bad[2], "");
    EXPECT_EQ(bad[3], "");
    EXPECT_EQ(bad[4], "");
    EXPECT_NE(bad[5], "");
  }
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace tav::pagescripts::browsertest
