/*
 * Starts and stops the pieces a desktop test runs against: a private dbus-daemon with its own
 * configuration, an Xvfb display with an optional xcompmgr compositor, in-process doubles of
 * logind's Inhibit call and of the notification service, and a gnome-keyring-daemon shut into a
 * temporary home. Child processes are started with posix_spawnp. Some report back over a pipe
 * placed on descriptor 3 (the bus address, the display number); the keyring daemon instead reads
 * its password from standard input. The destructors send SIGTERM, reap the child and remove the
 * temporary folders. Both doubles use BusService, which runs a GLib loop on a thread of its own,
 * while the test thread reads their recorded calls under a mutex. FakeLogind, FakeNotifications
 * and KeyringDaemon all take a bus address and connect to it, so that bus must already be
 * listening.
 */
#include "testbed/desktop/desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

// The parent's environment, passed on unchanged to dbus-daemon and Xvfb.
extern char** environ;

namespace tav::testbed {
namespace {

// Takes ownership of the GError, so callers can pass the out-parameter straight into Errorf. A
// null error yields "unknown failure".
std::string TakeMessage(GError* error) {
  std::string message = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return message;
}

// A D-Bus service on its own GLib main loop thread: connects to the bus, exports one object
// and owns one well-known name.
class BusService {
 public:
  using Handler = std::function<void(const std::string& method, GVariant* params, GDBusMethodInvocation*)>;

  // Blocks until the loop thread has connected, registered the object and asked for the name, then
  // returns that setup's result. On failure the thread skips the loop and cleans up, so it is
  // joined here. On success thread_ stays joinable until Stop.
  Error Start(const std::string& address, const std::string& name, const std::string& path,
              const std::string& introspection, Handler handler) {
    handler_ = std::move(handler);
    std::promise<Error> started;
    auto ready = started.get_future();
    // The local promise is captured by reference. This holds because ready.get() below waits for
    // set_value, and the thread does not touch the promise after that.
    thread_ = std::thread([&, address, name, path, introspection] {
      // A context of its own, pushed as the thread default, so that the connection created in
      // Setup and its exported object dispatch on this thread.
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      Error err = Setup(address, name, path, introspection);
      const bool ok = !err;
      started.set_value(std::move(err));
      // The loop runs only after a successful setup. In both cases the code below releases
      // whatever Setup got as far as creating, unregistering before closing and closing before the
      // last unref.
      if (ok) g_main_loop_run(loop_);
      if (bus_) {
        if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        bus_ = nullptr;
      }
      if (node_) g_dbus_node_info_unref(node_);
      node_ = nullptr;
      // Let pending sources (the closed connection's) run before the context goes.
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    Error err = ready.get();
    if (err) {
      thread_.join();
    }
    return err;
  }

  // Does nothing when no thread is joinable: never started, a failed start already joined, or
  // stopped before. Otherwise it quits the loop from the calling thread and waits for the teardown
  // in the lambda.
  void Stop() {
    if (!thread_.joinable()) return;
    g_main_loop_quit(loop_);
    thread_.join();
  }

  ~BusService() { Stop(); }

 private:
  // The vtable's method-call trampoline, run on the loop thread. The user data is the BusService.
  // Sender, object path and interface are dropped, so the handler sees only the method name, the
  // parameters and the invocation it must answer.
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<BusService*>(self)->handler_(method, params, invocation);
  }

  // Four steps in order: connect as a client of a message bus, parse the introspection XML,
  // register the object, and request the name. Each failure returns before the next step, leaving
  // the teardown in Start to release the earlier ones.
  Error Setup(const std::string& address, const std::string& name, const std::string& path,
              const std::string& introspection) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) return Errorf("connect to bus: %s", TakeMessage(error));
    node_ = g_dbus_node_info_new_for_xml(introspection.c_str(), &error);
    if (!node_) return Errorf("introspection: %s", TakeMessage(error));
    // Only method calls are served; the property get and set slots are null.
    static const GDBusInterfaceVTable kVtable = {OnCall, nullptr, nullptr, {}};
    // Only the first interface in the introspection XML is exported.
    registration_ =
        g_dbus_connection_register_object(bus_, path.c_str(), node_->interfaces[0], &kVtable, this, nullptr, &error);
    if (!registration_) return Errorf("register object: %s", TakeMessage(error));
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return Errorf("request name: %s", TakeMessage(error));
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // Reply 1 means primary owner. Any other answer, such as the name already being taken, is an
    // error.
    if (result != 1) return Errorf("request name %s: answer %d", name, static_cast<std::int64_t>(result));
    return Error();
  }

