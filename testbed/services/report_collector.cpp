/*
 * Runs an HTTP collector for report envelopes. OnHttp first lets an armed fault for the path take
 * over; otherwise Ingest checks path, method, key, content encoding and envelope format in that
 * order and answers with a JSON status. Events from accepted envelopes are appended under a mutex
 * and announced on a condition variable, which Events and AwaitEvents read. WebSocket upgrades are
 * refused, and Start rejects an empty key or project before any server runs.
 */
#include "testbed/services/report_collector.h"

#include <fmt/format.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "testbed/services/beast_server.h"
#include "testbed/services/fault_table.h"

namespace tav::testbed {

namespace {

using json = nlohmann::json;
namespace http = boost::beast::http;

// Caps the inflated body at 1 MiB (1048576 bytes).
constexpr std::size_t kMaxInflated = 1 << 20;

// The inflated body of a gzip stream; nullopt when it is not one or grows past the limit.
std::optional<std::string> Gunzip(const std::string& in) {
  z_stream z{};
  // Window bits of 16 + MAX_WBITS make zlib expect a gzip header and trailer rather than a raw
  // zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Inflates in 16 KiB steps until zlib reports the end or an error. Passing the cap forces
  // Z_MEM_ERROR, and truncated input ends without Z_STREAM_END, so both give nullopt.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > kMaxInflated) rc = Z_MEM_ERROR;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The event items of an envelope; nullopt when it is malformed.
std::optional<std::vector<json>> EnvelopeEvents(const std::string& body) {
  // The first line is the envelope header and must be a JSON object; a body with no newline is
  // header only and yields no events.
  std::size_t pos = body.find('\n');
  const json header = json::parse(body.substr(0, pos), nullptr, false);
  if (!header.is_object()) return std::nullopt;
  std::vector<json> events;
  // Each item is a JSON header line followed by its payload. With a "length" the payload is
  // exactly that many bytes and must be followed by a newline or the end; without one it runs to
  // the next newline. E.g. "{}\n{\"type\":\"event\",\"length\":2}\n{}" gives one empty event.
  while (pos != std::string::npos && pos + 1 < body.size()) {
    const std::size_t start = pos + 1;
    const std::size_t end = body.find('\n', start);
    const json item =
        json::parse(body.substr(start, end == std::string::npos ? std::string::npos : end - start), nullptr, false);
    if (!item.is_object() || !item.contains("type")) return std::nullopt;
    // An item header with no line break after it has no payload and makes the envelope malformed.
    if (end == std::string::npos) return std::nullopt;
    std::string payload;
    if (item.contains("length")) {
      if (!item["length"].is_number_unsigned()) return std::nullopt;
      const std::size_t length = item["length"].get<std::size_t>();
      if (end + 1 + length > body.size()) return std::nullopt;
      payload = body.substr(end + 1, length);
      pos = end + 1 + length;
      if (pos < body.size() && body[pos] != '\n') return std::nullopt;
    } else {
      pos = body.find('\n', end + 1);
      payload = body.substr(end + 1, pos == std::string::npos ? std::string::npos : pos - end - 1);
    }
    // Only items of type "event" are kept, and their payload must be a JSON object; other types
    // are checked for framing and skipped.
    if (item["type"] == "event") {
      json event = json::parse(payload, nullptr, false);
      if (!event.is_object()) return std::nullopt;
      events.push_back(std::move(event));
    }
  }
  return events;
}

// The value of `name` in "Sentry sentry_key=..., sentry_version=7" or in a query text.
std::string AuthValue(std::string_view text, std::string_view name, char separator) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(separator, at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(at, end - at);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.starts_with("Sentry ")) part.remove_prefix(7);
    if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return "";
}

detail::Reply Answer(unsigned status, const json& body) {
  detail::Reply r;
  r.response = detail::MakeResponse(status, "application/json", body.dump());
  return r;
}

}  // namespace

class ReportCollector::Impl : public detail::BeastHandler {
 public:
  explicit Impl(Options options) : key(std::move(options.key)), project(std::move(options.project)) {}

  std::string IngestPath() const { return "/api/" + project + "/envelope/"; }

  detail::Plan OnHttp(const detail::HttpRequest& req) override {
    std::string_view target = detail::Std(req.target());
    const std::size_t q = target.find('?');
    std::string path(target.substr(0, q));
    std::string query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    detail::Plan plan;
    // An armed fault for this path, when Take yields one, answers in place of the collector.
    if (auto fault = faults.Take(path)) return detail::FaultPlan(*fault);
    // Ingest runs now rather than inside make, so events are stored and waiters woken as soon as
    // the request is handled; make only hands back the finished reply.
    detail::Reply reply = Ingest(req, path, query);
    plan.make = [reply = std::move(reply)] { return reply; };
    return plan;
  }

