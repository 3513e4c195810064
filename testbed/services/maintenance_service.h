// The vendor's maintenance status service: GET "/status" answers the status object
// {schema, environment, revision, mode, startsAt, estimatedEndAt, serverNow, updatedAt,
// pendingSync, messageDe, messageEn}, and a WebSocket on "/events" tells connected pages that the
// status changed. The mode is set through this API; every change raises the revision. Records
// that break a reader's rules are made by editing the object (SetRecordEditor) or by arming a
// raw fault answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "testbed/services/common.h"

namespace tav::testbed {

enum class MaintenanceMode { kNormal, kScheduled, kActive };

struct MaintenanceState {
  MaintenanceMode mode = MaintenanceMode::kNormal;
  std::optional<WallTime> starts_at;         // required outside normal mode
  std::optional<WallTime> estimated_end_at;  // optional
  bool pending_sync = false;
  // Empty: a default text for the mode.
  std::string message_de;
  std::string message_en;
};

class MaintenanceStatusService {
 public:
  struct Options {
    ServiceOptions service;
    // The `environment` member of the status object (the profile name the readers expect).
    std::string environment = "staging";
  };
  static Result<std::unique_ptr<MaintenanceStatusService>> Start(Options options);
  ~MaintenanceStatusService();
  MaintenanceStatusService(const MaintenanceStatusService&) = delete;
  MaintenanceStatusService& operator=(const MaintenanceStatusService&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:PORT" (or "https://..."): the profile's maintenanceUrl.
  std::string BaseUrl() const;
  // BaseUrl() + "/status".
  std::string StatusUrl() const;
  // "ws://127.0.0.1:PORT/events" (or "wss://...").
  std::string EventsUrl() const;

  // Replaces the state, raises the revision, stamps updatedAt and notifies "/events".
  void SetState(MaintenanceState state);
  void SetNormal();
  void ScheduleMaintenance(WallTime starts_at, std::optional<WallTime> estimated_end = std::nullopt);
  void BeginMaintenance(WallTime started_at, std::optional<WallTime> estimated_end = std::nullopt);
  void SetPendingSync(bool pending);
  MaintenanceState State() const;
  std::int64_t Revision() const;

  // The service's clock (serverNow, updatedAt) reads real time + offset.
  void SetOffset(Duration offset);
  // Called with every status object before it is sent; may change or remove any member.
  // Pass an empty function to stop editing.
  void SetRecordEditor(std::function<void(nlohmann::json&)> editor);
  // Requests to `path` ("/status") get the fault's answer instead.
  void ArmFault(const std::string& path, HttpFault fault);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  class Impl;

 private:
  explicit MaintenanceStatusService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav::testbed
