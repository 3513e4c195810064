// Opening-to-submission delay at the simulated portal: the time from the opening instant (on the
// portal's clock) to the arrival of the registration request, for the enrollment engine through
// the background portal browser (a hidden WebKitGTK view) and through the HTTP navigator, each
// with the reloads left to their natural phase and with the reload aligned to the opening, side by
// side with a raw HTTP POST sent exactly at the opening (the floor), with one GET of the course
// page sent at the opening followed at once by the registration POST (the page floor: the best a
// client that must see the open form can do) and with a generic browser-automation script in
// headless Chromium that reloads the course page and clicks the registration button as fast as it
// can (the autoclicker). Each round is a fresh portal world with a fresh opening a few seconds
// ahead. Runs under Xvfb when there is no display. Prints one line per round, then the engine's
// registration requests that reached the portal before the opening, then the summary line
//   submit-latency: browser=<ms> http=<ms> floor=<ms> autoclicker=<ms> browser_p95=<ms> ...
//     browser_aligned=<ms> http_aligned=<ms> page_floor=<ms> browser_aligned_p95=<ms> ...
// (medians; "n/a" for a figure without a single successful round).
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "app/lpisbridge/lpisbridge.h"
#include "base/http/http.h"
#include "enroll_world.h"
#include "platform/linux/linux.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tav::httpnavigator::CourseJson;
using tav::httpnavigator::EnrollScenario;
using tav::httpnavigator::kBackup;
using tav::httpnavigator::kPoint;
using tav::httpnavigator::kWished;

