#include <libnotify/notify.h>

#include <mutex>

#include "platform/linux/linux.h"

namespace tav::platform::gtk {
namespace {

// libnotify keeps its application name, its bus proxy and its list of live notifications per
// process and promises no thread safety, while notifications are shown from several worker
// threads at once. Every call into it goes through this one lock, whichever notifier makes it (a
// lock per notifier would leave two notifiers racing on the library's shared state).
std::mutex& LibnotifyMutex() {
  static std::mutex mu;
  return mu;
}

class DesktopNotifier final : public Notifier {
 public:
  Error Show(const std::string& title, const std::string& body) override {
    // Held across the service's answer: notifications are rare and shown off the UI thread.
    std::lock_guard<std::mutex> g(LibnotifyMutex());
    if (!notify_is_initted() && !notify_init(kNotificationAppName))
      return Error::New("notification service: init failed");
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    if (!n) return Error::New("notification service: could not create the notification");
    notify_notification_set_app_name(n, kNotificationAppName);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      std::string message = error ? error->message : "unknown failure";
      if (error) g_error_free(error);
      return Errorf("notification service: %s", message);
    }
    return Error();
  }
};

}  // namespace

std::unique_ptr<Notifier> NewDesktopNotifier() { return std::make_unique<DesktopNotifier>(); }

}  // namespace tav::platform::gtk
