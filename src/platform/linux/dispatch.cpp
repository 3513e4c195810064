#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "platform/linux/internal.h"
#include "platform/linux/linux.h"

namespace tav::platform::gtk {
namespace {

class MainContextDispatcher final : public UiDispatcher {
 public:
  void Post(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    // g_main_context_invoke runs at once when the caller owns the context (the UI thread) and
    // otherwise queues an idle source: it never waits for the UI thread.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, internal::DeleteData<std::function<void()>>);
  }
  bool OnUiThread() const override { return g_main_context_is_owner(g_main_context_default()) != 0; }
};

}  // namespace

Error Init() {
  if (!gtk_init_check(nullptr, nullptr)) return Error::New("cannot open a display (is DISPLAY set?)");
  // The UI thread owns the default main context for the life of the process, so that
  // OnUiThread answers correctly before and after the main loop runs.
  g_main_context_acquire(g_main_context_default());
  return Error();
}

std::shared_ptr<UiDispatcher> MainDispatcher() {
  static const auto dispatcher = std::make_shared<MainContextDispatcher>();
  return dispatcher;
}

void RunMainLoop() { gtk_main(); }

void QuitMainLoop() {
  MainDispatcher()->Post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace tav::platform::gtk
