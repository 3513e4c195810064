/*
 * Wraps libcurl into an HTTP client. Do checks a Request, turns it into easy-handle options with
 * ConfigureTransfer, then Perform drives that handle inside a multi handle of its own until it
 * ends or the caller's token ends; OnHeader, OnWrite and OnPrereq fill a Transfer along the way.
 * Client::Impl holds the state every call shares: one share object that carries cookies, DNS and
 * TLS sessions behind per-kind mutexes, extra CA certificates added through an SSL-context
 * callback, and a small mutex-guarded pool of idle sessions that keeps connections open between
 * requests. Do takes a session, runs the transfer, removes the handle and gives the session back
 * before it turns the outcome into a Response or an Error. The cookie functions reach the same
 * share through a short-lived easy handle and exchange Netscape cookie-file lines with libcurl's
 * jar.
 */
#include "base/http/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace tav::http {

// Built once per process and returned by reference, so every timeout error in this file wraps the
// same Error value.
const Error& ErrTimeout() {
  static const Error kErr = Error::New("request timed out");
  return kErr;
}

namespace {

// libcurl's global state is set up once per process and never torn down.
void GlobalInit() {
  static std::once_flag once;
  // A failed global init leaves libcurl unusable for the whole process, so it aborts instead of
  // returning an error each caller would have to check.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips blanks from the front but also CR and LF from the back, because header lines reach
// OnHeader with their CRLF still attached.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Tab is the one control byte allowed, since header values may contain it; DEL counts as a control
// byte.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t') || b == 0x7f;
  });
}

// The URL for messages: scheme, host and path only (queries and user information may carry
// secrets).
std::string Redact(std::string_view url) {
  std::string_view u = url.substr(0, url.find_first_of("?#"));
  auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return std::string(u);
  auto auth_start = scheme_end + 3;
  auto auth_end = u.find('/', auth_start);
  std::string_view auth = u.substr(auth_start, auth_end == std::string_view::npos ? u.npos : auth_end - auth_start);
  // rfind keeps only the text after the last '@', so a password that itself contains '@' is still
  // dropped.
  auto at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  std::string out(u.substr(0, auth_start));
  out += auth.substr(at + 1);
  if (auth_end != std::string_view::npos) out += u.substr(auth_end);
  return out;
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The host of an absolute URL, lower case, without brackets; empty when it does not parse.
std::string HostOf(std::string_view url) {
  // libcurl's URL parser does the work, so a URL it rejects, or one with no host, yields an empty
  // string, which callers treat as invalid.
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return {};
  std::string h = Lower(host);
  curl_free(host);
  // IPv6 hosts come back bracketed; "[::1]" becomes "::1" so it compares equal to cookie domains
  // written without brackets.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// The pointer returned by curl_slist_append heads the whole list, old entries included, so
// ownership is handed to it without running the deleter on the old head; on failure the list is
// left as it was.
bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

}  // namespace

// ---- requests and responses ----

Request Request::Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request Request::Head(std::string url) {
  Request r;
  r.method = "HEAD";
  r.url = std::move(url);
  return r;
}

// Example: fields {"q","a b&c"} produce the body "q=a+b%26c" (see FormEncode).
Request Request::PostForm(std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = FormEncode(fields);
  return r;
}

Request Request::PostJson(std::string url, std::string json) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(json);
  return r;
}

// Returns only the first header with that name, compared without regard to case; HeaderValues
// returns every match in the order received.
std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Response::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  // curl_easy_escape is a libcurl call, so the global init must have run even when no Client
  // exists yet.
  GlobalInit();
  // libcurl escapes everything but unreserved characters; forms write blanks as '+'.
  auto escape = [](const std::string& s) {
    std::string out;
    char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
    if (!e) std::abort();
    std::string_view esc(e);
    for (std::size_t i = 0; i < esc.size(); ++i) {
      // Example: curl_easy_escape turns "a b" into "a%20b", which this loop rewrites to "a+b"; any
      // other escape is copied as is.
      if (esc.substr(i, 3) == "%20") {
        out += '+';
        i += 2;
      } else {
        out += esc[i];
      }
    }
    curl_free(e);
    return out;
  };
  std::string body;
  for (const auto& [k, v] : fields) {
    // Pairs are joined with '&' in the given order; an empty field list gives an empty body.
    if (!body.empty()) body += '&';
    body += escape(k);
    body += '=';
    body += escape(v);
  }
  return body;
}

