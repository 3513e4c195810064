// Portal utilities for the front end: the portal in the main window with its back button, the
// connection test, the URL check, the session heartbeat, and the copy of the web views' cookies
// into the application's HTTP client.
#include <memory>
#include <utility>

#include "app/app.h"
#include "base/diag/diag.h"
#include "base/text/text.h"
#include "base/timeutil/timeutil.h"
#include "base/url/url.h"
#include "lpissession/lpissession.h"

namespace tav::app {

using nlohmann::json;

namespace {

constexpr Duration kButtonTick = std::chrono::seconds(1);
constexpr Duration kNavButtonLimit = std::chrono::hours(12);
constexpr Duration kSignInButtonLimit = std::chrono::minutes(5);
constexpr Duration kHeartbeatInterval = std::chrono::minutes(15);
constexpr Duration kHeartbeatTimeout = std::chrono::seconds(15);
constexpr std::size_t kHeartbeatBodyLimit = 4 << 20;
constexpr Duration kShowBrowserLimit = std::chrono::seconds(45);

std::string Trimmed(const std::string& s) { return std::string(text::TrimSpace(s)); }

// An absolute http or https URL with a host: what may be shown in the main window or requested.
bool WebURL(const std::string& text) {
  auto u = url::Parse(text);
  return u.ok() && (u->scheme == "http" || u->scheme == "https") && u->has_authority && !u->host.empty();
}

// Runs fn when the scope ends (also while a failure unwinds it).
struct Finally {
  std::function<void()> fn;
  ~Finally() {
    if (fn) fn();
  }
};

}  // namespace

App::PortalWatchers App::ActivePortalWatchers() const {
  std::lock_guard<std::mutex> g(portal_mu_);
  return PortalWatchers{nav_button_injection_active_, google_auth_back_button_active_, heartbeat_active_};
}

void App::EvaluateInMainWindow(const std::string& script, const std::string& world) {
  std::shared_ptr<ShellContext> ctx;
  {
    std::lock_guard<std::mutex> g(ctx_mu_);
    ctx = ctx_;
  }
  if (ctx && ctx->evaluate_in_main) ctx->evaluate_in_main(script, world);
}

// ---- The portal in the main window ----

void App::NavigateToPortal(const std::string& url, const std::string& return_url, const std::string& language) {
  // Only a web address: anything else (a "javascript:" URL above all) would run in, or replace,
  // the application's own page instead of showing the portal.
  const std::string address = Trimmed(url);
  if (!WebURL(address)) {
    EmitLog("error", "Invalid portal address.");
    return;
  }
  {
    std::lock_guard<std::mutex> g(portal_mu_);
    portal_return_url_ = return_url;
  }
  plans.SetPortalLanguage(language);
  const std::string target = lpis ? lpis->SessionNavigationURL(address) : address;
  EmitLog("info", "Opening university portal.");
  std::shared_ptr<ShellContext> ctx;
  {
    std::lock_guard<std::mutex> g(ctx_mu_);
    ctx = ctx_;
  }
  if (ctx && ctx->navigate_main) ctx->navigate_main(target);
  StartNavButtonInjection(return_url, language);
}

void App::OpenPortalLogin(const std::string& url, const std::string& return_url, const std::string& language) {
  NavigateToPortal(url, return_url, language);
}

void App::ShowLPISBrowser() {
  auto starting = LockCampusStart();
  if (plans.AnyActive()) return;
  const std::string target = plans.EnrollmentTargetURL();
  std::string return_url;
  {
    std::lock_guard<std::mutex> g(portal_mu_);
    return_url = portal_return_url_;
  }
  const std::string language = plans.PortalLanguage();
  CurrentLPISBridge();  // clears a refusal of the portal
  // The configured portal origin stands for the portal host; in production (https, no port) this
  // is exactly an https URL of the host on port 443 without user information.
  if (!target.empty() && !SupportedEnrollmentURL(target, profile_.lpis_origin)) {
    EmitEnrollmentEvent("log", json{{"type", "warning"},
                                    {"message", "No course target is available. Please select the course again."}});
    return;
  }
  auto [token, cancel] = WithTimeout(Token::Background(clock_), kShowBrowserLimit);
  Finally stop{cancel};
  Result<std::string> resolved = Error::New(webfetch::kBrowserUnavailable);
  if (std::shared_ptr<webfetch::Navigator> navigator = CatalogNavigator()) {
    webfetch::UninterruptedCatalogNavigator uninterrupted(navigator);
    if (!target.empty()) {
      resolved = lvcatalog::ResolveListingURL(token, uninterrupted, StableEnrollmentEntryURL(target), target, "");
    } else {
      const std::string start = profile_.lpis_origin + "/";
      auto page = uninterrupted.LoadPage(token, start);
      if (page.ok()) {
        resolved = lpissession::SessionControlURL(page->html, page->url, start, {"AL"});
      } else {
        resolved = page.error();
      }
    }
  }
  if (!resolved.ok() || resolved->empty()) {
    EmitEnrollmentEvent("log", json{{"type", "warning"},
                                    {"message",
                                     "Could not open the course target. Please reconnect to LPIS and refresh the "
                                     "course list."}});
    return;
  }
  NavigateToPortal(*resolved, return_url, language);
}

// ---- The back button ----

void App::StartNavButtonInjection(const std::string& return_url, const std::string& language) {
  StartButtonWatcher(false, return_url, language);
}

void App::StartGoogleAuthBackButton(const std::string& return_url, const std::string& language) {
  StartButtonWatcher(true, return_url, language);
}

void App::StartLoginPolling(const std::string&, const std::string& return_url, const std::string& language) {
  StartNavButtonInjection(return_url, language);
}

void App::StartButtonWatcher(bool sign_in, const std::string& return_url, const std::string& language) {
  {
    std::lock_guard<std::mutex> g(portal_mu_);
    bool& active = sign_in ? google_auth_back_button_active_ : nav_button_injection_active_;
    if (active) return;
    active = true;
  }
  const std::string script =
      portal::BuildInjectedNavButtonsJS(return_url, portal::NavButtonLabel(language, sign_in), profile_.lpis_origin);
  const Duration limit = sign_in ? kSignInButtonLimit : kNavButtonLimit;
  StartReportedTask(sign_in ? "auth_return" : "portal_watch", [this, script, limit, sign_in] {
    Finally clear{[this, sign_in] {
      std::lock_guard<std::mutex> g(portal_mu_);
      (sign_in ? google_auth_back_button_active_ : nav_button_injection_active_) = false;
    }};
    const MonoTime end = clock_.Now().mono + limit;
    for (;;) {
      EvaluateInMainWindow(script, portal::kNavButtonWorld);
      if (Sleep(life_, kButtonTick)) return;  // shutdown
      if (clock_.Now().mono >= end) return;
    }
  });
}

// ---- Connection test, URL check, heartbeat ----

portal::Result App::TestSessionConnection(const std::string& portal_url) {
  portal::Result r;
  auto read = BeginCampusRead(kConnectionTestLimit);
  if (!read.ok()) {
    r.message = read.error().Message();
    return r;
  }
  Finally end{read->end};
  std::string address = Trimmed(portal_url);
  if (address.empty()) address = profile_.lpis_origin;
  const std::string lower = text::Lower(address);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) address = "https://" + address;