  // Set before the thread starts, and read on the loop thread for every call.
  Handler handler_;
  std::thread thread_;
  // Created, run and freed on the loop thread. Stop only quits it.
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
};

}  // namespace

// ---- PrivateBus ----

Result<std::unique_ptr<PrivateBus>> PrivateBus::Start() {
  // mkdtemp replaces the XXXXXX in place, which is why it is given the string's writable buffer.
  std::string dir = (std::filesystem::temp_directory_path() / "tav-bus-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return Errorf("private bus: temporary folder: %s", std::strerror(errno));
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  // Set before any step that can fail, so an early return destroys the object and its destructor
  // removes the folder.
  bus->dir_ = dir;
  // A configuration of our own: no service directories, so that nothing on this machine (a
  // notification daemon, say) is started on demand in place of the doubles.
  const std::string config = dir + "/bus.conf";
  {
    std::ofstream out_conf(config);
    // The policy lets any client send to, own and eavesdrop on any name on this bus.
    out_conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:path="
             << dir << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
             << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
             << "<allow own=\"*\"/></policy></busconfig>\n";
    // Checks the stream after all the writes, so a failed open or write is caught here.
    if (!out_conf) return Errorf("private bus: write %s", config);
  }
  int out[2];
  // O_CLOEXEC keeps both ends out of the child. The dup2 onto descriptor 3 yields a copy without
  // close-on-exec, so only descriptor 3 survives the exec, and --print-address=3 writes the
  // address there.
  if (::pipe2(out, O_CLOEXEC) != 0) return Errorf("private bus: pipe: %s", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 3);
  std::vector<std::string> args = {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                                   "--print-address=3"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // posix_spawnp returns the error number rather than setting errno.
    return Errorf("private bus: start dbus-daemon: %s", std::strerror(rc));
  }
  // Set before the address is read, so the destructor still stops the daemon when no address
  // arrives.
  bus->pid_ = pid;
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  // Reads the first line one byte at a time. It stops at a newline, at end of input, on a read
  // error, or after 10 s with nothing readable, and that limit applies to each byte.
  while (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::read(out[0], &c, 1);
    if (n != 1 || c == '\n') break;
    line.push_back(c);
  }
  ::close(out[0]);
  if (line.empty()) return Error::New("private bus: dbus-daemon printed no address");
  bus->address_ = line;
  return bus;
}

// SIGTERM and a blocking waitpid, so the daemon is gone before its socket folder is removed.
// Errors during removal are ignored.
PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// ---- PrivateDisplay ----

namespace {

// Terminates and reaps the child, then sets the pid to -1 so that a second call does nothing.
void StopChild(int& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

// Standard output and error go to /dev/null, and descriptor 3 carries the display number back. For
// example, width 1280 and height 800 give screen 0 the geometry "1280x800x24".
Result<std::unique_ptr<PrivateDisplay>> PrivateDisplay::Start(int width, int height) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Errorf("private display: pipe: %s", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // -displayfd: the server picks a free display number and writes it to descriptor 3.
  std::vector<std::string> args = {
      "Xvfb",      "-displayfd", "3", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
      "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Errorf("private display: start Xvfb: %s", std::strerror(rc));
  }
  // Created only once the spawn has succeeded. The pid is stored at once so that a failure below
  // still stops Xvfb through the destructor.
  std::unique_ptr<PrivateDisplay> display(new PrivateDisplay());
  display->xvfb_pid_ = pid;
  std::string number;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(out[0]);
  if (number.empty()) return Error::New("private display: Xvfb did not name its display");
  display->name_ = ":" + number;
  return display;
}

// Does nothing while a compositor is already recorded. The process is started without waiting for
// it to come up, and only a failed spawn is reported.
Error PrivateDisplay::StartCompositor() {
  if (compositor_pid_ > 0) return Error();
  std::vector<std::string> env_text;
  // Copies the environment without any DISPLAY entry, then adds one for this display. With name_
  // ":99" the child sees "DISPLAY=:99" whatever the parent had.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("DISPLAY=" + name_);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A named string gives argv a writable char* for the program name.
  std::string program = "xcompmgr";
  std::vector<char*> argv = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "xcompmgr", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Errorf("private display: start xcompmgr: %s", std::strerror(rc));
  compositor_pid_ = pid;
  return Error();
}

// Stops the compositor, a client of the display, before the Xvfb server it draws on.
PrivateDisplay::~PrivateDisplay() {
  StopChild(compositor_pid_);
  StopChild(xvfb_pid_);
}

// ---- FakeLogind ----

class FakeLogind::Impl {
 public:
  // Guards calls, read_ends and refusal, which the bus thread writes and the test thread reads.
  mutable std::mutex mu;
  // Every Inhibit call, including refused ones, in arrival order.
  std::vector<Call> calls;
  // The read side of each pipe handed out as a lock. It stays open so that HeldLocks can see when
  // the write side closes.
  std::vector<int> read_ends;
  // When non-empty, Inhibit is answered with AccessDenied carrying this text.
  std::string refusal;
  BusService service;

  // Stops the service first, so that no handler is still running when the read ends are closed.
  ~Impl() {
    service.Stop();
    for (int fd : read_ends) ::close(fd);
  }

  // Runs on the bus thread. The call is recorded before the refusal check, and refusal is read
  // under the same lock, so a RefuseWith takes effect from the next call.
  void Handle(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (method != "Inhibit") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 method.c_str());
      return;
    }
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    std::string refused;
    {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back({what, who, why, mode});
      refused = refusal;
    }
    if (!refused.empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 refused.c_str());
      return;
    }
    // The lock is the write end of a fresh pipe, passed to the caller as a file descriptor.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe failed");
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new();
    // The list holds its own duplicate of the descriptor. Closing the original leaves the caller's
    // copy as the only write end, so the lock is released when the caller closes it.
    g_unix_fd_list_append(list, ends[1], nullptr);
    ::close(ends[1]);
    {
      std::lock_guard<std::mutex> g(mu);
      read_ends.push_back(ends[0]);
    }
    // The handle value 0 is an index into the attached descriptor list, meaning its first entry.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }
};

// The handler captures a raw Impl pointer. This holds because Impl owns the service and its
// destructor stops the service before any member goes away.
Result<std::unique_ptr<FakeLogind>> FakeLogind::Start(const std::string& bus_address) {
  auto impl = std::make_unique<Impl>();
  static const char* xml =
      "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";
  Impl* raw = impl.get();
  if (Error e = impl->service.Start(
          bus_address, "org.freedesktop.login1", "/org/freedesktop/login1", xml,
          [raw](const std::string& m, GVariant* p, GDBusMethodInvocation* i) { raw->Handle(m, p, i); })) {
    return Errorf("fake logind: %w", e);
  }
  return std::unique_ptr<FakeLogind>(new FakeLogind(std::move(impl)));
}

FakeLogind::FakeLogind(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeLogind::~FakeLogind() = default;

// Returns a copy taken under the lock, so the caller can read it while calls keep arriving.
std::vector<FakeLogind::Call> FakeLogind::Calls() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->calls;
}

// Counts the pipes whose write end is still open somewhere. poll with a zero timeout returns 0
// when nothing is pending, which counts as held; only a hang-up counts as released. For example,
// three granted calls with one descriptor closed by the client give 2.
int FakeLogind::HeldLocks() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  int held = 0;
  for (int fd : impl_->read_ends) {
    pollfd p{fd, POLLIN, 0};
    // The write end's last copy closed: the read end reports hang-up.
    if (::poll(&p, 1, 0) == 0 || !(p.revents & POLLHUP)) ++held;
  }
  return held;
}

