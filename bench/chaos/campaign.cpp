// One campaign run (see campaign.h).
#include "campaign.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "app/app.h"
#include "base/crypto/crypto.h"
#include "base/timeutil/timeutil.h"
#include "enroll_world.h"
#include "testbed/services/account_backend.h"

// `environ` is handed to `posix_spawn` in RunKilled, so the child process gets this process's
// environment unchanged.
extern char** environ;

namespace tav::chaos {

namespace {

using namespace std::chrono_literals;
using httpnavigator::kBackup;
using httpnavigator::kWished;
using nlohmann::json;

// The only user StartPortal adds to the account backend. The credential issued for it is used both
// to start the plan and, in the kill mode, to recover it.
constexpr const char* kOwner = "5d7b2e4a-1111-4c1a-9a55-00000000c4a0";
// One key used on both sides: StartPortal gives it to the account backend's options, and ProfileOf
// puts it in the application's profile.
constexpr const char* kApiKey = "sb_publishable_chaos";
// Upper bound AwaitEnd waits for a run before cancelling it. A run that ends normally never
// reaches it.
constexpr Duration kRunLimit = 150s;

// Whole milliseconds with an explicit sign for non-negative values; duration_cast truncates toward
// zero. For example, 1.5s gives "+1500ms", -250ms gives "-250ms" and zero gives "+0ms".
std::string Ms(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return (ms >= 0 ? "+" : "") + std::to_string(ms) + "ms";
}

// For example "free=0/30 waitlist=2/5 filled@+120ms". The waiting list part appears only when a
// capacity was drawn, and the fill time only when one is set.
std::string DescribeCourse(const DrawnCourse& c) {
  std::string s = "free=" + std::to_string(c.free) + "/" + std::to_string(c.total);
  if (c.waitlist > 0) s += " waitlist=" + std::to_string(c.waitlist_taken) + "/" + std::to_string(c.waitlist);
  if (c.fill_at) s += " filled@" + Ms(*c.fill_at);
  return s;
}

// Only records whether it is enabled. Enable and Disable always succeed, so the application never
// touches the machine's power settings during a run.
class QuietPower final : public platform::PowerRequest {
 public:
  Error Enable() override {
    active_ = true;
    return Error();
  }
  Error Disable() override {
    active_ = false;
    return Error();
  }
  bool Active() const override { return active_; }

 private:
  std::atomic<bool> active_{false};
};

// Drops every notification and reports success.
class QuietNotifier final : public platform::Notifier {
 public:
  Error Show(const std::string&, const std::string&) override { return Error(); }
};

// The course numbers of the result page's "Kurs" row.
std::vector<std::string> ResultCourses(const std::string& html) {
  // The exact markup of the result page's label/value pair. If it is absent, the function returns
  // an empty list.
  const std::string marker = "<span class=\"label\">Kurs</span><span class=\"value\">";
  std::vector<std::string> out;
  auto at = html.find(marker);
  if (at == std::string::npos) return out;
  at += marker.size();
  // Without a closing span, the rest of the page is taken as the row's text.
  const auto end = html.find("</span>", at);
  const std::string text = html.substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::size_t pos = 0;
  // Splits on ", ": "A, B" gives {"A", "B"}. An empty row gives one empty string, and a trailing
  // ", " gives a trailing empty entry, because the loop also runs when pos equals the size.
  while (pos <= text.size()) {
    auto comma = text.find(", ", pos);
    out.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 2;
  }
  return out;
}

// One course entry for the scenario world. Type, title and ECTS are fixed; seats and waiting list
// come from the draw. The "+1h"/"+7d" window is later replaced by Unleash through SetWindow.
std::string CourseScenarioJson(const char* number, const DrawnCourse& c) {
  return json{{"number", number}, {"type", "PI"},   {"title", "Marketing"},   {"ects", 4},
              {"seats", c.total}, {"free", c.free}, {"waitlist", c.waitlist}, {"waitlist_taken", c.waitlist_taken},
              {"opens", "+1h"},   {"closes", "+7d"}}
      .dump();
}

// The application's emitted events in emission order. They are appended by the hooks that Collect
// and Options install and read by AwaitEnd, ReportedOf and Trace; every access holds `mu`.
struct Collected {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  // First terminal event (success, fail or uncertain) in emission order, returned by value so the
  // caller can use it after the lock is released.
  std::optional<std::pair<std::string, json>> Terminal() {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& e : events) {
      if (e.first == "snipe_success" || e.first == "snipe_fail" || e.first == "snipe_uncertain") return e;
    }
    return std::nullopt;
  }
  // Message of the most recent "log" event. It is empty when there is none or when that event has
  // no message.
  std::string LastLog() {
    std::lock_guard<std::mutex> g(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->first == "log") return it->second.value("message", "");
    }
    return "";
  }
};

