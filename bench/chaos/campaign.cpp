// One campaign run (see campaign.h).
#include "campaign.h"

#include <sys/stat.h>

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

namespace tav::chaos {

namespace {

using namespace std::chrono_literals;
using httpnavigator::kBackup;
using httpnavigator::kWished;
using nlohmann::json;

constexpr const char* kOwner = "5d7b2e4a-1111-4c1a-9a55-00000000c4a0";
constexpr const char* kApiKey = "sb_publishable_chaos";
constexpr Duration kRunLimit = 150s;

std::string Ms(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return (ms >= 0 ? "+" : "") + std::to_string(ms) + "ms";
}

std::string DescribeCourse(const DrawnCourse& c) {
  std::string s = "free=" + std::to_string(c.free) + "/" + std::to_string(c.total);
  if (c.waitlist > 0) s += " waitlist=" + std::to_string(c.waitlist_taken) + "/" + std::to_string(c.waitlist);
  if (c.fill_at) s += " filled@" + Ms(*c.fill_at);
  return s;
}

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

class QuietNotifier final : public platform::Notifier {
 public:
  Error Show(const std::string&, const std::string&) override { return Error(); }
};

// The course numbers of the result page's "Kurs" row.
std::vector<std::string> ResultCourses(const std::string& html) {
  const std::string marker = "<span class=\"label\">Kurs</span><span class=\"value\">";
  std::vector<std::string> out;
  auto at = html.find(marker);
  if (at == std::string::npos) return out;
  at += marker.size();
  const auto end = html.find("</span>", at);
  const std::string text = html.substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(", ", pos);
    out.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 2;
  }
  return out;
}

std::string CourseScenarioJson(const char* number, const DrawnCourse& c) {
  return json{{"number", number}, {"type", "PI"},   {"title", "Marketing"},   {"ects", 4},
              {"seats", c.total}, {"free", c.free}, {"waitlist", c.waitlist}, {"waitlist_taken", c.waitlist_taken},
              {"opens", "+1h"},   {"closes", "+7d"}}
      .dump();
}

struct Collected {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  std::optional<std::pair<std::string, json>> Terminal() {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& e : events) {
      if (e.first == "snipe_success" || e.first == "snipe_fail" || e.first == "snipe_uncertain") return e;
    }
    return std::nullopt;
  }
  std::string LastLog() {
    std::lock_guard<std::mutex> g(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->first == "log") return it->second.value("message", "");
    }
    return "";
  }
};

Reported ReportedOf(const std::optional<std::pair<std::string, json>>& terminal) {
  Reported r;
  if (!terminal) return r;
  const auto& [name, payload] = *terminal;
  if (name == "snipe_success") {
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

Scenario Draw(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto ms = [&](int lo, int hi) {
    return Duration(std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng)));
  };
  Scenario s;
  s.seed = seed;
  const int style = pick(20);
  s.answers = style < 9 ? "row" : style < 16 ? "page" : "unrecognized";
  s.portal_offset = ms(-2000, 2000);
  s.reference_error = ms(-400, 400);
  s.ping_ms = 2 + pick(60);
  s.lead = ms(7000, 9000);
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
    if (c.free > 0 && pick(4) == 0) c.fill_at = ms(0, 400);
    if (c.free == 0 && c.waitlist == 0 && pick(3) == 0) c.waitlist = 5;
    return c;
  };
  s.wished = course();
  s.backup = course();
  s.with_backup = pick(2) == 0;
  const int faults = pick(4);
  for (int i = 0; i < faults; ++i) {
    DrawnFault f;
    f.from = -1s;
    f.until = 8s;
    f.spec.count = 1;
    const bool on_register = pick(3) != 0;
    f.spec.route = on_register ? "register" : "listing";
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
    s += " x" + std::to_string(f.spec.count) + ")";
  }
  if (expire_at) s += " session_expiry@" + Ms(*expire_at);
  return s;
}

