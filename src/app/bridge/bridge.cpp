/*
 * Connects the application's pages in a web view to native code: bound methods, events in both
 * directions, opening links and window functions. Install puts a page script into the page's world
 * and a relay into a separate script world, both only for URIs under the application prefix, and
 * registers a message handler that only the relay can reach. A page call goes as a window message
 * to the relay, then to the native handler and Handle, which answers through the ScriptReply. Emit
 * runs script in the relay world that posts the event on to the page script. View callbacks hold
 * only a weak pointer to the shared State.
 */
#include "app/bridge/bridge.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "base/diag/diag.h"

namespace tav::bridge {

using nlohmann::json;

// Shared by the Bridge and, through weak pointers, by the view callbacks; pool tasks copy what
// they need instead of holding it.
struct Bridge::State {
  std::shared_ptr<platform::WebViewHost> view;
  std::shared_ptr<platform::Desktop> desktop;
  std::shared_ptr<WorkerPool> pool;
  std::map<std::string, BoundMethod> methods;
  std::string app_prefix;
  // Set on each committed navigation; atomic because Emit may read it from any thread.
  std::atomic<bool> app_page{false};
  std::atomic<bool> closed{false};
  // Read only by Handle on the UI thread; set before Install.
  WindowRuntime window;

  struct Listener {
    std::function<void(const json&)> fn;
    // A once listener is removed in the same locked pass that picks it up for delivery.
    bool once = false;
  };
  std::mutex mu;
  std::multimap<std::string, std::shared_ptr<Listener>> listeners;