// What the student was shown. No terminal event leaves a default Reported. Success parses the
// result page, fail gives kFailed, and the only remaining terminal name, uncertain, gives
// kUncertain plus its target course when named.
Reported ReportedOf(const std::optional<std::pair<std::string, json>>& terminal) {
  Reported r;
  if (!terminal) return r;
  const auto& [name, payload] = *terminal;
  if (name == "snipe_success") {
    // A non-string payload becomes an empty page, so it counts as kSuccess with no course numbers,
    // since ResultCourses finds no marker.
    const std::string html = payload.is_string() ? payload.get<std::string>() : "";
    r.kind = html.find("data-enrollment-outcome=\"waitlisted\"") != std::string::npos ? Reported::Kind::kWaitlisted
                                                                                      : Reported::Kind::kSuccess;
    r.courses = ResultCourses(html);
  } else if (name == "snipe_fail") {
    r.kind = Reported::Kind::kFailed;
  } else {
    r.kind = Reported::Kind::kUncertain;
    if (payload.is_object() && payload.value("targetLv", "") != "") r.courses = {payload.value("targetLv", "")};
  }
  return r;
}

}  // namespace

// Every value comes from one generator seeded with `seed`, so a seed reproduces its scenario
// exactly. Adding, removing or reordering a draw shifts every value drawn after it.
Scenario Draw(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // pick(n) is uniform over 0..n-1. ms(lo, hi) is uniform over lo..hi milliseconds, both ends
  // included.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto ms = [&](int lo, int hi) {
    return Duration(std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng)));
  };
  Scenario s;
  s.seed = seed;
  // Answer styles are weighted 9/20 row, 7/20 page and 4/20 unrecognized.
  const int style = pick(20);
  s.answers = style < 9 ? "row" : style < 16 ? "page" : "unrecognized";
  s.portal_offset = ms(-2000, 2000);
  s.reference_error = ms(-400, 400);
  // Round trip of 2 to 61 ms.
  s.ping_ms = 2 + pick(60);
  s.lead = ms(7000, 9000);
  // Draws one course: 3 in 10 are full (no waiting list, a 5-place list with 0-4 taken, or a full
  // list), 2 in 10 have one free seat, and the rest keep 30 of 30 free. The total stays 30 in
  // every case.
  auto course = [&] {
    DrawnCourse c;
    const int kind = pick(10);
    if (kind < 3) {
      c.free = 0;
      const int list = pick(3);
      if (list == 1) {
        c.waitlist = 5;
        c.waitlist_taken = pick(5);
      } else if (list == 2) {
        c.waitlist = 5;
        c.waitlist_taken = 5;
      }
    } else if (kind < 5) {
      c.free = 1;
    }
    // A course with seats loses them 0-400 ms after the opening with chance 1/4. A full course
    // still without a list gets an empty 5-place one with chance 1/3.
    if (c.free > 0 && pick(4) == 0) c.fill_at = ms(0, 400);
    if (c.free == 0 && c.waitlist == 0 && pick(3) == 0) c.waitlist = 5;
    return c;
  };
  s.wished = course();
  s.backup = course();
  s.with_backup = pick(2) == 0;
  // Zero to three fault draws. A draw of case 6 adds no fault, so `faults` can be shorter than
  // `faults`, and a later case 6 overwrites an earlier expiry.
  const int faults = pick(4);
  for (int i = 0; i < faults; ++i) {
    DrawnFault f;
    f.from = ms(-1500, 1500);
    // Windows start within 1.5 s either side of the opening and last 0.5-8 s. For example, from
    // -1200 ms with length 3000 ms gives until +1800 ms.
    f.until = f.from + ms(500, 8000);
    f.spec.count = 1;
    // The route is register 4/8, listing 2/8, plan 1/8 and any 1/8. Only register faults can get
    // skip 1 (chance 1/4), and only they can be after_processing.
    const int route = pick(8);
    const bool on_register = route < 4;
    f.spec.route = on_register ? "register" : route < 6 ? "listing" : route == 6 ? "plan" : "any";
    if (on_register) f.spec.skip = pick(4) == 0 ? 1 : 0;
    // Cases 4 and 5 force the listing route, and cases 7 and up force the root route with 503,
    // whatever route was drawn above.
    switch (pick(8)) {
      case 0:
        f.spec.kind = testbed::FaultKind::kStatus;
        f.spec.status = std::array<int, 3>{503, 429, 403}[static_cast<std::size_t>(pick(3))];
        f.spec.after_processing = on_register && pick(2) == 0;
        f.spec.count = 1 + pick(2);
        break;
      case 1:
        f.spec.kind = testbed::FaultKind::kDrop;
        f.spec.after_processing = on_register && pick(2) == 0;
        break;
      case 2:
        f.spec.kind = testbed::FaultKind::kDelay;
        // One delay in eight is 16 s; the rest are 100-2500 ms.
        f.spec.duration = pick(8) == 0 ? Duration(16s) : ms(100, 2500);
        f.spec.count = 1 + pick(2);
        break;
      case 3:
        f.spec.kind = testbed::FaultKind::kSlow;
        f.spec.duration = ms(200, 2000);
        break;
      case 4:
        f.spec.kind = testbed::FaultKind::kFormChange;
        f.spec.route = "listing";
        f.spec.after = ms(10, 400);
        f.spec.count = 1 + pick(2);
        break;
      case 5:
        f.spec.kind = testbed::FaultKind::kOtherStudent;
        f.spec.route = "listing";
        break;
      case 6:
        // `continue` skips the push, so this draw's window and route are discarded, though their
        // picks were still taken from the stream.
        s.expire_at = ms(-2500, 3000);
        continue;
      default:
        f.spec.kind = testbed::FaultKind::kStatus;
        f.spec.route = "root";
        f.spec.status = 503;
        break;
    }
    s.faults.push_back(f);
  }
  return s;
}

