// Pieces shared by the two reference-clock queries (not part of the module's interface).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/token/token.h"
#include "base/url/url.h"
#include "environment/environment.h"
#include "universitytime/universitytime.h"

namespace tav::universitytime::internal {

// Lower and upper bound (exclusive) of a plausible reference time: years 2000 to 2099, in
// milliseconds since the Unix epoch.
inline constexpr double kMinReferenceMs = 946684800000.0;
inline constexpr double kMaxReferenceMs = 4102444800000.0;

inline bool PlausibleReferenceMs(double ms) { return ms >= kMinReferenceMs && ms < kMaxReferenceMs; }

// A decimal or hexadecimal floating-point text (optional sign, "1", "1.5", "1e3", "0x1p-2") as a
// finite 64-bit float; anything else, out of range, infinities and NaN give nothing.
std::optional<double> ParseFiniteFloat(std::string_view text);
// A JSON number, or a JSON string that holds a number (ParseFiniteFloat), as a finite float.
std::optional<double> JsonNumber(const nlohmann::json& v);

// Milliseconds since the Unix epoch with fraction.
double UnixMillisWithFraction(WallTime t);
// Whole milliseconds since the Unix epoch (rounded down).
std::int64_t UnixMillis(WallTime t);
// A duration in milliseconds with fraction.
double Millis(Duration d);

// Rounds half away from zero to an integer; false when the value does not fit in 64 bits.
bool RoundHalfAwayFromZero(double v, std::int64_t* out);

// The failed and the success records of a source.
Result Failed(std::string_view message);
Result Confirmed(std::string_view message, std::string_view source, std::int64_t ping_ms, std::int64_t delta_ms,
                 const Instant& measured_at);

// The HTTP proxy to use for a connection to `host` (scheme "http" or "https" of the request),
// from HTTPS_PROXY / HTTP_PROXY and NO_PROXY (upper case first, then lower case). Nothing for a
// direct connection: no proxy set, a loopback host or "localhost", or a NO_PROXY match ("*",
// a host or domain suffix, an address or an address block). A proxy URL without scheme is
// read as "http://"; other proxy schemes are errors.
tav::Result<std::optional<url::URL>> ProxyFromEnvironment(std::string_view scheme, std::string_view host,
                                                          const environment::EnvReader& env);
inline environment::EnvReader ProcessEnvironment() { return environment::ProcessEnv(); }

// The PTB query through the given proxy (nothing: direct).
// The checks of one PTB answer (JSON) to the request `id`; fills the reference time and the
// stated uncertainty.
bool AcceptPtbAnswer(const std::string& answer, const std::string& id, double* server_ms, double* uncertainty_ms);

// The reference time of a Paris answer body ("<id> <server> <x> <leap> <y>") to the request
// `id`, when every field checks out.
std::optional<double> ParisServerMs(std::string_view body, std::string_view id);

Result QueryPtbVia(const Token& token, const std::string& url, const std::string& extra_ca_file,
                   const std::optional<url::URL>& proxy);

}  // namespace tav::universitytime::internal
