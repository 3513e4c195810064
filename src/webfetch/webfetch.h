// The page navigator contract: every read of a portal page and every registration-form
// submission goes through a Navigator. Beside the two required operations there are optional
// capabilities, discovered at run time with `As<Capability>(navigator)`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/errors/errors.h"
#include "base/token/token.h"

namespace tav::webfetch {

// Identifies one registration form on the page the navigator currently shows.
struct FormHint {
  // The form's action as an absolute URL, resolved against the page URL; compared for exact
  // equality with the live form's resolved action.
  std::string action_url;
  // Position among the page's forms with that action, in document order; used only when
  // course_number is empty.
  int index = 0;
  // Four ASCII digits: the form is the one in the table row whose first cell's first word is
  // this number. Empty: identify by Index.
  std::string course_number;
  // true: the waiting-list control ("eintragen"); false: the ordinary registration control.
  bool waitlist_only = false;
};

// A document shown by the navigator: serialised HTML and its final URL.
struct Page {
  std::string html;
  std::string url;
};

// Result of a raw in-page request.
struct Response {
  int status_code = 0;  // 0 when the request failed
  std::string url;      // final URL after redirects
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

class Navigator {
 public:
  virtual ~Navigator() = default;
  // Navigates to url and returns the document finally shown, never the sign-on service's
  // redirect page. Fails with an error wrapping ErrPortalRefused() on HTTP 403/429/503.
  virtual Result<Page> LoadPage(const Token& token, const std::string& url) = 0;
  // Clicks the registration (or waiting-list) control of the form `hint` describes in the
  // current document and returns the document the click leads to. Fails with an error
  // wrapping ErrFormChanged() only when nothing was clicked.
  virtual Result<Page> SubmitFormByHint(const Token& token, const FormHint& hint) = 0;
};

// The last document reported ready, without navigating; nullopt when none is held.
class SessionChecker {
 public:
  virtual ~SessionChecker() = default;
  virtual std::optional<Page> CurrentPage() = 0;
};

// The caller has seen an authenticated portal page; a login window shown for it may hide.
class LoginConfirmer {
 public:
  virtual ~LoginConfirmer() = default;
  virtual void ConfirmLoginSucceeded() = 0;
};

// Whether the navigator may put an interactive login in front of the student on its own.
class LoginPolicy {
 public:
  virtual ~LoginPolicy() = default;
  virtual bool InteractiveLoginAllowed() = 0;
};

// Brings an interactive login in front of the student.
class LoginPrompter {
 public:
  virtual ~LoginPrompter() = default;
  virtual void PromptLogin() = 0;
};

// Shows the browser window so the student can log in before a scheduled moment. The window
// stays until the token ends or the returned `end` (idempotent) is called. nullopt when no
// login window could be shown.
class ScheduledLoginPrompter {
 public:
  virtual ~ScheduledLoginPrompter() = default;
  virtual std::optional<std::function<void()>> BeginScheduledLogin(const Token& token) = 0;
};

// The optional capability `Cap` of a navigator, or nullptr when it does not offer it.
template <class Cap>
Cap* As(Navigator& nav) {
  return dynamic_cast<Cap*>(&nav);
}

// True unless the navigator has a LoginPolicy that forbids an interactive login.
inline bool InteractiveLoginAllowed(Navigator& nav) {
  auto* policy = As<LoginPolicy>(nav);
  return policy == nullptr || policy->InteractiveLoginAllowed();
}

// Asks the navigator's LoginPrompter, if it has one, to let the student sign in.
inline void PromptLogin(Navigator& nav) {
  if (auto* prompter = As<LoginPrompter>(nav)) prompter->PromptLogin();
}

// "portal refused requests (HTTP 403, 429 or 503)"
const Error& ErrPortalRefused();
// "live registration form changed before click"
const Error& ErrFormChanged();

// ErrPortalRefused wrapped as "%w: HTTP %s" with the three-digit status.
Error PortalRefused(int status);
// ErrFormChanged wrapped as "%w: %s" with the page script's reason.
Error FormChanged(const std::string& reason);
// ErrFormChanged wrapped as "%w: invalid course number".
Error InvalidCourseNumber();
// Empty, or exactly four ASCII digits.
bool ValidCourseNumber(const std::string& course_number);

// Messages of navigator implementations that callers may see.
inline constexpr const char* kBrowserUnavailable = "background browser is unavailable";
inline constexpr const char* kSubmissionDeadlineExpired = "submission deadline expired";

// Wraps a navigator so that a caller's cancellation never aborts a navigation half-way: the
// inner load runs detached from the caller's cancellation with its own 15-second deadline;
// when the caller was cancelled meanwhile, the page is discarded and the caller's error
// returned. Submissions pass through unchanged.
class UninterruptedCatalogNavigator final : public Navigator {
 public:
  static constexpr Duration kLoadLimit = std::chrono::seconds(15);
  explicit UninterruptedCatalogNavigator(std::shared_ptr<Navigator> inner) : inner_(std::move(inner)) {}
  Result<Page> LoadPage(const Token& token, const std::string& url) override;
  Result<Page> SubmitFormByHint(const Token& token, const FormHint& hint) override;
  Navigator& Inner() { return *inner_; }

 private:
  std::shared_ptr<Navigator> inner_;
};

}  // namespace tav::webfetch