  bool IsAppUri(const std::string& uri) const { return uri.rfind(app_prefix, 0) == 0; }
  // The committed URI is checked as well as the flag, so both must agree that an application page
  // is shown, and the bridge must not be closed.
  bool Open() const { return !closed.load() && app_page.load() && IsAppUri(view->CommittedUri()); }
};

namespace {

// Compact output; invalid UTF-8 is replaced instead of throwing, so an odd string cannot break a
// reply or an event script.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string OkReply(const json& value) { return Dump(json{{"ok", true}, {"value", value}}); }
std::string ErrReply(const std::string& message) { return Dump(json{{"ok", false}, {"error", message}}); }

// Addresses the page may hand to the system browser.
bool OpenableUrl(const std::string& url) {
  for (const char* prefix : {"http://", "https://", "mailto:"}) {
    std::string p = prefix;
    if (url.size() > p.size() && url.compare(0, p.size(), p) == 0) return true;
  }
  return false;
}

}  // namespace

Bridge::Bridge(std::shared_ptr<platform::WebViewHost> view, std::shared_ptr<platform::Desktop> desktop,
               std::shared_ptr<WorkerPool> pool, std::vector<BoundMethod> methods, std::string app_prefix)
    : s_(std::make_shared<State>()) {
  s_->view = std::move(view);
  s_->desktop = std::move(desktop);
  s_->pool = std::move(pool);
  // map::emplace keeps the first method of a duplicate name; the key is copied out before m is
  // moved into the map.
  for (auto& m : methods) {
    std::string name = m.name;
    s_->methods.emplace(std::move(name), std::move(m));
  }
  s_->app_prefix = std::move(app_prefix);
}

// Marks the state closed, so a callback that locked it during destruction still refuses calls.
Bridge::~Bridge() { Close(); }

bool Bridge::OnAppPage() const { return s_->Open(); }

void Bridge::Close() { s_->closed = true; }

void Bridge::SetWindowRuntime(WindowRuntime runtime) { s_->window = std::move(runtime); }

void Bridge::Install() {
  std::vector<std::string> names;
  for (const auto& [name, m] : s_->methods) names.push_back(name);
  std::string scheme = s_->app_prefix.substr(0, s_->app_prefix.find(':') + 1);
  std::vector<std::string> allow{s_->app_prefix + "*"};
  // The page API goes into the page's default world and the relay into the separate world; the
  // allow list limits both to the application prefix.
  s_->view->AddDocumentStartScript(PageScript(names, scheme), "", allow);
  s_->view->AddDocumentStartScript(RelayScript(scheme), kRelayWorld, allow);

  // The view may call these after the Bridge is gone; the weak pointer then fails to lock, the
  // load callback returns and Handle rejects the message.
  std::weak_ptr<State> weak = s_;
  s_->view->OnLoadEvent([weak](platform::LoadEvent ev, const std::string& uri) {
    auto s = weak.lock();
    if (!s) return;
    // The old document stays in charge until the new one commits; a failed navigation keeps it.
    if (ev == platform::LoadEvent::kCommitted) s->app_page = s->IsAppUri(uri);
  });

  s_->view->AddScriptMessageHandler(kHandlerName, kRelayWorld,
                                    [weak](std::string body, std::unique_ptr<platform::ScriptReply> reply) {
                                      // Shared so the reply can be captured by the pool tasks
                                      // below and still be used by the exception path.
                                      std::shared_ptr<platform::ScriptReply> r(std::move(reply));
                                      try {
                                        Handle(weak.lock(), body, r);
                                      } catch (const std::exception& e) {
                                        // A field of the wrong JSON type; the page gets an answer, the UI thread
                                        // carries on.
                                        r->Return(ErrReply(Sprintf("malformed bridge message: %s", e.what())));
                                      }
                                    });
}

void Bridge::Handle(const std::shared_ptr<State>& s, const std::string& body,
                    const std::shared_ptr<platform::ScriptReply>& r) {
  // Covers a destroyed bridge, Close, and a committed document outside the prefix; the page sees a
  // rejected promise.
  if (!s || !s->Open()) {
    r->Reject("the application bridge is not available on this page");
    return;
  }
  json msg = json::parse(body, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string()) {
    r->Return(ErrReply("malformed bridge message"));
    return;
  }
  const std::string kind = msg["kind"].get<std::string>();
  // A missing or non-object body becomes an empty object, so the lookups below fall back to their
  // defaults.
  json payload = msg.value("body", json::object());
  if (!payload.is_object()) payload = json::object();

  if (kind == "call") {
    std::string method = payload.value("method", std::string());
    json args = payload.value("args", json::array());
    auto it = s->methods.find(method);
    if (it == s->methods.end()) {
      r->Return(ErrReply(Sprintf("unknown method %q", method)));
      return;
    }
    // A single non-array argument is wrapped: args 5 becomes [5].
    if (!args.is_array()) args = json::array({args});
    // The task copies the function, so it does not reach into State while it runs.
    auto call = it->second.call;
    bool queued = s->pool->Submit("bound method " + method, [r, call, args, method] {
      bool answered = false;
      // answered is set before Return, so a failure after the answer does not send a second reply.
      bool ran = diag::RunRecovered("bound method " + method, [&] {
        Result<json> res = call(args);
        answered = true;
        r->Return(res.ok() ? OkReply(res.value()) : ErrReply(res.error().Message()));
      });
      if (!ran && !answered) r->Return(ErrReply(method + ": internal error"));
    });
    // When Submit refuses the task, the reply is sent here instead.
    if (!queued) r->Return(ErrReply("the application is shutting down"));
    return;
  }

  if (kind == "emit") {
    std::string name = payload.value("name", std::string());
    json data = payload.contains("payload") ? payload["payload"] : json();
    std::vector<std::shared_ptr<State::Listener>> targets;
    {
      std::lock_guard<std::mutex> g(s->mu);
      auto [b, e] = s->listeners.equal_range(name);
      for (auto it = b; it != e;) {
        targets.push_back(it->second);
        it = it->second->once ? s->listeners.erase(it) : std::next(it);
      }
    }
    for (auto& l : targets) {
      s->pool->Submit("page event " + name, [l, data] { l->fn(data); });
    }
    // Answered at once, before any listener has run and even when none is registered.
    r->Return(OkReply(nullptr));
    return;
  }

  if (kind == "open") {
    std::string url = payload.value("url", std::string());
    if (!OpenableUrl(url)) {
      r->Return(ErrReply(Sprintf("refusing to open %q: only web and mail addresses", url)));
      return;
    }
    auto desktop = s->desktop;
    // Opening runs on the pool; only URLs that passed OpenableUrl reach the desktop.
    bool queued = s->pool->Submit("open url", [r, desktop, url] {
      Error err = desktop->OpenUrl(url);
      r->Return(err ? ErrReply(err.Message()) : OkReply(nullptr));
    });
    if (!queued) r->Return(ErrReply("the application is shutting down"));
    return;
  }

  if (kind == "window") {
    // GTK's window calls belong on this (the UI) thread, and each is quick.
    const std::string op = payload.value("op", std::string());
    const WindowRuntime& w = s->window;
    if ((op == "maximise" || op == "unmaximise") && w.set_maximised) {
      w.set_maximised(op == "maximise");
      r->Return(OkReply(nullptr));
    } else if (op == "is-maximised" && w.is_maximised) {
      r->Return(OkReply(w.is_maximised()));
    } else if (op == "quit" && w.quit) {
      // Answered before quit runs, so the reply goes out while the application is still running.
      r->Return(OkReply(nullptr));
      w.quit();
    } else {
      r->Return(ErrReply(Sprintf("window function %q is not available", op)));
    }
    return;
  }

  r->Return(ErrReply(Sprintf("unknown bridge request %q", kind)));
}

void Bridge::Emit(const std::string& name, const json& payload) {
  // Dropped, not queued, while another page is committed or the bridge is closed.
  if (!s_->Open()) return;
  // Name and payload are JSON-encoded into script literals; the guard skips delivery when the
  // relay's function is absent.
  std::string script = "globalThis.__tavolendaDeliver && globalThis.__tavolendaDeliver(" + Dump(json(name)) + ", " +
                       Dump(payload) + ");";
  // Runs in the relay world, where __tavolendaDeliver lives; a failure is only logged.
  s_->view->EvaluateScript(script, kRelayWorld, [name](Result<std::string> r) {
    if (!r.ok()) diag::Line("BRIDGE", "event " + name + " not delivered: " + r.error().Message());
  });
}

void Bridge::OnPageEvent(const std::string& name, std::function<void(const json&)> fn, bool once) {
  auto l = std::make_shared<State::Listener>();
  l->fn = std::move(fn);
  l->once = once;
  std::lock_guard<std::mutex> g(s_->mu);
  s_->listeners.emplace(name, std::move(l));
}

// The page's API, in the page's own world. Requests and answers travel as window messages to and
// from the relay; only the relay can reach the native side.
std::string Bridge::PageScript(const std::vector<std::string>& method_names, const std::string& scheme) {
  // Stops if the protocol is not the application scheme or the API already exists. Each request
  // gets a new id kept in pending until the relay's reply with that id settles it; a message that
  // cannot be cloned, such as a function argument, rejects at once. EventsOn wraps each callback
  // so the function it returns removes exactly that registration, and the API object is frozen and
  // non-configurable.
  return R"JS((function () {
  'use strict';
  if (location.protocol !== )JS" +
         Dump(json(scheme)) + R"JS( || window.tavolenda) return;
  var TAG = '__tavolendaBridge';
  var methods = )JS" +
         Dump(json(method_names)) + R"JS(;
  var pending = new Map();
  var listeners = new Map();
  var next = 1;
  function request(kind, body) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      var message = {};
      message[TAG] = 'request';
      message.id = id;
      message.kind = kind;
      message.body = body;
      try {
        window.postMessage(message, '*');
      } catch (err) {
        pending.delete(id);
        reject(String(err && err.message ? err.message : err));
      }
    });
  }
  window.addEventListener('message', function (event) {
    var data = event.data;
    if (event.source !== window || !data || typeof data !== 'object') return;
    if (data[TAG] === 'reply') {
      var p = pending.get(data.id);
      if (!p) return;
      pending.delete(data.id);
      if (data.ok) p.resolve(data.value); else p.reject(String(data.error));
    } else if (data[TAG] === 'event') {
      var set = listeners.get(data.name);
      if (!set) return;
      Array.from(set).forEach(function (cb) {
        try { cb(data.payload); } catch (err) { console.error(err); }
      });
    }
  });
  var App = {};
  methods.forEach(function (name) {
    App[name] = function () {
      return request('call', { method: name, args: Array.prototype.slice.call(arguments) });
    };
  });
  var runtime = {
    EventsOn: function (name, callback) {
      name = String(name);
      if (typeof callback !== 'function') return function () {};
      var set = listeners.get(name);
      if (!set) { set = new Set(); listeners.set(name, set); }
      var entry = function (payload) { callback(payload); };
      set.add(entry);
      return function () { set.delete(entry); };
    },
    EventsEmit: function (name, payload) {
      return request('emit', { name: String(name), payload: payload === undefined ? null : payload });
    },
    BrowserOpenURL: function (url) {
      return request('open', { url: String(url) });
    },
    WindowMaximise: function () { return request('window', { op: 'maximise' }); },
    WindowUnmaximise: function () { return request('window', { op: 'unmaximise' }); },
    WindowIsMaximised: function () { return request('window', { op: 'is-maximised' }); },
    Quit: function () { return request('window', { op: 'quit' }); }
  };
  Object.defineProperty(window, 'tavolenda', {
    value: Object.freeze({ App: Object.freeze(App), runtime: Object.freeze(runtime) }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
}

// The relay, in its own script world: forwards the page's requests to the native handler and
// native events to the page.
std::string Bridge::RelayScript(const std::string& scheme) {
  // Forwards only same-window messages tagged as requests, so the page script's own replies and
  // events pass it by. A missing handler, a body that cannot be stringified, an unparsable answer
  // or a rejected native promise all become a failed reply with the same id.
  return R"JS((function () {
  'use strict';
  if (location.protocol !== )JS" +
         Dump(json(scheme)) + R"JS() return;
  var TAG = '__tavolendaBridge';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[)JS" +
         Dump(json(kHandlerName)) + R"JS(];
  function post(fields) {
    var message = {};
    message[TAG] = fields.type;
    for (var k in fields) if (k !== 'type') message[k] = fields[k];
    window.postMessage(message, '*');
  }
  function fail(id, err) {
    post({ type: 'reply', id: id, ok: false, error: String(err && err.message ? err.message : err) });
  }
  window.addEventListener('message', function (event) {
    var data = event.data;
    if (event.source !== window || !data || typeof data !== 'object' || data[TAG] !== 'request') return;
    var id = data.id;
    if (!handler) { fail(id, 'the application bridge is not available'); return; }
    var text;
    try {
      text = JSON.stringify({ kind: data.kind, body: data.body });
    } catch (err) { fail(id, err); return; }
    handler.postMessage(text).then(function (answer) {
      var res;
      try { res = JSON.parse(answer); } catch (err) { fail(id, err); return; }
      post({ type: 'reply', id: id, ok: !!res.ok, value: res.value, error: res.error });
    }, function (err) { fail(id, err); });
  });
  globalThis.__tavolendaDeliver = function (name, payload) {
    post({ type: 'event', name: name, payload: payload });
  };
})();
)JS";
}

}  // namespace tav::bridge
