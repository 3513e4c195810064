// Desktop notifications ("toasts"): a title and a body shown by the desktop's notification
// service under the application name "Tavolenda". On Linux through libnotify over the session bus.
#pragma once

#include <memory>
#include <string>

#include "base/errors/errors.h"

namespace tav::notify {

inline constexpr const char* kAppName = "Tavolenda";

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; waits for the service's answer (never call it on the GTK thread).
  // No notification service is an error.
  virtual Error Show(const std::string& title, const std::string& body) = 0;
};

// The desktop notification service of the session bus (DBUS_SESSION_BUS_ADDRESS).
std::unique_ptr<Notifier> NewDesktopNotifier();

}  // namespace tav::notify