  std::shared_ptr<webfetch::Navigator> navigator = CatalogNavigator();
  if (!navigator) {
    r.message = "University browser check unavailable";
    return r;
  }
  webfetch::UninterruptedCatalogNavigator uninterrupted(navigator);
  const Instant started = clock_.Now();
  auto page = uninterrupted.LoadPage(read->token, address);
  const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().Sub(started)).count();
  if (!page.ok()) {
    r.message = "University browser check unavailable";
    return r;
  }
  const bool valid = lpissession::Authenticated(page->html, page->url, profile_.lpis_origin + "/");
  EmitEnrollmentEvent("lpis_session_check", json{{"ok", valid}, {"at", timeutil::FormatRFC3339(clock_.Now().wall)}});
  r.success = true;
  r.ping_ms = elapsed;
  r.session_valid = valid;
  r.status_code = 200;
  r.message = Sprintf("WebView2: %dms", elapsed);
  return r;
}

bool App::CheckUrlReachable(const std::string& text) {
  auto u = url::Parse(text);
  return u.ok() && u->IsAbsolute() && u->has_authority && !u->host.empty();
}

void App::StartSessionHeartbeat(const std::string& target) {
  {
    std::lock_guard<std::mutex> g(portal_mu_);
    if (heartbeat_active_) return;
    heartbeat_active_ = true;
  }
  StartReportedTask("portal_session", [this, target] {
    Finally clear{[this] {
      std::lock_guard<std::mutex> g(portal_mu_);
      heartbeat_active_ = false;
    }};
    if (!WebURL(target) || !http_client) return;  // no request can be formed
    for (;;) {
      if (Sleep(life_, kHeartbeatInterval)) return;
      http::Request request = http::Request::Get(target);
      request.timeout = kHeartbeatTimeout;
      request.max_body = kHeartbeatBodyLimit;
      const std::string agent = plans.UserAgent();
      if (!agent.empty()) request.headers.emplace_back("User-Agent", agent);
      auto answer = http_client->Do(life_, request);
      if (life_.Done()) return;
      // Kept alive means an answer of the session: a refusal, a server error or the portal's
      // expired-session page is a failed heartbeat, not a kept session.
      const bool alive =
          answer.ok() && answer->status >= 200 && answer->status < 300 && !lpissession::IsExpired(answer->body);
      if (alive) {
        EmitLog("info", "Heartbeat: Session kept alive successfully.");
      } else {
        EmitLog("error", "Heartbeat failed!");
      }
    }
  });
}

