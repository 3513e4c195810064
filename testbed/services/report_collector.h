// The error-report service's envelope ingest: POST "/api/<project>/envelope/" over HTTPS (the
// test CA's server identity), the public key in the "X-Sentry-Auth" header ("sentry_key=...") or
// the "sentry_key" query parameter. Envelopes may be gzip-compressed ("Content-Encoding: gzip").
// Every request is recorded with its headers and raw body; every event item of an accepted
// envelope is kept as JSON. Faults can be armed on the ingest path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "testbed/services/common.h"

namespace tav::testbed {

class ReportCollector {
 public:
  struct Options {
    // Without TLS the service speaks plain HTTP (the application accepts HTTPS endpoints only).
    ServiceOptions service;
    // The public key callers must send and the project of the ingest path (the staging
    // profile's native report endpoint by default).
    std::string key = "eee65f53e9421ce50211670eae679f02";
    std::string project = "3";
  };
  static Result<std::unique_ptr<ReportCollector>> Start(Options options);
  ~ReportCollector();
  ReportCollector(const ReportCollector&) = delete;
  ReportCollector& operator=(const ReportCollector&) = delete;

  std::uint16_t Port() const;
  // "https://127.0.0.1:PORT" (or "http://...").
  std::string BaseUrl() const;
  // "https://KEY@127.0.0.1:PORT/PROJECT": the endpoint a profile names.
  std::string Endpoint() const;
  // "/api/PROJECT/envelope/".
  std::string IngestPath() const;

  // The event items of accepted envelopes, in arrival order.
  std::vector<nlohmann::json> Events() const;
  // Waits (real time, at most `timeout`) until at least n events arrived.
  bool AwaitEvents(std::size_t n, std::chrono::milliseconds timeout) const;

  // Requests to `path` (normally IngestPath()) get the fault's answer instead.
  void ArmFault(const std::string& path, HttpFault fault);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  class Impl;

 private:
  explicit ReportCollector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav::testbed
