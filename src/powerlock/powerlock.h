// The power request that keeps the computer awake while an enrollment plan is armed or running.
// On Linux it is a logind inhibitor lock ("sleep:idle", mode "block") taken over D-Bus; it lasts
// as long as the file descriptor that logind hands out stays open.
#pragma once

#include <memory>
#include <string>

#include "base/errors/errors.h"

namespace tav::powerlock {

inline constexpr const char* kWhat = "sleep:idle";
inline constexpr const char* kWho = "Tavolenda";
inline constexpr const char* kWhy = "Tavolenda enrollment in progress";
inline constexpr const char* kMode = "block";

// One process-wide request. Enabling while active and disabling while inactive do nothing.
// Safe to call from any thread except the GTK main thread (the D-Bus call waits for its answer).
class PowerRequest {
 public:
  virtual ~PowerRequest() = default;
  virtual Error Enable() = 0;
  virtual Error Disable() = 0;
  virtual bool Active() const = 0;
};

struct LogindOptions {
  // D-Bus address of the bus where logind answers; empty: the system bus.
  std::string bus_address;
  // How long the Inhibit call may take.
  int timeout_ms = 5000;
};

std::unique_ptr<PowerRequest> NewLogindPowerRequest(LogindOptions options = {});

}  // namespace tav::powerlock
