// A scripted navigator for tests: pages by URL, queued answers, errors on cue, handlers for full
// control, and a record of every call. ScriptedNavigator offers only the required operations;
// ScriptedSessionNavigator adds every optional capability.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webfetch/webfetch.h"

namespace tav::webfetch::testing {

struct Call {
  enum Kind { kLoad, kSubmit } kind;
  std::string url;  // load: the requested URL; submit: the hint's action URL
  FormHint hint;    // submit only
  Instant at;       // on the token's clock
};

class ScriptedNavigator : public Navigator {
 public:
  using LoadHandler = std::function<Result<Page>(const Token&, const std::string& url)>;
  using SubmitHandler = std::function<Result<Page>(const Token&, const FormHint&)>;

  // The page served for url (final URL = url unless given).
  void SetPage(const std::string& url, const std::string& html, const std::string& final_url = "");
  // One-off answers for url, used in order before the fixed page.
  void QueueLoad(const std::string& url, Result<Page> answer);
  // Answers for submissions, used in order; without any, a submission fails with "no scripted answer".
  void QueueSubmit(Result<Page> answer);
  // Full control; consulted before everything else when set.
  void OnLoad(LoadHandler h);
  void OnSubmit(SubmitHandler h);

  Result<Page> LoadPage(const Token& token, const std::string& url) override;
  Result<Page> SubmitFormByHint(const Token& token, const FormHint& hint) override;

  std::vector<Call> Calls() const;
  int Submissions() const;
  // The document of the last successful load or submission.
  std::optional<Page> Current() const;

 protected:
  mutable std::mutex mu_;

 private:
  std::map<std::string, Page> pages_;
  std::map<std::string, std::deque<Result<Page>>> queued_loads_;
  std::deque<Result<Page>> queued_submits_;
  LoadHandler on_load_;
  SubmitHandler on_submit_;
  std::vector<Call> calls_;
  std::optional<Page> current_;
};

class ScriptedSessionNavigator : public ScriptedNavigator,
                                 public SessionChecker,
                                 public LoginConfirmer,
                                 public LoginPolicy,
                                 public LoginPrompter,
                                 public ScheduledLoginPrompter {
 public:
  std::optional<Page> CurrentPage() override { return Current(); }
  void ConfirmLoginSucceeded() override;
  bool InteractiveLoginAllowed() override;
  void PromptLogin() override;
  std::optional<std::function<void()>> BeginScheduledLogin(const Token& token) override;

  void SetInteractiveLoginAllowed(bool allowed);
  void SetScheduledLoginAvailable(bool available);
  int LoginConfirmations() const;
  int LoginPrompts() const;
  int ScheduledLogins() const;
  int ScheduledLoginEnds() const;

 private:
  bool interactive_allowed_ = false;
  bool scheduled_available_ = true;
  int confirmations_ = 0;
  int prompts_ = 0;
  int scheduled_ = 0;
  int scheduled_ends_ = 0;
};

}  // namespace tav::webfetch::testing
