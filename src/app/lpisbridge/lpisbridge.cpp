/*
 * Drives a hidden portal web view from worker threads. Page loads, form submissions and in-page
 * fetches are posted to the UI thread, and the page's bound callbacks report back through one-slot
 * queues that the waiting worker receives on with its token. Core holds the state shared by
 * workers, the UI thread and a start-up watcher thread. Ensure creates the view once, and two
 * one-shot signals let callers wait until the view has started, failed, ended or timed out. A
 * login window can be shown for a token's lifetime and hidden again, with generation numbers
 * keeping late show or hide tasks from acting on newer state.
 */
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

// What a navigation's waiter receives: the finished page's HTML and final address, or an error
// with both empty.
struct NavResult {
  std::string html;
  std::string final_url;
  Error err;
};

// One in-page fetch result as the page delivers it. It holds a base64 body and headers as JSON
// object text; err is non-empty when the fetch failed.
struct FetchResult {
  int status_code = 0;
  std::string url;
  std::string body_b64;
  std::string headers_json;
  std::string err;
};

using NavQueue = OneSlotQueue<NavResult>;
using FetchQueue = OneSlotQueue<FetchResult>;

// Returned by every operation while the view is absent, not yet created, ended or shut down.
Error Unavailable() { return Error::New(webfetch::kBrowserUnavailable); }

// A portal refusal stays in navigation_err and blocks later navigations and fetches until
// ClearNavigationError.
bool IsRefusal(const Error& e) { return e && e.Is(webfetch::ErrPortalRefused()); }

// A submit failure message starting with this prefix becomes a FormChanged error.
constexpr std::string_view kFormChangedPrefix = "form changed before submit:";
// Bounds the queued page starts. The watcher drains them, and PageLoaded drops any start that
// arrives while this many are waiting.
constexpr std::size_t kPageStartSlots = 8;

// Matches a fetch result to its waiter. The id is 16 random bytes as 32 hex characters, or a
// nanosecond timestamp when randomness fails.
std::string RandomReqID() {
  auto bytes = crypto::RandomBytes(16);
  if (bytes.ok()) return crypto::HexEncode(*bytes);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return Sprintf("fallback-%d", static_cast<std::int64_t>(ns.count()));
}

}  // namespace

platform::PortalScripts PortalViewScripts() {
  platform::PortalScripts s;
  // The document-start code is the native binding prelude followed by the readiness script.
  s.document_start = std::string(pagescripts::NativeBindingPrelude()) + std::string(pagescripts::ReadinessScript());
  s.ready_request = [](std::uint64_t id) { return pagescripts::DocumentReadyRequest(id); };
  s.wrap_submission = [](std::uint64_t doc, std::uint64_t eval, const std::string& script) {
    return pagescripts::SubmissionWrapper(doc, eval, std::nullopt, script);
  };
  return s;
}

// Held through shared_ptr so UI-thread tasks and page callbacks keep only weak references and do
// nothing once the bridge is gone.
struct LpisBridge::Core : std::enable_shared_from_this<LpisBridge::Core> {
  explicit Core(Options o) : opt(std::move(o)) {}

  Options opt;
  // Always false: InteractiveLoginAllowed reports it and PromptLogin does nothing.
  const bool interactive_login = false;
  OnceGuard init_once;
  // ready fires at the first page start on the portal's origin. navigation_ready fires at the
  // first finished page. Both also fire on failure, end, start timeout and shutdown, so waiters
  // are released rather than left waiting.
  OneShot ready;
  OneShot navigation_ready;

  std::mutex mu;  // guards the fields up to pending_nav_result
  // Set on the UI thread by Start and cleared by Ended and Shutdown. Queued tasks compare their
  // captured view with it to tell whether their view is still the current one.
  std::shared_ptr<platform::PortalView> wv;
  bool closed = false;  // shut down: the view is never created or used again
  std::string last_page_url;
  // Set only by PageReady and cleared by page starts, failures and Ended, so it holds either a
  // finished page or nothing.
  std::optional<std::string> last_page_html;
  // Holds the latest navigation failure. Each finished page and ClearNavigationError reset it.
  Error navigation_err;
  bool shown_for_login = false;
  // The queue of the navigation now waiting. Failure and ready reports are offered to it.
  std::shared_ptr<NavQueue> pending_nav_result;

