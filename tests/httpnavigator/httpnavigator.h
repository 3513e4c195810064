// A page navigator over plain HTTP, for tests and benchmarks: it runs the enrollment engine end
// to end against the simulated portal without a browser window. It keeps its own cookie jar,
// follows redirects and the sign-on service's redirect page, keeps portal refusals sticky, and
// finds the form of a submission by running the very registration script that the background
// browser injects (in JavaScriptCore, over a small document model built from the page), then
// posts that form as a browser would.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/http/http.h"
#include "webfetch/webfetch.h"

namespace tav::httpnavigator {

struct Options {
  std::string user_agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36";
  std::string extra_ca_file;  // trusted in addition to the system store
};

class HttpNavigator final : public webfetch::Navigator, public webfetch::SessionChecker {
 public:
  static constexpr Duration kLoadLimit = std::chrono::seconds(15);

  static Result<std::unique_ptr<HttpNavigator>> New(Options options = {});
  ~HttpNavigator() override;

  Result<webfetch::Page> LoadPage(const Token& token, const std::string& url) override;
  Result<webfetch::Page> SubmitFormByHint(const Token& token, const webfetch::FormHint& hint) override;
  std::optional<webfetch::Page> CurrentPage() override;

  // Forgets a sticky refusal (as the application does between plans).
  void ClearRefusal();
  // Signs in at the sign-on service's login page: loads `login_url`, fills the first form's
  // text and password fields with the credentials and posts it, following the redirect page.
  Result<webfetch::Page> SignIn(const Token& token, const std::string& login_url, const std::string& user,
                                const std::string& password);

  const http::Client& client() const { return client_; }

 private:
  explicit HttpNavigator(http::Client client) : client_(std::move(client)) {}
  // Sends a request and follows redirects and the sign-on redirect page; sets the current page.
  Result<webfetch::Page> Exchange(const Token& token, http::Request request);

  http::Client client_;
  std::mutex op_mu_;  // one navigation or submission at a time
  std::mutex mu_;     // guards the fields below
  std::optional<webfetch::Page> current_;
  Error refusal_;
  std::uint64_t document_id_ = 0;
  std::uint64_t evaluation_ = 0;
};

}  // namespace tav::httpnavigator
