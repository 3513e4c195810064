// The diagnostics switch: consent check, Enable/Disable with the revision rule, and Capture.
#include <utility>

#include "base/crypto/crypto.h"
#include "telemetry/internal.h"

namespace tav::telemetry {

namespace {

// 32 lower-case hex digits from the secure random source; "" when it fails (the report is
// then dropped by the sanitiser).
std::string NewEventID() {
  auto bytes = crypto::RandomBytes(16);
  if (!bytes.ok()) return "";
  return crypto::HexEncode(*bytes);
}

}  // namespace

Options OptionsFor(const environment::Profile& profile) {
  Options o;
  o.account_url = profile.supabase_url;
  o.api_key = profile.supabase_key;
  o.profile_name = profile.name;
  o.reports = BuildReportSettings();
  return o;
}

// Reads options_.clock after options_ is moved in, which relies on options_ being declared before
// clock_.
Diagnostics::Diagnostics(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : SystemClock()) {}

// Ends any lifetime token and closes any client before the object goes away.
Diagnostics::~Diagnostics() { (void)Disable(); }

bool Diagnostics::Enabled() const {
  std::lock_guard<std::mutex> g(mu_);
  return client_ != nullptr;
}

// Bumps the revision so any Enable started before this call is refused, ends the current lifetime
// under the lock, and returns the new revision for a later Enable.
std::uint64_t Diagnostics::Disable() {
  std::unique_ptr<ReportClient> old;
  std::uint64_t revision = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    revision = ++revision_;
    if (end_lifetime_) end_lifetime_();  // refuses further requests, cancels one in flight
    end_lifetime_ = nullptr;
    old = std::move(client_);
  }
  // Its token has ended, so the client's task ends promptly; waited for outside the lock so that
  // Capture callers never wait for it.
  if (old) old->Close();
  return revision;
}

// Validates input and builds the HTTP client outside the lock, then installs the client only if no
// Disable ran since revision was taken. For example, SyncDiagnosticsConsent gets revision 5; if
// another Disable meanwhile raises revision_ to 6, this returns false and reporting stays off.
bool Diagnostics::Enable(std::uint64_t revision, const std::string& endpoint, const std::string& release,
                         const std::string& environment) {
  auto parsed = ParseEndpoint(endpoint, options_.reports.ingest_hosts);
  if (!parsed.ok() || !ValidRelease(release) || !ValidEnvironment(environment)) return false;

  http::ClientOptions http_options;
  http_options.user_agent = std::string(kSdkName) + "/" + options_.app_version;
  http_options.timeout = options_.send_timeout;
  http_options.extra_ca_file = options_.reports.extra_ca_file;
  http_options.clock = &clock_;
  auto http_client = http::Client::New(http_options);
  if (!http_client.ok()) return false;

  ReportClient::Config config;
  config.endpoint = *parsed;
  config.release = release;
  config.environment = environment;
  config.app_version = options_.app_version;
  config.queue_limit = options_.queue_limit;
  config.on_delivery = options_.on_delivery;

  std::unique_ptr<ReportClient> replaced;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (revision != revision_) return false;
    // Each installed client gets a fresh token that ends after kLifetime or at the next Enable or
    // Disable, whichever comes first.
    auto [lifetime, end] = WithDeadline(Token::Background(clock_), clock_.Now().mono + kLifetime);
    auto transport = std::make_unique<internal::Transport>(std::move(*http_client), lifetime, options_.send_timeout);
    // The old token ends before its client is replaced, so its in-flight send is cancelled; the
    // replaced client is closed outside the lock.
    if (end_lifetime_) end_lifetime_();
    replaced = std::move(client_);
    client_ = std::make_unique<ReportClient>(std::move(config), std::move(transport));
    end_lifetime_ = std::move(end);
  }
  if (replaced) replaced->Close();
  return true;
}

// Holding the lock while enqueueing stops Disable or Enable from swapping the client mid-call;
// Enqueue itself never waits on delivery.
void Diagnostics::Capture(std::string_view operation) {
  if (!AllowedOperation(operation)) return;
  std::lock_guard<std::mutex> g(mu_);
  if (!client_) return;
  internal::RawEvent event;
  event.event_id = NewEventID();
  event.timestamp = clock_.Now().wall;
  event.operation = std::string(operation);
  event.addresses = internal::CaptureStack();
  (void)client_->Enqueue(std::move(event));  // a full queue drops the report
}

bool Diagnostics::SyncDiagnosticsConsent(const std::string& access_token) {
  // Disabling first means every early return below leaves reporting off; the revision it returns
  // lets Enable fail if another switch happened meanwhile.
  const std::uint64_t revision = Disable();
  if (access_token.empty() || access_token.size() > kMaxAccessToken) return false;
  if (options_.account_url.empty()) return false;

  http::ClientOptions http_options;
  http_options.timeout = options_.consent_limit;
  http_options.extra_ca_file = options_.reports.extra_ca_file;
  http_options.clock = &clock_;
  auto client = http::Client::New(http_options);
  if (!client.ok()) return false;

  http::Request request = http::Request::PostJson(options_.account_url + std::string(kConsentPath), "{}");
  request.headers = {
      {"Content-Type", "application/json"}, {"apikey", options_.api_key}, {"Authorization", "Bearer " + access_token}};
  request.timeout = options_.consent_limit;
  request.follow_redirects = false;
  request.max_body = kMaxConsentBody;
  request.cookies = false;
  auto answer = client->Do(Token::Background(clock_), request);
  // Only a complete 200 answer counts; a truncated body is treated like a failure.
  if (!answer.ok() || answer->status != 200 || answer->truncated) return false;

  // With exceptions off, invalid JSON parses to a discarded value, which the object check rejects.
  const nlohmann::json consent = nlohmann::json::parse(answer->body, nullptr, false);
  if (!consent.is_object()) return false;
  auto diagnostics = consent.find("diagnostics");
  auto notice = consent.find("notice_version");
  if (diagnostics == consent.end() || !diagnostics->is_boolean() || !diagnostics->get<bool>()) return false;
  if (notice == consent.end() || !notice->is_string() || !AcceptedNoticeVersion(notice->get<std::string>())) {
    return false;
  }
  // Reports are switched on only with a true diagnostics flag and an accepted notice version,
  // using the configured endpoint and derived labels.
  return Enable(revision, options_.reports.endpoint, ReleaseLabel(options_.app_version, options_.source_revision),
                EnvironmentLabel(options_.profile_name));
}

}  // namespace tav::telemetry