double Ms(tav::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Round {
  double engine_ms = -1;
  double floor_ms = -1;  // the raw POST, or the page GET and the POST (page floor)
  int early = 0;         // the engine's registration requests that reached the portal before the opening
};

// Runs the UI thread's main context until done() holds.
void Spin(const std::function<bool()>& done) {
  while (!done()) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

template <class F>
auto OnWorker(F fn) {
  auto fut = std::async(std::launch::async, std::move(fn));
  Spin([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return fut.get();
}

std::shared_ptr<tav::platform::gtk::WebEngine> g_engine;  // set once in main, read by the rounds

// Signs the student in through an ordinary window of the same engine (as in the main window).
void SignInInWindow(const tav::testbed::World& world, const tav::testbed::StudentInfo& student) {
  auto host = g_engine->NewWindow(tav::platform::WindowOptions{});
  auto finished = std::make_shared<std::vector<std::string>>();
  host->OnLoadEvent([finished](tav::platform::LoadEvent ev, const std::string& uri) {
    if (ev == tav::platform::LoadEvent::kFinished) finished->push_back(uri);
  });
  host->Navigate(world.SignOnURL());
  Spin([&] { return !finished->empty(); });
  host->EvaluateScript("document.getElementById('username').value=" + tav::Quote(student.login) +
                           ";document.getElementById('password').value=" + tav::Quote(student.password) +
                           ";document.getElementById('login').submit();",
                       "", nullptr);
  std::string portal = world.PortalOrigin() + "/kdcs/";
  Spin([&] {
    for (const auto& u : *finished) {
      if (u.rfind(portal, 0) == 0) return true;
    }
    return false;
  });
  host->Close();
}

// The delay of the first "registered" request for `lv` after `opening`, or -1.
double RegisteredDelay(const tav::testbed::World& world, const char* lv, tav::WallTime opening) {
  for (const auto& r : world.Requests()) {
    if (r.route != "register" || r.outcome != "registered") continue;
    for (const auto& [name, value] : r.form) {
      if (name == "LV" && value == lv) return Ms(r.arrival_portal - opening);
    }
  }
  return -1;
}

// The registration requests for `lv` that reached the portal before `opening`.
int EarlyRegistrations(const tav::testbed::World& world, const char* lv, tav::WallTime opening) {
  int n = 0;
  for (const auto& r : world.Requests()) {
    if (r.route != "register" || r.arrival_portal >= opening) continue;
    for (const auto& [name, value] : r.form) {
      if (name == "LV" && value == lv) ++n;
    }
  }
  return n;
}

tav::enroll::Params PlanFor(const tav::testbed::World& world, const std::string& login, tav::WallTime opening,
                            bool align) {
  tav::enroll::Params p;
  p.align_opening_reload = align;
  p.target_url = world.SessionURL(login, std::string("DLVO?SPP=") + kPoint + ";P=12_3");
  p.target_lv = kWished;
  p.start_time = tav::httpnavigator::ViennaText(opening);
  p.server_clock_source = "local";
  return p;
}

// One round of the engine through the background portal browser.
Round BrowserRound(bool align) {
  Round out;
  auto world =
      tav::testbed::World::FromJson(EnrollScenario("[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]"));
  if (!world.ok()) {
    std::fprintf(stderr, "world: %s\n", world.error().Message().c_str());
    return out;
  }
  auto student = (*world)->StudentAt(0);
  SignInInWindow(**world, student);
  tav::lpisbridge::Options o;
  o.portal_url = (*world)->PortalURL();
  o.ui = tav::platform::gtk::MainDispatcher();
  o.create_view = [] {
    tav::platform::gtk::PortalViewOptions v;
    v.title = tav::lpisbridge::kWindowTitle;
    v.user_agent = tav::httpnavigator::Options{}.user_agent;
    v.scripts = tav::lpisbridge::PortalViewScripts();
    return tav::platform::gtk::NewPortalView(g_engine, v);
  };
  auto bridge = std::make_unique<tav::lpisbridge::LpisBridge>(o);
  tav::WallTime opening = tav::httpnavigator::OpeningAhead(**world, 5s);
  (void)(*world)->SetWindow(kWished, opening, opening + 24h);
  (void)(*world)->SetWindow(kBackup, opening + 24h, opening + 48h);
  tav::enroll::Params p = PlanFor(**world, student.login, opening, align);
  tav::httpnavigator::RecordingEvents events;
  OnWorker([&] {
    auto [token, cancel] = tav::WithTimeout(tav::Token::Background(), 60s);
    tav::enroll::Run(token, *bridge, events, p);
    cancel();
    bridge->ShutdownAndWait(30s);
    return 0;
  });
  bridge.reset();
  Spin([] { return !g_main_context_pending(nullptr); });
  out.engine_ms = RegisteredDelay(**world, kWished, opening);
  out.early = EarlyRegistrations(**world, kWished, opening);
  return out;
}

// The playwright-core package folder and the script, when both are there.
struct Autoclicker {
  std::string node, script, package;
};

// One round of the autoclicker: it starts reloading 1.5 s before the opening.
double AutoclickerRound(const Autoclicker& ac) {
  auto world =
      tav::testbed::World::FromJson(EnrollScenario("[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]"));
  if (!world.ok()) return -1;
  auto student = (*world)->StudentAt(0);
  tav::WallTime opening = tav::httpnavigator::OpeningAhead(**world, 6s);
  (void)(*world)->SetWindow(kWished, opening, opening + 24h);
  // The portal's clock may differ from this machine's; the script's times are this machine's.
  auto ahead = (*world)->PortalNow() - std::chrono::system_clock::now();
  auto local_ms = [&](tav::WallTime portal) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>((portal - ahead).time_since_epoch()).count());
  };
  // The listing page relative to the session page the script's sign-in lands on.
  std::vector<std::string> args = {ac.node,
                                   ac.script,
                                   (*world)->SignOnURL(),
                                   student.login,
                                   student.password,
                                   std::string("DLVO?SPP=") + kPoint + ";P=12_3",
                                   kWished,
                                   local_ms(opening - 1500ms),
                                   local_ms(opening + 10s)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"TAV_PLAYWRIGHT_CORE=" + ac.package};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, ac.node.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return RegisteredDelay(**world, kWished, opening);
}

// One round through the HTTP navigator: the engine registers for the wished course at its opening; a raw POST for the
// backup course is sent at the backup's opening one second later, after a GET of the course page sent at that opening
// when `page_first` is set.
Round HttpRound(bool align, bool page_first) {
  Round out;
  auto world =
      tav::testbed::World::FromJson(EnrollScenario("[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]"));
  if (!world.ok()) {
    std::fprintf(stderr, "world: %s\n", world.error().Message().c_str());
    return out;
  }
  auto nav = tav::httpnavigator::HttpNavigator::New();
  auto student = (*world)->StudentAt(0);
  auto landing = (*nav)->SignIn(tav::Token::Background(), (*world)->SignOnURL(), student.login, student.password);
  if (!landing.ok()) {
    std::fprintf(stderr, "sign-in: %s\n", landing.error().Message().c_str());
    return out;
  }
  tav::WallTime opening = tav::httpnavigator::OpeningAhead(**world, 4s);
  tav::WallTime floor_opening = opening + 1s;
  (void)(*world)->SetWindow(kWished, opening, opening + 24h);
  (void)(*world)->SetWindow(kBackup, floor_opening, floor_opening + 24h);

  tav::enroll::Params p = PlanFor(**world, student.login, opening, align);
  tav::httpnavigator::RecordingEvents events;
  auto [token, cancel] = tav::WithTimeout(tav::Token::Background(), 60s);
  tav::enroll::Run(token, **nav, events, p);
  cancel();
  out.early = EarlyRegistrations(**world, kWished, opening);

  std::vector<std::pair<std::string, std::string>> fields;
  std::string action;
  for (const auto& r : (*world)->Requests()) {
    if (r.route != "register" || r.outcome != "registered") continue;
    out.engine_ms = Ms(r.arrival_portal - opening);
    action = (*world)->PortalOrigin() + r.path + (r.query.empty() ? "" : "?" + r.query);
    fields = r.form;
  }
  if (action.empty()) return out;
  for (auto& [name, value] : fields) {
    if (value == kWished) value = kBackup;
  }
  // The floor: the same request for the backup course, prepared in advance and sent on a
  // thread that wakes at the opening instant, on the cookies of the signed-in navigator.
  tav::http::Request req = tav::http::Request::PostForm(action, fields);
  tav::http::Request page = tav::http::Request::Get(p.target_url);
  tav::MonoTime at = (*world)->MonoFor(floor_opening);
  std::this_thread::sleep_until(at);
  if (page_first) (void)(*nav)->client().Do(tav::Token::Background(), page);
  (void)(*nav)->client().Do(tav::Token::Background(), req);
  for (const auto& r : (*world)->Requests()) {
    if (r.route == "register" && r.form == fields) out.floor_ms = Ms(r.arrival_portal - floor_opening);
  }
  return out;
}

// Runs this program again under Xvfb when there is no display.
void EnsureDisplay(char** argv) {
  const char* display = std::getenv("DISPLAY");
  if ((display != nullptr && *display != '\0') || std::getenv("TAV_BENCH_UNDER_XVFB") != nullptr) return;
  setenv("TAV_BENCH_UNDER_XVFB", "1", 1);
  static char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                             const_cast<char*>("-screen 0 1280x1024x24"), self};
  for (int i = 1; argv[i] != nullptr; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::fprintf(stderr, "no display: running under Xvfb\n");
  execvp("xvfb-run", args.data());
  std::fprintf(stderr, "xvfb-run: cannot start; the browser figure needs a display\n");
}

std::string Figure(const std::vector<double>& v, double p) {
  if (v.empty()) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", Percentile(v, p));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  EnsureDisplay(argv);
  int rounds = 20;
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
  if (tav::Error e = tav::platform::gtk::Init()) {
    std::fprintf(stderr, "display: %s\n", e.Message().c_str());
    return 1;
  }
  auto engine = tav::platform::gtk::WebEngine::Create({});
  if (!engine.ok()) {
    std::fprintf(stderr, "web engine: %s\n", engine.error().Message().c_str());
    return 1;
  }
  g_engine = *engine;
  Autoclicker ac{TAV_BENCH_NODE, TAV_BENCH_AUTOCLICKER, TAV_BENCH_PLAYWRIGHT_CORE};
  bool with_autoclicker =
      !ac.node.empty() && access(ac.node.c_str(), X_OK) == 0 && access(ac.package.c_str(), R_OK) == 0;
  if (!with_autoclicker) std::fprintf(stderr, "autoclicker: node or playwright-core missing, skipped\n");

  std::vector<double> browser, engine_http, floor, clicker, browser_aligned, http_aligned, page_floor;
  int early = 0;
  auto keep = [](std::vector<double>& into, double ms) {
    if (ms >= 0) into.push_back(ms);
  };
  for (int i = 0; i < rounds; ++i) {
    Round b = BrowserRound(false);
    Round ba = BrowserRound(true);
    Round r = HttpRound(false, false);
    Round ra = HttpRound(true, true);
    double a = with_autoclicker ? AutoclickerRound(ac) : -1;
    std::printf(
        "round %2d: browser=%.2f ms browser_aligned=%.2f ms http=%.2f ms http_aligned=%.2f ms floor=%.2f ms "
        "page_floor=%.2f ms autoclicker=%.2f ms\n",
        i + 1, b.engine_ms, ba.engine_ms, r.engine_ms, ra.engine_ms, r.floor_ms, ra.floor_ms, a);
    std::fflush(stdout);
    early += b.early + ba.early + r.early + ra.early;
    keep(browser, b.engine_ms);
    keep(browser_aligned, ba.engine_ms);
    keep(engine_http, r.engine_ms);
    keep(http_aligned, ra.engine_ms);
    keep(floor, r.floor_ms);
    keep(page_floor, ra.floor_ms);
    keep(clicker, a);
  }
  std::printf(
      "rounds: %zu browser, %zu browser_aligned, %zu http, %zu http_aligned, %zu floor, %zu page_floor, %zu "
      "autoclicker\n",
      browser.size(), browser_aligned.size(), engine_http.size(), http_aligned.size(), floor.size(), page_floor.size(),
      clicker.size());
  std::printf("registrations before the opening: %d\n", early);
  std::printf(
      "submit-latency: browser=%s http=%s floor=%s autoclicker=%s browser_p95=%s http_p95=%s floor_p95=%s "
      "autoclicker_p95=%s browser_aligned=%s http_aligned=%s page_floor=%s browser_aligned_p95=%s "
      "http_aligned_p95=%s page_floor_p95=%s\n",
      Figure(browser, 0.5).c_str(), Figure(engine_http, 0.5).c_str(), Figure(floor, 0.5).c_str(),
      Figure(clicker, 0.5).c_str(), Figure(browser, 0.95).c_str(), Figure(engine_http, 0.95).c_str(),
      Figure(floor, 0.95).c_str(), Figure(clicker, 0.95).c_str(), Figure(browser_aligned, 0.5).c_str(),
      Figure(http_aligned, 0.5).c_str(), Figure(page_floor, 0.5).c_str(), Figure(browser_aligned, 0.95).c_str(),
      Figure(http_aligned, 0.95).c_str(), Figure(page_floor, 0.95).c_str());
  g_engine.reset();
  const bool missing = browser.empty() || engine_http.empty() || floor.empty() || browser_aligned.empty() ||
                       http_aligned.empty() || page_floor.empty();
  return missing || early > 0 ? 1 : 0;
}
