// Clients for the services' tests: HTTP(S) through libcurl and WebSocket through Boost.Beast,
// both trusting only the CA they are given.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"

namespace tav::testbed::testing {

struct HttpAnswer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  // Local clock when the request was handed to curl and when the answer was complete.
  WallTime sent_wall{};
  MonoTime sent{};
  MonoTime done{};
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::optional<std::filesystem::path> ca;  // trust anchor for https; none: the system's store
  std::chrono::milliseconds timeout{20000};
};

HttpAnswer Fetch(const HttpCall& call);

struct WsAnswer {
  std::string error;        // empty on success (handshake, send and read all worked)
  std::string subprotocol;  // negotiated in the handshake
  std::string text;         // the message read
  bool binary = false;
  WallTime sent_wall{};
  MonoTime sent{};
  MonoTime done{};
};

struct WsCall {
  std::string url;  // ws://127.0.0.1:PORT/path or wss://...
  std::optional<std::filesystem::path> ca;
  std::vector<std::string> offered_subprotocols{"time"};
  std::optional<std::string> send;  // message to send after the handshake
  bool read = true;                 // read one message
  // A read that gets nothing for this long fails with "timeout".
  std::chrono::milliseconds read_timeout{20000};
};

WsAnswer WsExchange(const WsCall& call);

// A WebSocket connection that stays open to receive pushed messages.
class WsListener {
 public:
  WsListener(const std::string& url, const std::optional<std::filesystem::path>& ca);
  ~WsListener();
  bool ok() const;
  const std::string& error() const;
  // The next message, or an empty optional after `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits on white space.
std::vector<std::string> Fields(const std::string& text);
// Milliseconds since the Unix epoch, as a double.
double UnixMs(WallTime t);

}  // namespace tav::testbed::testing
