// The GTK layer on a real display: dialogs answered on the UI thread while a worker waits, and
// the single-instance lock on a private session bus with a second process.
#include "platform/linux/linux.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testsupport/testsupport.h"
#include "platform/linux/internal.h"

namespace tav::platform::gtk {
namespace {

// Pumps the default main context without blocking and sleeps 1 ms when nothing was pending. The
// test thread owns that context after Init, so dialogs and callbacks posted to the UI thread run
// inside this loop.
void Spin(const std::function<bool()>& done) {
  while (!done()) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The message dialog that is showing (none: null).
GtkDialog* ShowingDialog() {
  // With several visible dialogs, the last one in the toplevel list is returned.
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l != nullptr; l = l->next) {
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_DIALOG(l->data);
  }
  g_list_free(windows);
  return found;
}

class GtkLayer : public ::testing::Test {
 protected:
  // Runs once per suite, which makes the test thread the UI thread for every GtkLayer test.
  static void SetUpTestSuite() {
    Error e = Init();
    ASSERT_FALSE(e) << e.Message();
  }
};

TEST_F(GtkLayer, QuestionIsAnsweredOnTheUiThreadWhileTheCallerWaits) {
  auto dialogs = NewDialogs(nullptr);
  QuestionOptions q;
  q.title = "Quit Tavolenda?";
  q.message = "An enrollment is being prepared or is still active.";
  q.buttons = {"No", "Yes"};
  q.default_button = "No";
  q.cancel_button = "No";

  struct Case {
    const char* name;
    gint response;  // index of the button, or a GTK response for closing
    std::string want;
  } cases[] = {{"yes", 1, "Yes"}, {"no", 0, "No"}, {"closed", GTK_RESPONSE_DELETE_EVENT, "No"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked from a worker thread, because on this thread Run refuses at once.
    auto answer = std::async(std::launch::async, [&] { return dialogs->Question(q); });
    GtkDialog* d = nullptr;
    Spin([&] { return (d = ShowingDialog()) != nullptr; });
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Quit Tavolenda?");
    // Emits "response" as a button click would, so the handler set up by Connect settles the
    // answer and destroys the dialog.
    gtk_dialog_response(d, c.response);
    // Polls the future while pumping, instead of blocking in get, so the main context keeps
    // running.
    Spin([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    auto r = answer.get();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r.value(), c.want);
  }
}

TEST_F(GtkLayer, DialogsNeverWaitOnTheUiThreadAndEndAtShutdown) {
  auto dialogs = NewDialogs(nullptr);
  QuestionOptions q;
  q.title = "t";
  q.buttons = {"OK"};
  // Called on the UI thread, so it fails without posting anything.
  auto on_ui = dialogs->Question(q);
  ASSERT_FALSE(on_ui.ok());
  EXPECT_EQ(on_ui.error().Message(), "a dialog cannot wait on the UI thread");

  auto pending = std::async(std::launch::async, [&] { return dialogs->Question(q); });
  // Waits until the dialog is actually showing, so that Shutdown meets a caller that is really
  // waiting.
  Spin([&] { return ShowingDialog() != nullptr; });
  dialogs->Shutdown();
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dialog closed: the application is shutting down");
  // After Shutdown, Run returns the shutdown error before anything is posted.
  auto later = std::async(std::launch::async, [&] { return dialogs->Question(q); }).get();
  EXPECT_FALSE(later.ok());
  // Shutdown leaves the dialog on screen, so it is destroyed here, where ShowingDialog would
  // otherwise still find it.
  gtk_widget_destroy(GTK_WIDGET(ShowingDialog()));
}

// The cookies of the engine's website data (which every window of it shares) go at once.
TEST_F(GtkLayer, ClearCookiesEmptiesTheEnginesCookieStore) {
#if defined(__SANITIZE_THREAD__)
  // JavaScriptCore's collector suspends threads with signals that the thread sanitizer defers: a
  // web engine does not come up in that build (the browser tests are left out of it likewise).
  GTEST_SKIP() << "no web engine under the thread sanitizer";
#endif
  testsupport::TempDir dir("tav-cookies");
  ASSERT_TRUE(dir.Ok());
  EngineOptions options;
  options.data_directory = dir.File("data");
  // The cache folder lies inside the data folder.
  options.cache_directory = dir.File("data") + "/cache";
  auto engine = WebEngine::Create(options);
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  WebKitCookieManager* cookies = webkit_web_context_get_cookie_manager(internal::ContextOf(*engine));

  // Starts the asynchronous cookie lookup and pumps until its callback has written the count into
  // n on this stack frame.
  auto count = [&] {
    std::optional<int> n;
    webkit_cookie_manager_get_cookies(
        cookies, "https://lpis.example.org/", nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
          *static_cast<std::optional<int>*>(data) = static_cast<int>(g_list_length(list));
          // The list owns its cookies, so each one is freed with soup_cookie_free.
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        },
        &n);
    Spin([&] { return n.has_value(); });
    return *n;
  };
  bool added = false;
  // A cookie that lasts 3600 seconds, so it is still stored when counted.
  SoupCookie* cookie = soup_cookie_new("sid", "secret", "lpis.example.org", "/", 3600);
  webkit_cookie_manager_add_cookie(
      cookies, cookie, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        EXPECT_TRUE(webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr));
        *static_cast<bool*>(data) = true;
      },
      &added);
  soup_cookie_free(cookie);
  Spin([&] { return added; });
  ASSERT_EQ(count(), 1);

