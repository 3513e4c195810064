/*
 * Serves a maintenance status record over HTTP and tells WebSocket listeners when it changes. Impl
 * is the BeastHandler: OnHttp turns each request into a Plan whose make callback builds the reply,
 * OnUpgrade admits only "/events", and Record assembles the JSON under the mutex. All public
 * setters of the state go through Change, which edits the state, raises the revision, stamps
 * updatedAt and broadcasts. The offset, the editor and the armed faults only affect later
 * requests. The server is started after Impl exists and is reset first on destruction.
 */
#include "testbed/services/maintenance_service.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "testbed/services/beast_server.h"
#include "testbed/services/fault_table.h"

namespace tav::testbed {

namespace {

using json = nlohmann::json;
namespace http = boost::beast::http;

// Three fractional digits, so every timestamp in the record carries milliseconds.
std::string Rfc3339(WallTime t) { return Rfc3339Utc(t, 3); }

// The return after the switch covers a value outside the three enumerators.
const char* ModeName(MaintenanceMode m) {
  switch (m) {
    case MaintenanceMode::kNormal:
      return "normal";
    case MaintenanceMode::kScheduled:
      return "scheduled";
    case MaintenanceMode::kActive:
      return "active";
  }
  return "normal";
}

// Each pair is German then English; Record uses one only when the matching custom message is
// empty.
std::pair<const char*, const char*> DefaultMessages(MaintenanceMode m) {
  switch (m) {
    case MaintenanceMode::kScheduled:
      return {"Eine Wartung von Tavolenda ist geplant.", "Maintenance of Tavolenda is scheduled."};
    case MaintenanceMode::kActive:
      return {"Tavolenda wird gerade gewartet.", "Tavolenda is under maintenance."};
    case MaintenanceMode::kNormal:
      break;
  }
  return {"Tavolenda läuft normal.", "Tavolenda is operating normally."};
}

// Any origin may read the record, and no-store keeps replies from being cached between polls.
void AddCors(detail::HttpResponse& res) {
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::cache_control, "no-store");
}

}  // namespace

class MaintenanceStatusService::Impl : public detail::BeastHandler {
 public:
  // updated_at starts at the clock's wall time, so updatedAt is a valid timestamp before any
  // change; the offset is still zero here.
  explicit Impl(const Options& options)
      : environment(options.environment), clock(options.service.clock ? *options.service.clock : SystemClock()) {
    updated_at = clock.Now().wall;
  }

  // Order of checks: an armed fault, then the path, then the method. The query string is cut off
  // first, so "/status?x=1" is served as "/status".
  detail::Plan OnHttp(const detail::HttpRequest& req) override {
    std::string_view target = detail::Std(req.target());
    std::string path(target.substr(0, target.find('?')));
    detail::Plan plan;
    // Take consumes a fault for any path, so a fault armed on "/other" answers before the 404
    // would.
    if (auto fault = faults.Take(path)) return detail::FaultPlan(*fault);
    if (path != "/status") {
      plan.make = [] {
        return detail::Reply{
            detail::Reply::Kind::kSend, detail::MakeResponse(404, "text/plain", "not found\n"), {}, false};
      };
      return plan;
    }
    // CORS preflight: a 204 without body that names the allowed method and headers.
    if (req.method() == http::verb::options) {
      plan.make = [] {
        detail::Reply r;
        r.response = detail::MakeResponse(204, "", "");
        AddCors(r.response);
        r.response.set(http::field::access_control_allow_methods, "GET, OPTIONS");
        r.response.set(http::field::access_control_allow_headers, "Cache-Control, Pragma");
        return r;
      };
      return plan;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      plan.make = [] {
        detail::Reply r;
        r.response = detail::MakeResponse(405, "text/plain", "method not allowed\n");
        r.response.set(http::field::allow, "GET, OPTIONS");
        return r;
      };
      return plan;
    }
    // The record is built inside make, not while planning, so it reads the state at that moment;
    // HEAD shares this branch.
    plan.make = [this] {
      detail::Reply r;
      r.response = detail::MakeResponse(200, "application/json", Record().dump());
      AddCors(r.response);
      return r;
    };
    return plan;
  }

  detail::UpgradeDecision OnUpgrade(const detail::HttpRequest& req) override {
    detail::UpgradeDecision d;
    // Compares the whole target, so "/events" with a query string is refused with 404.
    d.accept = detail::Std(req.target()) == "/events";
    if (!d.accept) d.refusal = detail::MakeResponse(404, "text/plain", "not found\n");
    return d;
  }

  detail::Plan OnMessage(const std::string&, const std::string&, bool) override {
    // Pages only listen on "/events"; what they send is ignored.
    detail::Plan plan;
    plan.make = [] { return detail::Reply{detail::Reply::Kind::kSilent, {}, {}, false}; };
    return plan;
  }

  // The editor is copied under the lock and run after releasing it. An editor that calls the
  // service's locking methods therefore does not deadlock on the non-recursive mutex, and a
  // concurrent SetRecordEditor cannot swap it mid-call.
  json Record() {
    std::function<void(json&)> edit;
    json j;
    {
      std::lock_guard<std::mutex> g(mu);
      // serverNow is the clock plus the offset, cast to the wall clock's precision.
      WallTime now = clock.Now().wall + std::chrono::duration_cast<WallTime::duration>(offset);
      auto [de, en] = DefaultMessages(state.mode);
      j = json{{"schema", 1},
               {"environment", environment},
               {"revision", revision},
               {"mode", ModeName(state.mode)},
               {"startsAt", state.starts_at ? json(Rfc3339(*state.starts_at)) : json(nullptr)},
               {"serverNow", Rfc3339(now)},
               {"updatedAt", Rfc3339(updated_at)},
               {"pendingSync", state.pending_sync},
               {"messageDe", state.message_de.empty() ? de : state.message_de},
               {"messageEn", state.message_en.empty() ? en : state.message_en}};
      // estimatedEndAt is left out, not null, when unset, whereas startsAt is always present as
      // null or a time.
      if (state.estimated_end_at) j["estimatedEndAt"] = Rfc3339(*state.estimated_end_at);
      edit = editor;
    }
    if (edit) edit(j);
    return j;
  }