// ---- client ----

namespace {

// One transfer context: an easy handle in a multi handle of its own. The multi handle keeps the
// connection cache, so a session taken again from the client's idle list reuses connections.
struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Resets the struct to null handles, so freeing twice is harmless.
void FreeSession(Session& s) {
  if (s.easy) curl_easy_cleanup(s.easy);
  if (s.multi) curl_multi_cleanup(s.multi);
  s = {};
}

// Sessions released while this many are already idle are freed rather than kept.
constexpr std::size_t kMaxIdleSessions = 4;

}  // namespace

struct Client::Impl {
  ClientOptions options;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data; ShareLock and ShareUnlock pick the mutex by the kind
  // libcurl names.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::vector<X509*> extra_cas;
  std::mutex idle_mu;
  std::vector<Session> idle;

  // The idle sessions go first, before the share they may still reference is cleaned up.
  ~Impl() {
    for (Session& s : idle) FreeSession(s);
    if (share) curl_share_cleanup(share);
    for (X509* c : extra_cas) X509_free(c);
  }

  // Falls back to the system clock when the options supply none.
  Clock& clock() const { return options.clock ? *options.clock : SystemClock(); }

  // Hands out the most recently released session when one is idle, reset once more, so its multi
  // handle's connection cache is reused; otherwise builds a fresh pair.
  Result<Session> Acquire() {
    {
      std::lock_guard<std::mutex> g(idle_mu);
      if (!idle.empty()) {
        Session s = idle.back();
        idle.pop_back();
        curl_easy_reset(s.easy);
        return s;
      }
    }
    Session s;
    s.multi = curl_multi_init();
    s.easy = curl_easy_init();
    if (!s.multi || !s.easy) {
      FreeSession(s);
      return Error::New("http: cannot create a transfer (out of memory)");
    }
    return s;
  }

  // Sessions whose multi calls failed come back with reusable false and are always freed.
  void Release(Session s, bool reusable) {
    if (reusable) {
      // Detach from the jar (curl_easy_reset keeps the share, and libcurl 7.88 leaks the list of
      // cookie files on reset unless it is cleared first) and drop the finished request's options
      // and callbacks; the multi handle keeps its connections.
      curl_easy_setopt(s.easy, CURLOPT_COOKIEFILE, nullptr);
      curl_easy_setopt(s.easy, CURLOPT_SHARE, nullptr);
      curl_easy_reset(s.easy);
      std::lock_guard<std::mutex> g(idle_mu);
      if (idle.size() < kMaxIdleSessions) {
        idle.push_back(s);
        return;
      }
    }
    FreeSession(s);
  }

  // An easy handle attached to the share, for jar operations outside a transfer.
  CURL* JarHandle() const {
    CURL* h = curl_easy_init();
    if (h) curl_easy_setopt(h, CURLOPT_SHARE, share);
    return h;
  }
};

namespace {

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
  auto* impl = static_cast<Client::Impl*>(userptr);
  // The access mode is ignored: each kind gets an exclusive lock. The modulo keeps the index
  // inside the array for any value libcurl passes.
  impl->share_locks[static_cast<std::size_t>(data) % impl->share_locks.size()].lock();
}

void ShareUnlock(CURL*, curl_lock_data data, void* userptr) {
  auto* impl = static_cast<Client::Impl*>(userptr);
  impl->share_locks[static_cast<std::size_t>(data) % impl->share_locks.size()].unlock();
}

