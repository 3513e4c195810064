#include "app/lpisbridge/lpisbridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/diag/diag.h"
#include "base/sync/sync.h"
#include "base/url/url.h"
#include "lpissession/lpissession.h"
#include "pagescripts/pagescripts.h"

namespace tav::lpisbridge {
namespace {

using webfetch::Page;

struct NavResult {
  std::string html;
  std::string finalURL;
  Error err;
};

struct FetchResult {
  int StatusCode = 0;
  std::string URL;
  std::string BodyB64;
  std::string HeadersJSON;
  std::string Err;
};

using NavQueue = OneSlotQueue<NavResult>;
using FetchQueue = OneSlotQueue<FetchResult>;

// A signal that fires once and stays fired.
class OneShot {
 public:
  void Fire() {
    {
      std::lock_guard<std::mutex> g(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  Error Wait(const Token& token) {
    std::unique_lock<std::mutex> lock(mu_);
    return WaitCondition(token, lock, cv_, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

Error Unavailable() { return Error::New(webfetch::kBrowserUnavailable); }

bool IsRefusal(const Error& e) { return e && e.Is(webfetch::ErrPortalRefused()); }

constexpr std::string_view kFormChangedPrefix = "form changed before submit:";
constexpr std::size_t kPageStartSlots = 8;

std::string RandomReqID() {
  auto bytes = crypto::RandomBytes(16);
  if (bytes.ok()) return crypto::HexEncode(*bytes);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return Sprintf("fallback-%d", static_cast<std::int64_t>(ns.count()));
}

}  // namespace

platform::PortalScripts PortalViewScripts() {
  platform::PortalScripts s;
  s.documentStart = std::string(pagescripts::NativeBindingPrelude()) + std::string(pagescripts::ReadinessScript());
  s.readyRequest = [](std::uint64_t id) { return pagescripts::DocumentReadyRequest(id); };
  s.wrapSubmission = [](std::uint64_t doc, std::uint64_t eval, const std::string& script) {
    return pagescripts::SubmissionWrapper(doc, eval, std::nullopt, script);
  };
  return s;
}

struct LpisBridge::Core : std::enable_shared_from_this<LpisBridge::Core> {
  explicit Core(Options o) : opt(std::move(o)) {}

  Options opt;
  const bool interactiveLogin = false;
  OnceGuard initOnce;
  OneShot ready;
  OneShot navigationReady;

  std::mutex mu;  // guards the fields up to pendingNavResult
  std::shared_ptr<platform::PortalView> wv;
  bool closed = false;  // shut down: the view is never created or used again
  std::string lastPageURL;
  std::optional<std::string> lastPageHTML;
  Error navigationErr;
  bool shownForLogin = false;
  std::shared_ptr<NavQueue> pendingNavResult;

  std::mutex loginMu;  // taken before mu by every change of the login-window fields
  bool loginClosed = false;
  std::uint64_t loginGeneration = 0;
  std::uint64_t scheduledLoginOwner = 0;
  CancelFunc scheduledLoginCancel;
  // The scheduled login's own token, kept alive while it owns the window: its parent reaches it
  // only through a weak reference, so without an owner the parent's end (deadline or
  // cancellation) would never reach it and the window would stay shown for good.
  std::optional<Token> scheduledLoginToken;

  std::mutex fetchMu;
  std::map<std::string, std::shared_ptr<FetchQueue>> pendingFetches;

  TokenMutex navMu;  // one LoadPage or SubmitFormByHint at a time

  // The start-up watcher.
  std::mutex watchMu;
  std::condition_variable watchCv;
  std::deque<std::string> pageStarts;
  bool viewEnded = false;  // the view is gone (or never came)
  bool stopWatcher = false;
  std::thread watcher;
  std::atomic<bool> running{false};  // the view exists

  // ---- start-up ----------------------------------------------------------------------------

  void Ensure() {
    initOnce.Do([this] {
      {
        std::lock_guard<std::mutex> g(mu);
        if (closed) {
          FireBoth();
          return;
        }
      }
      running = true;
      std::weak_ptr<Core> weak = weak_from_this();
      opt.ui->Post([weak] {
        if (auto self = weak.lock()) self->Start();
      });
    });
  }

  void FireBoth() {
    navigationReady.Fire();
    ready.Fire();
  }

  // UI thread.
  void Start() {
    auto made = opt.createView ? opt.createView() : Result<std::shared_ptr<platform::PortalView>>(Unavailable());
    if (!made.ok()) {
      diag::Line("BOT ERROR", "background browser could not be created: " + made.error().Message());
      Ended();
      return;
    }
    std::shared_ptr<platform::PortalView> view = *made;
    std::weak_ptr<Core> weak = weak_from_this();
    auto bind = [&](std::string_view name, void (Core::*fn)(const std::vector<std::string>&)) {
      view->Bind(std::string(name), [weak, fn](const std::vector<std::string>& args) {
        if (auto self = weak.lock()) ((*self).*fn)(args);
      });
    };
    bind(pagescripts::kDeliverFetchResult, &Core::DeliverFetchResult);
    bind(pagescripts::kNavigationFailed, &Core::NavigationFailedArgs);
    bind(pagescripts::kPageLoaded, &Core::PageLoaded);
    bind("__tavolendaPageReady", &Core::PageReadyArgs);
    bind("__tavolendaSubmitFailed", &Core::SubmitFailedArgs);
    view->Init(std::string(pagescripts::PageStartScript()));
    view->OnEnded([weak] {
      if (auto self = weak.lock()) self->Ended();
    });
    view->Navigate(opt.portalURL);
    bool published = false;
    {
      std::lock_guard<std::mutex> g(mu);
      if (!closed) {
        wv = view;
        published = true;
      }
    }
    if (!published) {
      view->Destroy();
      return;
    }
    std::lock_guard<std::mutex> g(watchMu);
    if (!stopWatcher) watcher = std::thread([this] { Watch(); });
  }

  void Watch() {
    auto deadline = std::chrono::steady_clock::now() + opt.startLimit;
    bool timerFired = false;
    std::unique_lock<std::mutex> lock(watchMu);
    for (;;) {
      auto woken = [&] { return viewEnded || stopWatcher || !pageStarts.empty(); };
      if (timerFired) {
        watchCv.wait(lock, woken);
      } else if (!watchCv.wait_until(lock, deadline, woken)) {
        timerFired = true;
        lock.unlock();
        FireBoth();
        lock.lock();
        continue;
      }
      if (viewEnded || stopWatcher) return;
      auto urls = std::move(pageStarts);
      pageStarts.clear();
      lock.unlock();
      for (const auto& u : urls) {
        if (lpissession::SameOrigin(u, opt.portalURL)) ready.Fire();
      }
      lock.lock();
    }
  }

  // The view is gone: later operations report the browser unavailable without waiting.
  void Ended() {
    {
      std::lock_guard<std::mutex> g(mu);
      wv.reset();
      lastPageHTML.reset();
      if (pendingNavResult) pendingNavResult->TryOffer({"", "", Unavailable()});
    }
    {
      std::lock_guard<std::mutex> g(watchMu);
      viewEnded = true;
    }
    watchCv.notify_all();
    FireBoth();
    running = false;
  }

  void StopWatcher() {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(watchMu);
      stopWatcher = true;
      t = std::move(watcher);
    }
    watchCv.notify_all();
    if (t.joinable()) t.join();
  }

  // ---- bound functions and reports (UI thread) ---------------------------------------------

  void PageLoaded(const std::vector<std::string>& args) {
    std::string u = args.empty() ? std::string() : args[0];
    {
      std::lock_guard<std::mutex> g(mu);
      lastPageURL = u;
      lastPageHTML.reset();
    }
    {
      std::lock_guard<std::mutex> g(watchMu);
      if (pageStarts.size() >= kPageStartSlots) return;  // full: dropped, never waited for
      pageStarts.push_back(std::move(u));
    }
    watchCv.notify_all();
  }

  void PageReadyArgs(const std::vector<std::string>& args) {
    if (args.size() < 2) return;
    PageReady(args[0], args[1]);
  }

  void PageReady(const std::string& u, const std::string& html) {
    std::shared_ptr<NavQueue> q;
    {
      std::lock_guard<std::mutex> g(mu);
      lastPageURL = u;
      lastPageHTML = html;
      navigationErr = Error();
      q = pendingNavResult;
    }
    // The sign-on service's interstitial page never completes a navigation.
    if (!lpissession::SameOrigin(u, opt.portalURL) && lpissession::AwaitingRedirect(html)) return;
    if (q) q->TryOffer({html, u, Error()});
    navigationReady.Fire();
  }

  void NavigationFailedArgs(const std::vector<std::string>& args) {
    NavigationFailed(args.empty() ? std::string() : args[0]);
  }

  void NavigationFailed(const std::string& message) {
    Error err;
    if (message == "403" || message == "429" || message == "503") {
      err = webfetch::PortalRefused(std::stoi(message));
    } else {
      err = Errorf("browser navigation failed: %s", message);
    }
    {
      std::lock_guard<std::mutex> g(mu);
      lastPageHTML.reset();
      navigationErr = err;
      if (pendingNavResult) pendingNavResult->TryOffer({"", "", err});
    }
    FireBoth();
  }

  void SubmitFailedArgs(const std::vector<std::string>& args) {
    std::string message = args.empty() ? std::string() : args[0];
    std::lock_guard<std::mutex> g(mu);
    if (!pendingNavResult) return;
    Error err = message.rfind(kFormChangedPrefix, 0) == 0 ? webfetch::FormChanged(message)
                                                          : Errorf("submit failed: %s", message);
    pendingNavResult->TryOffer({"", "", err});
  }

  void DeliverFetchResult(const std::vector<std::string>& args) {
    if (args.size() < 6) return;
    std::lock_guard<std::mutex> g(fetchMu);
    auto it = pendingFetches.find(args[0]);
    if (it == pendingFetches.end()) return;
    FetchResult r;
    r.StatusCode = std::atoi(args[1].c_str());
    r.URL = args[2];
    r.BodyB64 = args[3];
    r.HeadersJSON = args[4];
    r.Err = args[5];
    it->second->TryOffer(std::move(r));
  }

  // ---- navigation --------------------------------------------------------------------------

  // What a worker needs before it queues a navigation: the view, unless refused or absent.
  Result<std::shared_ptr<platform::PortalView>> ViewForNavigation() {
    std::lock_guard<std::mutex> g(mu);
    if (IsRefusal(navigationErr)) return navigationErr;
    if (!wv) return Unavailable();
    return wv;
  }

  // Runs a registered navigation or submission and waits for its report. `act` runs on the UI
  // thread once the registration is done. Holds navMu (taken by the caller).
  Result<Page> Navigate(const Token& token, bool reset, std::function<void(platform::PortalView&)> act) {
    auto view = ViewForNavigation();
    if (!view.ok()) return view.error();
    auto q = std::make_shared<NavQueue>();
    std::weak_ptr<Core> weak = weak_from_this();
    std::shared_ptr<platform::PortalView> v = *view;
    opt.ui->Post([weak, v, q, token, reset, act = std::move(act)] {
      auto self = weak.lock();
      if (!self) return;
      bool done = v->RegisterNavigation(reset, [&] {
        std::lock_guard<std::mutex> g(self->mu);
        if (token.Done()) return false;
        if (IsRefusal(self->navigationErr)) {
          q->TryOffer({"", "", self->navigationErr});
          return false;
        }
        if (self->wv != v) {
          q->TryOffer({"", "", Unavailable()});
          return false;
        }
        self->pendingNavResult = q;
        return true;
      });
      if (done) act(*v);
    });
    auto got = q->Receive(token);
    {
      std::lock_guard<std::mutex> g(mu);
      if (pendingNavResult == q) pendingNavResult.reset();
    }
    if (!got.ok()) return got.error();
    if (got->err) return got->err;
    return Page{std::move(got->html), std::move(got->finalURL)};
  }

  std::string SessionNavigationURL(const std::string& target) {
    auto u = url::Parse(target);
    if (!u.ok() || !u->IsAbsolute()) return target;
    if (!(u->raw_path.empty() || u->raw_path == "/") || u->has_query) return target;
    if (!lpissession::SameOrigin(target, opt.portalURL)) return target;
    std::string html, page;
    {
      std::lock_guard<std::mutex> g(mu);
      if (!lastPageHTML) return target;
      html = *lastPageHTML;
      page = lastPageURL;
    }
    std::string start = lpissession::sessionControlURL(html, page, opt.portalURL, {"SP", "DSP"});
    return start.empty() ? target : start;
  }

  // ---- login window ------------------------------------------------------------------------

  // Hides the window shown for a login that no scheduled login owns (ConfirmLoginSucceeded).
  void HideConfirmedLogin() {
    std::shared_ptr<platform::PortalView> v;
    std::uint64_t gen = 0;
    {
      std::lock_guard<std::mutex> lg(loginMu);
      std::lock_guard<std::mutex> g(mu);
      if (!shownForLogin || scheduledLoginOwner != 0 || !wv) return;
      shownForLogin = false;
      gen = ++loginGeneration;
      v = wv;
    }
    QueueHide(v, gen);
  }

  void QueueHide(const std::shared_ptr<platform::PortalView>& v, std::uint64_t gen) {
    std::weak_ptr<Core> weak = weak_from_this();
    opt.ui->Post([weak, v, gen] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> lg(self->loginMu);
      std::lock_guard<std::mutex> g(self->mu);
      if (self->wv != v || self->loginGeneration != gen || self->shownForLogin || self->loginClosed) return;
      v->Hide();
    });
  }
};

LpisBridge::LpisBridge(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

LpisBridge::~LpisBridge() {
  shutdown();
  core_->StopWatcher();
}

const std::string& LpisBridge::portalURL() const { return core_->opt.portalURL; }
const std::string& LpisBridge::profilePath() const { return core_->opt.profilePath; }

Result<Page> LpisBridge::LoadPage(const Token& token, const std::string& target) {
  auto [limited, cancel] = WithTimeout(token, core_->opt.loadLimit);
  struct CancelAtEnd {
    CancelFunc& fn;
    ~CancelAtEnd() { fn(); }
  } cancelAtEnd{cancel};
  if (limited.Done()) return limited.Err();
  core_->Ensure();
  if (Error e = core_->navigationReady.Wait(limited)) return e;
  if (Error e = core_->navMu.Lock(limited)) return e;
  std::lock_guard<TokenMutex> held(core_->navMu, std::adopt_lock);
  std::string u = core_->SessionNavigationURL(target);
  return core_->Navigate(limited, true, [u](platform::PortalView& v) { v.Navigate(u); });
}

Result<Page> LpisBridge::SubmitFormByHint(const Token& token, const webfetch::FormHint& hint) {
  auto script = pagescripts::SubmitScript(hint);
  if (!script.ok()) return script.error();
  if (token.Done()) return token.Err();
  core_->Ensure();
  if (Error e = core_->navigationReady.Wait(token)) return e;
  if (Error e = core_->navMu.Lock(token)) return e;
  std::lock_guard<TokenMutex> held(core_->navMu, std::adopt_lock);
  std::string guarded = std::move(*script);
  if (auto deadline = token.Deadline()) {
    Instant now = token.clock().Now();
    auto wall = now.wall + std::chrono::duration_cast<WallTime::duration>(*deadline - now.mono);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
    guarded = pagescripts::DeadlineGuard(static_cast<std::int64_t>(ms), guarded);
  }
  return core_->Navigate(token, false,
                         [guarded = std::move(guarded)](platform::PortalView& v) { v.EvalInCurrentDocument(guarded); });
}

std::optional<Page> LpisBridge::CurrentPage() {
  std::lock_guard<std::mutex> g(core_->mu);
  if (!core_->lastPageHTML) return std::nullopt;
  return Page{*core_->lastPageHTML, core_->lastPageURL};
}

void LpisBridge::ConfirmLoginSucceeded() {
  auto page = CurrentPage();
  if (!page || !lpissession::Authenticated(page->html, page->url, core_->opt.portalURL)) return;
  core_->HideConfirmedLogin();
}

bool LpisBridge::InteractiveLoginAllowed() { return core_->interactiveLogin; }

void LpisBridge::PromptLogin() {
  // No interactive login while the policy forbids it (always).
}

std::optional<std::function<void()>> LpisBridge::BeginScheduledLogin(const Token& token) {
  auto refusedByToken = [&] {
    auto deadline = token.Deadline();
    return !deadline || token.Done() || token.clock().Now().mono >= *deadline;
  };
  if (refusedByToken()) return std::nullopt;
  Core& c = *core_;
  if (!c.navMu.TryLock()) return std::nullopt;
  std::lock_guard<TokenMutex> held(c.navMu, std::adopt_lock);

  std::uint64_t gen = 0;
  std::shared_ptr<platform::PortalView> v;
  bool expired = false;
  auto [derived, cancel] = WithCancel(token);
  // Asked before the login locks are taken: asking a token whose deadline has passed ends it
  // there and then, which runs its callbacks (an end operation takes these locks itself).
  if (refusedByToken() || derived.Done()) {
    cancel();
    return std::nullopt;
  }
  {
    std::unique_lock<std::mutex> lg(c.loginMu);
    std::unique_lock<std::mutex> g(c.mu);
    if (!c.wv || c.loginClosed || c.shownForLogin || IsRefusal(c.navigationErr)) {
      g.unlock();
      lg.unlock();
      cancel();
      return std::nullopt;
    }
    gen = ++c.loginGeneration;
    c.scheduledLoginOwner = gen;
    c.scheduledLoginCancel = cancel;
    c.scheduledLoginToken = derived;
    c.shownForLogin = true;
    v = c.wv;
    expired = lpissession::SameOrigin(c.lastPageURL, c.opt.portalURL) && c.lastPageHTML &&
              lpissession::IsExpired(*c.lastPageHTML);
  }

  std::weak_ptr<Core> weak = core_;
  auto once = std::make_shared<OnceGuard>();
  std::function<void()> end = [weak, once, cancel = cancel, gen, v] {
    once->Do([&] {
      cancel();
      auto self = weak.lock();
      if (!self) return;
      std::uint64_t hideGen = 0;
      std::optional<Token> ended;  // released after the locks
      {
        std::lock_guard<std::mutex> lg(self->loginMu);
        std::lock_guard<std::mutex> g(self->mu);
        if (self->scheduledLoginOwner != gen) return;
        self->scheduledLoginOwner = 0;
        self->scheduledLoginCancel = nullptr;
        ended = std::move(self->scheduledLoginToken);
        self->scheduledLoginToken.reset();
        self->shownForLogin = false;
        hideGen = ++self->loginGeneration;
      }
      self->QueueHide(v, hideGen);
    });
  };
  // The window hides by itself when the token ends (at once when it has ended meanwhile).
  derived.OnDone(end);

  std::string portal = c.opt.portalURL;
  c.opt.ui->Post([weak, v, gen, derived = derived, expired, portal] {
    auto self = weak.lock();
    if (!self) return;
    // Outside the locks: a passed deadline ends the token here, and its end operation takes them.
    // A token that ends after this check has its end operation clear the owner (the window is
    // then not shown) or queue its hide behind this show.
    if (derived.Done()) return;
    {
      std::lock_guard<std::mutex> lg(self->loginMu);
      std::lock_guard<std::mutex> g(self->mu);
      if (self->wv != v || self->scheduledLoginOwner != gen) return;
      v->Show();
    }
    if (expired && !derived.Done()) v->Navigate(portal);
  });
  return end;
}

Result<webfetch::Response> LpisBridge::Fetch(const Token& token, const std::string& method, const std::string& target,
                                             const std::map<std::string, std::string>& headers,
                                             const std::optional<std::string>& body) {
  Core& c = *core_;
  if (token.Done()) return token.Err();
  c.Ensure();
  if (Error e = c.ready.Wait(token)) return e;

  std::string id = RandomReqID();
  auto q = std::make_shared<FetchQueue>();
  {
    std::lock_guard<std::mutex> g(c.fetchMu);
    c.pendingFetches[id] = q;
  }
  struct Remove {
    Core& c;
    const std::string& id;
    ~Remove() {
      std::lock_guard<std::mutex> g(c.fetchMu);
      c.pendingFetches.erase(id);
    }
  } remove{c, id};

  auto script = pagescripts::FetchScript(id, method, target, headers, body);
  if (!script.ok()) return Errorf("building fetch script: %w", script.error());
  std::shared_ptr<platform::PortalView> v;
  {
    std::lock_guard<std::mutex> g(c.mu);
    if (IsRefusal(c.navigationErr)) return c.navigationErr;
    if (!c.wv) return Unavailable();
    v = c.wv;
  }
  c.opt.ui->Post([v, script = std::move(*script)] { v->Eval(script); });
  auto got = q->Receive(token);
  if (!got.ok()) return got.error();
  if (!got->Err.empty()) {
    std::string suffix;
    {
      std::lock_guard<std::mutex> g(c.mu);
      if (!c.lastPageURL.empty()) {
        suffix = c.shownForLogin ? Sprintf(
                                       " (hidden browser was on: %s - a login window has opened, please log in "
                                       "there once)",
                                       c.lastPageURL)
                                 : Sprintf(" (hidden browser was on: %s)", c.lastPageURL);
      }
    }
    return Errorf("webview fetch: %s%s", got->Err, suffix);
  }
  auto decoded = crypto::Base64Decode(got->BodyB64);
  if (!decoded.ok()) return Errorf("decoding webview fetch body: %w", decoded.error());
  webfetch::Response r;
  r.StatusCode = got->StatusCode;
  r.URL = got->URL;
  r.Body = std::move(*decoded);
  if (lpissession::Authenticated(r.Body, r.URL, c.opt.portalURL)) c.HideConfirmedLogin();
  if (!got->HeadersJSON.empty()) {
    try {
      auto j = nlohmann::json::parse(got->HeadersJSON);
      if (!j.is_object()) return Error::New("decoding webview fetch headers: not an object");
      for (auto& [k, val] : j.items()) {
        if (!val.is_string()) return Error::New("decoding webview fetch headers: a value is not text");
        r.Headers[k] = val.get<std::string>();
      }
    } catch (const nlohmann::json::exception& e) {
      return Errorf("decoding webview fetch headers: %w", Error::New(e.what()));
    }
  }
  return r;
}

void LpisBridge::ClearNavigationError() {
  std::lock_guard<std::mutex> g(core_->mu);
  core_->navigationErr = Error();
}

std::string LpisBridge::sessionNavigationURL(const std::string& url) { return core_->SessionNavigationURL(url); }

void LpisBridge::shutdown() {
  Core& c = *core_;
  std::shared_ptr<platform::PortalView> v;
  CancelFunc cancel;
  std::optional<Token> login;  // kept until its cancellation has run
  {
    std::lock_guard<std::mutex> lg(c.loginMu);
    std::lock_guard<std::mutex> g(c.mu);
    v = std::move(c.wv);
    c.wv.reset();
    c.closed = true;
    cancel = std::move(c.scheduledLoginCancel);
    c.scheduledLoginCancel = nullptr;
    login = std::move(c.scheduledLoginToken);
    c.scheduledLoginToken.reset();
    c.scheduledLoginOwner = 0;
    c.loginClosed = true;
    c.shownForLogin = false;
    c.loginGeneration++;
    // A waiting navigation ends now instead of at its deadline.
    if (c.pendingNavResult) c.pendingNavResult->TryOffer({"", "", Unavailable()});
  }
  c.FireBoth();
  if (cancel) cancel();
  if (v) {
    c.opt.ui->Post([v] { v->Destroy(); });
  }
}

void LpisBridge::shutdownAndWait(Duration limit) {
  shutdown();
  auto until = std::chrono::steady_clock::now() + limit;
  while (core_->running && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tav::lpisbridge
