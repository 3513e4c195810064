// Internal to the telemetry module: stack capture and resolution, and the report client.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "telemetry/telemetry.h"

namespace tav::telemetry::internal {

// Return addresses of the calling thread's stack, innermost first (cheap: no symbol lookup).
std::vector<std::uintptr_t> CaptureStack();

struct Frame {
  std::string function;  // demangled; "" when unknown
  std::string path;      // source file as the line table names it; "" when unknown
  int line = 0;
};

// Resolves addresses of this process to functions and source lines (elfutils' libdw). One
// resolver per thread; the module list is read on first use.
class Resolver {
 public:
  Resolver();
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  // `return_address`: the address follows a call, so the call's own line is looked up.
  Frame Resolve(std::uintptr_t address, bool return_address);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What Capture hands to the client: the raw report before it is resolved and sanitised.
struct RawEvent {
  std::string event_id;  // 32 lower-case hex digits
  WallTime timestamp;
  std::string operation;
  std::vector<std::uintptr_t> addresses;  // innermost first
};

// The incoming event in the service's form (frames oldest first) built from a raw event.
nlohmann::json IncomingEvent(const RawEvent& raw, Resolver& resolver);

// The envelope text of one event.
std::string Envelope(const nlohmann::json& event, WallTime sent_at);

// Sends through an HTTP client only while the consent's lifetime token runs: afterwards every
// request is refused with "diagnostics disabled", and a request in flight is cancelled when the
// token ends.
class Transport {
 public:
  Transport(http::Client client, Token lifetime, Duration timeout);
  Error Send(const http::Request& request) const;

 private:
  http::Client client_;
  Token lifetime_;
  Duration timeout_;
};

}  // namespace tav::telemetry::internal

namespace tav::telemetry {

// The report client: a bounded queue drained by its own task, which resolves, sanitises and
// sends each report. Close() drops what is queued and ends the task.
class ReportClient {
 public:
  struct Config {
    Endpoint endpoint;
    std::string release;
    std::string environment;
    std::string app_version;
    std::size_t queue_limit = 16;
    std::function<void(const Error&)> on_delivery;
  };
  ReportClient(Config config, std::unique_ptr<internal::Transport> transport);
  ~ReportClient();  // closes
  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;

  // Queues a report; false (dropped) when the queue is full or the client closed.
  bool Enqueue(internal::RawEvent event);
  // Drops the queue and waits for the task to end (a send in flight ends when the lifetime token
  // was cancelled before). Idempotent.
  void Close();

 private:
  void Loop();
  void Deliver(const internal::RawEvent& raw, internal::Resolver& resolver);

  const Config config_;
  const std::unique_ptr<internal::Transport> transport_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<internal::RawEvent> queue_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace tav::telemetry
