/*
 * Serves test navigations from scripts and records each one. LoadPage and SubmitFormByHint both
 * work the same way: under mu_ they record the call and copy the handler, then return the token's
 * error if it is done, then take an answer from the handler if one is set, else from the queue,
 * else (loads only) from the fixed page, and finally set or clear current_ from that answer.
 * Handlers run without the lock held, so a handler may call Calls() or Current() on the same
 * navigator. ScriptedSessionNavigator keeps its login counters and switches under the same mu_.
 */
#include "webfetch/testing/fake_navigator.h"

#include "base/sync/sync.h"

namespace tav::webfetch::testing {

void ScriptedNavigator::SetPage(const std::string& url, const std::string& html, const std::string& final_url) {
  std::lock_guard<std::mutex> g(mu_);
  // An empty final_url stands for url, so SetPage(u, html) serves a page whose url is u.
  pages_[url] = Page{html, final_url.empty() ? url : final_url};
}

void ScriptedNavigator::QueueLoad(const std::string& url, Result<Page> answer) {
  std::lock_guard<std::mutex> g(mu_);
  queued_loads_[url].push_back(std::move(answer));
}

void ScriptedNavigator::QueueSubmit(Result<Page> answer) {
  std::lock_guard<std::mutex> g(mu_);
  queued_submits_.push_back(std::move(answer));
}

void ScriptedNavigator::OnLoad(LoadHandler h) {
  std::lock_guard<std::mutex> g(mu_);
  on_load_ = std::move(h);
}

void ScriptedNavigator::OnSubmit(SubmitHandler h) {
  std::lock_guard<std::mutex> g(mu_);
  on_submit_ = std::move(h);
}

Result<Page> ScriptedNavigator::LoadPage(const Token& token, const std::string& url) {
  LoadHandler handler;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Recorded before the cancellation check, so a call made with a done token still appears in
    // Calls().
    calls_.push_back(Call{Call::kLoad, url, {}, token.clock().Now()});
    handler = on_load_;
  }
  if (token.Done()) return token.Err();
  std::optional<Result<Page>> answer;
  if (handler) {
    answer.emplace(handler(token, url));
  } else {
    std::lock_guard<std::mutex> g(mu_);
    auto q = queued_loads_.find(url);
    if (q != queued_loads_.end() && !q->second.empty()) {
      answer.emplace(std::move(q->second.front()));
      q->second.pop_front();
    } else if (auto p = pages_.find(url); p != pages_.end()) {
      // Copied, not consumed, so the fixed page answers every later load of url once its queue is
      // empty.
      answer.emplace(p->second);
    } else {
      answer.emplace(Errorf("browser navigation failed: %s", "no scripted page for " + url));
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  // A failed answer clears current_, so Current() is nullopt after any failed load or submission
  // rather than holding the earlier page.
  if (answer->ok()) {
    current_ = answer->value();
  } else {
    current_.reset();
  }
  return std::move(*answer);
}

Result<Page> ScriptedNavigator::SubmitFormByHint(const Token& token, const FormHint& hint) {
  // Checked before anything else, so an invalid number is not recorded, Submissions() does not
  // count it, and no queued answer is used.
  if (!ValidCourseNumber(hint.course_number)) return InvalidCourseNumber();
  SubmitHandler handler;
  {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(Call{Call::kSubmit, hint.action_url, hint, token.clock().Now()});
    handler = on_submit_;
  }
  if (token.Done()) return token.Err();
  std::optional<Result<Page>> answer;
  if (handler) {
    answer.emplace(handler(token, hint));
  } else {
    std::lock_guard<std::mutex> g(mu_);
    if (queued_submits_.empty()) {
      answer.emplace(Errorf("submit failed: %s", "no scripted answer"));
    } else {
      answer.emplace(std::move(queued_submits_.front()));
      queued_submits_.pop_front();
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  if (answer->ok()) {
    current_ = answer->value();
  } else {
    current_.reset();
  }
  return std::move(*answer);
}

std::vector<Call> ScriptedNavigator::Calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

int ScriptedNavigator::Submissions() const {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  // Counts every recorded submit call, including those answered with an error or stopped by a done
  // token.
  for (const auto& c : calls_) n += c.kind == Call::kSubmit ? 1 : 0;
  return n;
}

std::optional<Page> ScriptedNavigator::Current() const {
  std::lock_guard<std::mutex> g(mu_);
  return current_;
}

void ScriptedSessionNavigator::ConfirmLoginSucceeded() {
  std::lock_guard<std::mutex> g(mu_);
  confirmations_++;
}

bool ScriptedSessionNavigator::InteractiveLoginAllowed() {
  std::lock_guard<std::mutex> g(mu_);
  return interactive_allowed_;
}

void ScriptedSessionNavigator::PromptLogin() {
  std::lock_guard<std::mutex> g(mu_);
  prompts_++;
}

std::optional<std::function<void()>> ScriptedSessionNavigator::BeginScheduledLogin(const Token& token) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // A token without a deadline gets no scheduled login: the result is nullopt and scheduled_
    // stays unchanged.
    if (!scheduled_available_ || !token.Deadline()) return std::nullopt;
    scheduled_++;
  }
  // The shared OnceGuard makes end idempotent, so scheduled_ends_ rises by exactly one whether the
  // token finishing or the caller runs it first, and however often it runs.
  auto ended = std::make_shared<OnceGuard>();
  auto end = [this, ended] {
    ended->Do([this] {
      std::lock_guard<std::mutex> g(mu_);
      scheduled_ends_++;
    });
  };
  token.OnDone(end);
  return std::function<void()>(end);
}

void ScriptedSessionNavigator::SetInteractiveLoginAllowed(bool allowed) {
  std::lock_guard<std::mutex> g(mu_);
  interactive_allowed_ = allowed;
}

void ScriptedSessionNavigator::SetScheduledLoginAvailable(bool available) {
  std::lock_guard<std::mutex> g(mu_);
  scheduled_available_ = available;
}

int ScriptedSessionNavigator::LoginConfirmations() const {
  std::lock_guard<std::mutex> g(mu_);
  return confirmations_;
}
int ScriptedSessionNavigator::LoginPrompts() const {
  std::lock_guard<std::mutex> g(mu_);
  return prompts_;
}
int ScriptedSessionNavigator::ScheduledLogins() const {
  std::lock_guard<std::mutex> g(mu_);
  return scheduled_;
}
int ScriptedSessionNavigator::ScheduledLoginEnds() const {
  std::lock_guard<std::mutex> g(mu_);
  return scheduled_ends_;
}

}  // namespace tav::webfetch::testing
