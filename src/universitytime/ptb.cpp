// The PTB reference clock over a WebSocket (Boost.Beast over Boost.Asio, OpenSSL for wss).
//
// The operations are asynchronous on a private io_context that this thread drives one handler
// at a time, so that a watchdog timer (handshake time-out, the token's deadline) and the end of
// the token can close the connection under any pending read or write.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/crypto/crypto.h"
#include "base/url/url.h"
#include "universitytime/internal.h"
#include "universitytime/universitytime.h"

namespace tav::universitytime {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// A single deadline covers resolving, connecting, the proxy tunnel, and the TLS and WebSocket
// handshakes together. It is computed once at the start of Run.
constexpr std::chrono::seconds kHandshakeTimeout{4};
// A message longer than this makes the read fail.
constexpr std::size_t kMessageLimit = 1024;
// Offered in the upgrade request; the server must echo exactly this value back.
constexpr std::string_view kSubprotocol = "time";

// Closes the connection from another thread (the token's end) by posting onto the io_context;
// `Detach` makes later requests do nothing, so the io_context may then be destroyed.
struct CloseRelay {
  // mu guards ioc, so Request and Detach from different threads never overlap.
  std::mutex mu;
  net::io_context* ioc = nullptr;
  std::function<void()> close;

  // Posts instead of calling close directly, so the socket is touched only by handlers run from
  // the io_context. After Detach, nothing is posted.
  void Request() {
    std::lock_guard<std::mutex> g(mu);
    if (ioc) net::post(*ioc, close);
  }
  void Detach() {
    std::lock_guard<std::mutex> g(mu);
    ioc = nullptr;
  }
};

// Where and how to connect.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // host[:port] as sent
  std::string resource;     // path and query
};

tav::Result<Target> ParseTarget(const std::string& text) {
  auto u = url::Parse(text);
  if (!u.ok()) return u.error();
  Target t;
  if (u->scheme == "wss") {
    t.tls = true;
  } else if (u->scheme != "ws") {
    return Errorf("unsupported clock URL scheme %q", u->scheme);
  }
  if (!u->has_authority || u->host.empty()) return Error::New("clock URL has no host");
  if (u->has_user) return Error::New("clock URL carries user information");
  t.host = u->host;
  // When the URL gives no port, wss uses 443 and ws uses 80.
  t.port = u->port.empty() ? (t.tls ? "443" : "80") : u->port;
  t.host_header = u->HostPort();
  // An empty path becomes "/", and the raw query is appended unchanged.
  t.resource = u->raw_path.empty() ? "/" : u->raw_path;
  if (u->has_query) t.resource += "?" + u->raw_query;
  return t;
}

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// One WebSocket exchange on the private io_context of this call.
class Exchange {
 public:
  Exchange(const Token& token, Target target, std::optional<url::URL> proxy)
      : token_(token),
        target_(std::move(target)),
        proxy_(std::move(proxy)),
        resolver_(ioc_),
        socket_(ioc_),
        watchdog_(ioc_),
        relay_(std::make_shared<CloseRelay>()) {
    // Both fields are set before OnDone registers the callback, so a request is never left with
    // nothing to post.
    relay_->ioc = &ioc_;
    // The lambda points at this Exchange. That is why the destructor detaches the relay before the
    // members go away.
    relay_->close = [this] {
      ended_ = true;
      CloseNow();
    };
    // The token's end closes the raw connection under any pending operation.
    on_done_ = token_.OnDone([relay = relay_] { relay->Request(); });
  }