std::string Scenario::Describe() const {
  // One log line. For example, a fault reads "fault(register status 503 after_processing x2
  // -1200ms..+1800ms)". The seed and lead are not part of it.
  std::string s = "answers=" + answers + " portal_clock=" + Ms(portal_offset) +
                  " reference_error=" + Ms(reference_error) + " ping=" + std::to_string(ping_ms) + "ms wished(" +
                  DescribeCourse(wished) + ")";
  if (with_backup) s += " backup(" + DescribeCourse(backup) + ")";
  for (const DrawnFault& f : faults) {
    s += " fault(" + f.spec.route + " ";
    switch (f.spec.kind) {
      case testbed::FaultKind::kStatus:
        s += "status " + std::to_string(f.spec.status) + (f.spec.after_processing ? " after_processing" : "");
        break;
      case testbed::FaultKind::kDrop:
        s += std::string("drop") + (f.spec.after_processing ? " after_processing" : "");
        break;
      case testbed::FaultKind::kDelay:
        s += "delay " + Ms(f.spec.duration);
        break;
      case testbed::FaultKind::kSlow:
        s += "slow " + Ms(f.spec.duration);
        break;
      case testbed::FaultKind::kFormChange:
        s += "form_change " + Ms(f.spec.after);
        break;
      case testbed::FaultKind::kOtherStudent:
        s += "other_student";
        break;
      default:
        s += "other";
        break;
    }
    s += " x" + std::to_string(f.spec.count) + (f.spec.skip > 0 ? " skip " + std::to_string(f.spec.skip) : "") + " " +
         Ms(f.from) + ".." + Ms(f.until) + ")";
  }
  if (expire_at) s += " session_expiry@" + Ms(*expire_at);
  return s;
}

