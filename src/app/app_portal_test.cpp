// Portal utilities on the application's clock in virtual time: the back-button watchers, the
// portal in the main window, the connection test, the URL check, the session heartbeat against
// the simulated portal, and the cookie extraction into the HTTP client.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <tuple>

#include "app/app.h"
#include "base/diag/diag.h"
#include "base/text/text.h"
#include "testbed/testbed.h"
#include "webfetch/testing/fake_navigator.h"

namespace tav::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The portal origin of the test profile; the cookie cases extract for a path under it, and the
// connection test's "empty" case expects exactly this string to be requested.
constexpr const char* kOrigin = "https://lpis.example.org";
constexpr const char* kSignOn = "https://login.example.org";
// The page URL and HTML the scripted navigator returns when a case wants a signed-in portal, so
// lpissession::Authenticated has a page with a logout link to judge.
const std::string kPortalPage = std::string(kOrigin) + "/kdcs/bach-s25w/1234567/SP";
const std::string kPortalHtml =
    "<html><body><p>12345678 Anna Berger</p><a href=\"/kdcs/bach-s25w/1234567/LOGOUT\">Logout</a></body></html>";

// Only the portal origin can vary; the sign-on origin is always kSignOn, which
// ExtractNativeCookies reads as the second cookie set.
environment::Profile TestProfile(const std::string& origin = kOrigin) {
  environment::Profile p;
  p.name = "staging";
  p.lpis_origin = origin;
  p.sign_on_origin = kSignOn;
  return p;
}

