/*
 * Takes and releases a logind inhibitor lock on request. Enable opens a bus connection of its own,
 * calls the logind manager's Inhibit method with the kPower* arguments and keeps the file
 * descriptor returned with the reply. The lock lasts as long as that descriptor stays open, so
 * Disable and the destructor release it by closing it. A mutex guards the descriptor, which is -1
 * whenever no lock is held, so a repeated Enable or Disable does nothing.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/linux/linux.h"

namespace tav::platform::gtk {
namespace {

// Returns the GError's message and frees the error, so each failure path hands its error over in
// one call; a null error yields a generic text.
std::string TakeMessage(GError* error) {
  std::string message = error ? error->message : "unknown D-Bus failure";
  if (error) g_error_free(error);
  return message;
}

class LogindPowerRequest final : public PowerRequest {
 public:
  explicit LogindPowerRequest(LogindOptions options) : options_(std::move(options)) {}
  ~LogindPowerRequest() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // With a descriptor already held it returns success without a second Inhibit call; on failure
  // fd_ stays -1, so Active() stays false.
  Error Enable() override {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ >= 0) return Error();
    auto fd = Inhibit();
    if (!fd.ok()) return fd.error();
    fd_ = *fd;
    return Error();
  }

  // fd_ is cleared before close, so the request reads as inactive even when close reports an error
  // and a later Enable takes a new lock.
  Error Disable() override {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ < 0) return Error();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Errorf("close inhibitor lock: %s", std::strerror(errno));
    return Error();
  }

  bool Active() const override {
    std::lock_guard<std::mutex> g(mu_);
    return fd_ >= 0;
  }

 private:
  // Returns an owned descriptor of a new lock, or an error. The address comes from the options, or
  // from the system bus when empty; the connection is closed before every return after it opens,
  // since the lock lives on in the descriptor.
  Result<int> Inhibit() {
    GError* error = nullptr;
    std::string address = options_.bus_address;
    if (address.empty()) {
      gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
      if (!system) return Errorf("system bus: %s", TakeMessage(error));
      address = system;
      g_free(system);
    }
    // A connection of our own: the lock belongs to the file descriptor, not to the connection.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) return Errorf("connect to logind's bus: %s", TakeMessage(error));
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", kPowerWhat, kPowerWho, kPowerWhy, kPowerMode), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, options_.timeout_ms, nullptr, &fds, nullptr, &error);
    // Every branch below overwrites this value, so the cleanup after the if-chain runs once for
    // all outcomes.
    Result<int> result = Error::New("logind Inhibit: no answer");
    if (!reply) {
      result = Errorf("logind Inhibit: %s", TakeMessage(error));
    } else {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      g_variant_unref(reply);
      // The "h" value is an index into the attached descriptor list, not a descriptor; e.g. index
      // 0 with a one-entry list passes, while a missing list or index 1 is rejected.
      if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds)) {
        result = Error::New("logind Inhibit: the answer carries no file descriptor");
      } else {
        int fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate that we own
        if (fd < 0) {
          result = Errorf("logind Inhibit: %s", TakeMessage(error));
        } else {
          result = fd;
        }
      }
    }
    // Dropping the list releases its own copies; the duplicate taken above keeps the lock alive.
    if (fds) g_object_unref(fds);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return result;
  }

  const LogindOptions options_;
  mutable std::mutex mu_;
  // -1 when no lock is held; otherwise an owned descriptor, closed by Disable or the destructor.
  int fd_ = -1;
};

}  // namespace

// Returns the implementation behind the PowerRequest interface.
std::unique_ptr<PowerRequest> NewLogindPowerRequest(LogindOptions options) {
  return std::make_unique<LogindPowerRequest>(std::move(options));
}

}  // namespace tav::platform::gtk