namespace {

// What the application side of a run needs to know of the portal side.
struct PlanArgs {
  std::string portal_origin;
  std::string signon_url;
  std::string login;
  std::string password;
  std::string accounts_url;
  std::string credential;
  std::string journal_dir;
  std::string start_time;  // Vienna wall-clock text of the opening
  // These three end up in the scheduling-clock hook and the start request, not in the portal.
  bool with_backup = false;
  std::int64_t ping_ms = 10;
  std::int64_t reference_error_ms = 0;
};

// Must stay in step with PlanArgsFromJson, which requires every key written here. This is how the
// kill mode passes the arguments to its child on the command line.
json ToJson(const PlanArgs& a) {
  return json{{"portal_origin", a.portal_origin},
              {"signon_url", a.signon_url},
              {"login", a.login},
              {"password", a.password},
              {"accounts_url", a.accounts_url},
              {"credential", a.credential},
              {"journal_dir", a.journal_dir},
              {"start_time", a.start_time},
              {"with_backup", a.with_backup},
              {"ping_ms", a.ping_ms},
              {"reference_error_ms", a.reference_error_ms}};
}

Result<PlanArgs> PlanArgsFromJson(const std::string& text) {
  // Parsed without exceptions: malformed text yields a discarded value, which fails the object
  // check. Missing keys or wrong types throw json::exception, caught below.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return Error::New("plan arguments: not a JSON object");
  PlanArgs a;
  try {
    a.portal_origin = j.at("portal_origin").get<std::string>();
    a.signon_url = j.at("signon_url").get<std::string>();
    a.login = j.at("login").get<std::string>();
    a.password = j.at("password").get<std::string>();
    a.accounts_url = j.at("accounts_url").get<std::string>();
    a.credential = j.at("credential").get<std::string>();
    a.journal_dir = j.at("journal_dir").get<std::string>();
    a.start_time = j.at("start_time").get<std::string>();
    a.with_backup = j.at("with_backup").get<bool>();
    a.ping_ms = j.at("ping_ms").get<std::int64_t>();
    a.reference_error_ms = j.at("reference_error_ms").get<std::int64_t>();
  } catch (const json::exception& e) {
    return Errorf("plan arguments: %s", std::string(e.what()));
  }
  return a;
}

// The application side of a run: the signed-in navigator, the application object and what it
// emitted.
struct AppSide {
  std::shared_ptr<httpnavigator::HttpNavigator> nav;
  // Hooks capture copies of this pointer, so the event list lives as long as any hook the
  // application holds.
  std::shared_ptr<Collected> collected = std::make_shared<Collected>();
  std::unique_ptr<app::App> app;
  std::string plan_id;
};

// side.nav must already be set: the hooks copy the pointer now and dereference it on every later
// call. The catalog, preflight and enrollment all use that one signed-in navigator, with no
// catalog cache and maintenance always reported as off.
app::AppOptions Options(const PlanArgs& a, const AppSide& side, const std::string& catalog_root) {
  app::AppOptions options;
  options.journal_dir = runjournal::FixedDir(a.journal_dir);
  options.power = std::make_unique<QuietPower>();
  options.notifier = std::make_unique<QuietNotifier>();
  options.catalog_navigator = side.nav;
  options.catalog_root_url = catalog_root;
  options.catalog_cache_dir = "";
  options.hooks.check_maintenance = [](const Token&) -> Result<bool> { return false; };
  // The reference clock, off from real time by the drawn error (this machine keeps real time).
  options.hooks.check_scheduling_clock = [a](const Token&, const http::Client*, std::string_view, std::string_view) {
    universitytime::Result r;
    r.success = true;
    r.clock_valid = true;
    r.clock_source = "ptb";
    r.ping_ms = a.ping_ms;
    r.time_delta_ms = a.reference_error_ms;
    // The measurement is stamped with the moment of each call, so the drawn error is the only
    // offset the application sees.
    r.clock_measured_at = SystemClock().Now();
    return r;
  };
  auto nav = side.nav;
  options.hooks.preflight = [nav](const Token& token, const std::string& url, const std::string& lv) {
    return coursepage::PreflightCheck(token, *nav, url, lv);
  };
  auto collected = side.collected;
  options.hooks.run_enroll = [nav, collected](const Token& token, enroll::Events& events,
                                              const enroll::Params& params) {
    // Same parameters, plus a debug sink that records each line as a "debug" event for the trace.
    enroll::Params traced = params;
    traced.debug = [collected](const std::string& line) {
      std::lock_guard<std::mutex> g(collected->mu);
      collected->events.emplace_back("debug", line);
    };
    enroll::Run(token, *nav, events, traced);
  };
  return options;
}

// Points the application at the test account backend and the test portal. The name is fixed as
// "staging".
environment::Profile ProfileOf(const PlanArgs& a) {
  environment::Profile profile;
  profile.name = "staging";
  profile.supabase_url = a.accounts_url;
  profile.supabase_key = kApiKey;
  profile.lpis_origin = a.portal_origin;
  return profile;
}

void Collect(AppSide& side) {
  auto collected = side.collected;
  // Replaces the application's emit_event. Events emitted before this call are not collected.
  side.app->emit_event = [collected](const std::string& name, const json& payload) {
    std::lock_guard<std::mutex> g(collected->mu);
    collected->events.emplace_back(name, payload);
  };
}

// Signs in, loads the course catalog and starts the plan, as the student would in the application.
Error StartPlanThroughApp(const PlanArgs& a, AppSide& side) {
  // The navigator signs in before the application exists, because Options takes the landing page
  // URL as the catalog root.
  auto created = httpnavigator::HttpNavigator::New();
  if (!created.ok()) return Errorf("navigator: %s", created.error().Message());
  side.nav = std::move(*created);
  auto landing = side.nav->SignIn(Token::Background(), a.signon_url, a.login, a.password);
  if (!landing.ok()) return Errorf("sign-in: %s", landing.error().Message());
  side.app = app::NewApp(ProfileOf(a), SystemClock(), Options(a, side, landing->url));
  Collect(side);
  auto catalog = side.app->LoadCourseCatalog();
  if (!catalog.ok()) return Errorf("catalog: %s", catalog.error().Message());
  std::string target_url;
  // If several catalog entries carry the wished number, the last one wins; with none, the start
  // fails.
  for (const auto& c : catalog->courses) {
    if (c.number == kWished) target_url = c.target_url;
  }
  if (target_url.empty()) return Error::New("catalog: the wished course is not listed");
  auto uuid = crypto::NewUuidV4();
  if (!uuid.ok()) return Errorf("plan id: %s", uuid.error().Message());
  app::StartPlanRequest request;
  request.access_token = a.credential;
  request.target_url = target_url;
  request.start_time = a.start_time;
  request.target_lv = kWished;
  if (a.with_backup) {
    // The backup shares the wished course's target URL and differs only in course number.
    request.fallback_url = target_url;
    request.fallback_lv = kBackup;
  }
  request.plan_id = uuid->String();
  app::StartPlanResult start = side.app->StartPlan(request);
  // The failure text joins StartPlan's code with the last log message, which usually says why.
  if (!start.started) return Errorf("plan start: %s: %s", start.code, side.collected->LastLog());
  // Set only after a successful start; JournalOf and ChildMain's "started" line rely on it.
  side.plan_id = request.plan_id;
  return Error();
}

// Waits until the run has ended (the run ends by itself; the limit only keeps a hung run from
// stopping the campaign); false when it had to be cancelled.
bool AwaitEnd(AppSide& side, const std::string& credential) {
  const auto limit = std::chrono::steady_clock::now() + kRunLimit;
  // Both conditions are needed: the terminal event can arrive while enrollment is still winding
  // down. The loop polls every 50 ms until both hold or the limit passes.
  while ((!side.collected->Terminal() || side.app->IsEnrollmentActive()) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(50ms);
  }
  // A run counts as hung only if enrollment is still active after the wait. Cancelling uses the
  // plan's credential.
  const bool hung = side.app->IsEnrollmentActive();
  if (hung) side.app->CancelAutoEnrollment(credential);
  // Waits for the application's background work in both cases, so the journal is settled before
  // the caller reads it.
  side.app->WaitForTasks();
  return !hung;
}

// The portal side of a run: the world, the account backend and the student's credential.
struct PortalSide {
  std::unique_ptr<testbed::World> world;
  std::unique_ptr<testbed::AccountBackend> accounts;
  std::string credential;
  testbed::StudentInfo student;
  WallTime opening{};
  // Timed threads from Unleash. The destructor joins them, because destroying a joinable
  // std::thread terminates the program.
  std::vector<std::thread> helpers;

