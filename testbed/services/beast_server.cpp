/*
 * Implements the Beast server. Start builds an Impl holding an optional TLS context, a loopback
 * acceptor and one io_context, then runs that context on a thread of its own. Each accepted socket
 * becomes an HttpSession. The session reads a request, records it in the log, asks the handler for
 * a Plan and runs the plan on a timer, which ends in sending, closing or holding. When the handler
 * accepts a WebSocket upgrade, the stream moves into a WsSession. The WsSession registers itself
 * in Impl::sockets, so that Broadcast, which posts its work onto the same thread, can push to it.
 */
#include "testbed/services/beast_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <type_traits>

namespace tav::testbed::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {
// Deadline for the TLS handshake, for each request head and body read, and for each response
// write; when it expires, the pending operation fails with an error and the session closes.
constexpr std::chrono::seconds kReadTimeout{60};
// How long a kSilent reply holds an HTTP connection before Hold aborts it.
constexpr std::chrono::minutes kSilentHold{10};
// 1 << 20 is 1 MiB, the largest request body the parser accepts; a larger body fails the read, and
// the session closes.
constexpr std::uint64_t kBodyLimit = 1 << 20;
// 64 KiB cap on one incoming WebSocket message; a larger message fails the read, which removes the
// socket from the registry.
constexpr std::uint64_t kMessageLimit = 64 * 1024;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// True only for the TLS stream type, so that sessions choose their handshake and shutdown steps at
// compile time.
template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// Splits at the first '?': "/a?b=1?c" gives path "/a" and query "b=1?c"; with no '?', substr(0,
// npos) keeps the whole target and the query is empty.
void SplitTarget(std::string_view target, std::string* path, std::string* query) {
  size_t q = target.find('?');
  *path = std::string(target.substr(0, q));
  *query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

// A connection that a broadcast can reach.
class Pushable {
 public:
  virtual ~Pushable() = default;
  // Called by Broadcast on the io_context thread.
  virtual void Push(const std::string& text) = 0;
};
}  // namespace

// The fault's delay becomes the wait before make, and after stays zero. The fault is captured by
// value, so the plan keeps its own copy. A dropped connection yields kClose; otherwise the status,
// the content type, the body and each extra header build the response.
Plan FaultPlan(const HttpFault& fault) {
  Plan plan;
  plan.before = fault.delay;
  plan.make = [f = fault] {
    Reply r;
    if (f.drop_connection) {
      r.kind = Reply::Kind::kClose;
      return r;
    }
    r.response = MakeResponse(static_cast<unsigned>(f.status), f.content_type, f.body);
    // Set after MakeResponse, so a fault header named Server or Content-Type replaces the default
    // value.
    for (const auto& [k, v] : f.headers) r.response.set(Beast(k), v);
    return r;
  };
  return plan;
}

// Builds an HTTP/1.1 response (version 11) with the testbed Server header; Content-Type is left
// out when empty, and the body length is filled in later by prepare_payload in Send.
HttpResponse MakeResponse(unsigned status, std::string_view content_type, std::string body) {
  HttpResponse res{static_cast<http::status>(status), 11};
  res.set(http::field::server, "tavolenda-testbed");
  if (!content_type.empty()) res.set(http::field::content_type, Beast(content_type));
  res.body() = std::move(body);
  return res;
}

// Sessions hold a reference to this state, and Broadcast reaches it through a raw pointer; it
// lives as long as the BeastServer.
struct BeastServer::Impl {
  // Everything a connection refers to is declared before the io_context: connections are
  // destroyed with its pending handlers, after the thread has stopped, and touch nothing then.
  std::map<std::uint64_t, std::pair<std::string, std::weak_ptr<Pushable>>> sockets;
  // Id of the next WebSocket registration in sockets, which maps each id to its path and a weak
  // reference to its session. Ids are never reused, so a session that erases its own id cannot
  // remove a newer entry. Because the references are weak, the map keeps no session alive.
  std::uint64_t next_socket = 0;

  Config cfg;
  // Set only when the options carry a TLS identity; its presence makes Accept create TLS sessions
  // and makes Tls() return true.
  std::optional<ssl::context> tls;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // The port actually bound, read back after bind, so that a configured 0 reports the ephemeral
  // port.
  std::uint16_t port = 0;
  std::thread thread;

