// The background portal browser: the page navigator that reads every portal page and makes every
// registration click in a hidden web view on the main window's website data (so the student's
// portal login in the main window is its login). Worker threads call its operations; the view
// lives on the UI thread, and results travel back through one-slot queues that are offered
// without blocking, so a late or doubled report never blocks the UI thread and never completes
// the wrong call.
//
// One navigation or submission at a time (`nav_mu`); a refusal of the portal (HTTP 403, 429, 503)
// stays until a later document is ready or ClearNavigationError is called; a submission script
// runs only in the document it was built for and, when the caller's token has a deadline, only
// before that deadline on the page's clock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/errors/errors.h"
#include "base/token/token.h"
#include "platform/platform.h"
#include "webfetch/webfetch.h"

namespace tav::lpisbridge {

// Title of the browser's window (shown only for a scheduled login).
inline constexpr const char* kWindowTitle = "Tavolenda – Einmalige Anmeldung bei LPIS";

// The scripts a portal view places into documents (readiness first, in the view's world).
platform::PortalScripts PortalViewScripts();

struct Options {
  // The portal start URL: the portal origin with path "/".
  std::string portal_url;
  // The shared web view data folder (kept for the local data reset).
  std::string profile_path;
  // Runs work on the UI thread.
  std::shared_ptr<platform::UiDispatcher> ui;
  // Creates the hidden view (called once, on the UI thread); given PortalViewScripts().
  std::function<Result<std::shared_ptr<platform::PortalView>>()> create_view;
  // The readiness signals fire at the latest this long after the start.
  Duration start_limit = std::chrono::seconds(15);
  // LoadPage's own limit.
  Duration load_limit = std::chrono::seconds(15);
};

class LpisBridge final : public webfetch::Navigator,
                         public webfetch::SessionChecker,
                         public webfetch::LoginConfirmer,
                         public webfetch::LoginPolicy,
                         public webfetch::LoginPrompter,
                         public webfetch::ScheduledLoginPrompter {
 public:
  explicit LpisBridge(Options options);
  ~LpisBridge() override;
  LpisBridge(const LpisBridge&) = delete;
  LpisBridge& operator=(const LpisBridge&) = delete;

  Result<webfetch::Page> LoadPage(const Token& token, const std::string& url) override;
  Result<webfetch::Page> SubmitFormByHint(const Token& token, const webfetch::FormHint& hint) override;
  std::optional<webfetch::Page> CurrentPage() override;
  void ConfirmLoginSucceeded() override;
  bool InteractiveLoginAllowed() override;
  void PromptLogin() override;
  std::optional<std::function<void()>> BeginScheduledLogin(const Token& token) override;
  // An HTTP request made by script inside the current portal page, with the page's cookies.
  Result<webfetch::Response> Fetch(const Token& token, const std::string& method, const std::string& url,
                                   const std::map<std::string, std::string>& headers,
                                   const std::optional<std::string>& body);

  // Forgets the last navigation error, a sticky refusal included.
  void ClearNavigationError();
  // The target of a navigation to `url`: a bare portal address becomes the session's own start
  // page when the last page is an authenticated portal page.
  std::string SessionNavigationURL(const std::string& url);

  // Closes the login window for good and destroys the browser; every later operation answers
  // "background browser is unavailable".
  void Shutdown();
  // shutdown, then waits (polling every 10 ms) until the view is gone or `limit` has passed.
  void ShutdownAndWait(Duration limit);

  const std::string& PortalURL() const;
  const std::string& ProfilePath() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tav::lpisbridge
