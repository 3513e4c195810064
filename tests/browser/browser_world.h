// A background portal browser in a real WebKitGTK view against the simulated portal. The test's
// main thread is the UI thread: it runs the GTK main loop while worker threads call the browser.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/lpisbridge/lpisbridge.h"
#include "base/html/html.h"
#include "coursepage/coursepage.h"
#include "enroll_world.h"
#include "platform/linux/linux.h"
#include "testbed/testbed.h"

namespace tav::browsertest {

using httpnavigator::CourseJson;
using httpnavigator::EnrollScenario;
using httpnavigator::kBackup;
using httpnavigator::kPoint;
using httpnavigator::kWished;

inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// Runs the UI thread's main context until done() holds.
inline void Spin(const std::function<bool()>& done) {
  while (!done()) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs the UI thread's main context until done() holds or `limit` of real time has passed (a
// generous bound, never a measure of speed); returns done().
inline bool SpinUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether a window with `title` is shown (the background browser's window is never shown but
// for a scheduled login).
inline bool WindowShown(const std::string& title) {
  bool shown = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (t != nullptr && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) shown = true;
  }
  g_list_free(all);
  return shown;
}

// Runs fn on a worker thread while the UI thread spins; returns its result.
template <class F>
auto OnWorker(F fn) {
  auto fut = std::async(std::launch::async, std::move(fn));
  Spin([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return fut.get();
}

// One web engine (one in-memory cookie store) for the whole test program.
inline std::shared_ptr<platform::gtk::WebEngine>& Engine() {
  static std::shared_ptr<platform::gtk::WebEngine> engine;
  return engine;
}

inline void InitDesktop() {
  if (Engine()) return;
  Error e = platform::gtk::Init();
  ASSERT_FALSE(e) << e.Message();
  auto engine = platform::gtk::WebEngine::Create({});
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  Engine() = *engine;
}

inline lpisbridge::Options BridgeOptions(const std::string& portal) {
  lpisbridge::Options o;
  o.portal_url = portal;
  o.ui = platform::gtk::MainDispatcher();
  o.create_view = [] {
    platform::gtk::PortalViewOptions v;
    v.title = lpisbridge::kWindowTitle;
    v.user_agent = kUserAgent;
    v.scripts = lpisbridge::PortalViewScripts();
    return platform::gtk::NewPortalView(Engine(), v);
  };
  return o;
}

// Signs the student in through an ordinary window of the same engine (as the student does in
// the main window) and waits until that window shows a portal page.
inline void SignInInMainWindow(const testbed::World& world, const testbed::StudentInfo& student) {
  auto host = Engine()->NewWindow(platform::WindowOptions{});
  auto finished = std::make_shared<std::vector<std::string>>();
  host->OnLoadEvent([finished](platform::LoadEvent ev, const std::string& uri) {
    if (ev == platform::LoadEvent::kFinished) finished->push_back(uri);
  });
  host->Navigate(world.SignOnURL());
  Spin([&] { return !finished->empty(); });
  std::string fill = "document.getElementById('username').value=" + Quote(student.login) +
                     ";document.getElementById('password').value=" + Quote(student.password) +
                     ";document.getElementById('login').submit();";
  host->EvaluateScript(fill, "", nullptr);
  std::string origin = world.PortalOrigin() + "/kdcs/";
  Spin([&] {
    for (const auto& u : *finished) {
      if (u.rfind(origin, 0) == 0) return true;
    }
    return false;
  });
  host->Close();
  host.reset();
  Spin([] { return !g_main_context_pending(nullptr); });
}

// The registration form hint of `lv` on a listing page.
inline webfetch::FormHint HintFor(const webfetch::Page& page, const std::string& lv) {
  webfetch::FormHint hint;
  hint.course_number = lv;
  auto doc = html::Document::Parse(page.html);
  for (const auto& row : coursepage::MatchingCourseRows(doc, lv)) {
    auto forms = row.Select("form");
    if (!forms.ok() || forms->empty()) continue;
    auto target = coursepage::BuildFormHint(doc, forms->front(), page.url);
    if (target.ok()) hint.action_url = target->action_url;
  }
  return hint;
}

}  // namespace tav::browsertest