// An empty message makes later calls succeed again. Calls already answered are not affected.
void FakeLogind::RefuseWith(const std::string& dbus_error_message) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->refusal = dbus_error_message;
}

// ---- FakeNotifications ----

class FakeNotifications::Impl {
 public:
  mutable std::mutex mu;
  // Signalled after each Notify, and waited on by AwaitReceived.
  mutable std::condition_variable changed;
  std::vector<Notification> received;
  // Ids start at 1 and rise by one for each Notify, so the third notification gets 3.
  // CloseNotification does not reuse them.
  guint32 next_id = 1;
  BusService service;

  ~Impl() { service.Stop(); }

  void Handle(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (method == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces = 0;
      GVariant* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // The &s strings borrow from params. The @as and @a{sv} values are new references, which is
      // why they are released right away.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      g_variant_unref(actions);
      g_variant_unref(hints);
      guint32 id;
      {
        std::lock_guard<std::mutex> g(mu);
        received.push_back({app, summary, body});
        id = next_id++;
      }
      // Notifies after the lock is released, so a woken waiter can take the lock at once.
      changed.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (method == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "tavolenda-testbed", "tavolenda", "1", "1.2"));
    } else if (method == "CloseNotification") {
      // An empty reply. No record is kept of closed notifications.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 method.c_str());
    }
  }
};