// An application on a fake clock with a recording main window and event sink.
class Harness {
 public:
  // The directory name carries the process id and the test name, so concurrent test processes and
  // successive tests never share files; leftovers of an earlier run are removed first.
  explicit Harness(environment::Profile profile = TestProfile()) {
    dir_ = fs::temp_directory_path() / ("tav-portal-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "webview");
    fs::permissions(dir_, fs::perms::owner_all);
    fs::permissions(dir_ / "webview", fs::perms::owner_all);
    AppOptions o;
    o.journal_dir = runjournal::FixedDir(dir_ / "runs");
    o.catalog_navigator = nav;
    // The cookie copy is pinned inside the test directory so the cookie test can check afterwards
    // that no copy is left behind.
    o.cookie_copy_file = (dir_ / "copy.db").string();
    app = NewApp(std::move(profile), clock, std::move(o));
    // Each event is recorded under mu_ and wakes WaitFor, whose predicates read the recorded
    // state.
    app->emit_event = [this](const std::string& name, const json& payload) {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back({name, payload});
      cv_.notify_all();
    };
    // Pointing the shell context at dir_/webview makes ExtractNativeCookies read the store the
    // cookie test writes there, since a non-empty context directory is used before the
    // environment's.
    ctx->web_view_data_dir = (dir_ / "webview").string();
    ctx->navigate_main = [this](const std::string& url) {
      std::lock_guard<std::mutex> g(mu_);
      navigations_.push_back(url);
    };
    ctx->evaluate_in_main = [this](const std::string& script, const std::string& world) {
      // The exception escapes EvaluateInMainWindow into the watcher task; the failure test depends
      // on this reaching the task's reporting.
      if (fail_evaluation) throw std::runtime_error("main window gone");
      std::lock_guard<std::mutex> g(mu_);
      scripts_.emplace_back(script, world);
      cv_.notify_all();
    };
    // Startup may start tasks and timers of its own; after WaitForTasks, the clock's pending
    // sleepers are recorded as the baseline that AwaitSleepers counts beyond.
    app->Startup(ctx);
    app->WaitForTasks();
    idle_timers_ = clock.Pending();
  }
  // Shutdown comes first so running tasks end before the application, and the callbacks capturing
  // this harness, are destroyed.
  ~Harness() {
    app->Shutdown(ctx);
    app.reset();
    fs::remove_all(dir_);
  }

  // Waits (real time, generously) until pred holds for the recorded state.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> g(mu_);
    // wait_for with a predicate returns the predicate's value, so false means 60 s of real time
    // passed without it holding.
    return cv_.wait_for(g, 60s, pred);
  }
  // With the harness's lock held (inside WaitFor).
  std::size_t EvaluationsLocked() const { return scripts_.size(); }
  // Takes mu_ itself, so it must not be called inside a WaitFor predicate; std::mutex is not
  // recursive and that would deadlock.
  std::size_t Evaluations() {
    std::lock_guard<std::mutex> g(mu_);
    return scripts_.size();
  }
  std::vector<std::pair<std::string, std::string>> Scripts() {
    std::lock_guard<std::mutex> g(mu_);
    return scripts_;
  }
  std::vector<std::string> Navigations() {
    std::lock_guard<std::mutex> g(mu_);
    return navigations_;
  }
  // The "log" events as "type: message".
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    // A payload without "type" or "message" reads as empty text, so such an event still appears,
    // for example as ": text".
    for (const auto& [name, p] : events_) {
      if (name == "log") out.push_back(p.value("type", "") + ": " + p.value("message", ""));
    }
    return out;
  }
  std::vector<json> Events(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<json> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  std::size_t LogCount() { return Logs().size(); }
  // Waits until `n` tasks sleep on the clock besides the application's idle timers.
  void AwaitSleepers(std::size_t n) { ASSERT_TRUE(clock.AwaitPending(idle_timers_ + n, 60s)); }
  // Polls every 10 ms for up to 6000 rounds (about 60 s), because the flags are cleared by a
  // task's Finally with no event that WaitFor could wake on.
  bool WaitUntilWatchers(const std::function<bool(const App::PortalWatchers&)>& pred) {
    for (int i = 0; i < 6000; ++i) {
      if (pred(app->ActivePortalWatchers())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  const fs::path& Dir() const { return dir_; }

  // The wall clock starts at 1,800,000,000 s; the connection test expects the "at" field of its
  // check event in RFC 3339 form derived from this start.
  FakeClock clock{WallTime(std::chrono::seconds(1'800'000'000))};
  // Handed to the application as its catalog navigator; cases script its page loads with OnLoad
  // and inspect the requests through Calls.
  std::shared_ptr<webfetch::testing::ScriptedNavigator> nav = std::make_shared<webfetch::testing::ScriptedNavigator>();
  std::shared_ptr<ShellContext> ctx = std::make_shared<ShellContext>();
  std::unique_ptr<App> app;
  // Atomic because the watcher task reads it on its own thread while the test writes it.
  std::atomic<bool> fail_evaluation{false};

 private:
  fs::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<std::string> navigations_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  // Timers the application keeps while idle, counted after Startup; AwaitSleepers waits for this
  // many plus the tasks under test.
  std::size_t idle_timers_ = 0;
};

// ---- Watchers ----

TEST(PortalWatchers, OneTaskPerKindUntilItsLimit) {
  // The limits equal the watcher's 12 h and 5 min; the label is expected somewhere in the injected
  // script for the "en" language.
  struct Case {
    bool sign_in;
    Duration limit;
    const char* label;
  };
  for (const Case& c : {Case{false, 12h, "Back to app"}, Case{true, 5min, "Back to sign in"}}) {
    SCOPED_TRACE(c.label);
    Harness h;
    auto start = [&] {
      if (c.sign_in) {
        h.app->StartGoogleAuthBackButton("tavolenda://app/index.html", "en");
      } else {
        h.app->StartNavButtonInjection("tavolenda://app/index.html", "en");
      }
    };
    auto active = [&](const App::PortalWatchers& w) { return c.sign_in ? w.sign_in_button : w.nav_button; };
    // The second call finds the kind's flag already set and returns, so after the task's first
    // sleep exactly one evaluation is recorded.
    start();
    start();
    h.AwaitSleepers(1);
    ASSERT_EQ(h.Evaluations(), 1u) << "the second call started no task";
    EXPECT_EQ(h.Scripts()[0].second, portal::kNavButtonWorld);
    EXPECT_NE(h.Scripts()[0].first.find(c.label), std::string::npos);

    // The task evaluates before each one-second sleep, so waking it once adds exactly one
    // evaluation.
    h.clock.Advance(1s);  // one tick: one evaluation
    h.AwaitSleepers(1);
    EXPECT_EQ(h.Evaluations(), 2u);

    // Just before the limit (the fake clock may wake the task more than once on the way).
    h.clock.Advance(c.limit - 2s);
    // Elapsed time is now 1 s plus the limit minus 2 s, one second short of the end the task
    // computed at its start (for 12 h: 11 h 59 min 59 s), so it still loops.
    h.AwaitSleepers(1);
    EXPECT_TRUE(active(h.app->ActivePortalWatchers()));
    const std::size_t before_limit = h.Evaluations();
    start();  // still one task
    h.AwaitSleepers(1);

    // On this wake the elapsed time reaches the limit; the end check comes right after the sleep,
    // so the task returns before evaluating again and its Finally clears the flag.
    h.clock.Advance(1s);  // the limit: the task ends without another evaluation
    ASSERT_TRUE(h.WaitUntilWatchers([&](const App::PortalWatchers& w) { return !active(w); }));
    EXPECT_EQ(h.Evaluations(), before_limit);
    // A new task evaluates once before its first sleep, which is the single extra evaluation
    // awaited next.
    start();  // and the next call starts a new one
    ASSERT_TRUE(h.WaitFor([&] { return h.EvaluationsLocked() == before_limit + 1; }));
    EXPECT_TRUE(active(h.app->ActivePortalWatchers()));
  }
}

// The throwing main window makes the first evaluation fail; the task's Finally clears the sign-in
// flag while the failure unwinds, and the reported task logs one recovered line under the name
// "auth_return".
TEST(PortalWatchers, AFailureEndsTheTaskAndClearsItsFlag) {
  Harness h;
  std::vector<std::string> lines;
  std::mutex lines_mu;
  diag::SetSinkForTesting([&](const std::string& l) {
    std::lock_guard<std::mutex> g(lines_mu);
    lines.push_back(l);
  });
  h.fail_evaluation = true;
  h.app->StartGoogleAuthBackButton("", "de");
  ASSERT_TRUE(h.WaitUntilWatchers([](const App::PortalWatchers& w) { return !w.sign_in_button; }));
  // Waiting for the tasks ensures the recovery line was written before the diagnostics sink is
  // removed.
  h.app->WaitForTasks();
  diag::SetSinkForTesting(nullptr);
  std::lock_guard<std::mutex> g(lines_mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[PANIC RECOVERED] auth_return"), std::string::npos) << lines[0];
  // A new call starts a new task.
  h.fail_evaluation = false;
  h.app->StartGoogleAuthBackButton("", "de");
  // Checked without waiting because the flag is set under the lock before the task starts.
  EXPECT_TRUE(h.app->ActivePortalWatchers().sign_in_button);
}

// ---- The portal in the main window ----

TEST(NavigateToPortal, OnlyWebAddressesAreShown) {
  struct Case {
    std::string url;
    bool shown;
  };
  // Surrounding spaces are trimmed before the check; a scheme other than http or https, in any
  // letter case, or a bare host without scheme is refused.
  const Case cases[] = {
      {"https://lpis.example.org/", true},
      {" http://127.0.0.1:18480/kdcs/x ", true},
      {"javascript:alert(document.cookie)", false},
      {"JavaScript:location='https://evil.test'", false},
      {"tavolenda://app/index.html", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<p>x</p>", false},
      {"lpis.example.org", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Harness h;
    h.app->NavigateToPortal(c.url, "tavolenda://app/index.html#/access", "en");
    if (c.shown) {
      // The navigation is expected to be the trimmed address as given.
      EXPECT_EQ(h.Navigations(), std::vector<std::string>{std::string(text::TrimSpace(c.url))});
      EXPECT_EQ(h.Logs(), std::vector<std::string>{"info: Opening university portal."});
      EXPECT_TRUE(h.app->ActivePortalWatchers().nav_button);
      EXPECT_EQ(h.app->plans.PortalLanguage(), "en");
    } else {
      EXPECT_TRUE(h.Navigations().empty());
      EXPECT_EQ(h.Logs(), std::vector<std::string>{"error: Invalid portal address."});
      EXPECT_FALSE(h.app->ActivePortalWatchers().nav_button);
      // The language is stored only after the address check passes, so a refused address leaves it
      // empty.
      EXPECT_EQ(h.app->plans.PortalLanguage(), "");
    }
  }
}

// ---- Connection test and URL check ----

TEST(TestSessionConnection, ChecksThePortalPageThroughTheBrowser) {
  struct Case {
    std::string what;
    std::string input;
    std::string requested;  // "" : no request
    bool page_ok;
    bool authenticated;
    bool armed;
    std::string message;
  };
  const Case cases[] = {
      {"empty: the portal origin", "  ", kOrigin, true, true, false, "WebView2: 120ms"},
      {"no scheme", "lpis.example.org/kdcs/", "https://lpis.example.org/kdcs/", true, true, false, "WebView2: 120ms"},
      {"own scheme kept", "HTTP://lpis.example.org/", "HTTP://lpis.example.org/", true, false, false,
       "WebView2: 120ms"},
      {"login page", kOrigin, kOrigin, true, false, false, "WebView2: 120ms"},
      {"unavailable", kOrigin, kOrigin, false, false, false, "University browser check unavailable"},
      {"armed", kOrigin, "", true, true, true, kCampusReadWhileArmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.nav->OnLoad([&](const Token&, const std::string&) -> Result<webfetch::Page> {
      // Advancing the fake clock inside the load makes the measured time exactly 120 ms, which
      // becomes ping_ms and the "120ms" message.
      h.clock.Advance(120ms);
      if (!c.page_ok) return Error::New("navigation failed");
      // A password field at /idp stands for the sign-on page, which the session check judges as
      // not signed in.
      if (!c.authenticated) return webfetch::Page{"<input type=password>", kOrigin + std::string("/idp")};
      return webfetch::Page{kPortalHtml, kPortalPage};
    });
    // Installing a plan makes BeginCampusRead fail, so the result carries only its message and no
    // page is loaded.
    if (c.armed) h.app->plans.Install(Token::Background(h.clock), "owner", "0f8fad5b-d9cb-469f-a165-70867728950e", "");
    portal::Result r = h.app->TestSessionConnection(c.input);
    EXPECT_EQ(r.message, c.message);
    // Only a run that got past the campus read and loaded a page counts as a success; status 200
    // is then set regardless of the session.
    const bool ran = !c.armed && c.page_ok;
    EXPECT_EQ(r.success, ran);
    EXPECT_EQ(r.session_valid, ran && c.authenticated);
    EXPECT_EQ(r.status_code, ran ? 200 : 0);
    EXPECT_EQ(r.ping_ms, ran ? 120 : 0);
    auto calls = h.nav->Calls();
    if (c.requested.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].url, c.requested);
    }
    auto checks = h.Events("lpis_session_check");
    if (ran) {
      ASSERT_EQ(checks.size(), 1u);
      EXPECT_EQ(checks[0]["ok"], c.authenticated);
      EXPECT_EQ(checks[0]["at"], "2027-01-15T08:00:00Z");
    } else {
      EXPECT_TRUE(checks.empty());
    }
  }
}

TEST(CheckUrlReachable, WellFormedAbsoluteURLsOnly) {
  Harness h;
  const std::pair<const char*, bool> cases[] = {
      {"https://lpis.example.org/", true},
      {"http://127.0.0.1:1/x?y", true},
      {"https://no-such-host.invalid", true},
      {"ftp://files.example.org/a", true},
      {"lpis.example.org", false},
      {"/kdcs/SP", false},
      {"mailto:a@example.org", false},
      {"https://", false},
      {"", false},
      {"https://exa mple.org/", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(h.app->CheckUrlReachable(text), want) << text;
}

// ---- Heartbeat against the simulated portal ----

constexpr const char* kHeartbeatScenario = R"({
  "name": "heartbeat",
  "studies": [{"id": "J033561", "code": "J 033 561", "name": "BaWiSo", "short_name": "BaWiSo",
               "plans": [{"id": "12_3", "name": "Studienplan 2023", "sections": []}]}],
  "courses": [],
  "students": [{"login": "h12345678", "password": "demo-anna", "matriculation": "12345678",
                "name": "Anna Berger"}]
})";

// Signs the client in at the sign-on service and redeems the ticket (as the browser would).
void SignIn(const http::Client& client, const testbed::World& world) {
  // Posts the credentials to the sign-on service, then follows the ticket link found in the
  // answer, leaving the session cookies in the given client.
  auto form =
      client.Do(Token::Background(), http::Request::PostForm(world.SignOnOrigin() + "/idp/login",
                                                             {{"username", "h12345678"}, {"password", "demo-anna"}}));
  ASSERT_TRUE(form.ok()) << form.error().Message();
  std::smatch m;
  // Captures the first http URL in the body that ends in /einstieg?ticket= with a ticket of
  // letters, digits and dashes.
  ASSERT_TRUE(std::regex_search(form->body, m, std::regex("(http://[^\"'<> ]*/einstieg\\?ticket=[A-Za-z0-9-]+)")));
  auto entry = client.Do(Token::Background(), http::Request::Get(m[1].str()));
  ASSERT_TRUE(entry.ok()) << entry.error().Message();
}

TEST(SessionHeartbeat, OnlyAnAnswerOfTheSessionKeepsItAlive) {
  struct Case {
    std::string what;
    bool sign_in;
    const char* fault;  // JSON of a fault on the portal's root, or null
    std::string want;
  };
  // Without sign-in the portal answers with its sign-on page, which IsExpired recognises, so even
  // a successful status counts as a failed beat.
  const Case cases[] = {
      {"signed in", true, nullptr, "info: Heartbeat: Session kept alive successfully."},
      {"refused", true, R"({"route": "any", "kind": "status", "status": 503})", "error: Heartbeat failed!"},
      {"dropped", true, R"({"route": "any", "kind": "drop"})", "error: Heartbeat failed!"},
      {"expired: the sign-on page", false, nullptr, "error: Heartbeat failed!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto world = testbed::World::FromJson(kHeartbeatScenario);
    ASSERT_TRUE(world.ok()) << world.error().Message();
    Harness h;
    // Signing in through the application's own client gives the heartbeat the session cookies it
    // sends.
    if (c.sign_in) SignIn(*h.app->http_client, **world);
    h.app->SetUserAgent("TavolendaTest/1.0");
    if (c.fault) {
      ASSERT_TRUE((*world)->ArmFaultJson(c.fault).ok());
    }
    (*world)->ClearRequests();
    const std::size_t logs = h.LogCount();

    h.app->StartSessionHeartbeat((*world)->PortalURL());
    // The second call finds heartbeat_active_ set and starts no second task.
    h.app->StartSessionHeartbeat((*world)->PortalURL());
    h.AwaitSleepers(1);
    // The task sleeps a full interval before its first request.
    EXPECT_TRUE((*world)->Requests().empty()) << "the first beat comes after the interval";
    // Exactly one heartbeat interval, so the task makes one beat and then sleeps again.
    h.clock.Advance(15min);
    for (int i = 0; i < 6000 && h.LogCount() == logs; ++i) std::this_thread::sleep_for(10ms);
    auto all = h.Logs();
    ASSERT_EQ(all.size(), logs + 1);
    EXPECT_EQ(all.back(), c.want);
    auto requests = (*world)->Requests();
    ASSERT_FALSE(requests.empty());
    // The header comes from the user agent set on the application just before.
    EXPECT_EQ(requests[0].user_agent, "TavolendaTest/1.0");
    if (c.sign_in && !c.fault) {
      // The simulated portal attributes the beat to the signed-in student, showing the session
      // cookies were sent.
      EXPECT_EQ(requests.back().student, "h12345678");
    }
    // A failed beat only logs; the task keeps looping, so the flag stays set.
    EXPECT_TRUE(h.app->ActivePortalWatchers().heartbeat);
  }
}

TEST(SessionHeartbeat, AnAddressThatFormsNoRequestEndsTheTask) {
  for (const char* bad : {"", "lpis.example.org", "javascript:void(0)", "https://"}) {
    SCOPED_TRACE(bad);
    Harness h;
    // Each address fails the http/https-with-host check, so the task returns at once without a log
    // and its Finally clears the flag.
    h.app->StartSessionHeartbeat(bad);
    ASSERT_TRUE(h.WaitUntilWatchers([](const App::PortalWatchers& w) { return !w.heartbeat; }));
    EXPECT_TRUE(h.Logs().empty());
  }
}

// ---- Cookies ----

void WriteStore(const fs::path& file, const std::vector<std::string>& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // Rows give name, value, host, path, expiry, isSecure and isHttpOnly; the other columns stay at
  // their defaults.
  std::string sql =
      "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path TEXT, expiry "
      "INTEGER, lastAccessed INTEGER, isSecure INTEGER, isHttpOnly INTEGER, sameSite INTEGER);";
  for (const auto& r : rows) {
    sql += "INSERT INTO moz_cookies (name, value, host, path, expiry, isSecure, isHttpOnly) VALUES (" + r + ");";
  }
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

using Jar = std::vector<std::tuple<std::string, std::string, std::string>>;
// Sorted triples make the comparison independent of the order the client lists its cookies in.
Jar JarOf(const http::Client& c) {
  Jar out;
  for (const auto& k : c.Cookies()) out.emplace_back(k.domain, k.name, k.value);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExtractNativeCookies, FourOutcomesAndAStoreThatIsUntouchedOnFailure) {
  // An expiry far beyond the fake clock's start, so these cookies are unexpired when extracted.
  const std::string future = "1900000000";
  const std::string sid = "'LPIS_SID', 'sid-value', 'lpis.example.org', '/', " + future + ", 1, 1";
  // Its .example.org domain matches both origins: the success message counts 3 cookies because it
  // lies in both the target and the sign-on set, while the client stores it once, giving 2 added
  // entries.
  const std::string idp = "'wu_idp', 'idp-value', '.example.org', '/idp', " + future + ", 1, 1";
  const std::string other = "'x', 'y', 'other.test', '/', " + future + ", 0, 0";
  // A NULL host makes the row fail to scan, so two of these give the "2 row(s) failed" message.
  const std::string broken = "'b', 'v', NULL, '/', 0, 0, 0";
  // The client refuses a value containing ";", so the sign-on store fails after the target's
  // succeeded and everything is rolled back.
  const std::string bad_value = "'wu_idp', 'a;b', 'login.example.org', '/idp', " + future + ", 1, 1";
  struct Case {
    std::string what;
    std::vector<std::string> rows;  // none: no store at all; {"!"}: a damaged file
    bool want;
    std::vector<std::string> logs;  // after "info: Extracting ..."
    Jar added;
  };
  // In "nothing for the target" a sign-on cookie exists but is never stored alone; in "no store"
  // only the message's prefix is fixed because the rest is system error text.
  const Case cases[] = {
      {"target and sign-on",
       {sid, idp, other},
       true,
       {"success: Successfully extracted and decrypted 3 cookies."},
       {{"example.org", "wu_idp", "idp-value"}, {"lpis.example.org", "LPIS_SID", "sid-value"}}},
      {"nothing for the target",
       {other, "'w', 'v', 'login.example.org', '/', " + future + ", 0, 0"},
       false,
       {"error: No cookies found in database!"},
       {}},
      {"failed rows",
       {other, broken, broken},
       false,
       {"error: No cookies found in database! (2 row(s) failed to scan/decrypt - possibly a master key mismatch)"},
       {}},
      {"no store", {}, false, {"error: Error reading master key: opening cookie database: "}, {}},
      {"damaged store",
       {"!"},
       false,
       {"error: Error reading master key: querying cookies table: file is not a database"},
       {}},
      {"sign-on cookie refused",
       {sid, bad_value},
       false,
       {"error: Error reading master key: storing cookies: set cookies for login.example.org: invalid cookie "
        "\"wu_idp\": value"},
       {}},
  };
  for (const Case& c : cases) {
    // Quiet mode suppresses every log, including the opening info line, while the result and the
    // client's cookies must match the loud run.
    for (bool quiet : {false, true}) {
      SCOPED_TRACE(c.what + (quiet ? " (quiet)" : ""));
      Harness h;
      const fs::path store = h.Dir() / "webview" / platform::kCookieStoreFile;
      // 2048 bytes of text are not an SQLite file, giving the "file is not a database" error.
      if (c.rows.size() == 1 && c.rows[0] == "!") {
        std::ofstream(store) << std::string(2048, 'x');
        fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write);
      } else if (!c.rows.empty()) {
        WriteStore(store, c.rows);
      }
      // A cookie the client already has stays as it is whatever happens.
      http::Cookie kept{"seen", "before", "lpis.example.org", "/", std::nullopt, false, false, true};
      ASSERT_FALSE(h.app->http_client->SetCookies(kOrigin, {kept}));
      const Jar before = JarOf(*h.app->http_client);

      EXPECT_EQ(h.app->ExtractNativeCookies(std::string(kOrigin) + "/kdcs/", quiet), c.want);
      std::vector<std::string> logs = h.Logs();
      if (quiet) {
        EXPECT_TRUE(logs.empty());
      } else {
        ASSERT_EQ(logs.size(), 1 + c.logs.size());
        EXPECT_EQ(logs[0], "info: Extracting native HttpOnly Session-Cookies...");
        // rfind at position 0 is a starts-with test, letting a message carry more text after the
        // expected prefix.
        for (std::size_t i = 0; i < c.logs.size(); ++i) EXPECT_EQ(logs[i + 1].rfind(c.logs[i], 0), 0u) << logs[i + 1];
        for (const auto& l : logs) {
          EXPECT_EQ(l.find("sid-value"), std::string::npos) << "values are never shown";
          EXPECT_EQ(l.find("idp-value"), std::string::npos);
        }
      }
      Jar want = before;
      want.insert(want.end(), c.added.begin(), c.added.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(JarOf(*h.app->http_client), want);
      // Whatever the outcome, the temporary copy of the store is expected to be gone.
      EXPECT_FALSE(fs::exists(h.Dir() / "copy.db"));
    }
  }
}

}  // namespace
}  // namespace tav::app