  ~PortalSide() { Join(); }
  void Join() {
    for (auto& t : helpers) {
      if (t.joinable()) t.join();
    }
  }
};

// Builds the world from the two course entries and the answer style, shifts its clock, and starts
// the account backend with the owner and a credential. It takes the world's first student and
// fixes the opening `lead` ahead.
Error StartPortal(const Scenario& s, PortalSide& p) {
  // Wished first, then backup; both are always present even when the backup is not used.
  std::string courses = "[" + CourseScenarioJson(kWished, s.wished) + "," + CourseScenarioJson(kBackup, s.backup) + "]";
  auto world = testbed::World::FromJson(httpnavigator::EnrollScenario(courses, s.answers));
  if (!world.ok()) return Errorf("world: %s", world.error().Message());
  p.world = std::move(*world);
  p.world->MoveClock(s.portal_offset);
  testbed::AccountBackend::Options account_options;
  account_options.api_key = kApiKey;
  auto accounts = testbed::AccountBackend::Start(account_options);
  if (!accounts.ok()) return Errorf("account backend: %s", accounts.error().Message());
  p.accounts = std::move(*accounts);
  p.accounts->AddUser({kOwner, "chaos@example.test", SystemClock().Now().wall});
  p.credential = p.accounts->IssueToken(kOwner);
  p.student = p.world->StudentAt(0);
  p.opening = httpnavigator::OpeningAhead(*p.world, s.lead);
  return Error();
}

PlanArgs ArgsFor(const Scenario& s, const PortalSide& p, const std::filesystem::path& work_dir) {
  PlanArgs a;
  a.portal_origin = p.world->PortalOrigin();
  a.signon_url = p.world->SignOnURL();
  a.login = p.student.login;
  a.password = p.student.password;
  a.accounts_url = p.accounts->BaseUrl();
  a.credential = p.credential;
  // The journal lives under work_dir/runs. In the kill mode, the fresh application finds it again
  // through the same args.journal_dir.
  a.journal_dir = (work_dir / "runs").string();
  a.start_time = httpnavigator::ViennaText(p.opening);
  a.with_backup = s.with_backup;
  a.ping_ms = s.ping_ms;
  // Truncated to whole milliseconds for the clock hook.
  a.reference_error_ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.reference_error).count();
  return a;
}