  ~Exchange() {
    // The order matters: stop the token callback, detach the relay so nothing more is posted to
    // ioc_, then close the socket.
    on_done_.Stop();
    relay_->Detach();
    CloseNow();
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Performs the sample; fills the readings and the received text.
  Error Run(const std::string& extra_ca_file, const std::string& request, Instant* t0, Instant* t1,
            std::string* answer) {
    // The dial deadline is four seconds of steady time from now, or the token's deadline if that
    // comes first.
    const MonoTime dial_deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
    ArmWatchdog(EarlierOfTokenDeadline(dial_deadline));
    if (Error e = Connect()) return e;
    if (target_.tls) {
      // A new TLS context for each exchange: the system trust store, the optional extra file, and
      // peer verification.
      ssl::context ctx(ssl::context::tls_client);
      if (Error e = ConfigureTls(ctx, extra_ca_file)) return e;
      // The TLS stream wraps a reference to socket_, so CloseNow on socket_ interrupts pending TLS
      // and WebSocket operations too.
      websocket::stream<ssl::stream<tcp::socket&>> ws(socket_, ctx);
      // The server name and the expected identity must be set on the SSL object before the
      // handshake starts.
      if (Error e = PrepareTls(ws.next_layer().native_handle())) return e;
      if (Error e = Await([&](auto h) { ws.next_layer().async_handshake(ssl::stream_base::client, h); })) {
        return Errorf("TLS handshake: %w", e);
      }
      return Talk(ws, request, t0, t1, answer);
    }
    websocket::stream<tcp::socket&> ws(socket_);
    return Talk(ws, request, t0, t1, answer);
  }

 private:
  template <class Stream>
  Error Talk(websocket::stream<Stream>& ws, const std::string& request, Instant* t0, Instant* t1, std::string* answer) {
    // The decorator adds "Sec-WebSocket-Protocol: time" to the upgrade request.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::sec_websocket_protocol, std::string(kSubprotocol)); }));
    ws.read_message_max(kMessageLimit);
    websocket::response_type res;
    if (Error e = Await([&](auto h) { ws.async_handshake(res, target_.host_header, target_.resource, h); })) {
      return Errorf("websocket handshake: %w", e);
    }
    const auto protocol = res[http::field::sec_websocket_protocol];
    // A missing header reads as empty text and is rejected like any other value.
    if (std::string_view(protocol.data(), protocol.size()) != kSubprotocol) {
      return Error::New("the server did not accept the sub-protocol \"time\"");
    }
    // From here on only the token's deadline bounds the exchange.
    ArmWatchdog(EarlierOfTokenDeadline(std::nullopt));

    // After the handshake the watchdog has been re-armed with only the token's deadline; without a
    // deadline, only the token's end can stop the write or read.
    Clock& clock = token_.clock();
    ws.text(true);
    *t0 = clock.Now();
    // t0 is read just before this write and t1 just after the read completes, both from the
    // token's clock, so the round trip covers the send, the server's work and the receipt.
    if (Error e = Await([&](auto h) { ws.async_write(net::buffer(request), h); })) return Errorf("send: %w", e);
    beast::flat_buffer buffer;
    if (Error e = Await([&](auto h) { ws.async_read(buffer, h); })) return Errorf("read: %w", e);
    *t1 = clock.Now();
    // Binary frames are rejected, and the message size was capped by read_message_max.
    if (!ws.got_text()) return Error::New("the answer is not a text message");
    *answer = beast::buffers_to_string(buffer.data());
    return Error();
  }

  Error Connect() {
    std::string host = target_.host;
    std::string port = target_.port;
    if (proxy_) {
      host = proxy_->host;
      // With a proxy, the proxy's host is resolved and dialed instead of the target; its port
      // defaults to 80.
      port = proxy_->port.empty() ? "80" : proxy_->port;
    }
    tcp::resolver::results_type endpoints;
    // The extra out-parameter receives the resolver results from the completion handler.
    if (Error e = Await([&](auto h) { resolver_.async_resolve(host, port, h); }, &endpoints)) {
      return Errorf("resolve %s: %w", host, e);
    }
    if (Error e = Await([&](auto h) { net::async_connect(socket_, endpoints, h); })) {
      return Errorf("connect %s: %w", host, e);
    }
    // Through a proxy, the connection is usable only after the CONNECT tunnel succeeds.
    if (proxy_) return Tunnel();
    return Error();
  }

  // Asks an HTTP proxy for a tunnel to the target (CONNECT).
  Error Tunnel() {
    // The CONNECT request target is the host header text, such as "host:443", sent as HTTP/1.1.
    http::request<http::empty_body> req(http::verb::connect, target_.host_header, 11);
    req.set(http::field::host, target_.host_header);
    if (proxy_->has_user) {
      // The user text of the proxy URL is percent-decoded, then base64-encoded into a Basic
      // credential.
      auto user = url::Unescape(proxy_->user);
      if (!user.ok()) return user.error();
      req.set(http::field::proxy_authorization, "Basic " + crypto::Base64Encode(*user));
    }
    if (Error e = Await([&](auto h) { http::async_write(socket_, req, h); })) return Errorf("proxy: %w", e);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body
    if (Error e = Await([&](auto h) { http::async_read_header(socket_, buffer, parser, h); })) {
      return Errorf("proxy: %w", e);
    }
    // Any status other than 200, for example 407, refuses the tunnel.
    if (parser.get().result_int() != 200) return Errorf("proxy refused the tunnel: %d", parser.get().result_int());
    // Bytes already read past the header would be lost, because the WebSocket then reads from
    // socket_ directly, so their presence fails the exchange.
    if (buffer.size() != 0) return Error::New("proxy sent data before the tunnel was used");
    return Error();
  }

  Error ConfigureTls(ssl::context& ctx, const std::string& extra_ca_file) {
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec) return Errorf("TLS trust store: %s", ec.message());
    if (!extra_ca_file.empty()) {
      ctx.load_verify_file(extra_ca_file, ec);
      if (ec) return Errorf("TLS trust anchor %s: %s", extra_ca_file, ec.message());
    }
    ctx.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return Errorf("TLS verification: %s", ec.message());
    return Error();
  }

