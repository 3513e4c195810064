// Test doubles of the desktop services reached over D-Bus: a private message bus (a real
// dbus-daemon on a socket of its own), and on it logind's inhibitor call and the desktop
// notification service. Each double runs its own GLib main loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace tav::testbed {

// A dbus-daemon on a private Unix socket under a fresh temporary folder; stops with the object.
class PrivateBus {
 public:
  static Result<std::unique_ptr<PrivateBus>> Start();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& Address() const { return address_; }

 private:
  PrivateBus() = default;
  int pid_ = -1;
  std::string dir_;
  std::string address_;
};

// An X server of its own (Xvfb on the first free display number), so that a test's windows and
// screen captures meet no other test's windows; optionally with a compositing manager (xcompmgr).
// Both stop with the object.
class PrivateDisplay {
 public:
  static Result<std::unique_ptr<PrivateDisplay>> Start(int width, int height);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  // ":N", for DISPLAY.
  const std::string& Name() const { return name_; }
  // Starts xcompmgr on the display (once).
  Error StartCompositor();

 private:
  PrivateDisplay() = default;
  int xvfb_pid_ = -1;
  int compositor_pid_ = -1;
  std::string name_;
};

// org.freedesktop.login1 with Manager.Inhibit: each call is recorded and answered with the write
// end of a pipe; the double keeps the read end and can tell whether the caller still holds it.
class FakeLogind {
 public:
  struct Call {
    std::string what, who, why, mode;
  };
  static Result<std::unique_ptr<FakeLogind>> Start(const std::string& bus_address);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  std::vector<Call> Calls() const;
  // Inhibitor locks handed out whose file descriptor is still open somewhere.
  int HeldLocks() const;
  // Answer the next Inhibit calls with an error instead.
  void RefuseWith(const std::string& dbus_error_message);

  class Impl;

 private:
  explicit FakeLogind(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// org.freedesktop.Notifications: records Notify calls (application name, summary, body).
class FakeNotifications {
 public:
  struct Notification {
    std::string app_name, summary, body;
  };
  static Result<std::unique_ptr<FakeNotifications>> Start(const std::string& bus_address);
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  std::vector<Notification> Received() const;
  // Blocks (real time, up to `timeout_ms`) until at least n notifications arrived.
  bool AwaitReceived(std::size_t n, int timeout_ms) const;

  class Impl;

 private:
  explicit FakeNotifications(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav::testbed