Result<std::unique_ptr<FakeNotifications>> FakeNotifications::Start(const std::string& bus_address) {
  auto impl = std::make_unique<Impl>();
  static const char* xml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "</interface></node>";
  Impl* raw = impl.get();
  if (Error e = impl->service.Start(
          bus_address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", xml,
          [raw](const std::string& m, GVariant* p, GDBusMethodInvocation* i) { raw->Handle(m, p, i); })) {
    return Errorf("fake notifications: %w", e);
  }
  return std::unique_ptr<FakeNotifications>(new FakeNotifications(std::move(impl)));
}

FakeNotifications::FakeNotifications(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeNotifications::~FakeNotifications() = default;

// A copy taken under the lock.
std::vector<FakeNotifications::Notification> FakeNotifications::Received() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->received;
}

// Returns true as soon as the total count since start reaches n, and false after timeout_ms. For
// example, with one already received and n = 2, it waits for one more Notify.
bool FakeNotifications::AwaitReceived(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->received.size() >= n; });
}

}  // namespace tav::testbed

// ---- KeyringDaemon ----

namespace tav::testbed {
namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
// Limits each synchronous call made through BusClient.
constexpr int kCallTimeoutMs = 10000;

// A connection of its own to the bus (closed with the object).
class BusClient {
 public:
  // Opens a separate connection for each object, not the shared session one, so closing it in the
  // destructor affects nothing else.
  static Result<std::unique_ptr<BusClient>> Connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (c == nullptr) return Errorf("connect to bus: %s", TakeMessage(error));
    return std::unique_ptr<BusClient>(new BusClient(c));
  }
  ~BusClient() {
    g_dbus_connection_close_sync(c_, nullptr, nullptr);
    g_object_unref(c_);
  }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // Calls a method; the reply (to unref) or the error.
  Result<GVariant*> Call(const char* name, const char* path, const char* interface, const char* method,
                         GVariant* params, const char* reply_type) const {
    GError* error = nullptr;
    // The reply must match reply_type; a reply of another type comes back as an error.
    GVariant* reply = g_dbus_connection_call_sync(c_, name, path, interface, method, params, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) return Errorf("%s: %s", method, TakeMessage(error));
    return reply;
  }

  // Any failed call reads as "not owned".
  bool HasOwner(const char* name) const {
    auto reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                      g_variant_new("(s)", name), "(b)");
    if (!reply.ok()) return false;
    gboolean owned = FALSE;
    g_variant_get(*reply, "(b)", &owned);
    g_variant_unref(*reply);
    return owned;
  }

  // Polls until the name's ownership is `owned` (real time, up to 10 s).
  bool AwaitOwner(const char* name, bool owned) const {
    // 200 tries 50 ms apart give at most 10 s.
    for (int i = 0; i < 200; ++i) {
      if (HasOwner(name) == owned) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  explicit BusClient(GDBusConnection* c) : c_(c) {}
  GDBusConnection* c_;
};

}  // namespace

// The daemon's home and XDG folders are made under one temporary folder with mode 0700. dir_ is
// set first, so a failed mkdir or launch removes the folder through the destructor.
Result<std::unique_ptr<KeyringDaemon>> KeyringDaemon::Start(const std::string& bus_address,
                                                            const std::string& password) {
  std::string dir = (std::filesystem::temp_directory_path() / "tav-keyring-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return Errorf("keyring daemon: temporary folder: %s", std::strerror(errno));
  std::unique_ptr<KeyringDaemon> daemon(new KeyringDaemon());
  daemon->dir_ = dir;
  daemon->bus_address_ = bus_address;
  daemon->password_ = password;
  for (const char* sub : {"/home", "/runtime", "/data", "/config", "/cache"}) {
    if (::mkdir((dir + sub).c_str(), 0700) != 0) return Errorf("keyring daemon: folder: %s", std::strerror(errno));
  }
  if (Error e = daemon->Launch()) return e;
  return daemon;
}

// Launch refuses to start when the name is already owned. Otherwise the wait for an owner below
// could be met by some other Secret Service instead of this daemon.
Error KeyringDaemon::Launch() {
  auto client = BusClient::Connect(bus_address_);
  if (!client.ok()) return Errorf("keyring daemon: %w", client.error());
  if ((*client)->HasOwner(kSecrets)) return Error::New("keyring daemon: the bus already has a Secret Service");
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Errorf("keyring daemon: pipe: %s", std::strerror(errno));
  // If /dev/null cannot be opened, the daemon keeps the parent's standard output and error.
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (devnull >= 0) {
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  }
  std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"};
  const char* path = std::getenv("PATH");
  // Only what the daemon needs: its own home and folders and the private bus.
  std::vector<std::string> env = {
      "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
      "HOME=" + dir_ + "/home",
      "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
      "XDG_DATA_HOME=" + dir_ + "/data",
      "XDG_CONFIG_HOME=" + dir_ + "/config",
      "XDG_CACHE_HOME=" + dir_ + "/cache",
      "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
  };
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "gnome-keyring-daemon", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (devnull >= 0) ::close(devnull);
  if (rc != 0) {
    ::close(in[1]);
    return Errorf("keyring daemon: start gnome-keyring-daemon: %s", std::strerror(rc));
  }
  // Stored before the password is written, so later failures still leave Stop able to kill the
  // daemon.
  pid_ = pid;
  // The password ends at the end of standard input.
  const ssize_t written = ::write(in[1], password_.data(), password_.size());
  ::close(in[1]);
  // A short write is an error. The daemon has been spawned by then, and Stop or the destructor
  // ends it.
  if (written != static_cast<ssize_t>(password_.size())) return Error::New("keyring daemon: password not written");
  // Launch is done only once the daemon owns the Secret Service name, which it may take up to 10 s
  // to do.
  if (!(*client)->AwaitOwner(kSecrets, true)) return Error::New("keyring daemon: no Secret Service on the bus");
  return Error();
}

// After reaping the daemon, Stop waits up to 10 s for the name to drop off the bus, so that a
// following Launch does not find it still owned and fail.
void KeyringDaemon::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  auto client = BusClient::Connect(bus_address_);
  if (client.ok()) (*client)->AwaitOwner(kSecrets, false);
}

