#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/linux/internal.h"
#include "platform/linux/linux.h"

namespace tav::platform::gtk {
namespace {

class MainContextDispatcher final : public UiDispatcher {
 public:
  void Post(std::function<void()> fn) override {
    if (OnUiThread()) {
      fn();
      return;
    }
    // Work travels through our own locked queue, so the hand-over between threads is visible to
    // the thread sanitizer too (GLib's own locking is not instrumented).
    {
      std::lock_guard<std::mutex> g(mu_);
      queue_.push_back(std::move(fn));
    }
    // Queues an idle source on the UI thread's context: never waits for the UI thread.
    g_main_context_invoke(nullptr, &MainContextDispatcher::Drain, this);
  }
  bool OnUiThread() const override { return g_main_context_is_owner(g_main_context_default()) != 0; }

 private:
  static gboolean Drain(gpointer data) {
    auto* self = static_cast<MainContextDispatcher*>(data);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> g(self->mu_);
        if (self->queue_.empty()) break;
        fn = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      fn();
    }
    return G_SOURCE_REMOVE;
  }

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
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
  static const auto kDispatcher = std::make_shared<MainContextDispatcher>();
  return kDispatcher;
}

void RunMainLoop() { gtk_main(); }

void QuitMainLoop() {
  MainDispatcher()->Post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace tav::platform::gtk
