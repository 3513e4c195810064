/*
 * Shows modal GTK dialogs for callers on worker threads and blocks each caller until its dialog is
 * answered. Run registers a per-request cancel closure under the impl's lock, posts the build step
 * to the UI thread through the main dispatcher, and waits on a shared Pending. The dialog's
 * response handler settles that Pending, and Shutdown settles every registered Pending with the
 * shutdown error. After Shutdown, new requests fail at once. Calls made on the UI thread are
 * refused, because waiting there would stop the loop that has to show the dialog.
 */
#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/linux/internal.h"
#include "platform/linux/linux.h"

namespace tav::platform::gtk {
namespace {

// The answer of one dialog, handed from the UI thread to the waiting thread.
template <class T>
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> answer;
  GtkWidget* dialog = nullptr;  // UI thread only

  void Settle(Result<T> r) {
    {
      std::lock_guard<std::mutex> g(mu);
      // The first answer wins. A response that arrives after Shutdown, or a Shutdown after a
      // response, leaves the settled answer unchanged.
      if (answer) return;
      answer.emplace(std::move(r));
    }
    // Notifies after the lock is released, so the woken waiter does not block on mu straight away.
    cv.notify_all();
  }
  Result<T> Wait() {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate guards against spurious wake-ups and against a Settle that ran before Wait
    // took the lock.
    cv.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  }
};

// A function-local static, so it is built once, thread-safely, on first use.
const Error& ErrShutdown() {
  static const Error kErr = Error::New("dialog closed: the application is shutting down");
  return kErr;
}

class GtkDialogsImpl final : public GtkDialogs, public std::enable_shared_from_this<GtkDialogsImpl> {
 public:
  explicit GtkDialogsImpl(std::shared_ptr<WebViewHost> parent) : parent_(std::move(parent)) {}

  Result<std::string> Question(const QuestionOptions& options) override {
    return Run<std::string>([options](GtkWindow* parent, const std::shared_ptr<Pending<std::string>>& p) {
      GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                            options.title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", options.message.c_str());
      gtk_window_set_title(GTK_WINDOW(d), options.title.c_str());
      // Shared with the response handler, which has to map a response index back to its label
      // after this builder has returned.
      auto labels = std::make_shared<std::vector<std::string>>(options.buttons);
      for (size_t i = 0; i < labels->size(); ++i) {
        // The response id is the button's index: with buttons {"No", "Yes"}, "Yes" answers 1.
        gtk_dialog_add_button(GTK_DIALOG(d), (*labels)[i].c_str(), static_cast<gint>(i));
        if ((*labels)[i] == options.default_button)
          gtk_dialog_set_default_response(GTK_DIALOG(d), static_cast<gint>(i));
      }
      std::string cancel = options.cancel_button;
      Connect(d, [p, labels, cancel](gint response) {
        // Any response that is not a button index, such as the negative GTK_RESPONSE_DELETE_EVENT
        // from closing the window, answers with cancel_button.
        if (response >= 0 && static_cast<size_t>(response) < labels->size()) {
          p->Settle((*labels)[static_cast<size_t>(response)]);
        } else {
          p->Settle(cancel);
        }
      });
      return d;
    });
  }

  Error Message(MessageKind kind, const std::string& title, const std::string& message) override {
    auto r = Run<bool>([kind, title, message](GtkWindow* parent, const std::shared_ptr<Pending<bool>>& p) {
      GtkMessageType type = kind == MessageKind::kError     ? GTK_MESSAGE_ERROR
                            : kind == MessageKind::kWarning ? GTK_MESSAGE_WARNING
                                                            : GTK_MESSAGE_INFO;
      GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      Connect(d, [p](gint) { p->Settle(true); });
      return d;
    });
    // The bool answer carries nothing beyond the fact that the dialog was dismissed, so only the
    // error is passed on.
    return r.ok() ? Error() : r.error();
  }