  // Copies the method, the split target, every header and the body, so the record does not depend
  // on req; the observer runs inside Add, on this thread, before the handler sees the request.
  void Record(const HttpRequest& req, MonoTime arrival, WallTime arrival_wall) {
    RecordedRequest r;
    r.service = cfg.service;
    r.arrival = arrival;
    r.arrival_wall = arrival_wall;
    r.method = std::string(Std(req.method_string()));
    SplitTarget(Std(req.target()), &r.path, &r.query);
    for (const auto& field : req)
      r.headers.emplace_back(std::string(Std(field.name_string())), std::string(Std(field.value())));
    r.body = req.body();
    cfg.log->Add(std::move(r), cfg.options.observer);
  }

  // A message is recorded with method "WS", the path its socket was opened on, no query or
  // headers, and the text as body, whether the frame was binary or not.
  void RecordMessage(const std::string& path, const std::string& text, MonoTime arrival, WallTime arrival_wall) {
    RecordedRequest r;
    r.service = cfg.service;
    r.arrival = arrival;
    r.arrival_wall = arrival_wall;
    r.method = "WS";
    r.path = path;
    r.body = text;
    cfg.log->Add(std::move(r), cfg.options.observer);
  }

  void Accept();
};

namespace {

// Runs `plan` on a timer of its own; `deliver` receives the reply once it is due.
void RunPlan(net::io_context& ioc, Plan plan, std::function<void(Reply)> deliver) {
  // Shared, and captured by both handlers, so the timer outlives each wait; destroying it would
  // cancel the pending wait.
  auto timer = std::make_shared<net::steady_timer>(ioc);
  timer->expires_after(plan.before);
  timer->async_wait([timer, plan = std::move(plan), deliver = std::move(deliver)](error_code ec) mutable {
    if (ec) return;
    // A plan without make is treated as closing the connection.
    Reply reply = plan.make ? plan.make() : Reply{Reply::Kind::kClose, {}, {}, false};
    // kSilent is delivered at once, because waiting `after` makes no difference to a reply that
    // sends nothing.
    if (reply.kind == Reply::Kind::kSilent) {
      deliver(std::move(reply));
      return;
    }
    // The same timer is reused for the second delay; even a zero `after` goes through async_wait,
    // so delivery happens from a later handler.
    timer->expires_after(plan.after);
    timer->async_wait([timer, reply = std::move(reply), deliver = std::move(deliver)](error_code ec2) mutable {
      if (!ec2) deliver(std::move(reply));
    });
  });
}

// Server side of one upgraded connection. Incoming frames are read into buffer_, and outgoing ones
// wait in out_, which a chain of async_write calls drains one message at a time.
template <class Stream>
class WsSession : public Pushable, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(BeastServer::Impl& srv, Stream&& stream, std::string path)
      : srv_(srv), ws_(std::move(stream)), path_(std::move(path)) {}

