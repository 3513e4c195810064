#include "testbed/core/conn_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace tav::testbed::core {
namespace {

// The same 5000 ms limits one read wait, one write wait and the idle time between keep-alive
// requests. A connection is closed after at most 100 requests.
constexpr int kReadTimeoutMs = 5000;
constexpr int kWriteTimeoutMs = 5000;
constexpr int kKeepAliveIdleMs = 5000;
constexpr int kKeepAliveMaxRequests = 100;

// What a connection needs from its server.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Returns false when the server began stopping before or during the wait. Impl implements this,
  // and Conn only holds the pointer.
  virtual bool Sleep(Duration d) = 0;
};

// One accepted connection: the socket, a read buffer that survives from one request to the
// next on the same connection, and the facts of the request being served.
class Conn {
 public:
  // waiter may be null, as it is for the temporary Conn used only to wait for a TLS client hello.
  Conn(int fd, int stop_fd, SSL* ssl, Waiter* waiter = nullptr)
      : fd_(fd), stop_fd_(stop_fd), ssl_(ssl), waiter_(waiter) {}

  Waiter* waiter() const { return waiter_; }

  int fd() const { return fd_; }
  // Bytes already read from the socket: ours, or decrypted ones waiting inside OpenSSL.
  bool Buffered() const { return begin_ < end_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

  // 1: readable (buffered data or bytes on the socket), 0: time-out, -1: stopping or error.
  int WaitReadable(int timeout_ms) const {
    // Buffered bytes skip poll entirely: with TLS, decrypted data can sit inside OpenSSL while the
    // socket itself has nothing left to read.
    if (Buffered()) return 1;
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds.data(), fds.size(), timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) return 0;
      // An event on the stop eventfd wins over the socket. Nothing reads the eventfd, so once
      // Shutdown writes to it, every later poll here also returns -1 at once.
      if (fds[1].revents != 0) return -1;
      // This also covers a hang-up or error on the socket. The following Read then sees 0 or -1.
      return 1;
    }
  }

  ssize_t Read(char* out, size_t size) {
    // The buffer is refilled only when it is fully consumed. begin_ and end_ therefore always mark
    // the unread bytes of the last socket or SSL read.
    if (!Buffered()) {
      if (WaitReadable(kReadTimeoutMs) <= 0) return -1;
      ssize_t n;
      if (ssl_ != nullptr) {
        n = SSL_read(ssl_, buf_.data(), static_cast<int>(buf_.size()));
        // A clean TLS close_notify reads as end of stream (0). Every other SSL error is reported
        // as -1.
        if (n <= 0) return SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
      } else {
        do {
          n = ::recv(fd_, buf_.data(), buf_.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return n;
      }
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    // Example: with 300 bytes buffered and size 100, this copies 100 and leaves begin_ at 100. The
    // next call is served from the buffer without touching the socket.
    size_t take = std::min(size, end_ - begin_);
    std::memcpy(out, buf_.data() + begin_, take);
    begin_ += take;
    return static_cast<ssize_t>(take);
  }

  bool WaitWritable() const {
    pollfd p{fd_, POLLOUT, 0};
    for (;;) {
      int n = ::poll(&p, 1, kWriteTimeoutMs);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (p.revents & POLLOUT) != 0;
    }
  }

  ssize_t Write(const char* data, size_t size) {
    // A dropped connection refuses every write, so the pending answer never reaches the client.
    if (dropped) return -1;
    if (!WaitWritable()) return -1;
    if (ssl_ != nullptr) {
      // Capping the length at 2^30 keeps the cast to int in range. A partial write returns the
      // count actually written.
      int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      return n > 0 ? n : -1;
    }
    ssize_t n;
    do {
      // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the failure shows up as
      // -1 instead.
      n = ::send(fd_, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // arrival is stamped by the connection loop before each request is parsed. dropped is set by
  // DropCurrentConnection on the same thread that serves this Conn.
  Arrival arrival;
  bool dropped = false;

 private:
  int fd_;
  int stop_fd_;
  SSL* ssl_;
  Waiter* waiter_;
  // The buffer outlives each request, so bytes of the next request that arrive in the same read
  // are kept for it.
  std::array<char, 16384> buf_{};
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Set only while the connection loop runs on a pool thread and null otherwise. This is how the
// static helpers tell whether they are inside a handler.
thread_local Conn* t_conn = nullptr;

// If getpeername or getsockname fails, ip and port are left untouched. An address family other
// than IPv4 or IPv6 leaves port untouched and ip empty.
void AddressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
    port = ntohs(in6->sin6_port);
  }
  ip = text.data();
}

// The plain (unencrypted) transport of one connection as cpp-httplib sees it.
class PlainStream final : public httplib::Stream {
 public:
  // Also used for TLS connections, because Conn does the SSL reads and writes itself.
  explicit PlainStream(Conn& c) : c_(c) {}
  bool is_readable() const override { return c_.WaitReadable(kReadTimeoutMs) > 0; }
  bool is_writable() const override { return !c_.dropped && c_.WaitWritable(); }
  ssize_t read(char* ptr, size_t size) override { return c_.Read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return c_.Write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(c_.fd(), true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(c_.fd(), false, ip, port); }
  socket_t socket() const override { return c_.fd(); }

 private:
  Conn& c_;
};

}  // namespace

// Being both the cpp-httplib server and the Waiter lets handlers sleep on the same mutex,
// condition variable and stopping_ flag that Shutdown sets.
class ConnServer::Impl final : public httplib::Server, public Waiter {
 public:
  explicit Impl(Config cfg) : cfg_(std::move(cfg)) {
    // If eventfd fails, stop_fd_ stays -1 and Listen refuses to start.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A configured thread count of 0 still gets one worker.
    std::size_t threads = cfg_.threads == 0 ? 1 : cfg_.threads;
    new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Only for the Keep-Alive header cpp-httplib writes; the connection loop below uses the same.
    set_keep_alive_max_count(kKeepAliveMaxRequests);
    set_keep_alive_timeout(kKeepAliveIdleMs / 1000);
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      // The current time is used as the stamp only when this thread has no Conn.
      Arrival a = t_conn != nullptr ? t_conn->arrival
                                    : Arrival{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
      cfg_.handler(req, res, a);
    };
    // The regex ".*" matches every path, so all six methods reach the one handler.
    const std::string any = ".*";
    Get(any, dispatch);
    Post(any, dispatch);
    Put(any, dispatch);
    Patch(any, dispatch);
    Delete(any, dispatch);
    Options(any, dispatch);
    // A throwing handler becomes a 500 answer whose plain-text body carries the exception's
    // message, or "unknown error" for a non-standard exception.
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "unknown error";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      res.status = 500;
      res.set_content("internal error: " + what, "text/plain; charset=utf-8");
    });
  }

  ~Impl() override {
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  bool Tls() const { return ctx_ != nullptr; }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Error Listen() {
    if (stop_fd_ < 0) return Errorf("%s: cannot create the stop event", cfg_.name);
    // Naming either file turns TLS on, and SetUpTls then has to load both files.
    if (!cfg_.tls_cert_file.empty() || !cfg_.tls_key_file.empty()) {
      if (Error e = SetUpTls()) return e;
    }
    int port = 0;
    // Port 0 lets cpp-httplib pick any free port. The chosen port is kept in port_ for Port and
    // Origin.
    if (cfg_.port == 0) {
      port = bind_to_any_port("127.0.0.1");
    } else if (bind_to_port("127.0.0.1", cfg_.port)) {
      port = cfg_.port;
    }
    if (port <= 0) return Errorf("%s: cannot listen on 127.0.0.1:%d", cfg_.name, static_cast<int>(cfg_.port));
    port_ = static_cast<std::uint16_t>(port);
    // listen_after_bind runs the accept loop on thread_, which Shutdown joins.
    thread_ = std::thread([this] { listen_after_bind(); });
    // stop() does nothing before the accept loop runs; wait for it so that Stop() always works.
    while (!is_running()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return Error();
  }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> g(mu_);
      // Only the first call goes on, so a later call (for example from the destructor after Stop)
      // does nothing.
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    std::uint64_t one = 1;
    // Writing 1 makes the eventfd readable for every Conn's poll, ending idle waits and read waits
    // at once.
    [[maybe_unused]] ssize_t w = ::write(stop_fd_, &one, sizeof(one));
    stop();
    if (thread_.joinable()) thread_.join();
  }

  Error SetUpTls() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr) return Errorf("%s: cannot create a TLS context", cfg_.name);
    // Clients offering only versions below TLS 1.2 are refused.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx_, cfg_.tls_cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cfg_.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx_) != 1) {
      // Only the first queued OpenSSL error goes into the message.
      std::array<char, 256> why{};
      ERR_error_string_n(ERR_get_error(), why.data(), why.size());
      return Errorf("%s: TLS identity %s / %s unusable: %s", cfg_.name, cfg_.tls_cert_file, cfg_.tls_key_file,
                    why.data());
    }
    return Error();
  }

  bool Sleep(Duration d) override {
    std::unique_lock<std::mutex> lock(mu_);
    // A zero or negative duration does not wait; it only reports whether the server is still
    // running.
    if (d <= Duration::zero()) return !stopping_;
    // With a predicate, wait_for returns true once stopping_ is set. The result is therefore true
    // only when the full time passed without a stop.
    return !cv_.wait_for(lock, d, [&] { return stopping_; });
  }

  bool Stopping() const {
    std::lock_guard<std::mutex> g(mu_);
    return stopping_;
  }

  std::uint16_t Port() const { return port_; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // The socket is put into blocking mode because waiting is done by poll in Conn. recv, send and
    // the SSL calls then block instead of reporting EAGAIN.
    int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags >= 0) ::fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      // The handshake waits for the client hello at most as long as an idle connection.
      bool hello = Conn(sock, stop_fd_, nullptr).WaitReadable(kKeepAliveIdleMs) > 0;
      if (ssl == nullptr || SSL_set_fd(ssl, sock) != 1 || !hello || SSL_accept(ssl) != 1) {
        if (ssl != nullptr) SSL_free(ssl);
        ::close(sock);
        return false;
      }
    }
    // Passing this as the Waiter lets handlers on this connection sleep until the server stops.
    Conn conn(sock, stop_fd_, ssl, this);
    t_conn = &conn;
    bool ok = true;
    // Each pass waits up to 5000 ms for the next request. A time-out, the stop event or a poll
    // error ends the loop.
    for (int served = 0; served < kKeepAliveMaxRequests; ++served) {
      if (conn.WaitReadable(kKeepAliveIdleMs) <= 0) break;
      // Stamped as soon as the first bytes are readable, before cpp-httplib reads any of the
      // request.
      conn.arrival = Arrival{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
      PlainStream strm(conn);
      bool closed = false;
      // The 100th request, or any request once the server is stopping, is served as the
      // connection's last one.
      bool last = served + 1 == kKeepAliveMaxRequests || Stopping();
      ok = process_request(strm, last, closed, nullptr);
      // The loop ends on a processing failure, when cpp-httplib closed the connection, after the
      // last request, or after a drop.
      if (!ok || closed || last || conn.dropped) break;
    }
    t_conn = nullptr;
    // For a dropped connection, a linger time of 0 makes close send a reset, with no TLS
    // close_notify and no FIN.
    if (conn.dropped) {
      // Reset instead of an orderly close: the client sees the connection break.
      linger lg{1, 0};
      ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    } else {
      // Otherwise the connection sends a TLS close_notify, then shuts down both directions before
      // close.
      if (ssl != nullptr) SSL_shutdown(ssl);
      ::shutdown(sock, SHUT_RDWR);
    }
    if (ssl != nullptr) SSL_free(ssl);
    ::close(sock);
    return ok;
  }

  Config cfg_;
  SSL_CTX* ctx_ = nullptr;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