// Reads every PEM certificate in the file; the caller owns the returned certificates and frees
// them in Impl's destructor.
Result<std::vector<X509*>> LoadCaFile(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    ERR_clear_error();
    return Errorf("http: cannot read CA file %s", path);
  }
  std::vector<X509*> certs;
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(c);
  ERR_clear_error();  // the end of the file reads as an error
  BIO_free(bio);
  if (certs.empty()) return Errorf("http: no certificate in CA file %s", path);
  return certs;
}

// Adds the extra authorities after libcurl has loaded the system store.
CURLcode AddExtraCas(CURL*, void* ssl_ctx, void* userptr) {
  auto* impl = static_cast<Client::Impl*>(userptr);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store) return CURLE_SSL_CERTPROBLEM;
  for (X509* c : impl->extra_cas) {
    // Adding a certificate the (possibly cached) store already holds is harmless.
    (void)X509_STORE_add_cert(store, c);
  }
  ERR_clear_error();
  return CURLE_OK;
}

// State of one running transfer, reached from libcurl's callbacks.
struct Transfer {
  const Request* request = nullptr;
  Clock* clock = nullptr;
  Response response;
  std::size_t received = 0;  // body bytes accepted for the current answer
  int current_status = 0;
  bool current_has_location = false;
  bool limit_hit = false;
  Error callback_error;  // from on_body or on_connected
};

// Only these statuses are treated as redirects that libcurl follows when a Location header is
// present.
bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Each line must be answered with its full length, which tells libcurl to go on; malformed lines
// are skipped, not rejected.
size_t OnHeader(char* data, size_t size, size_t n, void* userptr) {
  auto* t = static_cast<Transfer*>(userptr);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (informational, redirect or final): start over.
    t->response.headers.clear();
    t->response.body.clear();
    t->response.truncated = false;
    t->received = 0;
    t->current_has_location = false;
    t->current_status = 0;
    auto sp = line.find(' ');
    // Example: "HTTP/1.1 301 Moved" has its first space at index 8, so the three characters from
    // index 9 give 301; "HTTP/2 200" gives 200 the same way.
    if (sp != std::string_view::npos) t->current_status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) return size * n;
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    // Obsolete line folding: continue the previous value.
    t->response.headers.back().second += ' ';
    t->response.headers.back().second += trimmed;
    return size * n;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return size * n;
  // Names are stored lower case and values trimmed, so Header lookups and the location test below
  // do not depend on how the server spelled them.
  std::string name = Lower(Trim(trimmed.substr(0, colon)));
  if (name == "location") t->current_has_location = true;
  t->response.headers.emplace_back(std::move(name), std::string(Trim(trimmed.substr(colon + 1))));
  return size * n;
}

// Sends body bytes to the request's on_body sink when there is one, otherwise collects them in the
// response; any return other than len makes libcurl stop the transfer with a write error.
size_t OnWrite(char* data, size_t size, size_t n, void* userptr) {
  auto* t = static_cast<Transfer*>(userptr);
  const size_t len = size * n;
  // The body of a redirect that libcurl is about to follow is not part of the result.
  if (t->request->follow_redirects && IsRedirectStatus(t->current_status) && t->current_has_location) return len;
  size_t take = len;
  if (t->request->max_body) {
    // Room left under the cap. Example: max_body 10, received 8, a 5-byte chunk: room is 2, so 2
    // bytes are kept and limit_hit is set.
    size_t room = *t->request->max_body - std::min(*t->request->max_body, t->received);
    if (take > room) {
      take = room;
      t->limit_hit = true;
    }
  }
  if (take > 0) {
    if (t->request->on_body) {
      // Exceptions must not cross libcurl's C frames, so they are turned into callback_error and
      // the transfer is aborted.
      try {
        if (Error e = t->request->on_body(std::string_view(data, take))) {
          t->callback_error = e;
          return CURL_WRITEFUNC_ERROR;
        }
      } catch (const std::exception& ex) {
        t->callback_error = Errorf("body sink failed: %s", ex.what());
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      t->response.body.append(data, take);
    }
    t->received += take;
  }
  if (t->limit_hit) {
    t->response.truncated = true;
    // Do recognises this write error by limit_hit and returns the response marked truncated
    // instead of failing.
    return CURL_WRITEFUNC_ERROR;  // stop reading; reported as a truncated success
  }
  return len;
}

// Runs once a connection is ready and before the request is sent, reporting the time on the
// transfer's clock; a throwing hook aborts the request.
int OnPrereq(void* userptr, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userptr);
  if (t->request->on_connected) {
    try {
      t->request->on_connected(t->clock->Now());
    } catch (const std::exception& ex) {
      t->callback_error = Errorf("connection hook failed: %s", ex.what());
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}

// Wakes a transfer's poll when its token ends; cleared before the session is given back.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

// Only upper-case ASCII letters are accepted, so "get" or "M-SEARCH" is refused.
bool ValidMethod(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Allows the token characters of HTTP header names: letters, digits and the symbols in kSpecial.
bool ValidHeaderName(std::string_view n) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSpecial.find(c) != std::string_view::npos;
  });
}