// Runs in the same folder, so whatever the daemon stored there is found again after the restart.
Error KeyringDaemon::Restart() {
  Stop();
  return Launch();
}

KeyringDaemon::~KeyringDaemon() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Resolves the "default" alias to a collection path, then locks that collection.
Error KeyringDaemon::LockDefaultCollection() {
  auto client = BusClient::Connect(bus_address_);
  if (!client.ok()) return client.error();
  auto alias = (*client)->Call(kSecrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                               g_variant_new("(s)", "default"), "(o)");
  if (!alias.ok()) return alias.error();
  const gchar* collection = nullptr;
  g_variant_get(*alias, "(&o)", &collection);
  const gchar* objects[] = {collection, nullptr};
  auto locked = (*client)->Call(kSecrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                g_variant_new("(^ao)", objects), "(aoo)");
  // The collection path borrows from alias, so alias is released only after the Lock call has
  // built its parameters.
  g_variant_unref(*alias);
  if (!locked.ok()) return locked.error();
  g_variant_unref(*locked);
  return Error();
}

// Opens a "plain" session, so secret values come back unencrypted. It searches by the attribute
// service=<service> and fetches only the unlocked matches (child 0 of the search result), so items
// in a locked collection are left out and an empty list can result.
Result<std::vector<std::string>> KeyringDaemon::Secrets(const std::string& service) const {
  auto client = BusClient::Connect(bus_address_);
  if (!client.ok()) return client.error();
  const BusClient& bus = **client;
  auto session = bus.Call(kSecrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  if (!session.ok()) return session.error();
  const gchar* session_path = nullptr;
  GVariant* output = nullptr;
  // session_path borrows from session, which therefore stays referenced until GetSecrets has been
  // sent.
  g_variant_get(*session, "(v&o)", &output, &session_path);
  g_variant_unref(output);
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
  auto found = bus.Call(kSecrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                        g_variant_new("(a{ss})", &attributes), "(aoao)");
  if (!found.ok()) {
    g_variant_unref(*session);
    return found.error();
  }
  GVariant* unlocked = g_variant_get_child_value(*found, 0);
  auto secrets = bus.Call(kSecrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "GetSecrets",
                          g_variant_new("(@aoo)", unlocked, session_path), "(a{o(oayays)})");
  g_variant_unref(unlocked);
  g_variant_unref(*found);
  g_variant_unref(*session);
  if (!secrets.ok()) return secrets.error();
  std::vector<std::string> out;
  GVariant* map = g_variant_get_child_value(*secrets, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, map);
  const gchar* item = nullptr;
  GVariant* secret = nullptr;
  // Each secret is a (session, parameters, value, content type) struct. Child 2 is the value
  // bytes, copied into a string of exactly that length.
  while (g_variant_iter_next(&iter, "{&o@(oayays)}", &item, &secret)) {
    GVariant* value = g_variant_get_child_value(secret, 2);
    gsize n = 0;
    // Element size 1 because the value is a byte array.
    const void* bytes = g_variant_get_fixed_array(value, &n, 1);
    out.emplace_back(static_cast<const char*>(bytes), n);
    g_variant_unref(value);
    g_variant_unref(secret);
  }
  g_variant_unref(map);
  g_variant_unref(*secrets);
  return out;
}

}  // namespace tav::testbed
