// Pieces shared by the files of the Linux layer (not a public header).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>
#include <vector>

#include "platform/linux/linux.h"
#include "platform/platform.h"

namespace tav::platform::gtk::internal {

// The GTK window of a host made by WebEngine::NewWindow (null for other hosts). UI thread.
GtkWindow* WindowOf(const std::shared_ptr<WebViewHost>& host);

// The web context of an engine made by WebEngine::Create (null for other engines). UI thread.
WebKitWebContext* ContextOf(const std::shared_ptr<WebEngine>& engine);

// Deletes a heap value once a GLib callback no longer needs it.
template <class T>
void DeleteData(gpointer data) {
  delete static_cast<T*>(data);
}

// Tears down a window that holds a web view, on the UI thread: at once when called there, else
// posted (the last reference to its owner may go on any thread). Disconnects every handler that
// `self` connected on the view and the window and every script message handler whose data is in
// `handlers`, then destroys the window and drops the references taken at creation.
template <class Handler>
void TearDownViewWindow(GtkWidget* window, WebKitWebView* view, WebKitUserContentManager* ucm, void* self,
                        std::vector<std::shared_ptr<Handler>> handlers) {
  auto destroy = [window, view, ucm, self, handlers = std::move(handlers)]() mutable {
    g_signal_handlers_disconnect_by_data(view, self);
    g_signal_handlers_disconnect_by_data(window, self);
    for (auto& h : handlers) g_signal_handlers_disconnect_by_data(ucm, h.get());
    handlers.clear();
    gtk_widget_destroy(window);
    g_object_unref(window);
    g_object_unref(view);
    g_object_unref(ucm);
  };
  if (MainDispatcher()->OnUiThread()) {
    destroy();
  } else {
    MainDispatcher()->Post(std::move(destroy));
  }
}

}  // namespace tav::platform::gtk::internal