  // Server name and the name (or address) the certificate must carry.
  Error PrepareTls(SSL* ssl) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // For an address, no server name is sent, and the certificate must carry that address.
    if (IsIpLiteral(target_.host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str()) != 1) return Error::New("TLS: bad address");
      return Error();
    }
    // SSL_set_tlsext_host_name, without the macro's cast.
    if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, target_.host.data()) != 1) {
      return Error::New("TLS: bad server name");
    }
    // Wildcards must cover a whole label: "*.example.com" can match, but "a*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // A length of 0 makes OpenSSL take the string's length itself.
    if (X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), 0) != 1) return Error::New("TLS: bad host name");
    return Error();
  }

  // The token's deadline in steady time, or `other` if that comes first.
  std::optional<MonoTime> EarlierOfTokenDeadline(std::optional<MonoTime> other) {
    std::optional<MonoTime> out = other;
    if (auto d = token_.Deadline()) {
      // The token's clock may be a test clock: carry over the remaining time.
      const MonoTime at = std::chrono::steady_clock::now() + (*d - token_.clock().Now().mono);
      if (!out || at < *out) out = at;
    }
    return out;
  }

  void ArmWatchdog(std::optional<MonoTime> at) {
    // The generation number makes a wait armed earlier ignore itself if its completion was already
    // queued when cancel ran.
    ++watch_generation_;
    watchdog_.cancel();
    // With no time given, the watchdog stays cancelled.
    if (!at) return;
    watchdog_.expires_at(*at);
    watchdog_.async_wait([this, gen = watch_generation_](const boost::system::error_code& ec) {
      if (ec || gen != watch_generation_) return;
      // timed_out_ is never reset, so every later Await reports a time-out.
      timed_out_ = true;
      CloseNow();
    });
  }

  // Errors are ignored, and the call can repeat; the relay, the watchdog and the destructor may
  // each call it.
  void CloseNow() {
    boost::system::error_code ignored;
    resolver_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // Starts one operation and runs handlers until it completes.
  template <class Start, class... Out>
  Error Await(Start start, Out*... out) {
    // Runs handlers one at a time on this thread. Watchdog and relay handlers can run in between,
    // close the socket, and so finish the pending operation with an error.
    bool done = false;
    boost::system::error_code result;
    start([&](const boost::system::error_code& ec, auto&&... values) {
      result = ec;
      if constexpr (sizeof...(Out) > 0) ((*out = std::move(values)), ...);
      done = true;
    });
    while (!done) {
      // run_one returns 0 when no work is left. The context is restarted, and if the operation
      // never completed it is reported as lost.
      if (ioc_.run_one() == 0) {
        ioc_.restart();
        if (!done) return Error::New("internal error: operation lost");
      }
    }
    // Checked in order: the token's own error, then the token ending, then the time-out, then the
    // operation's own error. This way the abort caused by a close is reported as its real cause.
    if (Error e = token_.Err()) return e;
    if (ended_) return ErrCanceled();
    if (timed_out_) return Error::New("i/o timeout");
    if (result) return Error::New(result.message());
    return Error();
  }

  Token token_;
  Target target_;
  std::optional<url::URL> proxy_;
  // A concurrency hint of 1, since only this thread runs the context.
  net::io_context ioc_{1};
  tcp::resolver resolver_;
  tcp::socket socket_;
  net::steady_timer watchdog_;
  std::uint64_t watch_generation_ = 0;
  bool timed_out_ = false;
  bool ended_ = false;
  std::shared_ptr<CloseRelay> relay_;
  Callback on_done_;
};

Result Unavailable() { return internal::Failed(kPtbUnavailable); }

}  // namespace

