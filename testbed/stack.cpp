/*
 * Reads a scenario JSON file, builds its portal World, then starts each service named in the
 * "services" section on loopback, with Stack::Impl owning all of them. FromFile parses the file
 * once to inspect it, fills in the test CA's server certificate when the portal asks for TLS and
 * none was given, hands the raw text to World::FromJson, and then calls StartServices. Every
 * service block is key-checked before use, and any JSON type error while reading becomes an Error.
 * Stop detaches the control extension first, then releases the services in reverse start order and
 * stops the world last.
 */
#include "testbed/stack.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/timeutil/timeutil.h"
#include "testbed/core/timefmt.h"
#include "testbed/services/account_backend.h"
#include "testbed/services/maintenance_service.h"
#include "testbed/services/paris_time_service.h"
#include "testbed/services/ptb_time_service.h"
#include "testbed/services/report_collector.h"
#include "testbed/services/update_server.h"
#include "testbed/tls/test_ca.h"

namespace tav::testbed {
namespace {

using nlohmann::json;

// Only rejects a non-object and keys outside `keys`; it does not require any listed key to be
// present. An empty Error means success, and callers test the returned Error for truth.
Error CheckKeys(const json& j, std::initializer_list<const char*> keys, const std::string& where) {
  if (!j.is_object()) return Errorf("scenario: services.%s: must be an object", where);
  for (const auto& [k, v] : j.items()) {
    bool known = false;
    for (const char* key : keys) known = known || k == key;
    if (!known) return Errorf("scenario: services.%s: unknown key %q", where, k);
  }
  return Error();
}

// A missing "port" reads as 0. When `fixed` is false the scenario's port is checked but then
// replaced by 0, so with use_scenario_ports off a scenario port of 8443 still yields 0, the
// ephemeral port.
Result<std::uint16_t> PortOf(const json& j, bool fixed) {
  int p = j.value("port", 0);
  if (p < 0 || p > 65535) return Errorf("port must lie in 1..65535");
  return static_cast<std::uint16_t>(fixed ? p : 0);
}

// An absent key yields zero, which the callers treat as "no offset" or "keep the default". A
// present key must hold a string; any other JSON type makes get<std::string> throw
// json::exception, which StartServices catches.
Result<Duration> DurationOf(const json& j, const char* key) {
  if (!j.contains(key)) return Duration::zero();
  return core::ParseDuration(j.at(key).get<std::string>());
}

}  // namespace

// Holds the world and every started service; a null pointer means the scenario did not ask for
// that service, which is how Addresses and Stop tell them apart.
class Stack::Impl {
 public:
  std::unique_ptr<World> world;
  std::unique_ptr<PtbTimeService> ptb;
  std::unique_ptr<ParisTimeService> paris;
  // Shared with the control interface's handler, which may still be answering during Stop().
  std::shared_ptr<AccountBackend> account;
  std::unique_ptr<MaintenanceStatusService> maintenance;
  std::unique_ptr<ReportCollector> reports;
  std::unique_ptr<UpdateServer> updates;

