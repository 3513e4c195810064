// Registration time and clock synchronisation: the Vienna wall-clock opening time turned into an
// instant, the offset of the local clock measured against two reference clocks (PTB over a
// WebSocket, the French legal-time service over HTTPS), and the local deadline that corrects
// the opening instant by that offset.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/http/http.h"
#include "base/token/token.h"

namespace tav::universitytime {

// ---- Registration time ----------------------------------------------------------------------

// Turns "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD HH:MM" (Europe/Vienna wall clock) into an instant.
// Only the canonical spelling is accepted; a wall time in the spring-forward gap is
// "invalid Vienna enrollment time: <text>", one of the repeated autumn hour is
// "ambiguous Vienna enrollment time: <text>".
tav::Result<WallTime> ParseEnrollmentTime(std::string_view text);

// ---- Clock check result ---------------------------------------------------------------------

// Outcome of a clock check (also the result of the portal connection test).
struct Result {
  bool success = false;
  std::int64_t ping_ms = 0;  // round trip, whole milliseconds
  bool session_valid = false;
  std::string message;
  int status_code = 0;
  std::int64_t time_delta_ms = 0;  // reference minus local; positive: the local clock is behind
  bool clock_valid = false;        // the delta may be used
  std::string clock_source;        // "ptb" or "paris"
  Instant clock_measured_at{};     // local time at which the sample ended; zero when not measured
};

// The record as sent to the front end: success, ping_ms, session_valid, message, status_code,
// time_delta_ms (in this order; the clock members stay native).
nlohmann::ordered_json ToJson(const Result& r);

inline constexpr std::string_view kClockCanceled = "Clock check canceled";
inline constexpr std::string_view kPtbConfirmed = "PTB clock confirmed";
inline constexpr std::string_view kParisConfirmed = "Paris clock confirmed";
inline constexpr std::string_view kPtbUnavailable = "PTB clock check unavailable";
inline constexpr std::string_view kParisUnavailable = "Paris clock check unavailable";

// ---- Reference clocks -----------------------------------------------------------------------

// Where the reference clocks are reached. `extra_ca_file` (a PEM bundle) is trusted in
// addition to the system's roots; empty for none.
struct ClockEndpoints {
  std::string ptb_url;    // "wss://host/time" ("ws://" for a loopback test service)
  std::string paris_url;  // "https://host/gettime.php"
  std::string extra_ca_file;
};

// The endpoints of this build's environment profile.
ClockEndpoints DefaultClockEndpoints();

// Measures the local clock's offset: PTB with at most 2 s, then Paris with the rest of 4 s.
// Cancellation of `token` gives "Clock check canceled"; every other failure gives the failed
// record of the source asked last.
Result CheckSchedulingClock(const Token& token, const ClockEndpoints& endpoints);
// The application's check against the profile's endpoints. The client, the user agent and the
// root URL belong to the replaceable hook's shape (a replacement may measure against the target
// server); this implementation does not use them.
Result CheckSchedulingClock(const Token& token, const http::Client* client, std::string_view user_agent,
                            std::string_view root_url);

// One sample of the PTB clock over a WebSocket (sub-protocol "time").
Result QueryPtbClock(const Token& token, const std::string& url, const std::string& extra_ca_file);
// One sample of the French legal-time service ("/gettime.php" over HTTPS).
Result QueryParisClock(const Token& token, const std::string& url, const std::string& extra_ca_file);

// ---- Deadlines ------------------------------------------------------------------------------

// Converts the opening instant `target` into a local deadline, given the measured offset
// `delta_ms` (reference minus local) and the local time the offset was measured at (zero when
// unknown). The result carries a monotonic reading from `clock`, so a later wall-clock step
// does not move it.
Instant AdjustTargetTimeForClockDelta(Clock& clock, const Instant& target, std::int64_t delta_ms,
                                      const Instant& measured_at);

// ---- Sample checks --------------------------------------------------------------------------

// True when `elapsed` (monotonic time between the readings) is not negative and agrees with the
// wall-clock difference of the two readings within 100 ms: the clock was not stepped meanwhile.
bool StableClockSample(const Instant& start, const Instant& end, Duration elapsed);

// A JSON number, or a JSON string holding a number, as a finite 64-bit float.
std::optional<double> ClockNumber(std::string_view json_bytes);

}  // namespace tav::universitytime