std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* var : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(var);  // NOLINT(concurrency-mt-unsafe): read-only use
    if (v && *v) {
      if (std::string_view(v) == "*") return "*";
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

}  // namespace

// Move operations and the destructor are defaulted here, where Impl is a complete type.
Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// Impl is heap-allocated so its address stays fixed when the Client is moved; the share's lock
// callbacks and the SSL-context callback both keep that address.
Result<Client> Client::New(ClientOptions options) {
  GlobalInit();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // A bad CA file fails construction instead of surfacing later in a TLS handshake.
  if (!impl->options.extra_ca_file.empty()) {
    auto cas = LoadCaFile(impl->options.extra_ca_file);
    if (!cas.ok()) return cas.error();
    impl->extra_cas = std::move(*cas);
  }
  impl->share = curl_share_init();
  if (!impl->share) return Error::New("http: cannot create a cookie jar (out of memory)");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, ShareLock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // Cookies, DNS results and TLS sessions are shared by every session of this client, including
  // idle ones taken again later.
  for (curl_lock_data d : {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, d) != CURLSHE_OK) {
      return Error::New("http: cannot set up the shared cookie jar");
    }
  }
  return Client(std::move(impl));
}

namespace {

// The request's headers as libcurl's list: each checked, "Expect:" added unless the request has
// one (no "100-continue" round trip before larger bodies). The error is the refusal's reason.
Result<Slist> RequestHeaders(const Request& request) {
  Slist headers;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    // A bad name or a control byte in a value refuses the whole request before anything is sent.
    if (!ValidHeaderName(name) || HasControl(value)) return Error::New(Sprintf("invalid header %q", name));
    if (EqualFold(name, "Expect")) has_expect = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!Append(headers, value.empty() ? name + ";" : name + ": " + value)) return Error::New("out of memory");
  }
  if (!has_expect && !Append(headers, "Expect:")) return Error::New("out of memory");
  return headers;
}

// What the client brings to every transfer.
struct ClientSetup {
  const ClientOptions& options;
  bool extra_cas = false;  // the client trusts further authorities (AddExtraCas)
  void* ssl_ctx_data = nullptr;
  CURLSH* share = nullptr;
};

