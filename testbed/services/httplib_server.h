// Internal to the testbed services: a cpp-httplib server (HTTP, or HTTPS with the given
// identity) on 127.0.0.1 with its own listening thread and worker pool. Every request is recorded
// (arrival taken when its head has been read, before its body) and handed to one handler.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/errors/errors.h"
#include "testbed/services/common.h"

namespace tav::testbed::detail {

class HttplibServer {
 public:
  // The server is passed along for its Wait() and address (the handler may run before the
  // owner has stored the pointer that Start returned).
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, HttplibServer&)>;
  struct Config {
    std::string service;
    ServiceOptions options;
    Handler handler;            // called on a worker thread
    RequestLog* log = nullptr;  // must outlive the server
  };
  static Result<std::unique_ptr<HttplibServer>> Start(Config config);
  // Wakes every Wait(), stops the server and joins its threads.
  ~HttplibServer();
  HttplibServer(const HttplibServer&) = delete;
  HttplibServer& operator=(const HttplibServer&) = delete;

  std::uint16_t Port() const { return port_; }
  bool Tls() const { return tls_; }
  // Sleeps for `d` (a handler's delay); returns false at once when the server is stopping.
  bool Wait(Duration d);
  // Answers with `fault` (after its delay); false when the server stopped meanwhile.
  bool Answer(const HttpFault& fault, httplib::Response& res);
  // "https://127.0.0.1:PORT" or "http://...".
  std::string BaseUrl() const;
  // A service of one resource read with GET (or HEAD): answers 404 for another path and 405 for
  // another method, and says whether it answered.
  static bool RefuseUnlessGet(const httplib::Request& req, httplib::Response& res, std::string_view path);

 private:
  HttplibServer() = default;
  void Dispatch(const httplib::Request& req, httplib::Response& res);

  Config cfg_;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listen_returned_{false};

  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<const httplib::Request*, std::pair<MonoTime, WallTime>> arrivals_;
};

}  // namespace tav::testbed::detail