// Once the plan is armed: the drawn opening, seats, faults and clock jump.
void Unleash(const Scenario& s, PortalSide& p) {
  testbed::World& w = *p.world;
  const WallTime opening = p.opening;
  // Both courses open at the opening and close a day later. Failures are ignored here, as they are
  // for ArmFault.
  for (const char* lv : {kWished, kBackup}) (void)w.SetWindow(lv, opening, opening + 24h);
  for (const DrawnFault& f : s.faults) {
    testbed::FaultSpec spec = f.spec;
    // Relative fault windows become absolute portal wall times. For example, with an opening at T,
    // from -1200 ms becomes T - 1.2 s.
    spec.from = opening + std::chrono::duration_cast<WallTime::duration>(f.from);
    spec.until = opening + std::chrono::duration_cast<WallTime::duration>(f.until);
    (void)w.ArmFault(spec);
  }
  // Runs fn on a helper thread at the monotonic moment that the world maps to opening + after. The
  // threads hold `w` by reference, so the world must outlive them; PortalSide's Join and
  // destructor ensure that.
  auto at_opening = [&](Duration after, std::function<void()> fn) {
    const MonoTime when = w.MonoFor(opening + std::chrono::duration_cast<WallTime::duration>(after));
    p.helpers.emplace_back([when, fn = std::move(fn)] {
      std::this_thread::sleep_until(when);
      fn();
    });
  };
  const std::pair<const char*, const DrawnCourse*> drawn[] = {{kWished, &s.wished}, {kBackup, &s.backup}};
  for (const auto& [lv, c] : drawn) {
    if (!c->fill_at) continue;
    const int total = c->total;
    const std::string number = lv;
    // The scenario's "last seats go to others": at fill_at the course's seats are set with 0 and
    // its unchanged total.
    at_opening(*c->fill_at, [&w, number, total] { (void)w.SetSeats(number, 0, total); });
  }
  // The portal's clock jumps 31 minutes forward at expire_at, past the session idle time.
  if (s.expire_at) at_opening(*s.expire_at, [&w] { w.MoveClock(31min); });
}

// The portal's record of the run.
Result<RunRecord> PortalRecord(const Scenario& s, const PortalSide& p) {
  RunRecord record;
  record.student = p.student.login;
  for (const char* lv : {kWished, kBackup}) {
    auto state = p.world->Course(lv);
    if (!state.ok()) return state.error();
    CourseTruth truth;
    truth.number = lv;
    truth.opens = state->opens;
    // Registered or waitlisted means the student's login appears in that course's list at least
    // once.
    truth.registered = std::count(state->registered.begin(), state->registered.end(), p.student.login) > 0;
    truth.waitlisted = std::count(state->waitlisted.begin(), state->waitlisted.end(), p.student.login) > 0;
    // The same for both courses, since only the answer style decides it.
    truth.recognizable = s.answers != "unrecognized";
    record.courses.push_back(truth);
  }
  record.requests = p.world->Requests();
  return record;
}

std::optional<JournalFinal> JournalOf(app::App& app, const std::string& plan_id) {
  auto found = app.journal->Find(plan_id);
  // No entry is reported whether the lookup failed or simply found nothing.
  if (!found.ok() || !found->found) return std::nullopt;
  const runjournal::Entry& e = found->entry;
  return JournalFinal{e.state, e.outcome, e.failure_code, e.target_lv, e.waitlisted_lvs};
}

// `collected` is null in the kill mode, where the child's events are out of reach. Event payloads
// are cut to 200 characters plus "...", only requests to the portal service are listed, and the
// opening comes last.
void Trace(RunOutcome& out, const std::shared_ptr<Collected>& collected, const RunRecord& record, WallTime opening) {
  if (collected) {
    std::lock_guard<std::mutex> g(collected->mu);
    for (const auto& [name, payload] : collected->events) {
      std::string text = payload.is_string() ? payload.get<std::string>() : payload.dump();
      if (text.size() > 200) text = text.substr(0, 200) + "...";
      out.trace.push_back(name + ": " + text);
    }
  }
  for (const auto& r : record.requests) {
    if (r.service != "portal") continue;
    std::string lv;
    for (const auto& [k, v] : r.form) {
      // If the form carries several LV fields, the last one is shown.
      if (k == "LV") lv = v;
    }
    out.trace.push_back(Sprintf("portal #%d %s %s at %s status %d%s%s%s", static_cast<std::int64_t>(r.seq), r.method,
                                r.route.empty() ? r.path : r.route, timeutil::FormatRFC3339Nano(r.arrival_portal),
                                static_cast<std::int64_t>(r.status), lv.empty() ? "" : " LV " + lv,
                                r.outcome.empty() ? "" : " -> " + r.outcome,
                                r.fault.empty() ? "" : " fault " + r.fault));
  }
  out.trace.push_back("opening " + timeutil::FormatRFC3339Nano(opening));
}

double SecondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Creates the folder if needed and restricts it to the owner (0700) even when it already existed.
// Any failure reports only the path.
Error PrivateFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), 0700) != 0) return Errorf("work folder: %s", dir.string());
  return Error();
}

}  // namespace

RunOutcome RunScenario(const Scenario& s, const std::filesystem::path& work_dir) {
  RunOutcome out;
  const auto started = std::chrono::steady_clock::now();
  // Returns a copy of `out` with the setup error and elapsed time, so the run gets no verdict.
  auto fail_setup = [&](const Error& why) {
    out.setup_error = why.Message();
    out.seconds = SecondsSince(started);
    return out;
  };
  if (Error err = PrivateFolder(work_dir)) return fail_setup(err);
  PortalSide portal;
  if (Error err = StartPortal(s, portal)) return fail_setup(err);
  const PlanArgs args = ArgsFor(s, portal, work_dir);
  AppSide side;
  if (Error err = StartPlanThroughApp(args, side)) return fail_setup(err);
  // Only after the plan is armed: the window, seats, faults and clock jump are set once the
  // application has started its plan.
  Unleash(s, portal);
  const bool ended = AwaitEnd(side, portal.credential);
  // Blocks until every scheduled helper has fired (an expiry can be up to 3 s after the opening),
  // so the record below includes their effects.
  portal.Join();

  auto record = PortalRecord(s, portal);
  if (!record.ok()) return fail_setup(record.error());
  // The terminal event decides what the student was shown.
  record->reported = ReportedOf(side.collected->Terminal());
  record->journal = JournalOf(*side.app, side.plan_id);
  Trace(out, side.collected, *record, portal.opening);
  out.reported = record->reported;
  out.violations = Judge(*record);
  // A run that needed cancelling is recorded under invariant 2 on top of the judge's findings.
  if (!ended) out.violations.push_back({2, "the run did not end within its limit"});
  // The application is destroyed before the final timing, so `seconds` includes teardown.
  side.app.reset();
  out.seconds = SecondsSince(started);
  return out;
}