// Sets every option of one transfer on its easy handle.
void ConfigureTransfer(CURL* e, const Request& request, const ClientSetup& client, curl_slist* headers, Transfer* tr,
                       char* errbuf) {
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals, since transfers may run on any thread.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Both the first URL and every redirect target are limited to HTTP and HTTPS.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // An empty string asks libcurl to offer and decode every content encoding it supports.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // Proxy CONNECT answers also start with "HTTP/" and would otherwise make OnHeader reset the
  // response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, NoProxyList().c_str());
  if (!client.options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, client.options.user_agent.c_str());
  if (client.options.connect_timeout > Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(client.options.connect_timeout).count();
    // A positive timeout under one millisecond would round to 0, which libcurl reads as its
    // default, so it is raised to 1 ms.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<decltype(ms)>(ms, 1)));
  }
  if (client.extra_cas) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, AddExtraCas);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, client.ssl_ctx_data);
  }
  // Every session uses the share (libcurl 7.88 leaks a handle's own TLS session cache when a
  // share replaces it later). An empty cookie file name switches the cookie engine on with the
  // client's jar; none detaches the jar from this handle and leaves the shared jar intact.
  curl_easy_setopt(e, CURLOPT_SHARE, client.share);
  // An empty cookie file name turns on the cookie engine with the client's jar; a null one
  // detaches the jar from this handle.
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, request.cookies ? "" : nullptr);
  // A fresh connection is neither taken from nor left in the session's connection cache.
  if (request.fresh_connection) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // libcurl reads the body through this pointer during the transfer, so request.body must stay
    // unchanged until Do returns; other custom methods send a body only when one is set.
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, tr);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, tr);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, tr);
}

// How a transfer ended.
struct TransferEnd {
  CURLMcode mc = CURLM_OK;
  CURLcode code = CURLE_OK;
  bool finished = false;          // libcurl reported the transfer done (then `code` holds)
  bool stopped_by_token = false;  // the token ended first
};

// Drives one added transfer until it ends or the token does, woken at once by the token's end;
// fills the final URL and status of a finished transfer.
TransferEnd Perform(CURLM* multi, CURL* e, const Token& t, Transfer& tr) {
  TransferEnd end;
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  Callback on_done = t.OnDone([waker] {
    std::lock_guard<std::mutex> g(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });

  for (;;) {
    int running = 0;
    end.mc = curl_multi_perform(multi, &running);
    // running 0 means the single transfer has ended; its result is read from the message queue
    // below.
    if (end.mc != CURLM_OK || running == 0) break;
    if (t.Done()) {
      end.stopped_by_token = true;
      break;
    }
    end.mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (end.mc != CURLM_OK) break;
    if (t.Done()) {
      end.stopped_by_token = true;
      break;
    }
  }

  int queued = 0;
  // Drains every queued message; only the one for this easy handle counts.
  while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
      end.code = m->data.result;
      end.finished = true;
    }
  }
  if (end.finished) {
    char* final_url = nullptr;
    // The effective URL is the last one requested after any redirects libcurl followed.
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) {
      tr.response.url = final_url;
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    tr.response.status = static_cast<int>(status);
  }

  // After this, a done callback that still runs finds multi null and leaves the multi handle,
  // which returns to the pool, alone; the shared_ptr keeps the Waker alive for such a late
  // callback.
  on_done.Stop();
  {
    std::lock_guard<std::mutex> g(waker->mu);
    waker->multi = nullptr;
  }
  return end;
}

}  // namespace

