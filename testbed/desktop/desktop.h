// Test doubles of the desktop services reached over D-Bus: a private message bus (a real
// dbus-daemon on a socket of its own), and on it logind's inhibitor call, the desktop
// notification service (each on its own GLib main loop thread) and a Secret Service (a real
// gnome-keyring-daemon with a home of its own).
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

// gnome-keyring-daemon's Secret Service (--foreground --components=secrets --unlock) on a private
// bus, with HOME and the XDG folders in a fresh temporary folder of its own, so that nothing of
// the machine's keyrings is read or changed. The login keyring (the default collection) is
// created or unlocked with the password given on standard input. The daemon is stopped by its
// process id; its keyrings stay in the folder until the object ends, so a restart finds them.
class KeyringDaemon {
 public:
  static Result<std::unique_ptr<KeyringDaemon>> Start(const std::string& bus_address,
                                                      const std::string& password = "testbed-keyring");
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  // Stops the daemon and waits until its name has left the bus.
  void Stop();
  // Starts it again on the same keyrings (unlocked again with the password).
  Error Restart();
  // Locks the default collection, as the desktop does when the screen locks.
  Error LockDefaultCollection();
  // The secrets of the unlocked items whose attribute "service" is `service`.
  Result<std::vector<std::string>> Secrets(const std::string& service) const;
  // The folder that holds the daemon's HOME and XDG folders.
  const std::string& Home() const { return dir_; }

 private:
  KeyringDaemon() = default;
  Error Launch();
  std::string bus_address_;
  std::string password_;
  std::string dir_;
  int pid_ = -1;
};

}  // namespace tav::testbed