  std::mutex login_mu;  // taken before mu by every change of the login-window fields
  bool login_closed = false;
  // Bumped by every show or hide decision. A queued hide acts only while the generation still
  // matches, so an older hide cannot hide a newer login's window.
  std::uint64_t login_generation = 0;
  // Generation of the scheduled login that owns the shown window; 0 when none does.
  std::uint64_t scheduled_login_owner = 0;
  CancelFunc scheduled_login_cancel;
  // The scheduled login's own token, kept alive while it owns the window: its parent reaches it
  // only through a weak reference, so without an owner the parent's end (deadline or
  // cancellation) would never reach it and the window would stay shown for good.
  std::optional<Token> scheduled_login_token;

  std::mutex fetch_mu;
  // Waiters keyed by request id. A result whose id is not here is dropped.
  std::map<std::string, std::shared_ptr<FetchQueue>> pending_fetches;

  TokenMutex nav_mu;  // one LoadPage or SubmitFormByHint at a time

  // The start-up watcher.
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  std::deque<std::string> page_starts;
  bool view_ended = false;  // the view is gone (or never came)
  bool stop_watcher = false;
  std::thread watcher;
  std::atomic<bool> running{false};  // the view exists

  // ---- start-up ----------------------------------------------------------------------------

  void Ensure() {
    // Runs once per bridge. After Shutdown it only releases the waiters. Otherwise it marks the
    // view running and creates it on the UI thread, where Start handles a Shutdown that comes in
    // between.
    init_once.Do([this] {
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

  // Called on every failure, end and timeout path, so any waiter on either signal is released.
  void FireBoth() {
    navigation_ready.Fire();
    ready.Fire();
  }

  // UI thread.
  void Start() {
    // Without a create_view function the view counts as unavailable, and Ended releases all
    // waiters at once.
    auto made = opt.create_view ? opt.create_view() : Result<std::shared_ptr<platform::PortalView>>(Unavailable());
    if (!made.ok()) {
      diag::Line("BOT ERROR", "background browser could not be created: " + made.error().Message());
      Ended();
      return;
    }
    std::shared_ptr<platform::PortalView> view = *made;
    std::weak_ptr<Core> weak = weak_from_this();
    // Each page callback keeps only a weak reference to Core, so a report arriving after the
    // bridge is gone is ignored.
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
    // The bindings and page-start script are installed before the first Navigate so the very first
    // page can already report.
    view->Init(std::string(pagescripts::PageStartScript()));
    view->OnEnded([weak] {
      if (auto self = weak.lock()) self->Ended();
    });
    view->Navigate(opt.portal_url);
    // The view is published only if Shutdown has not run meanwhile; otherwise it is destroyed here
    // and no watcher starts.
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
    std::lock_guard<std::mutex> g(watch_mu);
    // StopWatcher may already have run, so no thread is started that nothing would join.
    if (!stop_watcher) watcher = std::thread([this] { Watch(); });
  }

  // Waits for page starts until start_limit passes. At the deadline it releases both waiters once
  // and then keeps waiting with no limit. Each start on the portal's origin fires ready. Returns
  // when the view ends or StopWatcher asks.
  void Watch() {
    auto deadline = std::chrono::steady_clock::now() + opt.start_limit;
    bool timer_fired = false;
    std::unique_lock<std::mutex> lock(watch_mu);
    for (;;) {
      auto woken = [&] { return view_ended || stop_watcher || !page_starts.empty(); };
      if (timer_fired) {
        watch_cv.wait(lock, woken);
      } else if (!watch_cv.wait_until(lock, deadline, woken)) {
        timer_fired = true;
        lock.unlock();
        FireBoth();
        lock.lock();
        continue;
      }
      if (view_ended || stop_watcher) return;
      // Moving the deque takes every queued start at once. The clear leaves the moved-from deque
      // in a known empty state before the lock is dropped.
      auto urls = std::move(page_starts);
      page_starts.clear();
      lock.unlock();
      for (const auto& u : urls) {
        if (lpissession::SameOrigin(u, opt.portal_url)) ready.Fire();
      }
      lock.lock();
    }
  }

  // The view is gone: later operations report the browser unavailable without waiting.
  void Ended() {
    {
      std::lock_guard<std::mutex> g(mu);
      wv.reset();
      last_page_html.reset();
      // Wakes a waiting navigation now with the unavailable error instead of at its token's end.
      if (pending_nav_result) pending_nav_result->TryOffer({"", "", Unavailable()});
    }
    {
      std::lock_guard<std::mutex> g(watch_mu);
      view_ended = true;
    }
    watch_cv.notify_all();
    FireBoth();
    // Cleared last, after waiters are released, so ShutdownAndWait stops polling only once the end
    // has been handled.
    running = false;
  }

  // The thread is moved out under the lock and joined outside it, since Watch needs watch_mu to
  // see the stop flag and return.
  void StopWatcher() {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(watch_mu);
      stop_watcher = true;
      t = std::move(watcher);
    }
    watch_cv.notify_all();
    if (t.joinable()) t.join();
  }

  // ---- bound functions and reports (UI thread) ---------------------------------------------

  void PageLoaded(const std::vector<std::string>& args) {
    // A new page start: its address becomes current, and the old HTML is dropped until PageReady
    // supplies the finished page.
    std::string u = args.empty() ? std::string() : args[0];
    {
      std::lock_guard<std::mutex> g(mu);
      last_page_url = u;
      last_page_html.reset();
    }
    {
      std::lock_guard<std::mutex> g(watch_mu);
      if (page_starts.size() >= kPageStartSlots) return;  // full: dropped, never waited for
      page_starts.push_back(std::move(u));
    }
    watch_cv.notify_all();
  }

  void PageReadyArgs(const std::vector<std::string>& args) {
    // A report without both an address and HTML is ignored.
    if (args.size() < 2) return;
    PageReady(args[0], args[1]);
  }

  void PageReady(const std::string& u, const std::string& html) {
    std::shared_ptr<NavQueue> q;
    {
      std::lock_guard<std::mutex> g(mu);
      last_page_url = u;
      last_page_html = html;
      navigation_err = Error();
      q = pending_nav_result;
    }
    // The sign-on service's interstitial page never completes a navigation.
    if (!lpissession::SameOrigin(u, opt.portal_url) && lpissession::AwaitingRedirect(html)) return;
    if (q) q->TryOffer({html, u, Error()});
    // Fires even with no navigation waiting, so the first finished page releases callers blocked
    // in LoadPage or SubmitFormByHint.
    navigation_ready.Fire();
  }

  void NavigationFailedArgs(const std::vector<std::string>& args) {
    NavigationFailed(args.empty() ? std::string() : args[0]);
  }

  void NavigationFailed(const std::string& message) {
    Error err;
    // Only these three status texts count as refusals. For example, "429" becomes
    // PortalRefused(429) and then blocks later work, while any other text is a plain navigation
    // failure.
    if (message == "403" || message == "429" || message == "503") {
      err = webfetch::PortalRefused(std::stoi(message));
    } else {
      err = Errorf("browser navigation failed: %s", message);
    }
    {
      std::lock_guard<std::mutex> g(mu);
      last_page_html.reset();
      navigation_err = err;
      if (pending_nav_result) pending_nav_result->TryOffer({"", "", err});
    }
    // A failure also releases the start waits, so callers get the error instead of waiting for
    // start_limit.
    FireBoth();
  }

  void SubmitFailedArgs(const std::vector<std::string>& args) {
    std::string message = args.empty() ? std::string() : args[0];
    std::lock_guard<std::mutex> g(mu);
    // A submit failure with no navigation waiting is dropped.
    if (!pending_nav_result) return;
    Error err = message.rfind(kFormChangedPrefix, 0) == 0 ? webfetch::FormChanged(message)
                                                          : Errorf("submit failed: %s", message);
    pending_nav_result->TryOffer({"", "", err});
  }

  void DeliverFetchResult(const std::vector<std::string>& args) {
    // Expects an id, status, address, body, headers and error, in that order. Shorter reports, and
    // ids no longer registered, are dropped.
    if (args.size() < 6) return;
    std::lock_guard<std::mutex> g(fetch_mu);
    auto it = pending_fetches.find(args[0]);
    if (it == pending_fetches.end()) return;
    FetchResult r;
    // atoi gives 0 for a status that is not a number.
    r.status_code = std::atoi(args[1].c_str());
    r.url = args[2];
    r.body_b64 = args[3];
    r.headers_json = args[4];
    r.err = args[5];
    it->second->TryOffer(std::move(r));
  }

  // ---- navigation --------------------------------------------------------------------------

  // What a worker needs before it queues a navigation: the view, unless refused or absent.
  Result<std::shared_ptr<platform::PortalView>> ViewForNavigation() {
    std::lock_guard<std::mutex> g(mu);
    // A recorded refusal is reported ahead of a missing view.
    if (IsRefusal(navigation_err)) return navigation_err;
    if (!wv) return Unavailable();
    return wv;
  }

  // Runs a registered navigation or submission and waits for its report. `act` runs on the UI
  // thread once the registration is done. Holds nav_mu (taken by the caller).
  Result<Page> Navigate(const Token& token, bool reset, std::function<void(platform::PortalView&)> act) {
    auto view = ViewForNavigation();
    if (!view.ok()) return view.error();
    auto q = std::make_shared<NavQueue>();
    std::weak_ptr<Core> weak = weak_from_this();
    std::shared_ptr<platform::PortalView> v = *view;
    opt.ui->Post([weak, v, q, token, reset, act = std::move(act)] {
      auto self = weak.lock();
      if (!self) return;
      // This check runs under mu on the UI thread. It refuses if the token has ended, a refusal
      // was recorded, or the view was replaced. Otherwise it makes q the target of reports before
      // act starts the navigation, so no report comes before q is listening.
      bool done = v->RegisterNavigation(reset, [&] {
        std::lock_guard<std::mutex> g(self->mu);
        if (token.Done()) return false;
        if (IsRefusal(self->navigation_err)) {
          q->TryOffer({"", "", self->navigation_err});
          return false;
        }
        if (self->wv != v) {
          q->TryOffer({"", "", Unavailable()});
          return false;
        }
        self->pending_nav_result = q;
        return true;
      });
      if (done) act(*v);
    });
    // Waits for the first report offered to q, or for the token to end.
    auto got = q->Receive(token);
    {
      std::lock_guard<std::mutex> g(mu);
      // Cleared only while it is still this call's queue, so later reports are no longer offered
      // to a queue nobody receives from.
      if (pending_nav_result == q) pending_nav_result.reset();
    }
    if (!got.ok()) return got.error();
    if (got->err) return got->err;
    return Page{std::move(got->html), std::move(got->final_url)};
  }

  // Handles an absolute same-origin target whose path is empty or "/" and which has no query. For
  // such a target it returns the session control address SessionControlURL finds in the last
  // finished page for the "SP" or "DSP" controls. Any other target, no finished page, or no match
  // returns the target unchanged.
  std::string SessionNavigationURL(const std::string& target) {
    auto u = url::Parse(target);
    if (!u.ok() || !u->IsAbsolute()) return target;
    if (!(u->raw_path.empty() || u->raw_path == "/") || u->has_query) return target;
    if (!lpissession::SameOrigin(target, opt.portal_url)) return target;
    std::string html, page;
    {
      std::lock_guard<std::mutex> g(mu);
      if (!last_page_html) return target;
      html = *last_page_html;
      page = last_page_url;
    }
    std::string start = lpissession::SessionControlURL(html, page, opt.portal_url, {"SP", "DSP"});
    return start.empty() ? target : start;
  }

  // ---- login window ------------------------------------------------------------------------

  // Hides the window shown for a login that no scheduled login owns (ConfirmLoginSucceeded).
  void HideConfirmedLogin() {
    std::shared_ptr<platform::PortalView> v;
    std::uint64_t gen = 0;
    {
      std::lock_guard<std::mutex> lg(login_mu);
      std::lock_guard<std::mutex> g(mu);
      // Nothing to do when no window is shown, a scheduled login still owns it (its end function
      // hides it), or the view is gone.
      if (!shown_for_login || scheduled_login_owner != 0 || !wv) return;
      shown_for_login = false;
      gen = ++login_generation;
      v = wv;
    }
    QueueHide(v, gen);
  }

  // The hide runs later on the UI thread. It is skipped if the view changed, the generation moved
  // on, the window was shown again, or Shutdown closed the login.
  void QueueHide(const std::shared_ptr<platform::PortalView>& v, std::uint64_t gen) {
    std::weak_ptr<Core> weak = weak_from_this();
    opt.ui->Post([weak, v, gen] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> lg(self->login_mu);
      std::lock_guard<std::mutex> g(self->mu);
      if (self->wv != v || self->login_generation != gen || self->shown_for_login || self->login_closed) return;
      v->Hide();
    });
  }
};

LpisBridge::LpisBridge(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

// Shutdown first releases waiters and hands the view to the UI thread for destruction; only then
// is the watcher joined.
LpisBridge::~LpisBridge() {
  Shutdown();
  core_->StopWatcher();
}

const std::string& LpisBridge::PortalURL() const { return core_->opt.portal_url; }
const std::string& LpisBridge::ProfilePath() const { return core_->opt.profile_path; }

Result<Page> LpisBridge::LoadPage(const Token& token, const std::string& target) {
  // load_limit bounds the load on top of the caller's token, and CancelAtEnd runs the cancel
  // function on every return.
  auto [limited, cancel] = WithTimeout(token, core_->opt.load_limit);
  struct CancelAtEnd {
    CancelFunc& fn;
    ~CancelAtEnd() { fn(); }
  } cancel_at_end{cancel};
  if (limited.Done()) return limited.Err();
  core_->Ensure();
  // First waits for a finished page or a start failure, then for its turn at nav_mu; both waits
  // end with the limited token.
  if (Error e = core_->navigation_ready.Wait(limited)) return e;
  if (Error e = core_->nav_mu.Lock(limited)) return e;
  // adopt_lock hands the already-taken lock to the guard so it is released on every return.
  std::lock_guard<TokenMutex> held(core_->nav_mu, std::adopt_lock);
  std::string u = core_->SessionNavigationURL(target);
  return core_->Navigate(limited, true, [u](platform::PortalView& v) { v.Navigate(u); });
}

Result<Page> LpisBridge::SubmitFormByHint(const Token& token, const webfetch::FormHint& hint) {
  // The script is built first, so a bad hint fails without starting the view.
  auto script = pagescripts::SubmitScript(hint);
  if (!script.ok()) return script.error();
  if (token.Done()) return token.Err();
  core_->Ensure();
  if (Error e = core_->navigation_ready.Wait(token)) return e;
  if (Error e = core_->nav_mu.Lock(token)) return e;
  std::lock_guard<TokenMutex> held(core_->nav_mu, std::adopt_lock);
  std::string guarded = std::move(*script);
  // The page script needs a wall-clock deadline, so the monotonic one is shifted by the current
  // wall time. For example, now at mono 100 s and wall W with a deadline at mono 130 s gives W
  // plus 30 s, in epoch milliseconds. Without a deadline, the script runs unguarded.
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
  // Only a finished page is returned; during a load or after a failure there is none.
  if (!core_->last_page_html) return std::nullopt;
  return Page{*core_->last_page_html, core_->last_page_url};
}

void LpisBridge::ConfirmLoginSucceeded() {
  auto page = CurrentPage();
  // Hides the login window only when the current finished page shows an authenticated session.
  if (!page || !lpissession::Authenticated(page->html, page->url, core_->opt.portal_url)) return;
  core_->HideConfirmedLogin();
}

bool LpisBridge::InteractiveLoginAllowed() { return core_->interactive_login; }

void LpisBridge::PromptLogin() {
  // No interactive login while the policy forbids it (always).
}

// Shows the hidden view as a login window while the token lives and returns a function that ends
// the login. Returns nothing when the token has no deadline or has ended, a load or submit holds
// nav_mu, or the view is absent, shut down, already shown or refused. The end function runs at
// most once, whether the caller or the token's end calls it.
std::optional<std::function<void()>> LpisBridge::BeginScheduledLogin(const Token& token) {
  auto refused_by_token = [&] {
    auto deadline = token.Deadline();
    return !deadline || token.Done() || token.clock().Now().mono >= *deadline;
  };
  if (refused_by_token()) return std::nullopt;
  Core& c = *core_;
  // Does not wait: a login is not begun while another navigation holds the lock.
  if (!c.nav_mu.TryLock()) return std::nullopt;
  std::lock_guard<TokenMutex> held(c.nav_mu, std::adopt_lock);

  std::uint64_t gen = 0;
  std::shared_ptr<platform::PortalView> v;
  bool expired = false;
  auto [derived, cancel] = WithCancel(token);
  // Asked before the login locks are taken: asking a token whose deadline has passed ends it
  // there and then, which runs its callbacks (an end operation takes these locks itself).
  if (refused_by_token() || derived.Done()) {
    cancel();
    return std::nullopt;
  }
  {
    std::unique_lock<std::mutex> lg(c.login_mu);
    std::unique_lock<std::mutex> g(c.mu);
    if (!c.wv || c.login_closed || c.shown_for_login || IsRefusal(c.navigation_err)) {
      g.unlock();
      lg.unlock();
      cancel();
      return std::nullopt;
    }
    gen = ++c.login_generation;
    c.scheduled_login_owner = gen;
    c.scheduled_login_cancel = cancel;
    c.scheduled_login_token = derived;
    c.shown_for_login = true;
    v = c.wv;
    // When the last finished page is on the portal and marked expired, the window is also sent
    // back to the portal address once shown.
    expired = lpissession::SameOrigin(c.last_page_url, c.opt.portal_url) && c.last_page_html &&
              lpissession::IsExpired(*c.last_page_html);
  }

  // Weak, so the end function and the queued show do nothing once the bridge is gone.
  std::weak_ptr<Core> weak = core_;
  auto once = std::make_shared<OnceGuard>();
  std::function<void()> end = [weak, once, cancel = cancel, gen, v] {
    once->Do([&] {
      cancel();
      auto self = weak.lock();
      if (!self) return;
      std::uint64_t hide_gen = 0;
      std::optional<Token> ended;  // released after the locks
      {
        std::lock_guard<std::mutex> lg(self->login_mu);
        std::lock_guard<std::mutex> g(self->mu);
        // Shutdown or a newer login has taken over ownership, so there is nothing left for this
        // login to undo.
        if (self->scheduled_login_owner != gen) return;
        self->scheduled_login_owner = 0;
        self->scheduled_login_cancel = nullptr;
        ended = std::move(self->scheduled_login_token);
        self->scheduled_login_token.reset();
        self->shown_for_login = false;
        hide_gen = ++self->login_generation;
      }
      self->QueueHide(v, hide_gen);
    });
  };
  // The window hides by itself when the token ends (at once when it has ended meanwhile).
  derived.OnDone(end);

  std::string portal = c.opt.portal_url;
  c.opt.ui->Post([weak, v, gen, derived = derived, expired, portal] {
    auto self = weak.lock();
    if (!self) return;
    // Outside the locks: a passed deadline ends the token here, and its end operation takes them.
    // A token that ends after this check has its end operation clear the owner (the window is
    // then not shown) or queue its hide behind this show.
    if (derived.Done()) return;
    {
      std::lock_guard<std::mutex> lg(self->login_mu);
      std::lock_guard<std::mutex> g(self->mu);
      // Shows only while the view is unchanged and this login still owns it.
      if (self->wv != v || self->scheduled_login_owner != gen) return;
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
  // Waits on ready, which fires at the first portal page start, not on navigation_ready.
  if (Error e = c.ready.Wait(token)) return e;

  std::string id = RandomReqID();
  auto q = std::make_shared<FetchQueue>();
  {
    std::lock_guard<std::mutex> g(c.fetch_mu);
    // Registered before the script is sent so a quick result always finds its waiter.
    c.pending_fetches[id] = q;
  }
  // Removes the waiter on every return, so a result arriving after this call ends is dropped.
  struct Remove {
    Core& c;
    const std::string& id;
    ~Remove() {
      std::lock_guard<std::mutex> g(c.fetch_mu);
      c.pending_fetches.erase(id);
    }
  } remove{c, id};

  auto script = pagescripts::FetchScript(id, method, target, headers, body);
  if (!script.ok()) return Errorf("building fetch script: %w", script.error());
  std::shared_ptr<platform::PortalView> v;
  {
    std::lock_guard<std::mutex> g(c.mu);
    if (IsRefusal(c.navigation_err)) return c.navigation_err;
    if (!c.wv) return Unavailable();
    v = c.wv;
  }
  // The script runs on the UI thread in the current document and reports through
  // DeliverFetchResult with this id.
  c.opt.ui->Post([v, script = std::move(*script)] { v->Eval(script); });
  auto got = q->Receive(token);
  if (!got.ok()) return got.error();
  // The page's error text gets the hidden browser's last address appended, plus a note when a
  // login window is shown.
  if (!got->err.empty()) {
    std::string suffix;
    {
      std::lock_guard<std::mutex> g(c.mu);
      if (!c.last_page_url.empty()) {
        suffix = c.shown_for_login ? Sprintf(
                                         " (hidden browser was on: %s - a login window has opened, please log in "
                                         "there once)",
                                         c.last_page_url)
                                   : Sprintf(" (hidden browser was on: %s)", c.last_page_url);
      }
    }
    return Errorf("webview fetch: %s%s", got->err, suffix);
  }
  auto decoded = crypto::Base64Decode(got->body_b64);
  if (!decoded.ok()) return Errorf("decoding webview fetch body: %w", decoded.error());
  webfetch::Response r;
  r.status_code = got->status_code;
  r.url = got->url;
  r.body = std::move(*decoded);
  // An authenticated response also counts as a confirmed login and hides an unowned login window.
  if (lpissession::Authenticated(r.body, r.url, c.opt.portal_url)) c.HideConfirmedLogin();
  // The headers must form a JSON object of text values. Anything else, including a parse
  // exception, fails the whole fetch.
  if (!got->headers_json.empty()) {
    try {
      auto j = nlohmann::json::parse(got->headers_json);
      if (!j.is_object()) return Error::New("decoding webview fetch headers: not an object");
      for (auto& [k, val] : j.items()) {
        if (!val.is_string()) return Error::New("decoding webview fetch headers: a value is not text");
        r.headers[k] = val.get<std::string>();
      }
    } catch (const nlohmann::json::exception& e) {
      return Errorf("decoding webview fetch headers: %w", Error::New(e.what()));
    }
  }
  return r;
}

void LpisBridge::ClearNavigationError() {
  std::lock_guard<std::mutex> g(core_->mu);
  // Lifts a recorded refusal so navigations and fetches are tried again.
  core_->navigation_err = Error();
}

std::string LpisBridge::SessionNavigationURL(const std::string& url) { return core_->SessionNavigationURL(url); }

// Under both login locks, in the same order as elsewhere, it takes the view and the scheduled
// login's cancel and token. It marks everything closed, bumps the generation so queued hides stop,
// and ends any waiting navigation. Outside the locks it then releases the start waits, cancels the
// login (whose end function then finds no owner) and destroys the view on the UI thread.
void LpisBridge::Shutdown() {
  Core& c = *core_;
  std::shared_ptr<platform::PortalView> v;
  CancelFunc cancel;
  std::optional<Token> login;  // kept until its cancellation has run
  {
    std::lock_guard<std::mutex> lg(c.login_mu);
    std::lock_guard<std::mutex> g(c.mu);
    v = std::move(c.wv);
    c.wv.reset();
    c.closed = true;
    cancel = std::move(c.scheduled_login_cancel);
    c.scheduled_login_cancel = nullptr;
    login = std::move(c.scheduled_login_token);
    c.scheduled_login_token.reset();
    c.scheduled_login_owner = 0;
    c.login_closed = true;
    c.shown_for_login = false;
    c.login_generation++;
    // A waiting navigation ends now instead of at its deadline.
    if (c.pending_nav_result) c.pending_nav_result->TryOffer({"", "", Unavailable()});
  }
  c.FireBoth();
  if (cancel) cancel();
  if (v) {
    c.opt.ui->Post([v] { v->Destroy(); });
  }
}

// Polls every 10 ms until running clears or the limit passes, and returns either way.
void LpisBridge::ShutdownAndWait(Duration limit) {
  Shutdown();
  auto until = std::chrono::steady_clock::now() + limit;
  while (core_->running && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tav::lpisbridge