namespace internal {

Result QueryPtbVia(const Token& token, const std::string& url_text, const std::string& extra_ca_file,
                   const std::optional<url::URL>& proxy) {
  auto target = ParseTarget(url_text);
  if (!target.ok()) return Unavailable();
  auto random = crypto::RandomBytes(16);
  if (!random.ok()) return Unavailable();
  // 16 random bytes become 32 hex characters; the request sent is {"c":"<id>"}.
  const std::string id = crypto::HexEncode(*random);
  const std::string request = nlohmann::json{{"c", id}}.dump();

  Instant t0;
  Instant t1;
  std::string answer;
  {
    // The inner scope destroys the Exchange, closing the connection and detaching the relay,
    // before the answer is checked.
    Exchange exchange(token, *target, proxy);
    if (Error e = exchange.Run(extra_ca_file, request, &t0, &t1, &answer)) return Unavailable();
  }
  // A token that ended during or right after the exchange discards the sample.
  if (token.Err()) return Unavailable();
  const Duration round_trip = t1.Sub(t0);
  if (!StableClockSample(t0, t1, round_trip)) return Unavailable();
  double server_ms = 0;
  double uncertainty_ms = 0;
  if (!internal::AcceptPtbAnswer(answer, id, &server_ms, &uncertainty_ms)) return Unavailable();
  const double round_trip_ms = Millis(round_trip);
  // Example: an uncertainty of 200 ms and a round trip of 1600 ms give 200 + 800 = 1000, which
  // passes; any more fails.
  if (uncertainty_ms + round_trip_ms / 2 > 1000) return Unavailable();
  std::int64_t delta = 0;
  // Uses t0 with its fraction. A server reading 1000.4 ms past t0 with a 300 ms round trip gives
  // 850.4, which rounds to 850.
  if (!RoundHalfAwayFromZero(server_ms - UnixMillisWithFraction(t0.wall) - round_trip_ms / 2, &delta)) {
    return Unavailable();
  }
  const auto ping = std::chrono::duration_cast<std::chrono::milliseconds>(round_trip).count();
  return Confirmed(kPtbConfirmed, "ptb", ping, delta, t1);
}

}  // namespace internal

Result QueryPtbClock(const Token& token, const std::string& url_text, const std::string& extra_ca_file) {
  auto target = url::Parse(url_text);
  if (!target.ok()) return Unavailable();
  // The dialer's proxy follows the environment, as for every other outgoing connection.
  auto proxy = internal::ProxyFromEnvironment(target->scheme == "wss" ? "https" : "http", target->host,
                                              internal::ProcessEnvironment());
  // A malformed proxy setting makes the clock unavailable instead of falling back to a direct
  // connection.
  if (!proxy.ok()) return Unavailable();
  return internal::QueryPtbVia(token, url_text, extra_ca_file, *proxy);
}

namespace internal {

// The checks of one answer; fills the reference time and the stated uncertainty.
bool AcceptPtbAnswer(const std::string& answer, const std::string& id, double* server_ms, double* uncertainty_ms) {
  // Without exceptions, text that does not parse is not an object and is rejected.
  nlohmann::json msg = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) return false;
  auto c = msg.find("c");
  // "c" must be a string equal to the id that was sent.
  if (c == msg.end() || !c->is_string() || c->get_ref<const std::string&>() != id) return false;
  auto s = msg.find("s");
  if (s == msg.end()) return false;
  auto sv = internal::JsonNumber(*s);
  // "s" may be a number or a string holding a number, and must fall in the 2000–2099 window.
  if (!sv || !internal::PlausibleReferenceMs(*sv)) return false;
  *uncertainty_ms = 0;
  if (auto e = msg.find("e"); e != msg.end()) {
    auto ev = internal::JsonNumber(*e);
    // "e" is optional and defaults to 0; when present it must be between 0 and 1000. It is written
    // before the "l" check, so it may change even when the answer is rejected.
    if (!ev || *ev < 0 || *ev > 1000) return false;
    *uncertainty_ms = *ev;
  }
  // An absent "l" or an empty string is ignored. Otherwise it must be 0, 1 or 2, such as 2 or
  // "2.0"; it is only checked and never returned.
  if (auto l = msg.find("l"); l != msg.end() && !(l->is_string() && l->get_ref<const std::string&>().empty())) {
    auto lv = internal::JsonNumber(*l);
    if (!lv || *lv < 0 || *lv > 2 || std::trunc(*lv) != *lv) return false;
  }
  *server_ms = *sv;
  // server_ms is written only once every check has passed.
  return true;
}

}  // namespace internal

}  // namespace tav::universitytime