// ---- Cookies ----

bool App::ExtractNativeCookies(const std::string& target_url, bool quiet) {
  if (!quiet) EmitLog("info", "Extracting native HttpOnly Session-Cookies...");
  auto fail = [&](const std::string& message) {
    if (!quiet) EmitLog("error", "Error reading master key: " + message);
    return false;
  };
  if (!http_client) return fail("no HTTP client");

  std::string data_dir;
  {
    std::lock_guard<std::mutex> g(ctx_mu_);
    if (ctx_) data_dir = ctx_->web_view_data_dir;
  }
  if (data_dir.empty()) {
    auto dir = environment::WebViewDataDir(profile_);
    if (!dir.ok()) return fail("opening cookie database: " + dir.error().Message());
    data_dir = dir->string();
  }
  std::string copy_file;
  if (cookie_copy_file_) {
    copy_file = *cookie_copy_file_;
  } else {
    auto copy = environment::CookieCopyFile(profile_);
    if (!copy.ok()) return fail("creating temp copy: " + copy.error().Message());
    copy_file = copy->string();
  }

  std::lock_guard<std::mutex> g(cookie_mu_);
  auto reader = cookies::NewSqliteStoreReader({data_dir, copy_file, nullptr});
  // One read of the store serves the target and the sign-on service.
  auto rows = reader->ReadAll();
  if (!rows.ok()) return fail(rows.error().Message());
  const WallTime now = clock_.Now().wall;
  const std::vector<http::Cookie> target = cookies::CookiesForURL(*rows, target_url, now);
  if (target.empty()) {
    if (quiet) return false;
    if (rows->failed > 0) {
      EmitLog("error",
              Sprintf("No cookies found in database! (%d row(s) failed to scan/decrypt - possibly a master key "
                      "mismatch)",
                      static_cast<std::int64_t>(rows->failed)));
    } else {
      EmitLog("error", "No cookies found in database!");
    }
    return false;
  }
  const std::string sign_on = profile_.sign_on_origin;
  const std::vector<http::Cookie> sign_on_cookies =
      sign_on.empty() ? std::vector<http::Cookie>{} : cookies::CookiesForURL(*rows, sign_on, now);

  // Both sets or neither, and only once the target yielded cookies: a failed extraction leaves
  // the client's cookies as they were, so sign-on cookies alone are never stored, and a store the
  // client refuses is undone and reported as an error.
  const std::vector<http::Cookie> before = http_client->Cookies();
  Error stored = http_client->SetCookies(target_url, target);
  if (!stored && !sign_on_cookies.empty()) stored = http_client->SetCookies(sign_on, sign_on_cookies);
  if (stored) {
    http_client->ClearCookies();
    for (const http::Cookie& c : before) {
      if (Error e = http_client->SetCookies("http://" + c.domain + "/", {c})) {
        diag::Line("BOT ERROR", "a cookie of the HTTP client could not be put back: " + e.Message());
      }
    }
    return fail("storing cookies: " + stored.Message());
  }
  if (!quiet) {
    EmitLog("success", Sprintf("Successfully extracted and decrypted %d cookies.",
                               static_cast<std::int64_t>(target.size() + sign_on_cookies.size())));
  }
  return true;
}

}  // namespace tav::app