  // Applies a change of the state and tells the listening pages.
  void Change(const std::function<void(MaintenanceState&)>& change) {
    // The revision is copied under the lock, so the broadcast names the revision this change
    // produced even if another change follows. Starting from 1, the first change sends revision 2.
    std::int64_t now_revision;
    {
      std::lock_guard<std::mutex> g(mu);
      change(state);
      now_revision = ++revision;
      updated_at = clock.Now().wall + std::chrono::duration_cast<WallTime::duration>(offset);
    }
    // Broadcast runs outside the lock; listeners get only the type and revision and must fetch
    // "/status" for the content.
    server->Broadcast("/events", json{{"type", "status"}, {"revision", now_revision}}.dump());
  }

  const std::string environment;
  Clock& clock;
  RequestLog log;
  detail::FaultTable faults;
  // Declared before mu and state, which default destruction would remove first; the outer
  // destructor resets it explicitly.
  std::unique_ptr<detail::BeastServer> server;

  mutable std::mutex mu;
  MaintenanceState state;
  // Starts at 1, and only Change raises it.
  std::int64_t revision = 1;
  WallTime updated_at{};
  Duration offset{};
  std::function<void(json&)> editor;
};

Result<std::unique_ptr<MaintenanceStatusService>> MaintenanceStatusService::Start(Options options) {
  // Impl copies the environment and takes the clock from options here, before options.service is
  // moved into the server's config.
  auto impl = std::make_unique<Impl>(options);
  auto server = detail::BeastServer::Start({"maintenance", std::move(options.service), impl.get(), &impl->log});
  if (!server.ok()) return server.error();
  // impl.get() was handed to the server as handler and log owner; that address stays fixed when
  // the unique_ptr later moves into the service.
  impl->server = std::move(*server);
  return std::unique_ptr<MaintenanceStatusService>(new MaintenanceStatusService(std::move(impl)));
}

MaintenanceStatusService::MaintenanceStatusService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stopping the server first joins its threads while Impl's mutex, state and log still exist.
MaintenanceStatusService::~MaintenanceStatusService() { impl_->server.reset(); }

std::uint16_t MaintenanceStatusService::Port() const { return impl_->server->Port(); }
std::string MaintenanceStatusService::BaseUrl() const {
  // The scheme follows whether the server runs TLS.
  return fmt::format("{}://127.0.0.1:{}", impl_->server->Tls() ? "https" : "http", Port());
}
std::string MaintenanceStatusService::StatusUrl() const { return BaseUrl() + "/status"; }
std::string MaintenanceStatusService::EventsUrl() const {
  // ws or wss mirrors http or https on the same port.
  return fmt::format("{}://127.0.0.1:{}/events", impl_->server->Tls() ? "wss" : "ws", Port());
}

void MaintenanceStatusService::SetState(MaintenanceState state) {
  // Change calls the lambda at once, so capturing `state` by reference and moving from it stays
  // within its lifetime.
  impl_->Change([&](MaintenanceState& s) { s = std::move(state); });
}
void MaintenanceStatusService::SetNormal() {
  // Also clears pending_sync, both messages and both times.
  impl_->Change([](MaintenanceState& s) { s = MaintenanceState{}; });
}
void MaintenanceStatusService::ScheduleMaintenance(WallTime starts_at, std::optional<WallTime> estimated_end) {
  // The messages are cleared so the new mode's default text is sent; pending_sync keeps its value.
  impl_->Change([&](MaintenanceState& s) {
    s.mode = MaintenanceMode::kScheduled;
    s.starts_at = starts_at;
    s.estimated_end_at = estimated_end;
    s.message_de.clear();
    s.message_en.clear();
  });
}
void MaintenanceStatusService::BeginMaintenance(WallTime started_at, std::optional<WallTime> estimated_end) {
  // Like ScheduleMaintenance but active; starts_at holds the start time.
  impl_->Change([&](MaintenanceState& s) {
    s.mode = MaintenanceMode::kActive;
    s.starts_at = started_at;
    s.estimated_end_at = estimated_end;
    s.message_de.clear();
    s.message_en.clear();
  });
}
void MaintenanceStatusService::SetPendingSync(bool pending) {
  // Changes only pending_sync but still raises the revision and broadcasts.
  impl_->Change([&](MaintenanceState& s) { s.pending_sync = pending; });
}
MaintenanceState MaintenanceStatusService::State() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->state;
}
std::int64_t MaintenanceStatusService::Revision() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->revision;
}
// Neither the offset nor the editor raises the revision or notifies listeners; they show in the
// next record.
void MaintenanceStatusService::SetOffset(Duration offset) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->offset = offset;
}
void MaintenanceStatusService::SetRecordEditor(std::function<void(nlohmann::json&)> editor) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->editor = std::move(editor);
}
void MaintenanceStatusService::ArmFault(const std::string& path, HttpFault fault) {
  // Faults are looked up by the path without its query; see OnHttp.
  impl_->faults.Arm(path, std::move(fault));
}
void MaintenanceStatusService::ClearFaults() { impl_->faults.Clear(); }
std::vector<RecordedRequest> MaintenanceStatusService::Requests() const { return impl_->log.Snapshot(); }
void MaintenanceStatusService::ClearRequests() { impl_->log.Clear(); }

}  // namespace tav::testbed