// Checks the request first and refuses it without touching the network; error messages carry only
// the redacted URL.
Result<Response> Client::Do(const Token& token, const Request& request) const {
  const std::string where = Sprintf("%s %q", request.method, Redact(request.url));
  auto refuse = [&](std::string_view why) { return Errorf("%s: %s", where, why); };

  if (!ValidMethod(request.method)) return refuse("invalid method");
  if (HasControl(request.url) || request.url.find(' ') != std::string::npos) return refuse("invalid URL");
  if ((request.method == "GET" || request.method == "HEAD") && !request.body.empty()) {
    return refuse("a GET or HEAD request has no body");
  }
  if (request.max_redirects < 0) return refuse("negative redirect limit");

  Result<Slist> headers = RequestHeaders(request);
  if (!headers.ok()) return refuse(headers.error().Message());

  // The request's own deadline, on the token's clock.
  Token t = token;
  CancelFunc cancel_deadline;
  // A per-request timeout overrides the client's default; zero or less adds no deadline beyond the
  // token's own.
  Duration timeout = request.timeout ? *request.timeout : impl_->options.timeout;
  if (timeout > Duration::zero()) std::tie(t, cancel_deadline) = WithTimeout(token, timeout);
  // Releases the derived deadline on every return path below.
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() {
      if (f) f();
    }
  } cancel_on_exit{cancel_deadline};

  auto ended = [&](const Error& token_err) -> Error {
    std::string msg = Sprintf("%s: %s", where, token_err.Message());
    // A deadline error is joined with ErrTimeout, so the result carries both ErrTimeout and the
    // token's own error.
    if (token_err.Is(ErrDeadlineExceeded())) return Wrap(Join({ErrTimeout(), token_err}), std::move(msg));
    return Wrap(token_err, std::move(msg));
  };
  // A token already ended costs no session.
  if (t.Done()) return ended(t.Err());

  auto session = impl_->Acquire();
  if (!session.ok()) return session.error();
  Session s = *session;
  CURL* e = s.easy;

  Transfer tr;
  tr.request = &request;
  tr.clock = &impl_->clock();
  // libcurl writes its detailed message here; zero-filled so an untouched buffer reads as empty.
  char errbuf[CURL_ERROR_SIZE] = {0};

  ConfigureTransfer(e, request, ClientSetup{impl_->options, !impl_->extra_cas.empty(), impl_.get(), impl_->share},
                    headers->get(), &tr, errbuf);

  if (curl_multi_add_handle(s.multi, e) != CURLM_OK) {
    impl_->Release(s, false);
    return refuse("cannot start the transfer");
  }

  const TransferEnd end = Perform(s.multi, e, t, tr);
  const CURLMcode mc = end.mc;
  const CURLcode code = end.code;
  const bool finished = end.finished;
  const bool stopped_by_token = end.stopped_by_token;
  // The handle leaves the multi handle before the session is pooled, so the next Do can add it
  // again.
  curl_multi_remove_handle(s.multi, e);
  impl_->Release(s, mc == CURLM_OK);

  if (stopped_by_token) return ended(t.Err());
  if (mc != CURLM_OK) return Errorf("%s: %s", where, curl_multi_strerror(mc));
  if (!finished) return refuse("transfer ended without a result");
  // A write error caused only by the body cap is a success with a truncated response; a sink error
  // on the same call takes precedence.
  if (code == CURLE_WRITE_ERROR && tr.limit_hit && !tr.callback_error) return std::move(tr.response);
  if (tr.callback_error) return Errorf("%s: %w", where, tr.callback_error);
  if (code != CURLE_OK) {
    std::string detail = curl_easy_strerror(code);
    // The buffer text is appended only when it says more than the generic message for the code.
    if (errbuf[0] != '\0' && detail != errbuf) detail += Sprintf(": %s", std::string_view(errbuf));
    if (code == CURLE_OPERATION_TIMEDOUT) return Wrap(ErrTimeout(), Sprintf("%s: %s", where, detail));
    return Errorf("%s: %s", where, detail);
  }
  return std::move(tr.response);
}

// ---- cookie jar ----

