// Written by hand: the error-report client (envelope ingest over our HTTP client); the service's
// native SDK would bring its own transport, threads, integrations and crash handler, none wanted here.
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "base/timeutil/timeutil.h"
#include "telemetry/internal.h"

namespace tav::telemetry {

using nlohmann::json;

namespace internal {

namespace {

// Built once on first use and returned by reference; the message comes from kDisabledMessage.
const Error& ErrDisabled() {
  static const Error kErr = Error::New(std::string(kDisabledMessage));
  return kErr;
}

// Reported through on_delivery when the sanitiser rejects an event.
const Error& ErrDropped() {
  static const Error kErr = Error::New("report dropped by the sanitiser");
  return kErr;
}

}  // namespace

json IncomingEvent(const RawEvent& raw, Resolver& resolver) {
  json frames = json::array();
  for (auto it = raw.addresses.rbegin(); it != raw.addresses.rend(); ++it) {
    const Frame f = resolver.Resolve(*it, true);
    // 24 characters hold "0x", 16 hex digits of a 64-bit address and the terminator.
    std::array<char, 24> addr{};
    std::snprintf(addr.data(), addr.size(), "0x%" PRIxPTR, *it);
    json frame = {{"instruction_addr", addr.data()}};
    if (!f.function.empty()) frame["function"] = f.function;
    if (!f.path.empty()) frame[f.path.starts_with('/') ? "abs_path" : "filename"] = f.path;
    if (f.line > 0) frame["lineno"] = f.line;
    frames.push_back(std::move(frame));
  }
  // Fractional seconds since the epoch, as the event's timestamp field.
  const double seconds = std::chrono::duration<double>(raw.timestamp.time_since_epoch()).count();
  return json{{"event_id", raw.event_id},
              {"timestamp", seconds},
              {"level", "error"},
              {"platform", "native"},
              {"tags", {{"operation", raw.operation}}},
              {"exception",
               {{"values", json::array({{{"type", kExceptionType},
                                         {"value", kExceptionType},
                                         {"stacktrace", {{"frames", std::move(frames)}}}}})}}}};
}

// Builds three newline-terminated lines: a header with the event id and send time, an item header
// whose length is the payload's byte count, and the payload itself.
std::string Envelope(const json& event, WallTime sent_at) {
  const std::string payload = event.dump();
  const json header = {{"event_id", event.value("event_id", "")}, {"sent_at", timeutil::FormatRFC3339Nano(sent_at)}};
  const json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

Transport::Transport(http::Client client, Token lifetime, Duration timeout)
    : client_(std::move(client)), lifetime_(std::move(lifetime)), timeout_(timeout) {}

// Sends a copy of the request with fixed limits: no redirects, no cookies and at most 4096 body
// bytes. A lifetime already ended returns the disabled error before any request, and any status
// outside 200–299 becomes an error naming it.
Error Transport::Send(const http::Request& request) const {
  if (lifetime_.Done()) return ErrDisabled();
  http::Request r = request;
  r.timeout = timeout_;
  r.follow_redirects = false;
  r.cookies = false;
  r.max_body = 4096;
  auto answer = client_.Do(lifetime_, r);
  if (lifetime_.Done()) return ErrDisabled();  // ended while in flight: cancelled
  if (!answer.ok()) return answer.error();
  if (answer->status < 200 || answer->status > 299) return Errorf("report service answered status %d", answer->status);
  return Error();
}

}  // namespace internal

ReportClient::ReportClient(Config config, std::unique_ptr<internal::Transport> transport)
    : config_(std::move(config)), transport_(std::move(transport)) {
  // The worker starts last, after config_ and transport_ are initialised, because Loop reads them
  // at once.
  thread_ = std::thread([this] { Loop(); });
}

ReportClient::~ReportClient() { Close(); }

// Refuses once closing or when the queue already holds queue_limit events; the worker is woken
// after the lock is released.
bool ReportClient::Enqueue(internal::RawEvent event) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closing_ || queue_.size() >= config_.queue_limit) return false;
    queue_.push_back(std::move(event));
  }
  cv_.notify_one();
  return true;
}

// Queued events are dropped, not delivered. The join is skipped when Close runs on the worker
// thread, which cannot join itself.
void ReportClient::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closing_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// The resolver lives as long as the thread, and delivery runs outside the lock so Enqueue never
// waits on the network. closing_ is checked before taking an event, so queued work is abandoned on
// Close.
void ReportClient::Loop() {
  internal::Resolver resolver;
  for (;;) {
    internal::RawEvent raw;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      raw = std::move(queue_.front());
      queue_.pop_front();
    }
    Deliver(raw, resolver);
  }
}

// Sanitises the event, then sends it unless it was dropped, passing the result to on_delivery.
// When Close has begun, the early return skips both the send and the callback.
void ReportClient::Deliver(const internal::RawEvent& raw, internal::Resolver& resolver) {
  Error result;
  std::optional<json> event = Sanitize(internal::IncomingEvent(raw, resolver), config_.release, config_.environment);
  if (!event) {
    result = internal::ErrDropped();
  } else {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closing_) return;  // nothing queued leaves after Close
    }
    const std::string agent = std::string(kSdkName) + "/" + config_.app_version;
    http::Request request;
    request.method = "POST";
    request.url = config_.endpoint.EnvelopeURL();
    request.headers = {
        {"Content-Type", "application/x-sentry-envelope"},
        {"User-Agent", agent},
        {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=" + agent + ", sentry_key=" + config_.endpoint.key}};
    request.body = internal::Envelope(*event, std::chrono::system_clock::now());
    result = transport_->Send(request);
  }
  if (config_.on_delivery) config_.on_delivery(result);
}

}  // namespace tav::telemetry