  Error StartAccount(const json& j, bool fixed) {
    if (Error e = CheckKeys(
            j, {"port", "api_key", "users", "oauth_identities", "access_token_ttl", "code_ttl", "send_cooldown"},
            "account")) {
      return e;
    }
    AccountBackend::Options o;
    auto port = PortOf(j, fixed);
    if (!port.ok()) return Errorf("scenario: services.account: %w", port.error());
    o.service.port = *port;
    o.api_key = j.value("api_key", "");
    if (o.api_key.empty()) return Errorf("scenario: services.account: api_key is required");
    // Pairs each duration key with the Options field it overwrites, so the three keys share one
    // parse-and-check path. A key that is absent keeps the backend's default.
    struct Ttl {
      const char* key;
      Duration* into;
    };
    for (Ttl t : {Ttl{"access_token_ttl", &o.access_token_ttl}, Ttl{"code_ttl", &o.code_ttl},
                  Ttl{"send_cooldown", &o.send_cooldown}}) {
      if (!j.contains(t.key)) continue;
      auto d = DurationOf(j, t.key);
      if (!d.ok()) return Errorf("scenario: services.account: %s: %w", t.key, d.error());
      // Negative durations are always refused, and zero is refused for every key except
      // send_cooldown. So "code_ttl": "0s" fails, while "send_cooldown": "0s" is stored and means
      // no cooldown.
      if (*d < Duration::zero() || (*d == Duration::zero() && t.into != &o.send_cooldown)) {
        return Errorf("scenario: services.account: %s must be above zero", t.key);
      }
      *t.into = *d;
    }
    // The Vienna zone and the single `now` are needed to parse each user's "created" time. The
    // same `now` also anchors the confirmation time and the token expiry, so all users share one
    // reference moment.
    auto zone = timeutil::LoadVienna();
    if (!zone.ok()) return zone.error();
    core::ViennaText vienna(*zone);
    const WallTime now = std::chrono::system_clock::now();
    // The backend is started before any user is read, so an error in a later user leaves it
    // running in `account` until Stop or destruction releases it.
    auto svc = AccountBackend::Start(o);
    if (!svc.ok()) return svc.error();
    account = std::move(*svc);
    for (const auto& u : j.value("users", json::array())) {
      if (Error e = CheckKeys(u,
                              {"id", "email", "confirmed", "token", "password", "providers", "metadata", "created",
                               "profile", "consent", "study"},
                              "account.users")) {
        return e;
      }
      AccountBackend::User user;
      // "id" is read with at(), so a user without one throws json::out_of_range; the catch in
      // StartServices turns that into a scenario error.
      user.id = u.at("id").get<std::string>();
      user.email = u.value("email", "");
      // "confirmed" defaults to true and places the confirmation 30 days before `now`; false
      // leaves email_confirmed_at at its default.
      if (u.value("confirmed", true)) user.email_confirmed_at = now - std::chrono::hours(24 * 30);
      user.password = u.value("password", "");
      user.providers = u.value("providers", std::vector<std::string>{});
      if (u.contains("metadata")) user.metadata = u.at("metadata");
      if (u.contains("created")) {
        auto t = core::ParseTime(u.at("created").get<std::string>(), now, vienna, false);
        if (!t.ok()) return Errorf("scenario: services.account.users: created: %w", t.error());
        user.created_at = *t;
      }
      account->AddUser(user);
      if (u.contains("token")) {
        // A scenario token stays valid for 365 days from `now`, so it does not expire during a
        // run.
        account->AddToken(u.at("token").get<std::string>(), user.id, now + std::chrono::hours(24 * 365));
      }
      if (u.contains("profile")) {
        const json& p = u.at("profile");
        // A null profile is passed on as nullopt, an object is passed as is, and any other JSON
        // type is refused.
        if (!p.is_null() && !p.is_object()) return Errorf("scenario: services.account.users: profile: null or object");
        account->SetProfile(user.id, p.is_null() ? std::nullopt : std::optional<json>(p));
      }
      if (u.contains("consent") && !u.at("consent").is_null()) {
        const json& c = u.at("consent");
        if (Error e = CheckKeys(c, {"analytics", "diagnostics", "replay", "notice_version", "revision"},
                                "account.users.consent")) {
          return e;
        }
        // The Consent fields are filled by position (diagnostics, notice_version, analytics,
        // replay, revision), not in the order of the JSON keys. Revision defaults to 1 and the
        // flags default to false.
        account->SetTelemetryConsent(
            user.id, AccountBackend::Consent{c.value("diagnostics", false), c.value("notice_version", ""),
                                             c.value("analytics", false), c.value("replay", false),
                                             c.value("revision", std::int64_t{1})});
      }
      // Only the four named areas are accepted. Each needs a non-negative revision, which defaults
      // to 0, and a "data" object; a missing "data" is refused rather than defaulted.
      const json study = u.value("study", json::object());
      for (const auto& [area, v] : study.items()) {
        if (area != "grades" && area != "ects" && area != "exam" && area != "wishlist") {
          return Errorf("scenario: services.account.users: study: unknown area %q", area);
        }
        if (Error e = CheckKeys(v, {"revision", "data"}, "account.users.study")) return e;
        std::int64_t revision = v.value("revision", std::int64_t{0});
        if (revision < 0 || !v.contains("data") || !v.at("data").is_object()) {
          return Errorf("scenario: services.account.users: study: %s needs a revision >= 0 and an object", area);
        }
        account->SetStudyArea(user.id, area, revision, v.at("data"));
      }
    }
    for (const auto& i : j.value("oauth_identities", json::array())) {
      if (Error e = CheckKeys(i, {"provider", "email", "name"}, "account.oauth_identities")) return e;
      std::string provider = i.at("provider").get<std::string>();
      if (provider != "google" && provider != "apple") {
        return Errorf("scenario: services.account.oauth_identities: provider must be google or apple");
      }
      account->AddOAuthIdentity({provider, i.at("email").get<std::string>(), i.value("name", "")});
    }
    // The lambda holds its own shared_ptr, so the backend stays alive while a control call is
    // still running after Stop resets `account`. Returning false lets the world handle calls the
    // backend does not serve. Handled answers are pretty-printed with two spaces and end with a
    // newline.
    std::shared_ptr<AccountBackend> shared = account;
    world->SetControlExtension([shared](const std::string& method, const std::string& path, const std::string& body,
                                        int* status, std::string* answer) {
      json out;
      if (!shared->ServeControl(method, path, body, status, &out)) return false;
      *answer = out.dump(2) + "\n";
      return true;
    });
    return Error();
  }

