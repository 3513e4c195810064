// HTTP client over libcurl.
//
// A Client owns an in-memory cookie jar (shared by its requests, never by other clients), a
// user agent, a default time-out and its TLS trust (the system store, optionally plus the
// certificate authorities of one extra PEM file). Requests carry the caller's cancellation token
// and an optional own deadline; a token that ends stops the transfer promptly and the request
// returns an error that wraps the token's error. Redirects are followed or not per request; when
// not followed, a 3xx answer is the final answer. A body limit reads at most N bytes and reports
// truncation. A hook receives the local time at which the connection for a request was obtained.
//
// Thread safety: one Client may be used from several threads at once; clients are independent.
// Proxies come from the usual environment variables (http_proxy, https_proxy, no_proxy);
// loopback addresses are always reached directly.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/token/token.h"

namespace tav::http {

// Header fields in order. Response header names are lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  // An upper-case method token: "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", ...
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  // Extra request headers. A "User-Agent" here replaces the client's user agent.
  Headers headers;
  // The request body (not allowed for GET and HEAD).
  std::string body;

  // Deadline of the whole exchange, measured from the call on the token's clock; replaces the
  // client's default time-out (zero: none at all). Unset: the client's default applies. The
  // token's own deadline applies in every case.
  std::optional<Duration> timeout;
  // Follow 3xx answers that carry a Location (at most `max_redirects` times); POST turns into
  // GET on 301, 302 and 303. When false, a redirect answer is the final answer.
  bool follow_redirects = true;
  int max_redirects = 10;
  // Read at most this many body bytes; more is no error: reading stops and
  // Response::truncated is set.
  std::optional<std::size_t> max_body;
  // False: no cookies are sent and none are stored for this request.
  bool cookies = true;
  // True: open a new connection and close it afterwards (no connection reuse).
  bool fresh_connection = false;

  // Called with the local time each time a connection for this request has been obtained (new
  // or reused, after any TLS handshake, before the request is sent); once per redirect step.
  // It runs on the requesting thread inside the transfer and must return quickly, never block.
  std::function<void(const Instant&)> on_connected;
  // When set, body bytes go here instead of Response::body (still within `max_body`). An
  // error ends the transfer and is returned (wrapped).
  std::function<Error(std::string_view)> on_body;

  static Request Get(std::string url);
  static Request Head(std::string url);
  // POST with an application/x-www-form-urlencoded body of the fields in the given order.
  static Request PostForm(std::string url, const std::vector<std::pair<std::string, std::string>>& fields);
  // POST with an application/json body.
  static Request PostJson(std::string url, std::string json);
};

struct Response {
  int status = 0;
  // Headers of the final answer, names in lower case, in arrival order.
  Headers headers;
  std::string body;
  // More body arrived than Request::max_body allowed; `body` holds the first max_body bytes.
  bool truncated = false;
  // The URL of the final answer (after redirects).
  std::string url;

  // The first value of a header (name in any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct Cookie {
  std::string name;
  std::string value;
  // Without a leading dot. In SetCookies an empty domain means the URL's host only.
  std::string domain;
  std::string path = "/";
  std::optional<WallTime> expires;  // nullopt: a session cookie
  bool secure = false;
  bool http_only = false;
  // Sent to `domain` itself only, not to its subdomains.
  bool host_only = false;
};

struct ClientOptions {
  // Sent as User-Agent unless a request sets its own; empty: libcurl sends none.
  std::string user_agent;
  // Default deadline of each request (zero: none).
  Duration timeout{0};
  // Deadline for establishing a connection including TLS (zero: libcurl's default).
  Duration connect_timeout{0};
  // A PEM file of certificate authorities trusted in addition to the system store.
  std::string extra_ca_file;
  // The clock that the connection hook reads; nullptr: the system clock.
  Clock* clock = nullptr;
};

// Every failure that a time-out caused (a request deadline, a token deadline or the connect
// time-out). Errors caused by an ended token also wrap the token's error, so a caller's
// cancellation is recognised with Is(ErrCanceled()) and its deadline with Is(ErrDeadlineExceeded()).
const Error& ErrTimeout();  // "request timed out"

class Client {
 public:
  // Fails when the extra CA file cannot be read or holds no certificate.
  static Result<Client> New(ClientOptions options = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Performs one exchange. Any answer (including 4xx and 5xx) is a Response; errors are
  // transport failures, time-outs, cancellation and refused requests. Error messages name the
  // method and the URL without its query, fragment and user information.
  Result<Response> Do(const Token& token, const Request& request) const;

  // Stores cookies in this client's jar as if `url` had set them. Fails, storing none, when a
  // cookie's name, value, domain or path is unusable or its domain does not match the URL's host.
  Error SetCookies(std::string_view url, const std::vector<Cookie>& cookies) const;
  // The cookies in this client's jar.
  std::vector<Cookie> Cookies() const;
  // Empties this client's jar.
  void ClearCookies() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// application/x-www-form-urlencoded text of the fields in order (blanks as '+').
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace tav::http
