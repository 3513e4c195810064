// What every testbed service shares: the record of one received request, the log that keeps
// them, the options common to all services (port, TLS identity, clock, request observer) and the
// raw fault answers that can be armed on a service's paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "testbed/tls/test_ca.h"

namespace tav::testbed {

// One request as a service received it. `arrival` is read from the monotonic clock as soon as
// the request head has been read, before the body is read or anything is processed.
struct RecordedRequest {
  std::string service;  // "ptb", "paris", "account", "maintenance"
  MonoTime arrival{};
  WallTime arrival_wall{};
  std::string method;  // "GET", "POST", ...; "WS" for a WebSocket message
  std::string path;    // without the query
  std::string query;   // raw query text without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // request body or WebSocket message text
};

using RequestObserver = std::function<void(const RecordedRequest&)>;

// Thread-safe list of recorded requests.
class RequestLog {
 public:
  void Add(RecordedRequest r, const RequestObserver& observer) {
    if (observer) observer(r);
    std::lock_guard<std::mutex> g(mu_);
    entries_.push_back(std::move(r));
  }
  std::vector<RecordedRequest> Snapshot() const {
    std::lock_guard<std::mutex> g(mu_);
    return entries_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedRequest> entries_;
};

// Options every service takes.
struct ServiceOptions {
  // 0: an ephemeral port. Services always bind 127.0.0.1.
  std::uint16_t port = 0;
  // Serve HTTPS / WSS with this certificate (normally the test CA's server identity).
  std::optional<TlsIdentity> tls;
  // The clock the service reads its time from (its own offset is added); null: the system clock.
  Clock* clock = nullptr;
  // Called on the service's thread for every recorded request, before it is processed.
  RequestObserver observer;
};

// A raw answer that replaces a service's normal answer for requests to one path.
struct HttpFault {
  int status = 503;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;  // e.g. {"Location", "..."} for a redirect
  Duration delay{};                            // waited before answering
  bool drop_connection = false;                // break the connection without a complete answer
  int count = -1;                              // number of requests it applies to; -1: until cleared
};

// "2025-09-01T10:00:00.123Z": UTC with `fraction_digits` (0 to 9) digits of the second.
inline std::string Rfc3339Utc(WallTime t, int fraction_digits) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{duration_cast<nanoseconds>(t - day)};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (fraction_digits > 0) {
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(hms.subseconds().count()));
    out += '.';
    out.append(buf, static_cast<size_t>(fraction_digits < 9 ? fraction_digits : 9));
  }
  return out + "Z";
}

// The value of header `name` (case-insensitive) in a recorded request; empty when absent.
inline std::string HeaderValue(const RecordedRequest& r, std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return out;
  };
  std::string want = lower(name);
  for (const auto& [k, v] : r.headers) {
    if (lower(k) == want) return v;
  }
  return "";
}

}  // namespace tav::testbed