// Without a handler nothing is started. If Listen fails, the Impl is destroyed and its error is
// returned.
Result<std::unique_ptr<ConnServer>> ConnServer::Start(Config config) {
  if (!config.handler) return Errorf("%s: no handler", config.name);
  auto impl = std::make_unique<Impl>(std::move(config));
  if (Error e = impl->Listen()) return e;
  return std::unique_ptr<ConnServer>(new ConnServer(std::move(impl)));
}

ConnServer::ConnServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destruction stops the server and joins its threads.
ConnServer::~ConnServer() { Stop(); }

void ConnServer::Stop() { impl_->Shutdown(); }

std::uint16_t ConnServer::Port() const { return impl_->Port(); }

std::string ConnServer::Origin() const {
  return (impl_->Tls() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->Port());
}

bool ConnServer::SleepInHandler(Duration d) {
  // Only a handler thread has a Conn with a waiter. Any other caller gets a plain sleep that
  // always returns true.
  if (t_conn != nullptr && t_conn->waiter() != nullptr) return t_conn->waiter()->Sleep(d);
  std::this_thread::sleep_for(d);
  return true;
}

bool ConnServer::Stopping() const { return impl_->Stopping(); }

// The flag is read by Conn::Write, which then refuses the answer, and by the connection loop,
// which then resets the socket.
bool ConnServer::DropCurrentConnection() {
  if (t_conn == nullptr) return false;
  t_conn->dropped = true;
  return true;
}

}  // namespace tav::testbed::core
