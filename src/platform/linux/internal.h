// Pieces shared by the files of the Linux layer (not a public header).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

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

}  // namespace tav::platform::gtk::internal
