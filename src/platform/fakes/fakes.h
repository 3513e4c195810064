// Test doubles of the desktop interfaces: they record what was asked and answer as told.
// Dispatchers and hosts run every callback inline on the calling thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace tav::platform::fakes {

// Runs posted work at once on the calling thread (which counts as the UI thread).
class InlineDispatcher final : public UiDispatcher {
 public:
  void Post(std::function<void()> fn) override { fn(); }
  bool OnUiThread() const override { return true; }
};

// A reply that records how the page's promise was settled.
struct RecordedReply {
  std::mutex mu;
  bool settled = false;
  bool ok = false;
  std::string text;  // the returned text, or the rejection's message
};

class FakeScriptReply final : public ScriptReply {
 public:
  explicit FakeScriptReply(std::shared_ptr<RecordedReply> rec) : rec_(std::move(rec)) {}
  void Return(std::string text) override { Settle(true, std::move(text)); }
  void Reject(std::string message) override { Settle(false, std::move(message)); }

 private:
  void Settle(bool ok, std::string text) {
    std::lock_guard<std::mutex> g(rec_->mu);
    rec_->settled = true;
    rec_->ok = ok;
    rec_->text = std::move(text);
  }
  std::shared_ptr<RecordedReply> rec_;
};

class FakeWebViewHost final : public WebViewHost {
 public:
  struct Script {
    std::string source;
    std::string world;
    std::vector<std::string> allow_list;
  };
  struct Evaluated {
    std::string script;
    std::string world;
  };

  void Show() override {
    Record([&] { visible = true; });
  }
  void Hide() override {
    Record([&] { visible = false; });
  }
  void Raise() override {
    Record([&] { visible = true, ++raised; });
  }
  void SetTitle(const std::string& t) override {
    Record([&] { title = t; });
  }
  void Navigate(const std::string& url) override {
    Record([&] { navigations.push_back(url); });
  }
  std::string CommittedUri() const override {
    std::lock_guard<std::mutex> g(mu_);
    return committed;
  }
  void EvaluateScript(const std::string& script, const std::string& world,
                      std::function<void(Result<std::string>)> done) override {
    Record([&] { evaluated.push_back({script, world}); });
    if (done) done(std::string());
  }
  void AddDocumentStartScript(const std::string& source, const std::string& world,
                              const std::vector<std::string>& allow_list) override {
    Record([&] { scripts.push_back({source, world, allow_list}); });
  }
  void AddScriptMessageHandler(const std::string& name, const std::string& world,
                               ScriptMessageHandler handler) override {
    Record([&] { handlers[name] = {world, std::move(handler)}; });
  }
  void OnLoadEvent(std::function<void(LoadEvent, const std::string&)> fn) override {
    Record([&] { load_listeners.push_back(std::move(fn)); });
  }
  void OnCloseRequest(std::function<void()> fn) override {
    Record([&] { close_request = std::move(fn); });
  }
  void Close() override {
    Record([&] { closed = true; });
  }

  // Test side: a navigation to `uri` commits (load events Started, Committed, Finished).
  void Commit(const std::string& uri) {
    std::vector<std::function<void(LoadEvent, const std::string&)>> ls;
    {
      std::lock_guard<std::mutex> g(mu_);
      committed = uri;
      ls = load_listeners;
    }
    for (auto& l : ls) l(LoadEvent::kStarted, uri);
    for (auto& l : ls) l(LoadEvent::kCommitted, uri);
    for (auto& l : ls) l(LoadEvent::kFinished, uri);
  }
  // Test side: the page posts `body` to the handler `name`; returns how the reply settled.
  std::shared_ptr<RecordedReply> Post(const std::string& name, const std::string& body) {
    ScriptMessageHandler h;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = handlers.find(name);
      if (it != handlers.end()) h = it->second.second;
    }
    auto rec = std::make_shared<RecordedReply>();
    if (h) h(body, std::make_unique<FakeScriptReply>(rec));
    return rec;
  }
  std::vector<Evaluated> Evaluations() const {
    std::lock_guard<std::mutex> g(mu_);
    return evaluated;
  }

  // Recorded state (read under Lock() when other threads may write).
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }
  bool visible = false;
  bool closed = false;
  int raised = 0;
  std::string title;
  std::string committed;
  std::vector<std::string> navigations;
  std::vector<Evaluated> evaluated;
  std::vector<Script> scripts;
  std::map<std::string, std::pair<std::string, ScriptMessageHandler>> handlers;
  std::vector<std::function<void(LoadEvent, const std::string&)>> load_listeners;
  std::function<void()> close_request;

 private:
  template <class F>
  void Record(F f) {
    std::lock_guard<std::mutex> g(mu_);
    f();
  }
  mutable std::mutex mu_;
};