  std::optional<Error> cleared;
  // done is called on the UI thread, so the result only shows up while Spin pumps.
  ClearCookies(*engine, [&](Error e) { cleared = e; });
  Spin([&] { return cleared.has_value(); });
  EXPECT_FALSE(*cleared) << cleared->Message();
  EXPECT_EQ(count(), 0);
}

TEST_F(GtkLayer, DesktopRefusesWhatIsNotAnAbsoluteAddressOrPath) {
  auto desktop = NewDesktop();
  EXPECT_EQ(desktop->OpenUrl("").Message(), "open: empty address");
  EXPECT_EQ(desktop->OpenUrl("tavolenda.app/x").Message(), "open \"tavolenda.app/x\": not an absolute address");
  EXPECT_EQ(desktop->OpenFile("relative/file.ics").Message(), "open \"relative/file.ics\": not an absolute path");
}

// Where GIO knows no handler, the fallback launcher's exit status decides: a launcher that fails
// at once is a failure, one that succeeds is a success.
TEST_F(GtkLayer, DesktopReportsAFallbackLauncherThatFails) {
  testsupport::TempDir bin("tavolenda-launcher");
  ASSERT_TRUE(bin.Ok());
  // PATH is saved so it can be restored after the loop.
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.Path().c_str(), 1);
  auto desktop = NewDesktop();
  // Exit status 4 must give an error naming that status, and 0 must give success.
  for (const auto& [status, fails] : std::vector<std::pair<int, bool>>{{4, true}, {0, false}}) {
    SCOPED_TRACE(status);
    const std::string script = bin.File("xdg-open");
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "#!/bin/sh\nexit %d\n", status);
    std::fclose(f);
    ::chmod(script.c_str(), 0700);
    // OpenUrl is called from a worker while this thread keeps the main context running.
    auto opened = std::async(std::launch::async, [&] { return desktop->OpenUrl("x-tavolenda-nohandler:test"); });
    Spin([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    Error e = opened.get();
    EXPECT_EQ(static_cast<bool>(e), fails) << e.Message();
    if (fails) {
      EXPECT_EQ(e.Message(), "open \"x-tavolenda-nohandler:test\": xdg-open exited with status 4");
    }
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

constexpr const char* kAppId = "app.tavolenda.desktop.singleinstancetest";

// Second process: tries the lock and reports through its exit code (0: handed over, 1: primary).
TEST(SingleInstanceChild, Run) {
  // Skips in the normal run and only acts when the parent test starts this binary with the
  // variable set.
  if (std::getenv("TAV_SINGLE_INSTANCE_CHILD") == nullptr) GTEST_SKIP() << "runs as the second process only";
  auto lock = NewSingleInstance(kAppId);
  auto r = lock->Acquire({"tavolenda-staging", "tavolenda://calendar-return?state=abc"}, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // std::exit reports the outcome through the exit code the parent checks, not through a gtest
  // result.
  std::exit(r.value() ? 1 : 0);
}

TEST_F(GtkLayer, SecondInstanceHandsItsArgumentsToTheFirst) {
  // Starts a private session bus; g_test_dbus_up also points DBUS_SESSION_BUS_ADDRESS at it, so
  // the child inherits it.
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);

  auto lock = NewSingleInstance(kAppId);
  std::optional<std::vector<std::string>> forwarded;
  // The first Acquire finds no owner and so becomes the primary; the callback receives the
  // arguments a later instance hands over.
  auto first = lock->Acquire({"tavolenda-staging"}, [&](std::vector<std::string> args) { forwarded = args; });
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first.value());

  // readlink adds no terminator. The zeroed buffer, together with the size minus one, keeps the
  // path NUL-terminated.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  // Re-runs this test binary with only the child test selected.
  const char* argv[] = {self, "--gtest_filter=SingleInstanceChild.Run", nullptr};
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "TAV_SINGLE_INSTANCE_CHILD", "1", TRUE);
  GPid pid = 0;
  GError* err = nullptr;
  // DO_NOT_REAP_CHILD leaves the exit status for the child watch below to collect.
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), env,  // NOLINT(cppcoreguidelines-pro-type-const-cast)
                            G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &err))
      << (err != nullptr ? err->message : "");
  g_strfreev(env);
  std::optional<int> status;
  g_child_watch_add(
      pid, [](GPid, gint st, gpointer data) { *static_cast<std::optional<int>*>(data) = st; }, &status);
  // Both have to arrive, the child's exit and the forwarded arguments, whichever comes first.
  Spin([&] { return status.has_value() && forwarded.has_value(); });
  // Exit code 0 means the child handed its arguments over and did not become primary.
  EXPECT_TRUE(g_spawn_check_wait_status(*status, nullptr)) << "the second process did not hand over";
  EXPECT_EQ(*forwarded, (std::vector<std::string>{"tavolenda-staging", "tavolenda://calendar-return?state=abc"}));

  // Drops the lock while the private bus still exists, before tearing the bus down.
  lock.reset();
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace tav::platform::gtk
