// Internal to the testbed services: a small HTTP + WebSocket server on Boost.Beast, plain or
// TLS, one thread (one io_context) per server. A service supplies the handler; the server reads
// requests, records them, runs the handler's plan (wait, produce the answer, wait, send) without
// blocking its thread, and keeps WebSocket connections so that the service can push messages.
#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "testbed/services/common.h"

namespace tav::testbed::detail {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

HttpResponse MakeResponse(unsigned status, std::string_view content_type, std::string body);

// Beast (1.74) has its own string_view type.
inline std::string_view Std(boost::beast::string_view s) { return {s.data(), s.size()}; }
inline boost::beast::string_view Beast(std::string_view s) { return {s.data(), s.size()}; }

// What to do with one request or WebSocket message.
struct Reply {
  enum class Kind {
    kSend,    // send `response` (HTTP) or `text` (WebSocket)
    kClose,   // close the connection without an answer
    kSilent,  // never answer (the connection stays open until the client or the server ends)
  };
  Kind kind = Kind::kSend;
  HttpResponse response;
  std::string text;
  bool binary = false;
};

// The answer is produced by `make` after `before` has passed and sent `after` later; a service
// reads its clock inside `make`, so both delays are real network-like delays around the sample.
struct Plan {
  std::chrono::nanoseconds before{};
  std::function<Reply()> make;
  std::chrono::nanoseconds after{};
};

// The plan of an armed fault: its delay, then its answer, or the connection closed without one.
Plan FaultPlan(const HttpFault& fault);

struct UpgradeDecision {
  bool accept = false;
  HttpResponse refusal;     // sent when not accepted
  std::string subprotocol;  // Sec-WebSocket-Protocol of the accepting answer; empty: none
};

// Called on the server's thread.
class BeastHandler {
 public:
  virtual ~BeastHandler() = default;
  virtual Plan OnHttp(const HttpRequest& req) = 0;
  virtual UpgradeDecision OnUpgrade(const HttpRequest& req) = 0;
  virtual Plan OnMessage(const std::string& path, const std::string& text, bool binary) = 0;
};

class BeastServer {
 public:
  struct Config {
    std::string service;  // name written into recorded requests
    ServiceOptions options;
    BeastHandler* handler = nullptr;  // must outlive the server
    RequestLog* log = nullptr;        // must outlive the server
  };
  static Result<std::unique_ptr<BeastServer>> Start(Config config);
  // Stops the thread, closing every connection.
  ~BeastServer();
  BeastServer(const BeastServer&) = delete;
  BeastServer& operator=(const BeastServer&) = delete;

  std::uint16_t Port() const;
  bool Tls() const;
  // Sends `text` to every open WebSocket connection that was opened on `path`.
  void Broadcast(const std::string& path, const std::string& text);

  struct Impl;

 private:
  explicit BeastServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav::testbed::detail