// Answers questions with the next scripted answer (or error) and records every dialog.
class FakeDialogs final : public Dialogs {
 public:
  struct Shown {
    std::string kind;  // "question", "message", "save"
    std::string title;
    std::string message;
    QuestionOptions question;
    SaveFileOptions save;
  };

  // The answer of the next Question; without one the cancel button is answered.
  void AnswerNext(Result<std::string> answer) {
    std::lock_guard<std::mutex> g(mu_);
    answers_.push_back(std::move(answer));
  }
  void SaveNext(Result<std::optional<std::string>> answer) {
    std::lock_guard<std::mutex> g(mu_);
    saves_.push_back(std::move(answer));
  }
  // Runs before a SaveFile answers (time passing while the dialog is open).
  void OnSave(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    on_save_ = std::move(fn);
  }
  // Runs before a Question answers (e.g. to block it while a test acts).
  void OnQuestion(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    on_question_ = std::move(fn);
  }
  std::vector<Shown> History() const {
    std::lock_guard<std::mutex> g(mu_);
    return shown_;
  }

  Result<std::string> Question(const QuestionOptions& options) override {
    std::function<void()> hook;
    std::optional<Result<std::string>> answer;
    {
      std::lock_guard<std::mutex> g(mu_);
      shown_.push_back({"question", options.title, options.message, options, {}});
      hook = on_question_;
      if (!answers_.empty()) {
        answer.emplace(std::move(answers_.front()));
        answers_.erase(answers_.begin());
      }
    }
    if (hook) hook();
    if (answer) return *answer;
    return options.cancel_button;
  }
  Error Message(MessageKind, const std::string& title, const std::string& message) override {
    std::lock_guard<std::mutex> g(mu_);
    shown_.push_back({"message", title, message, {}, {}});
    return Error();
  }
  Result<std::optional<std::string>> SaveFile(const SaveFileOptions& options) override {
    std::function<void()> hook;
    std::optional<Result<std::optional<std::string>>> answer;
    {
      std::lock_guard<std::mutex> g(mu_);
      shown_.push_back({"save", options.title, options.default_filename, {}, options});
      hook = on_save_;
      if (!saves_.empty()) {
        answer.emplace(std::move(saves_.front()));
        saves_.erase(saves_.begin());
      }
    }
    if (hook) hook();
    if (answer) return *answer;
    return std::optional<std::string>();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Result<std::string>> answers_;
  std::vector<Result<std::optional<std::string>>> saves_;
  std::function<void()> on_question_;
  std::function<void()> on_save_;
  std::vector<Shown> shown_;
};

class FakeDesktop final : public Desktop {
 public:
  Error OpenUrl(const std::string& url) override { return Record("url", url); }
  Error OpenFile(const std::string& path) override { return Record("file", path); }
  void FailWith(Error e) {
    std::lock_guard<std::mutex> g(mu_);
    fail_ = std::move(e);
  }
  std::vector<std::pair<std::string, std::string>> Opened() const {
    std::lock_guard<std::mutex> g(mu_);
    return opened_;
  }

