#include "testbed/stack.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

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

Error CheckKeys(const json& j, std::initializer_list<const char*> keys, const std::string& where) {
  if (!j.is_object()) return Errorf("scenario: services.%s: must be an object", where);
  for (const auto& [k, v] : j.items()) {
    bool known = false;
    for (const char* key : keys) known = known || k == key;
    if (!known) return Errorf("scenario: services.%s: unknown key %q", where, k);
  }
  return Error();
}

Result<std::uint16_t> PortOf(const json& j, bool fixed) {
  int p = j.value("port", 0);
  if (p < 0 || p > 65535) return Errorf("port must lie in 1..65535");
  return static_cast<std::uint16_t>(fixed ? p : 0);
}

Result<Duration> DurationOf(const json& j, const char* key) {
  if (!j.contains(key)) return Duration::zero();
  return core::ParseDuration(j.at(key).get<std::string>());
}

}  // namespace

class Stack::Impl {
 public:
  std::unique_ptr<World> world;
  std::unique_ptr<PtbTimeService> ptb;
  std::unique_ptr<ParisTimeService> paris;
  std::unique_ptr<AccountBackend> account;
  std::unique_ptr<MaintenanceStatusService> maintenance;
  std::unique_ptr<ReportCollector> reports;
  std::unique_ptr<UpdateServer> updates;

  Error StartServices(const json& s, bool fixed) {
    if (Error e = CheckKeys(s, {"ptb", "paris", "account", "maintenance", "reports", "updates"}, "")) return e;
    std::optional<TestCa> ca;
    auto identity = [&]() -> Result<TlsIdentity> {
      if (!ca) {
        auto made = EnsureDefaultTestCa();
        if (!made.ok()) return made.error();
        ca = *made;
      }
      return ca->Server();
    };
    try {
      if (s.contains("ptb")) {
        const json& j = s.at("ptb");
        if (Error e = CheckKeys(j, {"port", "offset", "tls"}, "ptb")) return e;
        ServiceOptions o;
        auto port = PortOf(j, fixed);
        if (!port.ok()) return Errorf("scenario: services.ptb: %w", port.error());
        o.port = *port;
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
        const json& j = s.at("account");
        if (Error e = CheckKeys(j, {"port", "api_key", "users"}, "account")) return e;
        AccountBackend::Options o;
        auto port = PortOf(j, fixed);
        if (!port.ok()) return Errorf("scenario: services.account: %w", port.error());
        o.service.port = *port;
        o.api_key = j.value("api_key", "");
        if (o.api_key.empty()) return Errorf("scenario: services.account: api_key is required");
        auto svc = AccountBackend::Start(o);
        if (!svc.ok()) return svc.error();
        account = std::move(*svc);
        for (const auto& u : j.value("users", json::array())) {
          if (Error e = CheckKeys(u, {"id", "email", "confirmed", "token"}, "account.users")) return e;
          AccountBackend::User user;
          user.id = u.at("id").get<std::string>();
          user.email = u.value("email", "");
          if (u.value("confirmed", true))
            user.email_confirmed_at = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
          account->AddUser(user);
          if (u.contains("token")) {
            account->AddToken(u.at("token").get<std::string>(), user.id,
                              std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
          }
        }
      }
      if (s.contains("maintenance")) {
        const json& j = s.at("maintenance");
        if (Error e = CheckKeys(j, {"port", "environment", "mode", "starts", "ends"}, "maintenance")) return e;
        MaintenanceStatusService::Options o;
        auto port = PortOf(j, fixed);
        if (!port.ok()) return Errorf("scenario: services.maintenance: %w", port.error());
        o.service.port = *port;
        o.environment = j.value("environment", o.environment);
        auto svc = MaintenanceStatusService::Start(o);
        if (!svc.ok()) return svc.error();
        maintenance = std::move(*svc);
        std::string mode = j.value("mode", "normal");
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
        if (!ParseUpdateFault(j.value("fault", "none"), &fault)) {
          return Errorf("scenario: services.updates: unknown fault %q", j.value("fault", ""));
        }
        const std::int64_t sequence = j.value("sequence", std::int64_t{1});
        if (sequence <= 0) return Errorf("scenario: services.updates: sequence must be above zero");
        auto svc = UpdateServer::Start(o);
        if (!svc.ok()) return Errorf("scenario: services.updates: %w", svc.error());
        updates = std::move(*svc);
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
    if (Error e = impl->StartServices(root.at("services"), options.use_scenario_ports)) {
      return Errorf("%s: %w", scenario.string(), e);
    }
  }
  return std::unique_ptr<Stack>(new Stack(std::move(impl)));
}

Stack::Stack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Stack::~Stack() { Stop(); }

World& Stack::world() { return *impl_->world; }

std::vector<std::pair<std::string, std::string>> Stack::Addresses() const {
  std::vector<std::pair<std::string, std::string>> out{{"portal", impl_->world->PortalURL()},
                                                       {"signon", impl_->world->SignOnURL()}};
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
  impl_->updates.reset();
  impl_->reports.reset();
  impl_->maintenance.reset();
  impl_->account.reset();
  impl_->paris.reset();
  impl_->ptb.reset();
  if (impl_->world) impl_->world->Stop();
}

}  // namespace tav::testbed
