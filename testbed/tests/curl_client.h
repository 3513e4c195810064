// A small libcurl browser for the testbed's tests: one cookie jar per client, redirects
// followed or not, form posts, and the outcome of a transfer that broke.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tav::testbed::testing {

struct Reply {
  CURLcode code = CURLE_OK;  // transfer result (CURLE_OK when an answer arrived)
  long status = 0;
  std::string body;
  std::string url;                                           // final URL
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, last answer only
  std::string Header(const std::string& lower_name) const;
};

class Browser {
 public:
  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Reply Get(const std::string& url, bool follow = true);
  Reply Post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form, bool follow = true);
  // Every request on a new connection. (libcurl sends a request again, POST included, when a
  // reused connection breaks before any answer; a dropped connection must not be reused.)
  void FreshConnections();
  // Trusts the certificate authorities of this PEM file (only these).
  void TrustCa(const std::string& pem_file);
  // Any method with a raw body (JSON for the control endpoint).
  Reply Send(const std::string& method, const std::string& url, const std::string& body,
             const std::string& content_type = "application/json");
  // The cookies of the jar, "name=value" (for checks of the attributes use Reply headers).
  std::vector<std::string> Cookies();

  // Signs on with the sign-on service and follows the interstitial to the portal's start page.
  // Returns the start page; empty body on failure.
  Reply Login(const std::string& signon_url, const std::string& login, const std::string& password);

 private:
  Reply Perform(bool follow);
  CURL* curl_;
};

// The value of the first `<meta http-equiv="refresh" content="N;url=...">` (HTML-unescaped).
std::string RefreshTarget(const std::string& html);
// Resolves `href` (as written in a page) against the page's URL (enough for the portal's
// relative links: "DLVO?SPP=1", "/idp/login", absolute URLs).
std::string Resolve(const std::string& page_url, const std::string& href);

}  // namespace tav::testbed::testing