  void Accept(HttpRequest req, const std::string& subprotocol) {
    // Removes the HTTP read deadline and relies on the websocket stream's own suggested server
    // timeouts instead.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
      res.set(http::field::server, "tavolenda-testbed");
      if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    ws_.read_message_max(kMessageLimit);
    // Registered before the handshake answer goes out, so that a push made after the client
    // saw the answer reaches it; pushes wait in the queue until the handshake is done.
    id_ = srv_.next_socket++;
    // shared_from_this needs the session to be owned by a shared_ptr, which OnRequest's
    // make_shared provides; the map keeps only a weak reference.
    srv_.sockets[id_] = {path_, this->shared_from_this()};
    ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) {
      if (ec) {
        // A failed handshake unregisters the session; pushes already queued go down with it.
        self->srv_.sockets.erase(self->id_);
        return;
      }
      self->open_ = true;
      // Sends the pushes that arrived while the handshake was running.
      if (!self->out_.empty()) self->Write();
      self->Read();
    });
  }

  void Push(const std::string& text) override { Enqueue(text, false); }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

  // The times are taken before the error check. Any read error, including the peer closing,
  // removes the registration.
  void OnRead(error_code ec) {
    MonoTime arrival = std::chrono::steady_clock::now();
    WallTime arrival_wall = std::chrono::system_clock::now();
    if (ec) {
      srv_.sockets.erase(id_);
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    // Empties the buffer after copying the text out, because the next read reuses it.
    buffer_.consume(buffer_.size());
    bool binary = ws_.got_binary();
    srv_.RecordMessage(path_, text, arrival, arrival_wall);
    Plan plan = srv_.cfg.handler->OnMessage(path_, text, binary);
    // Reading resumes without waiting for this plan. Several plans can therefore be pending at
    // once, and their replies enter the queue in the order their timers fire.
    RunPlan(srv_.ioc, std::move(plan), [self = this->shared_from_this()](Reply reply) {
      switch (reply.kind) {
        case Reply::Kind::kSend:
          self->Enqueue(std::move(reply.text), reply.binary);
          break;
        case Reply::Kind::kClose: {
          error_code ignored;
          // Closes the TCP socket directly, without a WebSocket close frame; the pending read then
          // fails and unregisters the session.
          beast::get_lowest_layer(self->ws_).socket().close(ignored);
          break;
        }
        case Reply::Kind::kSilent:
          break;
      }
    });
    Read();
  }

  // Starts a write only when this push made the queue non-empty and the handshake is done;
  // otherwise the running write chain or the handshake handler sends it.
  void Enqueue(std::string text, bool binary) {
    out_.push_back({std::move(text), binary});
    if (open_ && out_.size() == 1) Write();
  }

  void Write() {
    // The message type is set per message, since text and binary replies can share one queue.
    ws_.binary(out_.front().binary);
    ws_.async_write(net::buffer(out_.front().text), [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return;
      // Popped only after the write completes, because the buffer being written points into the
      // front string.
      self->out_.pop_front();
      if (!self->out_.empty()) self->Write();
    });
  }

  struct Out {
    std::string text;
    bool binary;
  };
  BeastServer::Impl& srv_;
  websocket::stream<Stream> ws_;
  std::string path_;
  beast::flat_buffer buffer_;
  std::deque<Out> out_;
  std::uint64_t id_ = 0;
  // Set once the handshake succeeds; until then Enqueue only queues.
  bool open_ = false;
};

// One connection, plain or TLS, that reads one request at a time, answers it through a Plan and
// goes back to reading while keep-alive holds.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // Forwards either (socket) or (socket, ssl context) to the stream's constructor.
  template <class... Args>
  HttpSession(BeastServer::Impl& srv, Args&&... args) : srv_(srv), stream_(std::forward<Args>(args)...) {}

  // A TLS connection first completes its handshake under the read deadline.
  void Run() {
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (!ec) self->ReadHead();
      });
    } else {
      ReadHead();
    }
  }

 private:
  void ReadHead() {
    // A fresh parser for each request, because a request_parser handles one message only; emplace
    // replaces the previous one.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(error_code ec) {
    arrival_ = std::chrono::steady_clock::now();
    arrival_wall_ = std::chrono::system_clock::now();
    if (ec) return Close();
    // A request whose body is complete after the head is handled at once. Otherwise the rest is
    // read with the same parser and buffer, because the buffer may already hold body bytes.
    if (parser_->is_done()) return OnRequest(ec);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](error_code ec2, size_t) { self->OnRequest(ec2); });
  }

  void OnRequest(error_code ec) {
    if (ec) return Close();
    HttpRequest req = parser_->release();
    srv_.Record(req, arrival_, arrival_wall_);
    keep_alive_ = req.keep_alive();
    if (websocket::is_upgrade(req)) {
      UpgradeDecision d = srv_.cfg.handler->OnUpgrade(req);
      if (d.accept) {
        std::string path, query;
        SplitTarget(Std(req.target()), &path, &query);
        // The stream moves into the WebSocket session, and this HttpSession issues no further
        // reads or writes.
        auto ws = std::make_shared<WsSession<Stream>>(srv_, std::move(stream_), path);
        ws->Accept(std::move(req), d.subprotocol);
        return;
      }
      // A refused upgrade always closes the connection after the refusal is sent.
      keep_alive_ = false;
      return Send(std::move(d.refusal));
    }
    Plan plan = srv_.cfg.handler->OnHttp(req);
    // The captured self keeps this session alive until the plan's reply is delivered.
    RunPlan(srv_.ioc, std::move(plan), [self = this->shared_from_this()](Reply reply) {
      switch (reply.kind) {
        case Reply::Kind::kSend:
          self->Send(std::move(reply.response));
          break;
        case Reply::Kind::kClose:
          self->Abort();
          break;
        case Reply::Kind::kSilent:
          self->Hold();
          break;
      }
    });
  }

  void Send(HttpResponse res) {
    // Keep-alive stays only if both sides allow it: a keep-alive request answered with a response
    // marked close ends after the write.
    res.keep_alive(keep_alive_ && res.keep_alive());
    keep_alive_ = res.keep_alive();
    res.prepare_payload();
    // Stored as a member because async_write refers to it until the write completes.
    response_ = std::move(res);
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    http::async_write(stream_, response_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec || !self->keep_alive_) return self->Close();
      self->ReadHead();
    });
  }

  // Keeps the connection open without answering, until the client goes or the server stops.
  void Hold() {
    // Clears the stream deadline so the held connection outlives kReadTimeout; the wait aborts the
    // socket whatever its result.
    auto timer = std::make_shared<net::steady_timer>(srv_.ioc);
    beast::get_lowest_layer(stream_).expires_never();
    timer->expires_after(kSilentHold);
    timer->async_wait([timer, self = this->shared_from_this()](error_code) { self->Abort(); });
  }

  void Abort() {
    error_code ignored;
    // Closes without any shutdown exchange; pending operations on the stream then fail.
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  // With TLS, sends close_notify under a 2 s limit and then aborts. A plain connection is only
  // half-closed on the send side.
  void Close() {
    error_code ignored;
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->Abort(); });
    } else {
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  BeastServer::Impl& srv_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpResponse response_;
  bool keep_alive_ = false;
  MonoTime arrival_{};
  WallTime arrival_wall_{};
};

}  // namespace

