/*
 * Test clients for the services. Fetch runs one blocking libcurl request per call and fills an
 * HttpAnswer with status, body, lower-cased headers and timestamps. WsExchange and WsListener
 * drive Boost.Beast WebSocket streams synchronously: RunOp runs each asynchronous step to
 * completion on a private io_context. ParseUrl splits a ws/wss URL. Open connects, runs the TLS
 * handshake when the stream has an SSL layer, then runs the WebSocket handshake. Exchange adds one
 * optional send, one optional read and a close. Failures in these steps come back as text prefixed
 * with the failing stage.
 */
#include "testbed/services/test_clients.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <mutex>
#include <sstream>

namespace tav::testbed::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// curl_global_init must run once before any easy handle is used. call_once keeps that true even
// when tests call Fetch from several threads.
std::once_flag g_curl_once;

// libcurl write callback: appends each chunk to the string given as WRITEDATA. Returning size*n
// tells curl the whole chunk was taken; any other value would abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called once per received header line, including the status line and the closing blank line,
// which have no colon and are skipped. For example "Content-Type: text/plain\r\n" becomes
// "content-type" → "text/plain". A repeated header keeps only its last value.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

// Runs one asynchronous operation to its end on `ioc`.
template <class Start>
error_code RunOp(net::io_context& ioc, Start&& start) {
  // would_block is a sentinel: if run() returns without the handler having been called, the caller
  // sees a failure rather than success.
  error_code result = net::error::would_block;
  start([&result](error_code ec, auto&&...) { result = ec; });
  // run() leaves the context stopped once it runs out of work. Without restart, every later RunOp
  // would return at once.
  ioc.restart();
  ioc.run();
  return result;
}

struct ParsedUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

bool ParseUrl(const std::string& url, ParsedUrl* out) {
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    out->tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    return false;
  }
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out->target = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return false;
  out->host = authority.substr(0, colon);
  out->port = authority.substr(colon + 1);
  return true;
}

std::string Describe(error_code ec) {
  if (ec == beast::error::timeout) return "timeout";
  return ec.message();
}

// Connects (and for TLS verifies against `ca`) and runs the WebSocket handshake.
template <class Ws>
std::string Open(net::io_context& ioc, Ws& ws, const ParsedUrl& u, const std::optional<std::filesystem::path>& ca,
                 const std::vector<std::string>& offered, std::string* subprotocol) {
  auto& tcp_layer = beast::get_lowest_layer(ws);
  // make_address does not resolve names, so the host must be a literal IP address.
  tcp::endpoint ep(net::ip::make_address(u.host), static_cast<unsigned short>(std::stoi(u.port)));
  // This 20 s deadline is not reset before the handshakes, so it bounds connect and both
  // handshakes together. When it expires, Describe reports "timeout".
  tcp_layer.expires_after(std::chrono::seconds(20));
  if (error_code ec = RunOp(ioc, [&](auto h) { tcp_layer.async_connect(ep, h); })) return "connect: " + Describe(ec);
  // Compile-time branch: only the SSL stream type verifies the peer and runs a TLS handshake. Its
  // trust anchors come from the ssl::context the stream was built with.
  if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
    (void)ca;
    ws.next_layer().set_verify_mode(ssl::verify_peer);
    ws.next_layer().set_verify_callback(ssl::host_name_verification(u.host));
    if (error_code ec = RunOp(ioc, [&](auto h) { ws.next_layer().async_handshake(ssl::stream_base::client, h); })) {
      return "tls: " + Describe(ec);
    }
  }
  std::string offer;
  // Joins the offers into one header value, for example {"time", "v2"} → "time, v2". With no
  // offers the header is left out.
  for (const auto& s : offered) offer += (offer.empty() ? "" : ", ") + s;
  ws.set_option(websocket::stream_base::decorator([offer](websocket::request_type& req) {
    if (!offer.empty()) req.set(http::field::sec_websocket_protocol, offer);
  }));
  websocket::response_type res;
  if (error_code ec = RunOp(ioc, [&](auto h) { ws.async_handshake(res, u.host + ":" + u.port, u.target, h); })) {
    // res may carry the server's HTTP status here, which tells a rejected upgrade apart from a
    // network error.
    return "handshake: " + Describe(ec) + " (status " + std::to_string(res.result_int()) + ")";
  }
  *subprotocol = std::string(res[http::field::sec_websocket_protocol]);
  return "";
}