  Result<std::optional<std::string>> SaveFile(const SaveFileOptions& options) override {
    using Answer = std::optional<std::string>;
    return Run<Answer>([options](GtkWindow* parent, const std::shared_ptr<Pending<Answer>>& p) {
      GtkWidget* d = gtk_file_chooser_dialog_new(options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                 GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_create_folders(chooser, options.create_folders ? TRUE : FALSE);
      gtk_file_chooser_set_show_hidden(chooser, options.show_hidden ? TRUE : FALSE);
      if (!options.default_directory.empty()) {
        gtk_file_chooser_set_current_folder(chooser, options.default_directory.c_str());
      }
      if (!options.default_filename.empty())
        gtk_file_chooser_set_current_name(chooser, options.default_filename.c_str());
      for (const auto& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& pat : f.patterns) gtk_file_filter_add_pattern(filter, pat.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
      }
      // The raw chooser pointer stays valid here because Connect calls this handler before it
      // destroys the dialog.
      Connect(d, [p, chooser](gint response) {
        if (response != GTK_RESPONSE_ACCEPT) {
          p->Settle(Answer());
          return;
        }
        // The returned string is allocated for the caller, hence the g_free after copying it.
        char* name = gtk_file_chooser_get_filename(chooser);
        if (name == nullptr) {
          p->Settle(Answer());
          return;
        }
        std::string path = name;
        g_free(name);
        p->Settle(Answer(std::move(path)));
      });
      return d;
    });
  }

  // Settles the callers but does not close any dialog widget that is still showing. The cancels
  // run outside mu_, so a cancel never holds the impl's lock while it takes a Pending's lock.
  void Shutdown() override {
    std::set<std::shared_ptr<void>> open;
    std::vector<std::function<void()>> cancels;
    {
      std::lock_guard<std::mutex> g(mu_);
      shutdown_ = true;
      cancels.swap(cancels_);
    }
    for (auto& c : cancels) c();
  }

 private:
  // Shows the dialog built by `build` on the UI thread and waits here for its answer.
  template <class T>
  Result<T> Run(std::function<GtkWidget*(GtkWindow*, const std::shared_ptr<Pending<T>>&)> build) {
    // Waiting on the UI thread would block the very loop that has to build and show the dialog.
    if (MainDispatcher()->OnUiThread()) return Error::New("a dialog cannot wait on the UI thread");
    auto p = std::make_shared<Pending<T>>();
    {
      std::lock_guard<std::mutex> g(mu_);
      if (shutdown_) return ErrShutdown();
      // Registered before the Post, so a Shutdown that comes before the dialog appears still
      // releases this caller.
      cancels_.push_back([p] { p->Settle(ErrShutdown()); });
    }
    std::shared_ptr<WebViewHost> parent_host = parent_;
    MainDispatcher()->Post([p, build = std::move(build), parent_host] {
      // Shutdown has already settled this request, so no dialog is built for it.
      if (p->answer) return;  // shut down before it was shown
      GtkWidget* d = build(internal::WindowOf(parent_host), p);
      gtk_widget_show_all(d);
      gtk_window_present(GTK_WINDOW(d));
    });
    return p->Wait();
  }

  // Calls fn with the response and destroys the dialog.
  static void Connect(GtkWidget* dialog, std::function<void(gint)> fn) {
    // Heap-boxed so that a plain C callback can reach it. The destroy notify deletes it when the
    // handler is disconnected, which happens at the latest when the dialog is destroyed.
    auto* boxed = new std::function<void(gint)>(std::move(fn));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          (*static_cast<std::function<void(gint)>*>(data))(response);
          // Each response ends the dialog, after the answer has been settled.
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        boxed, [](gpointer data, GClosure*) { delete static_cast<std::function<void(gint)>*>(data); },
        G_CONNECT_DEFAULT);
  }

  std::shared_ptr<WebViewHost> parent_;
  std::mutex mu_;
  bool shutdown_ = false;
  // One entry per Run call, each settling its own Pending; Shutdown takes them all.
  std::vector<std::function<void()>> cancels_;
};

}  // namespace

// Returned as a shared_ptr, as enable_shared_from_this requires.
std::shared_ptr<GtkDialogs> NewDialogs(std::shared_ptr<WebViewHost> parent) {
  return std::make_shared<GtkDialogsImpl>(std::move(parent));
}

}  // namespace tav::platform::gtk
