// Maintenance admission: reads the vendor's maintenance status service ("<base URL>/status")
// and decides whether maintenance is active. Plan control asks it before it accepts a plan.
//
// The status object ("Status") is checked strictly; members other than those below are ignored.
// Required members: `schema` (integer 1), `environment` (the profile's name), `revision` (integer,
// not negative), `mode` ("normal", "scheduled" or "active"), `serverNow` (RFC 3339, optional
// fraction) and `pendingSync` (boolean). `startsAt` (RFC 3339) is required outside "normal"; in
// "normal" it may be absent, null or any text (kept only when it parses). A member that is null
// counts as absent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/http/http.h"
#include "base/token/token.h"

namespace tav::maintenance {

inline constexpr std::string_view kModeNormal = "normal";
inline constexpr std::string_view kModeScheduled = "scheduled";
inline constexpr std::string_view kModeActive = "active";

// The only schema version understood.
inline constexpr std::int64_t kSchema = 1;
// At most this many body bytes are read; a body of this size or more is invalid.
inline constexpr std::size_t kMaxStatusBytes = 16385;
// Deadline of the whole status request.
inline constexpr std::chrono::seconds kTimeout{5};

// The checked status object.
struct Status {
  std::int64_t schema = 0;
  std::string environment;
  std::int64_t revision = 0;
  std::string mode;
  std::optional<WallTime> starts_at;  // always set outside "normal"
  WallTime server_now{};
  bool pending_sync = false;
  friend bool operator==(const Status&, const Status&) = default;
};

struct CheckResult {
  // Maintenance is active: mode "active", or "scheduled" with serverNow not before startsAt.
  bool active = false;
  Status status;
};

// The failures, usable as kinds with Error::Is.
const Error& ErrUnavailable();    // "maintenance status unavailable"
const Error& ErrInvalidStatus();  // "invalid maintenance status"
const Error& ErrInvalidStart();   // "invalid maintenance start"
const Error& ErrSyncPending();    // "maintenance admission synchronization pending"

// Checks a status body (as received, at most kMaxStatusBytes - 1 bytes) for the profile named
// `environment` and decides admission. Errors: ErrInvalidStatus (the message is exactly its own),
// ErrInvalidStart for "active" with startsAt after serverNow, ErrSyncPending when pendingSync is
// set and maintenance is not active.
Result<CheckResult> Evaluate(std::string_view body, std::string_view environment);

// GETs `base_url` + "/status" (one trailing '/' of the base is dropped) with "Cache-Control:
// no-cache", a 5 s deadline (the token's own deadline applies as well), no redirects followed and
// no cookies, reads at most kMaxStatusBytes body bytes and evaluates the answer. An answer other
// than 200 is exactly ErrUnavailable; a failed request is "maintenance status unavailable: <cause>",
// of kind ErrUnavailable and of the cause's kind (cancellation, time-out).
Result<CheckResult> Check(const Token& token, const http::Client& client, std::string_view base_url,
                          std::string_view environment);

}  // namespace tav::maintenance