// Timestamps are taken after Open, so sent to done covers only the send and the read, not connect
// or handshakes.
template <class Ws>
WsAnswer Exchange(net::io_context& ioc, Ws& ws, const ParsedUrl& u, const WsCall& call) {
  WsAnswer a;
  a.error = Open(ioc, ws, u, call.ca, call.offered_subprotocols, &a.subprotocol);
  if (!a.error.empty()) return a;
  auto& tcp_layer = beast::get_lowest_layer(ws);
  a.sent_wall = std::chrono::system_clock::now();
  a.sent = std::chrono::steady_clock::now();
  if (call.send) {
    ws.text(true);
    if (error_code ec = RunOp(ioc, [&](auto h) { ws.async_write(net::buffer(*call.send), h); })) {
      a.error = "write: " + Describe(ec);
      return a;
    }
  }
  if (call.read) {
    beast::flat_buffer buffer;
    // Replaces the connect deadline with read_timeout for this read alone.
    tcp_layer.expires_after(call.read_timeout);
    error_code ec = RunOp(ioc, [&](auto h) { ws.async_read(buffer, h); });
    a.done = std::chrono::steady_clock::now();
    if (ec) {
      a.error = "read: " + Describe(ec);
      return a;
    }
    a.text = beast::buffers_to_string(buffer.data());
    a.binary = ws.got_binary();
  }
  // The close gets its own 5 s deadline and its result is ignored, because the answer is already
  // complete.
  tcp_layer.expires_after(std::chrono::seconds(5));
  RunOp(ioc, [&](auto h) { ws.async_close(websocket::close_code::normal, h); });
  return a;
}

}  // namespace

// Each call uses a fresh easy handle, so nothing is reused between calls. A transport failure
// shows in code; status is the HTTP status, 0 if no response arrived.
HttpAnswer Fetch(const HttpCall& call) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpAnswer a;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // HEAD also needs NOBODY; otherwise curl would wait for a body that never comes.
  if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // Keeps a proxy set in the environment from intercepting calls to local services.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Stops curl from using signals for timeouts, which multi-threaded callers need.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  // Redirects are not followed, so a 3xx answer and its Location header reach the caller
  // unchanged.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a.headers);
  if (call.ca) curl_easy_setopt(curl, CURLOPT_CAINFO, call.ca->c_str());
  if (call.body) {
    // POSTFIELDS does not copy the data, and call outlives curl_easy_perform. The explicit size
    // sends bodies that contain zero bytes, such as gzip output, in full.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body->size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  a.sent_wall = std::chrono::system_clock::now();
  a.sent = std::chrono::steady_clock::now();
  a.code = curl_easy_perform(curl);
  a.done = std::chrono::steady_clock::now();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  // The header list must stay alive until perform returns, so it is freed only afterwards.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return a;
}

WsAnswer WsExchange(const WsCall& call) {
  ParsedUrl u;
  if (!ParseUrl(call.url, &u)) return WsAnswer{"bad url " + call.url, {}, {}, false, {}, {}, {}};
  net::io_context ioc;
  if (!u.tls) {
    websocket::stream<beast::tcp_stream> ws(ioc);
    return Exchange(ioc, ws, u, call);
  }
  // Without ca, the system's trust store is used.
  ssl::context ctx(ssl::context::tls_client);
  if (call.ca) {
    ctx.load_verify_file(call.ca->string());
  } else {
    ctx.set_default_verify_paths();
  }
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
  return Exchange(ioc, ws, u, call);
}

// Holds the io_context and ssl context that the stream refers to. Members are destroyed in reverse
// order, so the stream goes before ctx and ioc. When error is empty, exactly one of plain and tls
// is engaged.
struct WsListener::Impl {
  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> tls;
  std::string error;

  template <class Ws>
  std::optional<std::string> Read(Ws& ws, std::chrono::milliseconds timeout) {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws).expires_after(timeout);
    // Any read failure, including the timeout, becomes an empty optional, and the reason is
    // dropped.
    if (RunOp(ioc, [&](auto h) { ws.async_read(buffer, h); })) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
};

// Connects at construction without offering subprotocols. Failure shows only through ok() and
// error().
WsListener::WsListener(const std::string& url, const std::optional<std::filesystem::path>& ca)
    : impl_(std::make_unique<Impl>()) {
  ParsedUrl u;
  if (!ParseUrl(url, &u)) {
    impl_->error = "bad url";
    return;
  }
  std::string subprotocol;
  if (u.tls) {
    if (ca) impl_->ctx.load_verify_file(ca->string());
    impl_->tls.emplace(impl_->ioc, impl_->ctx);
    impl_->error = Open(impl_->ioc, *impl_->tls, u, ca, {}, &subprotocol);
  } else {
    impl_->plain.emplace(impl_->ioc);
    impl_->error = Open(impl_->ioc, *impl_->plain, u, ca, {}, &subprotocol);
  }
}

WsListener::~WsListener() = default;
bool WsListener::ok() const { return impl_->error.empty(); }
const std::string& WsListener::error() const { return impl_->error; }

// After a failed open, returns at once without waiting for the timeout.
std::optional<std::string> WsListener::Next(std::chrono::milliseconds timeout) {
  if (!ok()) return std::nullopt;
  if (impl_->tls) return impl_->Read(*impl_->tls, timeout);
  return impl_->Read(*impl_->plain, timeout);
}

// For example " a  b\tc\n" gives {"a", "b", "c"}.
std::vector<std::string> Fields(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// The fraction keeps sub-millisecond precision.
double UnixMs(WallTime t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); }

}  // namespace tav::testbed::testing
