// Consent-gated error reports of the native side. While the signed-in student consents (asked of
// the account backend with the student's access token), failures of a few background tasks are
// sent to the error-report service as stripped events: an id, a time, fixed labels, the operation
// and the base names and line numbers of the application's own stack frames, nothing else.
//
// Reporting switches off on every failure, on sign-out, on Disable and 300 seconds after the
// consent was confirmed. Capture never waits on the network: events go through a bounded queue to
// the report client's own task, which resolves the stack, sanitises and sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/token/token.h"
#include "environment/environment.h"

namespace tav::telemetry {

// ---- Fixed labels and lists ------------------------------------------------------------------

// Operation names a report may carry; a report under any other name is dropped.
bool AllowedOperation(std::string_view operation);
// Privacy notice versions whose consent counts.
bool AcceptedNoticeVersion(std::string_view version);

inline constexpr std::string_view kExceptionType = "NativeInternalError";
inline constexpr std::string_view kSdkName = "tavolenda.native";
inline constexpr std::string_view kPlatformTag = "linux";
inline constexpr std::string_view kDisabledMessage = "diagnostics disabled";

inline constexpr std::size_t kMaxAccessToken = 16384;
inline constexpr std::size_t kMaxConsentBody = 8192;
inline constexpr Duration kConsentLimit = std::chrono::seconds(8);
inline constexpr Duration kLifetime = std::chrono::seconds(300);
inline constexpr Duration kSendTimeout = std::chrono::seconds(5);
inline constexpr std::string_view kConsentPath = "/rest/v1/rpc/get_telemetry_consent";

// The 40-hex-digit git revision the build was made from; "" when the build had none.
std::string_view SourceRevision();
// "tavolenda-desktop@" + version + "+" + revision (valid only with a 40-hex-digit revision).
std::string ReleaseLabel(std::string_view version, std::string_view revision);
// "production" for the production profile, "test" for every other.
std::string EnvironmentLabel(std::string_view profile_name);

// ---- Rules (pure) -----------------------------------------------------------------------------

// A report endpoint that passed the rules: https, a public key as the user (no password), a host
// the ingest-host pattern matches in full, a numeric project path, no query and no fragment.
struct Endpoint {
  std::string key;      // the public key (user part)
  std::string project;  // digits of the path
  std::string origin;   // "https://host[:port]"
  // origin + "/api/" + project + "/envelope/"
  std::string EnvelopeURL() const;
};
// Fails (with a reason) unless the endpoint follows the rules; `ingest_hosts` is an RE2 pattern
// that must match the whole host.
Result<Endpoint> ParseEndpoint(std::string_view endpoint, std::string_view ingest_hosts);
// ^tavolenda-desktop@\d+\.\d+\.\d+\+[0-9a-f]{40}$
bool ValidRelease(std::string_view release);
// "production" or "test" exactly.
bool ValidEnvironment(std::string_view environment);
// Whether Enable would accept the three values.
bool EndpointAccepted(std::string_view endpoint, std::string_view ingest_hosts, std::string_view release,
                      std::string_view environment);

// The event that may leave the process, built from an incoming event in the service's form
// (`event_id`, `timestamp`, `tags` object with `operation`, `exception.values[0].stacktrace.frames`
// with `function`, `abs_path`/`filename` and `lineno`). Nothing else of the incoming event is
// read. Dropped (nullopt) when the operation is not allow-listed, the id is not 32 lower-case hex
// digits, or the timestamp is neither a number nor an RFC 3339 text.
std::optional<nlohmann::json> Sanitize(const nlohmann::json& incoming, std::string_view release,
                                       std::string_view environment);

// ---- Settings of a profile --------------------------------------------------------------------

struct ReportSettings {
  std::string endpoint;       // the profile's native report endpoint (telemetry.sentryNativeDsn)
  std::string ingest_hosts;   // telemetry.nativeReportIngestHosts: RE2 pattern over the host
  std::string extra_ca_file;  // trusted besides the system store (the staging build's test CA)
};
// The settings of profile `name` in a configuration text; an absent or empty value is an error.
Result<ReportSettings> ReportSettingsIn(std::string_view config_json, std::string_view name);
// The build's own profile's settings (with the staging build's trust anchor); empty on error,
// which leaves reporting off.
ReportSettings BuildReportSettings();

// ---- Diagnostics ------------------------------------------------------------------------------

struct Options {
  // Lifetime of a consent and the deadlines read this clock; null: the system clock.
  Clock* clock = nullptr;
  // The account backend (profile.supabase_url / supabase_key) and the profile's name.
  std::string account_url;
  std::string api_key;
  std::string profile_name;
  ReportSettings reports;
  std::string app_version = std::string(environment::AppVersion());
  std::string source_revision = std::string(SourceRevision());
  Duration consent_limit = kConsentLimit;
  Duration send_timeout = kSendTimeout;
  // Reports waiting for the report client's task; more are dropped.
  std::size_t queue_limit = 16;
  // Called on the client's task after each delivery attempt (no error: the service took it).
  std::function<void(const Error&)> on_delivery;
};
// The options of a profile (the build's report settings).
Options OptionsFor(const environment::Profile& profile);

class ReportClient;

// The application's diagnostics switch. Thread-safe; Enable, Disable and Capture take its lock,
// SyncDiagnosticsConsent holds none during its network exchange.
class Diagnostics {
 public:
  explicit Diagnostics(Options options);
  ~Diagnostics();  // disables
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // Asks the account backend whether the owner of `access_token` consents and switches reporting
  // on (true) or off (false). Reporting is off while the question is open.
  bool SyncDiagnosticsConsent(const std::string& access_token);
  // Switches reporting on for 300 seconds unless a Disable ran since `revision` was returned or a
  // value breaks the rules.
  bool Enable(std::uint64_t revision, const std::string& endpoint, const std::string& release,
              const std::string& environment);
  // Switches reporting off at once (a request in flight is cancelled); returns the new revision.
  std::uint64_t Disable();
  // Raises one report with the current call stack; dropped unless reporting is on and the
  // operation is allow-listed.
  void Capture(std::string_view operation);
  bool Enabled() const;

 private:
  Options options_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::uint64_t revision_ = 0;
  std::unique_ptr<ReportClient> client_;
  CancelFunc end_lifetime_;
};

}  // namespace tav::telemetry