 private:
  Error Record(const std::string& kind, const std::string& target) {
    std::lock_guard<std::mutex> g(mu_);
    opened_.emplace_back(kind, target);
    return fail_;
  }
  mutable std::mutex mu_;
  Error fail_;
  std::vector<std::pair<std::string, std::string>> opened_;
};

// The first Acquire in a FakeInstanceRegistry wins; later ones forward their arguments to it.
class FakeInstanceRegistry {
 public:
  class Instance final : public SingleInstance {
   public:
    explicit Instance(FakeInstanceRegistry& reg) : reg_(reg) {}
    Result<bool> Acquire(const std::vector<std::string>& args,
                         std::function<void(std::vector<std::string>)> on_forwarded) override {
      std::function<void(std::vector<std::string>)> primary;
      {
        std::lock_guard<std::mutex> g(reg_.mu_);
        if (!reg_.primary_) {
          reg_.primary_ = std::move(on_forwarded);
          return true;
        }
        primary = reg_.primary_;
      }
      primary(args);
      return false;
    }

   private:
    FakeInstanceRegistry& reg_;
  };
  std::unique_ptr<SingleInstance> NewInstance() { return std::make_unique<Instance>(*this); }

 private:
  std::mutex mu_;
  std::function<void(std::vector<std::string>)> primary_;
};

// Data protection with a readable stand-in for encryption: sealed data is
// "fake-protected:<key id>:<description length>:<description><data>", so that a test can tell
// which key sealed it. The key is a number that only this object holds (none at first);
// Unprotect refuses data of another key, another description or another form. Steps can be made
// to fail.
class FakeDataProtection final : public DataProtection {
 public:
  Result<std::string> Protect(std::string_view data, std::string_view description, KeyCreation creation) override {
    std::lock_guard<std::mutex> g(mu_);
    ++protect_calls_;
    if (protect_error_) return protect_error_;
    if (key_ == 0) {
      if (creation != KeyCreation::kCreateIfMissing) return Error::New("fake protection: no key");
      key_ = ++keys_made_;
    }
    return Sealed(key_, description) + std::string(data);
  }
  Result<std::string> Unprotect(std::string_view sealed, std::string_view description) override {
    std::lock_guard<std::mutex> g(mu_);
    if (unprotect_error_) return unprotect_error_;
    if (key_ == 0) return Error::New("fake protection: no key");
    const std::string prefix = Sealed(key_, description);
    if (!sealed.starts_with(prefix)) return Error::New("fake protection: not sealed under this key");
    return std::string(sealed.substr(prefix.size()));
  }
  Error DeleteKey() override {
    std::lock_guard<std::mutex> g(mu_);
    ++delete_calls_;
    if (delete_error_) return delete_error_;
    key_ = 0;
    return Error();
  }

  // Test side.
  void FailProtect(Error e) {
    std::lock_guard<std::mutex> g(mu_);
    protect_error_ = std::move(e);
  }
  void FailUnprotect(Error e) {
    std::lock_guard<std::mutex> g(mu_);
    unprotect_error_ = std::move(e);
  }
  void FailDeleteKey(Error e) {
    std::lock_guard<std::mutex> g(mu_);
    delete_error_ = std::move(e);
  }
  // The current key (0: none) and the number of keys made so far.
  int Key() const {
    std::lock_guard<std::mutex> g(mu_);
    return key_;
  }
  int KeysMade() const {
    std::lock_guard<std::mutex> g(mu_);
    return keys_made_;
  }
  int ProtectCalls() const {
    std::lock_guard<std::mutex> g(mu_);
    return protect_calls_;
  }
  int DeleteCalls() const {
    std::lock_guard<std::mutex> g(mu_);
    return delete_calls_;
  }
  // What Protect makes of `data` under key `key`.
  static std::string SealedWith(int key, std::string_view description, std::string_view data) {
    return Sealed(key, description) + std::string(data);
  }

 private:
  static std::string Sealed(int key, std::string_view description) {
    return "fake-protected:" + std::to_string(key) + ":" + std::to_string(description.size()) + ":" +
           std::string(description);
  }
  mutable std::mutex mu_;
  int key_ = 0;
  int keys_made_ = 0;
  int protect_calls_ = 0;
  int delete_calls_ = 0;
  Error protect_error_;
  Error unprotect_error_;
  Error delete_error_;
};

}  // namespace tav::platform::fakes
