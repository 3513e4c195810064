// An HTTP server on 127.0.0.1 built on cpp-httplib, whose connection loop is our own so that
// every request gets an exact arrival time and a handler can drop its connection.
//
// cpp-httplib's own keep-alive loop polls an idle connection every 10 ms and gives handlers no
// access to the socket. Here the loop waits in poll(2) on the socket (and on a stop event), and
// stamps a request the moment its first bytes are readable, before the request line, the
// headers or the body are read. cpp-httplib still parses requests and writes answers.
// A connection is plain or TLS (OpenSSL, server side), chosen by the configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/errors/errors.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tav::testbed::core {

// When the first bytes of a request were readable on its connection.
struct Arrival {
  MonoTime mono{};
  WallTime wall{};
};

class ConnServer {
 public:
  // Runs on a worker thread for every request (any method, any path).
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const Arrival&)>;

  struct Config {
    std::string name;        // for error messages ("portal", "signon", ...)
    std::uint16_t port = 0;  // 0: an ephemeral port
    std::size_t threads = 48;
    Handler handler;
    // Both set: HTTPS with this certificate chain and key (PEM files); else plain HTTP.
    std::string tls_cert_file;
    std::string tls_key_file;
  };

  static Result<std::unique_ptr<ConnServer>> Start(Config config);
  ~ConnServer();  // Stop()
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Wakes every sleeping handler, closes idle connections, stops listening and joins the
  // threads. Idempotent.
  void Stop();

  std::uint16_t Port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (no trailing slash).
  std::string Origin() const;

  bool Stopping() const;

  // From inside a handler (or a content provider it set): sleeps for `d` unless the server
  // stops first; returns false when it stopped. Outside a handler it simply sleeps.
  static bool SleepInHandler(Duration d);
  // From inside a handler: the answer of the current request is never written and its
  // connection is reset. Returns false when called outside a handler.
  static bool DropCurrentConnection();

  class Impl;

 private:
  explicit ConnServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav::testbed::core