RunOutcome RunKilled(const Scenario& drawn, const std::filesystem::path& work_dir, const std::string& program) {
  // The child starts a process, signs in and loads the catalog before its plan is armed: the
  // opening moves that much further out, so that kills before the opening still find it armed.
  Scenario s = drawn;
  s.lead += 6s;
  RunOutcome out;
  const auto started = std::chrono::steady_clock::now();
  auto fail_setup = [&](const Error& why) {
    out.setup_error = why.Message();
    out.seconds = SecondsSince(started);
    return out;
  };
  if (Error err = PrivateFolder(work_dir)) return fail_setup(err);
  PortalSide portal;
  if (Error err = StartPortal(s, portal)) return fail_setup(err);
  const PlanArgs args = ArgsFor(s, portal, work_dir);

  // The application side runs in a child process of its own, which is killed at a drawn moment.
  int pipe_fds[2];
  // Both ends are close-on-exec. The dup2 below gives the child a stdout copy of the write end
  // without that flag, so it is the only pipe descriptor that survives the exec.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail_setup(Error::New("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::string arg_json = ToJson(args).dump();
  std::string child_flag = "--child";
  std::string program_copy = program;
  // posix_spawn takes non-const char pointers, hence the local copies of each argument.
  char* argv[] = {program_copy.data(), child_flag.data(), arg_json.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return fail_setup(Errorf("spawn %s", program));
  }
  // The child's "started <plan id>" line.
  std::string line;
  {
    // Reads byte by byte up to the first newline. The parent closed its write end just above, so
    // if the child exits without writing, read returns 0 instead of blocking.
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  }
  ::close(pipe_fds[0]);
  std::string plan_id;
  // Only a line starting with "started " yields an id. An "error ..." line or no output kills and
  // reaps the child, and the run becomes a setup error.
  if (line.rfind("started ", 0) == 0) plan_id = line.substr(8);
  if (plan_id.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail_setup(Errorf("the child did not start its plan: %s", line));
  }
  Unleash(s, portal);
  // The kill: around the opening, when the run waits, polls, submits or reports.
  std::mt19937_64 rng(s.seed ^ 0x6b696c6cULL);
  // Between 6 s before and 5 s after the opening on the portal's clock. For example, -2500 kills
  // 2.5 s before the opening, while the plan is still waiting.
  const Duration kill_after(std::chrono::milliseconds(std::uniform_int_distribution<int>(-6000, 5000)(rng)));
  const MonoTime kill_at =
      portal.world->MonoFor(portal.opening + std::chrono::duration_cast<WallTime::duration>(kill_after));
  bool exited = false;
  int status = 0;
  // Polls every 5 ms. A child that exits on its own is reaped here and never killed.
  while (std::chrono::steady_clock::now() < kill_at) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // The trace line says whether the kill actually happened or the child finished first.
  out.trace.push_back(exited ? "the child ended before the kill" : "killed at " + Ms(kill_after));

  // A fresh application on the same journal recovers the plan.
  AppSide side;
  // The recovering application has no navigator, catalog, preflight, run or clock hooks: only the
  // journal, the quiet platform pieces and the maintenance answer.
  side.nav = nullptr;
  {
    app::AppOptions options;
    options.journal_dir = runjournal::FixedDir(args.journal_dir);
    options.power = std::make_unique<QuietPower>();
    options.notifier = std::make_unique<QuietNotifier>();
    options.hooks.check_maintenance = [](const Token&) -> Result<bool> { return false; };
    side.app = app::NewApp(ProfileOf(args), SystemClock(), std::move(options));
    Collect(side);
  }
  // The entry as the killed child left it, logged next to the current wall time.
  if (auto before = side.app->journal->Find(plan_id); before.ok() && before->found) {
    out.trace.push_back("entry before recovery: " + before->entry.state + ", submissions from " +
                        runjournal::FormatTime(before->entry.submit_from) + ", now " +
                        timeutil::FormatRFC3339Nano(SystemClock().Now().wall));
  }
  // Recovery runs at once with the owner's credential. WaitForTasks lets any resumed work finish
  // before the portal is read.
  app::RecoverPlansResult recovered = side.app->RecoverPlans(portal.credential);
  side.app->WaitForTasks();
  out.trace.push_back(Sprintf("recovery: resolved %d, pending %d, code %s",
                              static_cast<std::int64_t>(recovered.resolved),
                              static_cast<std::int64_t>(recovered.pending), recovered.code));

  // The portal's record once the drawn events are over (recovery ran at once, as after a quick restart).
  portal.Join();
  auto record = PortalRecord(s, portal);
  if (!record.ok()) return fail_setup(record.error());
  record->journal = JournalOf(*side.app, plan_id);
  if (record->journal) {
    out.trace.push_back("recovered entry: " + record->journal->state + "/" + record->journal->outcome + " (" +
                        record->journal->failure_code + ", course " + record->journal->target_lv + ")");
  }
  // The recovered entry stands for the outcome: what the student sees after the restart.
  Reported& rep = record->reported;
  if (record->journal) {
    const JournalFinal& j = *record->journal;
    // A success entry marked "waitlisted" reports its waitlisted courses, or its target if that
    // list is empty; other successes report the target. Failed, interrupted and cancelled all
    // count as failed, and any other outcome leaves the default.
    if (j.outcome == "success") {
      rep.kind = j.failure_code == "waitlisted" ? Reported::Kind::kWaitlisted : Reported::Kind::kSuccess;
      rep.courses = j.failure_code == "waitlisted" && !j.waitlisted_lvs.empty() ? j.waitlisted_lvs
                                                                                : std::vector<std::string>{j.target_lv};
    } else if (j.outcome == "uncertain") {
      rep.kind = Reported::Kind::kUncertain;
    } else if (j.outcome == "failed" || j.outcome == "interrupted" || j.outcome == "cancelled") {
      rep.kind = Reported::Kind::kFailed;
    }
  }
  Trace(out, nullptr, *record, portal.opening);
  out.reported = rep;
  for (Violation& v : Judge(*record)) {
    // The journal is the outcome here; what it says against the portal is judged by 2 and 3.
    if (v.invariant == 5 && record->journal && record->journal->state == "finished") continue;
    // Every remaining finding is marked as coming after a kill.
    v.detail = "after a kill: " + v.detail;
    out.violations.push_back(std::move(v));
  }
  // Recovery must leave a finished entry; a missing or unfinished one is a violation of invariant
  // 5.
  if (!record->journal) out.violations.push_back({5, "after a kill: the plan has no journal entry"});
  if (record->journal && record->journal->state != "finished") {
    out.violations.push_back({5, "after a kill: recovery left the plan " + record->journal->state});
  }
  side.app.reset();
  out.seconds = SecondsSince(started);
  return out;
}

// Exit status 2 for unreadable arguments, 1 when the plan could not start, and 0 once the run has
// ended or been cancelled.
int ChildMain(const std::string& args_json) {
  auto args = PlanArgsFromJson(args_json);
  if (!args.ok()) {
    std::printf("error %s\n", args.error().Message().c_str());
    return 2;
  }
  AppSide side;
  if (Error err = StartPlanThroughApp(*args, side)) {
    std::printf("error %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("started %s\n", side.plan_id.c_str());
  // stdout is a pipe here and thus fully buffered; without the flush, the parent would block on
  // its read until the child exits.
  std::fflush(stdout);
  AwaitEnd(side, args->credential);
  side.app.reset();
  return 0;
}

}  // namespace tav::chaos