  Error StartServices(const json& s, bool fixed) {
    if (Error e = CheckKeys(s, {"ptb", "paris", "account", "maintenance", "reports", "updates"}, "")) return e;
    // The test CA is created on the first TLS service and reused, so every HTTPS service presents
    // the same server identity. A scenario with no TLS service never touches the CA.
    std::optional<TestCa> ca;
    auto identity = [&]() -> Result<TlsIdentity> {
      if (!ca) {
        auto made = EnsureDefaultTestCa();
        if (!made.ok()) return made.error();
        ca = *made;
      }
      return ca->Server();
    };
    // Services start in a fixed order: ptb, paris, account, maintenance, reports, updates.
    // Services started before a failing block stay in Impl and are released with it.
    try {
      if (s.contains("ptb")) {
        const json& j = s.at("ptb");
        if (Error e = CheckKeys(j, {"port", "offset", "tls"}, "ptb")) return e;
        ServiceOptions o;
        auto port = PortOf(j, fixed);
        if (!port.ok()) return Errorf("scenario: services.ptb: %w", port.error());
        o.port = *port;
        // The PTB clock uses TLS only when "tls" is true, while paris, reports and updates always
        // get the test identity.
        if (j.value("tls", false)) {
          auto id = identity();
          if (!id.ok()) return id.error();
          o.tls = *id;
        }
        auto svc = PtbTimeService::Start(o);
        if (!svc.ok()) return svc.error();
        ptb = std::move(*svc);
        auto off = DurationOf(j, "offset");
        if (!off.ok()) return Errorf("scenario: services.ptb: %w", off.error());
        // Without an "offset" key the offset is set to zero, so the clock tracks real time.
        ptb->SetOffset(*off);
      }
      if (s.contains("paris")) {
        const json& j = s.at("paris");
        if (Error e = CheckKeys(j, {"port", "offset"}, "paris")) return e;
        ServiceOptions o;
        auto port = PortOf(j, fixed);
        if (!port.ok()) return Errorf("scenario: services.paris: %w", port.error());
        o.port = *port;
        auto id = identity();
        if (!id.ok()) return id.error();
        o.tls = *id;
        auto svc = ParisTimeService::Start(o);
        if (!svc.ok()) return svc.error();
        paris = std::move(*svc);
        auto off = DurationOf(j, "offset");
        if (!off.ok()) return Errorf("scenario: services.paris: %w", off.error());
        paris->SetOffset(*off);
      }
      if (s.contains("account")) {
        if (Error e = StartAccount(s.at("account"), fixed)) return e;
      }
      if (s.contains("maintenance")) {
        const json& j = s.at("maintenance");
        if (Error e = CheckKeys(j, {"port", "environment", "mode", "starts", "ends"}, "maintenance")) return e;
        MaintenanceStatusService::Options o;
        auto port = PortOf(j, fixed);
        if (!port.ok()) return Errorf("scenario: services.maintenance: %w", port.error());
        o.service.port = *port;
        // A missing "environment" keeps the default already in Options.
        o.environment = j.value("environment", o.environment);
        auto svc = MaintenanceStatusService::Start(o);
        if (!svc.ok()) return svc.error();
        maintenance = std::move(*svc);
        std::string mode = j.value("mode", "normal");
        // Mode "normal" skips time parsing entirely. Any other value parses "starts", which
        // defaults to "+0s", the current moment, and an optional "ends", both relative to `now` in
        // Vienna time. An unknown mode is caught only after the service has started.
        if (mode != "normal") {
          auto zone = timeutil::LoadVienna();
          if (!zone.ok()) return zone.error();
          core::ViennaText v(*zone);
          WallTime now = std::chrono::system_clock::now();
          auto starts = core::ParseTime(j.value("starts", "+0s"), now, v, false);
          if (!starts.ok()) return Errorf("scenario: services.maintenance: starts: %w", starts.error());
          std::optional<WallTime> ends;
          if (j.contains("ends")) {
            auto e = core::ParseTime(j.at("ends").get<std::string>(), now, v, false);
            if (!e.ok()) return Errorf("scenario: services.maintenance: ends: %w", e.error());
            ends = *e;
          }
          if (mode == "scheduled") {
            maintenance->ScheduleMaintenance(*starts, ends);
          } else if (mode == "active") {
            maintenance->BeginMaintenance(*starts, ends);
          } else {
            return Errorf("scenario: services.maintenance: mode must be normal, scheduled or active");
          }
        }
      }
      if (s.contains("reports")) {
        const json& j = s.at("reports");
        if (Error e = CheckKeys(j, {"port", "key", "project"}, "reports")) return e;
        ReportCollector::Options o;
        auto port = PortOf(j, fixed);
        if (!port.ok()) return Errorf("scenario: services.reports: %w", port.error());
        o.service.port = *port;
        auto id = identity();
        if (!id.ok()) return id.error();
        o.service.tls = *id;
        // A missing key or project keeps the ReportCollector defaults.
        o.key = j.value("key", o.key);
        o.project = j.value("project", o.project);
        auto svc = ReportCollector::Start(o);
        if (!svc.ok()) return Errorf("scenario: services.reports: %w", svc.error());
        reports = std::move(*svc);
      }
      if (s.contains("updates")) {
        const json& j = s.at("updates");
        if (Error e = CheckKeys(j, {"port", "sequence", "minimum_version", "latest_version", "fault"}, "updates")) {
          return e;
        }
        UpdateServer::Options o;
        auto port = PortOf(j, fixed);
        if (!port.ok()) return Errorf("scenario: services.updates: %w", port.error());
        o.service.port = *port;
        auto id = identity();
        if (!id.ok()) return id.error();
        o.service.tls = *id;
        UpdateFault fault = UpdateFault::kNone;
        // A missing fault means "none"; any name that ParseUpdateFault does not know is refused
        // before the server starts.
        if (!ParseUpdateFault(j.value("fault", "none"), &fault)) {
          return Errorf("scenario: services.updates: unknown fault %q", j.value("fault", ""));
        }
        const std::int64_t sequence = j.value("sequence", std::int64_t{1});
        if (sequence <= 0) return Errorf("scenario: services.updates: sequence must be above zero");
        auto svc = UpdateServer::Start(o);
        if (!svc.ok()) return Errorf("scenario: services.updates: %w", svc.error());
        updates = std::move(*svc);
        // The manifest is published before the fault is set, so the kNone envelope exists even
        // when a fault is armed. Without these keys the manifest uses minimum 0.1.0 and latest
        // 0.3.9.
        updates->Publish(
            updates->MakeManifest(sequence, j.value("minimum_version", "0.1.0"), j.value("latest_version", "0.3.9")));
        updates->SetFault(fault);
      }
    } catch (const json::exception& e) {
      return Errorf("scenario: services: %s", e.what());
    }
    return Error();
  }
};

// The file is read whole in binary mode. The parsed tree is used only to inspect "portal" and
// "services", while World::FromJson receives the unchanged text.
Result<std::unique_ptr<Stack>> Stack::FromFile(const std::filesystem::path& scenario, WorldOptions options) {
  std::ifstream in(scenario, std::ios::binary);
  if (!in) return Errorf("scenario %s: cannot be read", scenario.string());
  std::stringstream text;
  text << in.rdbuf();
  json root;
  try {
    root = json::parse(text.str());
  } catch (const json::exception& e) {
    return Errorf("%s: scenario: not valid JSON: %s", scenario.string(), e.what());
  }
  auto impl = std::make_unique<Impl>();
  // Certificates from the caller take precedence; the default test CA is used only when
  // "portal.tls" is true and no certificate path was given.
  if (root.is_object() && root.contains("portal") && root["portal"].is_object() && root["portal"].value("tls", false) &&
      options.tls_cert.empty()) {
    auto ca = EnsureDefaultTestCa();
    if (!ca.ok()) return Errorf("%s: test CA: %w", scenario.string(), ca.error());
    options.tls_cert = ca->server_cert;
    options.tls_key = ca->server_key;
  }
  auto world = World::FromJson(text.str(), options);
  if (!world.ok()) return Errorf("%s: %w", scenario.string(), world.error());
  impl->world = std::move(*world);
  if (root.is_object() && root.contains("services")) {
    // use_scenario_ports becomes the `fixed` flag, so either every service uses its scenario port
    // or every service gets an ephemeral one.
    if (Error e = impl->StartServices(root.at("services"), options.use_scenario_ports)) {
      return Errorf("%s: %w", scenario.string(), e);
    }
  }
  // The constructor is private, so make_unique cannot reach it and plain new is used.
  return std::unique_ptr<Stack>(new Stack(std::move(impl)));
}

Stack::Stack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop is safe to repeat: resetting a null pointer does nothing, and World::Stop is idempotent.
Stack::~Stack() { Stop(); }

World& Stack::world() { return *impl_->world; }

std::vector<std::pair<std::string, std::string>> Stack::Addresses() const {
  std::vector<std::pair<std::string, std::string>> out{{"portal", impl_->world->PortalURL()},
                                                       {"signon", impl_->world->SignOnURL()}};
  // The control URL is listed only when the world serves the control endpoint, since an empty URL
  // means it is not served.
  if (!impl_->world->ControlURL().empty()) out.emplace_back("control", impl_->world->ControlURL());
  if (impl_->ptb) out.emplace_back("ptb", impl_->ptb->TimeUrl());
  if (impl_->paris) out.emplace_back("paris", impl_->paris->TimeUrl());
  if (impl_->account) out.emplace_back("account", impl_->account->BaseUrl());
  if (impl_->maintenance) out.emplace_back("maintenance", impl_->maintenance->StatusUrl());
  if (impl_->reports) out.emplace_back("reports", impl_->reports->Endpoint());
  if (impl_->updates) out.emplace_back("updates", impl_->updates->ManifestUrl());
  return out;
}

void Stack::Stop() {
  // The extension is removed first so no new control call reaches the account backend while it
  // shuts down. The services are released in reverse of their start order. The world is stopped
  // but not destroyed, so world() stays valid after Stop.
  if (impl_->world) impl_->world->SetControlExtension(nullptr);
  impl_->updates.reset();
  impl_->reports.reset();
  impl_->maintenance.reset();
  impl_->account.reset();
  impl_->paris.reset();
  impl_->ptb.reset();
  if (impl_->world) impl_->world->Stop();
}

}  // namespace tav::testbed