RunOutcome RunScenario(const Scenario& s, const std::filesystem::path& work_dir) {
  RunOutcome out;
  const auto started = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  auto fail_setup = [&](const std::string& why) {
    out.setup_error = why;
    out.seconds = seconds();
    return out;
  };
  std::error_code ec;
  std::filesystem::create_directories(work_dir, ec);
  if (ec || ::chmod(work_dir.c_str(), 0700) != 0) return fail_setup("work folder: " + work_dir.string());

  std::string courses = "[" + CourseScenarioJson(kWished, s.wished) + "," + CourseScenarioJson(kBackup, s.backup) + "]";
  auto world = testbed::World::FromJson(httpnavigator::EnrollScenario(courses, s.answers));
  if (!world.ok()) return fail_setup("world: " + world.error().Message());
  (*world)->MoveClock(s.portal_offset);

  testbed::AccountBackend::Options account_options;
  account_options.api_key = kApiKey;
  auto accounts = testbed::AccountBackend::Start(account_options);
  if (!accounts.ok()) return fail_setup("account backend: " + accounts.error().Message());
  (*accounts)->AddUser({kOwner, "chaos@example.test", SystemClock().Now().wall});
  const std::string credential = (*accounts)->IssueToken(kOwner);

  auto created = httpnavigator::HttpNavigator::New();
  if (!created.ok()) return fail_setup("navigator: " + created.error().Message());
  std::shared_ptr<httpnavigator::HttpNavigator> nav = std::move(*created);
  const testbed::StudentInfo student = (*world)->StudentAt(0);
  auto landing = nav->SignIn(Token::Background(), (*world)->SignOnURL(), student.login, student.password);
  if (!landing.ok()) return fail_setup("sign-in: " + landing.error().Message());

  environment::Profile profile;
  profile.name = "staging";
  profile.supabase_url = (*accounts)->BaseUrl();
  profile.supabase_key = kApiKey;
  profile.lpis_origin = (*world)->PortalOrigin();
  app::AppOptions options;
  options.journal_dir = runjournal::FixedDir(work_dir / "runs");
  options.power = std::make_unique<QuietPower>();
  options.notifier = std::make_unique<QuietNotifier>();
  options.catalog_navigator = nav;
  options.catalog_root_url = landing->url;
  options.catalog_cache_dir = "";
  options.hooks.check_maintenance = [](const Token&) -> Result<bool> { return false; };
  // The reference clock, off from real time by the drawn error (this machine keeps real time).
  const Scenario scenario = s;
  options.hooks.check_scheduling_clock = [scenario](const Token&, const http::Client*, std::string_view,
                                                    std::string_view) {
    universitytime::Result r;
    r.success = true;
    r.clock_valid = true;
    r.clock_source = "ptb";
    r.ping_ms = scenario.ping_ms;
    r.time_delta_ms = std::chrono::duration_cast<std::chrono::milliseconds>(scenario.reference_error).count();
    r.clock_measured_at = SystemClock().Now();
    return r;
  };
  options.hooks.preflight = [nav](const Token& token, const std::string& url, const std::string& lv) {
    return coursepage::PreflightCheck(token, *nav, url, lv);
  };
  auto collected = std::make_shared<Collected>();
  options.hooks.run_enroll = [nav, collected](const Token& token, enroll::Events& events,
                                              const enroll::Params& params) {
    enroll::Params traced = params;
    traced.debug = [collected](const std::string& line) {
      std::lock_guard<std::mutex> g(collected->mu);
      collected->events.emplace_back("debug", line);
    };
    enroll::Run(token, *nav, events, traced);
  };
  std::unique_ptr<app::App> app = app::NewApp(profile, SystemClock(), std::move(options));
  app->emit_event = [collected](const std::string& name, const json& payload) {
    std::lock_guard<std::mutex> g(collected->mu);
    collected->events.emplace_back(name, payload);
  };

  auto catalog = app->LoadCourseCatalog();
  if (!catalog.ok()) return fail_setup("catalog: " + catalog.error().Message());
  std::string target_url;
  for (const auto& c : catalog->courses) {
    if (c.number == kWished) target_url = c.target_url;
  }
  if (target_url.empty()) return fail_setup("catalog: the wished course is not listed");

  const WallTime opening = httpnavigator::OpeningAhead(**world, s.lead);
  auto uuid = crypto::NewUuidV4();
  if (!uuid.ok()) return fail_setup("plan id: " + uuid.error().Message());
  app::StartPlanRequest request;
  request.access_token = credential;
  request.target_url = target_url;
  request.start_time = httpnavigator::ViennaText(opening);
  request.target_lv = kWished;
  if (s.with_backup) {
    request.fallback_url = target_url;
    request.fallback_lv = kBackup;
  }
  request.plan_id = uuid->String();
  app::StartPlanResult start = app->StartPlan(request);
  if (!start.started) return fail_setup("plan start: " + start.code + ": " + collected->LastLog());

  // The drawn opening, seats and faults, now that the plan is armed.
  for (const char* lv : {kWished, kBackup}) (void)(*world)->SetWindow(lv, opening, opening + 24h);
  for (const DrawnFault& f : s.faults) {
    testbed::FaultSpec spec = f.spec;
    spec.from = opening + std::chrono::duration_cast<WallTime::duration>(f.from);
    spec.until = opening + std::chrono::duration_cast<WallTime::duration>(f.until);
    (void)(*world)->ArmFault(spec);
  }
  testbed::World& w = **world;
  std::vector<std::thread> helpers;
  auto at_opening = [&](Duration after, std::function<void()> fn) {
    const MonoTime when = w.MonoFor(opening + std::chrono::duration_cast<WallTime::duration>(after));
    helpers.emplace_back([when, fn = std::move(fn)] {
      std::this_thread::sleep_until(when);
      fn();
    });
  };
  const std::pair<const char*, const DrawnCourse*> drawn[] = {{kWished, &s.wished}, {kBackup, &s.backup}};
  for (const auto& [lv, c] : drawn) {
    if (!c->fill_at) continue;
    const int total = c->total;
    const std::string number = lv;
    at_opening(*c->fill_at, [&w, number, total] { (void)w.SetSeats(number, 0, total); });
  }
  if (s.expire_at) at_opening(*s.expire_at, [&w] { w.MoveClock(31min); });

  // The run ends by itself; the limit only keeps a hung run from stopping the campaign.
  const auto limit = std::chrono::steady_clock::now() + kRunLimit;
  while ((!collected->Terminal() || app->IsEnrollmentActive()) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(50ms);
  }
  const bool hung = app->IsEnrollmentActive();
  if (hung) app->CancelAutoEnrollment(credential);
  app->WaitForTasks();
  for (auto& t : helpers) t.join();

  RunRecord record;
  record.student = student.login;
  for (const char* lv : {kWished, kBackup}) {
    auto state = w.Course(lv);
    if (!state.ok()) return fail_setup("course state: " + state.error().Message());
    CourseTruth truth;
    truth.number = lv;
    truth.opens = state->opens;
    truth.registered = std::count(state->registered.begin(), state->registered.end(), student.login) > 0;
    truth.waitlisted = std::count(state->waitlisted.begin(), state->waitlisted.end(), student.login) > 0;
    truth.recognizable = s.answers != "unrecognized";
    record.courses.push_back(truth);
  }
  record.requests = w.Requests();
  record.reported = ReportedOf(collected->Terminal());
  auto found = app->journal->Find(request.plan_id);
  if (found.ok() && found->found) {
    const runjournal::Entry& e = found->entry;
    record.journal = JournalFinal{e.state, e.outcome, e.failure_code, e.target_lv, e.waitlisted_lvs};
  }
  {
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
      if (k == "LV") lv = v;
    }
    out.trace.push_back(Sprintf("portal #%d %s %s at %s status %d%s%s%s", static_cast<std::int64_t>(r.seq), r.method,
                                r.route.empty() ? r.path : r.route, timeutil::FormatRFC3339Nano(r.arrival_portal),
                                static_cast<std::int64_t>(r.status), lv.empty() ? "" : " LV " + lv,
                                r.outcome.empty() ? "" : " -> " + r.outcome,
                                r.fault.empty() ? "" : " fault " + r.fault));
  }
  out.trace.push_back("opening " + timeutil::FormatRFC3339Nano(opening));
  out.reported = record.reported;
  out.violations = Judge(record);
  if (hung) out.violations.push_back({2, "the run did not end within its limit"});
  app.reset();
  nav.reset();
  out.seconds = seconds();
  return out;
}

}  // namespace tav::chaos