// Each completion starts the next accept, even after a failed accept; only operation_aborted ends
// the loop.
void BeastServer::Impl::Accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted) return;
    } else if (tls) {
      std::make_shared<HttpSession<TlsStream>>(*this, std::move(socket), *tls)->Run();
    } else {
      std::make_shared<HttpSession<beast::tcp_stream>>(*this, std::move(socket))->Run();
    }
    Accept();
  });
}

BeastServer::BeastServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Each setup step runs only if the previous ones succeeded, so the first error is the one
// reported. The first accept is queued before the thread starts, so the io_context has work when
// run begins.
Result<std::unique_ptr<BeastServer>> BeastServer::Start(Config config) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(config);
  if (impl->cfg.options.tls) {
    impl->tls.emplace(ssl::context::tls_server);
    error_code ec;
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                               ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                           ec);
    if (!ec) impl->tls->use_certificate_chain_file(impl->cfg.options.tls->cert.string(), ec);
    if (!ec) impl->tls->use_private_key_file(impl->cfg.options.tls->key.string(), ssl::context::pem, ec);
    if (ec) return Errorf("%s: TLS setup: %s", impl->cfg.service, ec.message());
  }
  error_code ec;
  // Binds the loopback address only.
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), impl->cfg.options.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("%s: listen on 127.0.0.1:%d: %s", impl->cfg.service, impl->cfg.options.port, ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->Accept();
  // A raw pointer stays valid after impl moves into the BeastServer, since moving a unique_ptr
  // does not move the Impl.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<BeastServer>(new BeastServer(std::move(impl)));
}

BeastServer::~BeastServer() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t BeastServer::Port() const { return impl_->port; }
bool BeastServer::Tls() const { return impl_->tls.has_value(); }

// Posted so that the map and the sessions are touched only on the server thread. path and text are
// copied into the task by value. The sweep also erases registrations whose session has ended, and
// it matches the path exactly, with the query already stripped at registration.
void BeastServer::Broadcast(const std::string& path, const std::string& text) {
  Impl* impl = impl_.get();
  net::post(impl->ioc, [impl, path, text] {
    for (auto it = impl->sockets.begin(); it != impl->sockets.end();) {
      auto target = it->second.second.lock();
      if (!target) {
        it = impl->sockets.erase(it);
        continue;
      }
      if (it->second.first == path) target->Push(text);
      ++it;
    }
  });
}

}  // namespace tav::testbed::detail