namespace {

// A Netscape cookie-file line for libcurl's jar.
Result<std::string> NetscapeLine(const Cookie& c, const std::string& host) {
  auto bad = [&](std::string_view what) { return Errorf("invalid cookie %q: %s", c.name, what); };
  auto unusable = [](std::string_view s) {
    // Tabs would split a field and ';' would end a cookie, so either one makes a part unusable.
    return HasControl(s) || s.find('\t') != std::string_view::npos || s.find(';') != std::string_view::npos;
  };
  if (c.name.empty() || unusable(c.name) || c.name.find('=') != std::string::npos ||
      c.name.find(' ') != std::string::npos) {
    return bad("name");
  }
  if (unusable(c.value)) return bad("value");
  std::string path = c.path.empty() ? "/" : c.path;
  if (path.front() != '/' || unusable(path)) return bad("path");
  std::string domain = Lower(c.domain);
  while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  // Example: domain ".Example.com" with host_only false becomes "example.com" and is written as
  // ".example.com" with TRUE, covering subdomains; an empty domain falls back to the URL's host
  // and covers only that host.
  bool tail = !domain.empty() && !c.host_only;
  if (domain.empty()) domain = host;
  if (unusable(domain) || domain.find_first_of(" /") != std::string::npos) return bad("domain");
  bool matches = host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
  if (!matches) return bad(Sprintf("domain %q does not match host %q", domain, host));
  long long expires = 0;
  if (c.expires) {
    expires = std::chrono::duration_cast<std::chrono::seconds>(c.expires->time_since_epoch()).count();
    // Example: an expiry before the epoch becomes 1, which the jar treats as long expired rather
    // than as a session cookie.
    if (expires < 1) expires = 1;  // already expired; 0 would mean a session cookie
  }
  return Sprintf("%s%s\t%s\t%s\t%s\t%d\t%s\t%s", c.http_only ? "#HttpOnly_" : "", tail ? "." + domain : domain,
                 tail ? "TRUE" : "FALSE", path, c.secure ? "TRUE" : "FALSE", expires, c.name, c.value);
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

}  // namespace

// All cookies are checked before any is added, so one invalid cookie leaves the jar untouched.
Error Client::SetCookies(std::string_view url, const std::vector<Cookie>& cookies) const {
  std::string host = HostOf(url);
  if (host.empty()) return Errorf("set cookies: invalid URL %q", Redact(url));
  std::vector<std::string> lines;
  for (const Cookie& c : cookies) {
    auto line = NetscapeLine(c, host);
    if (!line.ok()) return Errorf("set cookies for %s: %w", host, line.error());
    lines.push_back(std::move(*line));
  }
  std::unique_ptr<CURL, EasyFree> h(impl_->JarHandle());
  if (!h) return Error::New("set cookies: out of memory");
  for (const std::string& line : lines) {
    if (curl_easy_setopt(h.get(), CURLOPT_COOKIELIST, line.c_str()) != CURLE_OK) {
      return Errorf("set cookies for %s: the cookie jar refused a cookie", host);
    }
  }
  return {};
}

// Lines with fewer than seven fields are skipped; an expiry of 0 becomes a session cookie with no
// expires; a failed query gives an empty list.
std::vector<Cookie> Client::Cookies() const {
  std::vector<Cookie> out;
  std::unique_ptr<CURL, EasyFree> h(impl_->JarHandle());
  curl_slist* list = nullptr;
  if (!h || curl_easy_getinfo(h.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
  for (curl_slist* p = list; p; p = p->next) {
    std::string_view line(p->data);
    std::vector<std::string_view> f;
    for (std::size_t start = 0;;) {
      auto tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (f.size() < 7) continue;
    Cookie c;
    std::string_view domain = f[0];
    constexpr std::string_view kHttpOnly = "#HttpOnly_";
    if (domain.starts_with(kHttpOnly)) {
      c.http_only = true;
      domain.remove_prefix(kHttpOnly.size());
    }
    while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    c.domain = std::string(domain);
    c.host_only = f[1] != "TRUE";
    c.path = std::string(f[2]);
    c.secure = f[3] == "TRUE";
    long long exp = std::atoll(std::string(f[4]).c_str());
    if (exp > 0) c.expires = WallTime(std::chrono::seconds(exp));
    c.name = std::string(f[5]);
    c.value = std::string(f[6]);
    out.push_back(std::move(c));
  }
  curl_slist_free_all(list);
  return out;
}

// "ALL" erases every cookie in the shared jar; failure to make the handle is ignored.
void Client::ClearCookies() const {
  std::unique_ptr<CURL, EasyFree> h(impl_->JarHandle());
  if (h) curl_easy_setopt(h.get(), CURLOPT_COOKIELIST, "ALL");
}

}  // namespace tav::http
