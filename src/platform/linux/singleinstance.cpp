/*
 * Keeps one process per application id by having GApplication own that id's name on the session
 * bus. NewSingleInstance builds the object, and Acquire registers the name once. In the first
 * process registration makes it the owner, so Acquire returns true and keeps app_ alive. Command
 * lines later sent by other processes then reach on_forwarded_ through OnCommandLine. In a later
 * process the name is already held, so its arguments are run over to the owner and Acquire returns
 * false.
 */
#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/internal.h"
#include "platform/linux/linux.h"

namespace tav::platform::gtk {
namespace {

class GAppSingleInstance final : public SingleInstance {
 public:
  explicit GAppSingleInstance(std::string id) : id_(std::move(id)) {}
  ~GAppSingleInstance() override {
    if (app_ != nullptr) {
      // The handler's data is the address of on_forwarded_, which dies with this object, so it is
      // disconnected before app_ is released.
      g_signal_handlers_disconnect_by_data(app_, &on_forwarded_);
      g_object_unref(app_);
    }
  }

  Result<bool> Acquire(const std::vector<std::string>& args,
                       std::function<void(std::vector<std::string>)> on_forwarded) override {
    // A second call would replace app_ and rebind the handler, so it is refused with an error.
    if (app_ != nullptr) return Error::New("single instance: already acquired");
    if (!g_application_id_is_valid(id_.c_str())) return Errorf("single instance: invalid application id %q", id_);
    app_ = g_application_new(id_.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    on_forwarded_ = std::move(on_forwarded);
    g_signal_connect(app_, "command-line", G_CALLBACK(&GAppSingleInstance::OnCommandLine), &on_forwarded_);
    GError* err = nullptr;
    if (!g_application_register(app_, nullptr, &err)) {
      std::string msg = err->message;
      g_error_free(err);
      return Errorf("single instance: %s", msg);
    }
    if (!g_application_get_is_remote(app_)) return true;
    // Another instance holds the name: hand it our arguments (it receives a command line).
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    // With no arguments the id is passed as argv[0], so the owner still receives one entry.
    if (copy.empty()) copy.emplace_back(id_);
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    g_application_run(app_, static_cast<int>(copy.size()), argv.data());
    return false;
  }

 private:
  static int OnCommandLine(GApplication*, GApplicationCommandLine* cmd, gpointer data) {
    auto* fn = static_cast<std::function<void(std::vector<std::string>)>*>(data);
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(cmd, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    // An empty callback is skipped. The returned 0 is the exit status GApplication reports to the
    // process that forwarded the command line.
    if (*fn) (*fn)(std::move(args));
    return 0;
  }

  std::string id_;
  GApplication* app_ = nullptr;
  std::function<void(std::vector<std::string>)> on_forwarded_;
};

}  // namespace

std::shared_ptr<SingleInstance> NewSingleInstance(std::string application_id) {
  return std::make_shared<GAppSingleInstance>(std::move(application_id));
}

}  // namespace tav::platform::gtk