  detail::Reply Ingest(const detail::HttpRequest& req, const std::string& path, const std::string& query) {
    if (path != IngestPath()) return Answer(404, {{"detail", "not found"}});
    if (req.method() != http::verb::post) return Answer(405, {{"detail", "method not allowed"}});
    // The key comes from the X-Sentry-Auth header, else from the sentry_key query parameter; a
    // missing key and a wrong key each get their own 401 text.
    std::string sent_key = AuthValue(detail::Std(req[detail::Beast("X-Sentry-Auth")]), "sentry_key", ',');
    if (sent_key.empty()) sent_key = AuthValue(query, "sentry_key", '&');
    if (sent_key.empty()) return Answer(401, {{"detail", "missing authorization information"}});
    if (sent_key != key) return Answer(401, {{"detail", "invalid public key"}});
    std::string body = req.body();
    const std::string encoding = std::string(detail::Std(req[http::field::content_encoding]));
    // gzip is inflated, and an empty or "identity" encoding passes the body through; any other
    // encoding gets 415.
    if (encoding == "gzip") {
      auto inflated = Gunzip(body);
      if (!inflated) return Answer(400, {{"detail", "invalid gzip body"}});
      body = std::move(*inflated);
    } else if (!encoding.empty() && encoding != "identity") {
      return Answer(415, {{"detail", "unsupported content encoding"}});
    }
    auto items = EnvelopeEvents(body);
    if (!items) return Answer(400, {{"detail", "invalid envelope"}});
    std::string id;
    {
      std::lock_guard<std::mutex> g(mu);
      for (json& e : *items) {
        // The reply's id is the first non-empty event_id among the new events, or empty when none
        // has one.
        if (id.empty()) id = e.value("event_id", "");
        events.push_back(std::move(e));
      }
    }
    // The notify comes after the lock is released, so woken waiters can take mu at once.
    arrived.notify_all();
    return Answer(200, {{"id", id}});
  }

  // Every WebSocket handshake is refused with 404.
  detail::UpgradeDecision OnUpgrade(const detail::HttpRequest&) override {
    detail::UpgradeDecision d;
    d.refusal = detail::MakeResponse(404, "text/plain", "not found\n");
    return d;
  }

  detail::Plan OnMessage(const std::string&, const std::string&, bool) override {
    detail::Plan plan;
    plan.make = [] { return detail::Reply{detail::Reply::Kind::kSilent, {}, {}, false}; };
    return plan;
  }

  const std::string key;
  const std::string project;
  RequestLog log;
  detail::FaultTable faults;
  std::unique_ptr<detail::BeastServer> server;

  // mutable so that the const Events and AwaitEvents can lock and wait.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<json> events;
};

Result<std::unique_ptr<ReportCollector>> ReportCollector::Start(Options options) {
  if (options.key.empty() || options.project.empty()) {
    return Error::New("report collector: key and project must not be empty");
  }
  // The service options are copied out before options is moved into Impl.
  ServiceOptions service = options.service;
  auto impl = std::make_unique<Impl>(std::move(options));
  auto server = detail::BeastServer::Start({"reports", std::move(service), impl.get(), &impl->log});
  if (!server.ok()) return server.error();
  impl->server = std::move(*server);
  return std::unique_ptr<ReportCollector>(new ReportCollector(std::move(impl)));
}

ReportCollector::ReportCollector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stops the server first, so no handler call can run against Impl while it is destroyed.
ReportCollector::~ReportCollector() { impl_->server.reset(); }

std::uint16_t ReportCollector::Port() const { return impl_->server->Port(); }
std::string ReportCollector::BaseUrl() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->server->Tls() ? "https" : "http", Port());
}
std::string ReportCollector::Endpoint() const {
  return fmt::format("{}://{}@127.0.0.1:{}/{}", impl_->server->Tls() ? "https" : "http", impl_->key, Port(),
                     impl_->project);
}
std::string ReportCollector::IngestPath() const { return impl_->IngestPath(); }

std::vector<nlohmann::json> ReportCollector::Events() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Returns a copy taken under the lock.
  return impl_->events;
}

bool ReportCollector::AwaitEvents(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Waits until the total number of stored events, not the number that arrived after the call,
  // reaches n; returns false when the timeout passes first.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->events.size() >= n; });
}

void ReportCollector::ArmFault(const std::string& path, HttpFault fault) { impl_->faults.Arm(path, std::move(fault)); }
void ReportCollector::ClearFaults() { impl_->faults.Clear(); }
std::vector<RecordedRequest> ReportCollector::Requests() const { return impl_->log.Snapshot(); }
void ReportCollector::ClearRequests() { impl_->log.Clear(); }

}  // namespace tav::testbed
