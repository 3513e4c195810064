// Plan control: starting, cancelling and watching registration plans from the front end.
#include <memory>
#include <utility>

#include "app/app.h"
#include "base/crypto/crypto.h"
#include "base/diag/diag.h"
#include "base/text/text.h"
#include "base/timeutil/timeutil.h"
#include "base/url/url.h"
#include "maintenance/maintenance.h"
#include "universitytime/universitytime.h"

namespace tav::app {

using nlohmann::json;
namespace rj = runjournal;

namespace {

// Bounds the background clock measurement and, counted from clock_start, the later wait for its
// result, so the clock check adds at most four seconds to a scheduled start even though the course
// check runs in between.
constexpr Duration kClockCheckLimit = std::chrono::seconds(4);
constexpr Duration kCourseRefreshLimit = std::chrono::seconds(45);
constexpr Duration kPreflightLimit = std::chrono::seconds(20);

// True only for exactly four bytes that are each '0' to '9': "0471" passes, while "471", "04711",
// "47 1" or "+471" fail.
bool FourDigits(const std::string& s) {
  if (s.size() != 4) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string Trimmed(const std::string& s) { return std::string(text::TrimSpace(s)); }

// Runs fn when the scope ends.
struct Finally {
  std::function<void()> fn;
  ~Finally() {
    if (fn) fn();
  }
};

// A measurement counts only if it is marked valid, carries a nonzero measurement time and names
// one of the two accepted sources. Anything else makes StartPlan fall back to the local clock with
// a zero delta.
bool UsableClock(const universitytime::Result& r) {
  return r.clock_valid && !r.clock_measured_at.IsZero() && (r.clock_source == "ptb" || r.clock_source == "paris");
}

}  // namespace

// ---- Records ----

Result<StartPlanRequest> StartPlanRequestFromJSON(const json& j) {
  if (!j.is_object()) return Error::New("plan request must be an object");
  StartPlanRequest r;
  // Each of the seven fields is optional: a missing key or a JSON null leaves it empty. Any other
  // non-string value fails the whole request, and the message names the key.
  const std::pair<const char*, std::string*> fields[] = {
      {"access_token", &r.access_token}, {"target_url", &r.target_url},     {"start_time", &r.start_time},
      {"target_lv", &r.target_lv},       {"fallback_url", &r.fallback_url}, {"fallback_lv", &r.fallback_lv},
      {"plan_id", &r.plan_id},
  };
  for (const auto& [key, out] : fields) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Errorf("plan request: %s must be a string", std::string(key));
    *out = it->get<std::string>();
  }
  return r;
}

// The keys are camelCase because this is the shape the front end reads.
json ToJSON(const StartPlanResult& r) { return json{{"started", r.started}, {"code", r.code}, {"planId", r.plan_id}}; }

json ToJSON(const CancelPlanResult& r) { return json{{"code", r.code}}; }

json ToJSON(const PlanStatusResult& r) {
  json j = {{"known", r.known},
            {"state", r.state},
            {"outcome", r.outcome},
            {"activeNow", r.active_now},
            {"runPhase", r.run_phase}};
  // The key is present only when at least one course was waitlisted, so readers must treat its
  // absence as an empty list.
  if (!r.waitlisted_lvs.empty()) j["waitlistedLvs"] = r.waitlisted_lvs;
  return j;
}

json ToJSON(const ActivePlanResult& r) {
  return json{{"planId", r.plan_id}, {"runPhase", r.run_phase}, {"targetLv", r.target_lv}};
}

// ---- URL rules ----

bool SupportedEnrollmentURL(const std::string& text, const std::string& portal_origin) {
  auto u = url::Parse(text);
  auto origin = url::Parse(portal_origin);
  if (!u.ok() || !origin.ok() || !u->has_authority || u->has_user) return false;
  if (u->scheme != origin->scheme || text::Lower(u->host) != text::Lower(origin->host) || u->host.empty()) {
    return false;
  }
  if (!origin->port.empty()) return u->port == origin->port;
  // The portal's own origin has no port: only the scheme's default one.
  const std::string default_port = origin->scheme == "https" ? "443" : "80";
  return u->port.empty() || u->port == default_port;
}

// Keeps scheme and authority, sets the path to "/" and drops query and fragment, so every page on
// the portal maps to one entry point. Returns "" on a parse failure, which StartPlan rejects as an
// invalid target URL.
std::string StableEnrollmentEntryURL(const std::string& text) {
  auto u = url::Parse(text);
  if (!u.ok()) return "";
  u->raw_path = "/";
  u->has_query = false;
  u->raw_query.clear();
  u->has_fragment = false;
  u->fragment.clear();
  return u->String();
}

// A fallback is valid only if its number differs from the target's and its trimmed page equals the
// target's. Some upcoming catalog course on that page for each number must also open at the
// identical parsed time. Entries with unparsable opens_at are skipped, any matching pair suffices
// when a number is listed several times, and an empty catalog always yields false.
bool ValidCatalogFallback(const std::string& target_url, const std::string& target_lv, const std::string& fallback_url,
                          const std::string& fallback_lv, const lvcatalog::CatalogResult& catalog) {
  if (target_lv == fallback_lv || target_url.empty()) return false;
  const std::string page = Trimmed(target_url);
  if (page != Trimmed(fallback_url)) return false;
  std::vector<WallTime> target_times, fallback_times;
  for (const lvcatalog::Course& c : catalog.courses) {
    if (c.target_url != page || c.status != "upcoming") continue;
    auto opens = timeutil::ParseRFC3339(c.opens_at);
    if (!opens.ok()) continue;
    if (c.number == target_lv) target_times.push_back(*opens);
    if (c.number == fallback_lv) fallback_times.push_back(*opens);
  }
  for (WallTime t : target_times) {
    for (WallTime f : fallback_times) {
      if (t == f) return true;
    }
  }
  return false;
}

// ---- Start ----

StartPlanResult App::Reject(const std::string& plan_id, const std::string& code, const std::string& type,
                            const std::string& message) {
  // An empty message skips the log line, but the start_rejected event is always emitted. The
  // update gate passes empty texts because it has already emitted its own event.
  if (!message.empty()) EmitLog(type, message);
  Emit("start_rejected", json{{"code", code}, {"planId", plan_id}});
  return StartPlanResult{false, code, plan_id};
}

// The hook takes precedence. Without a hook and without an HTTP client the result is an error,
// which StartPlan turns into status_unavailable rather than treating maintenance as off.
Result<bool> App::MaintenanceActive(const Token& token) {
  if (hooks.check_maintenance) return hooks.check_maintenance(token);
  if (!http_client) return maintenance::ErrUnavailable();
  auto checked = maintenance::Check(token, *http_client, profile_.maintenance_url, profile_.name);
  if (!checked.ok()) return checked.error();
  return checked->active;
}

StartPlanResult App::StartPlan(const StartPlanRequest& input) {
  // 1. Plan identity.
  const auto canonical = Canonicalise(input.plan_id);
  // With no canonical id, the rejection echoes the trimmed raw text as the plan id.
  if (!canonical) return Reject(Trimmed(input.plan_id), "invalid_request", "error", "Invalid plan id.");
  const std::string plan_id = *canonical;

  // 2. No campus read beside a plan start; the catch-up pass waits until the start is over.
  auto starting = LockCampusStart();
  plans.SetPlanStarting(true);
  Finally started{[this] {
    plans.SetPlanStarting(false);
    WakeJournalCatchUp();
  }};
  // Paused only after the Finally exists, so every return path, rejections included, wakes the
  // catch-up pass again.
  PauseJournalCatchUp();

  // 3.
  if (plans.UpdateInstalling()) {
    return Reject(plan_id, "update_required", "warning",
                  "Tavolenda is installing an update. Please try again after the restart.");
  }
  // 4.
  StartPlanRequest r;
  // The checks below all use these trimmed copies; the plan id comes from the canonical form
  // instead.
  r.access_token = Trimmed(input.access_token);
  r.target_url = Trimmed(input.target_url);
  r.start_time = Trimmed(input.start_time);
  r.target_lv = Trimmed(input.target_lv);
  r.fallback_url = Trimmed(input.fallback_url);
  r.fallback_lv = Trimmed(input.fallback_lv);
  // 5.
  if (plans.IsRecovering(plan_id)) return Reject(plan_id, "plan_exists", "warning", "This plan is being recovered.");
  // 6.
  auto found = journal->Find(plan_id);
  if (!found.ok()) {
    return Reject(plan_id, "internal", "error", "Could not read the plan store: " + found.error().Message());
  }
  if (found->found) {
    if (found->entry.state == rj::kStateCancelledBeforeStart) {
      return Reject(plan_id, "plan_cancelled", "warning", "This plan was cancelled before it started.");
    }
    return Reject(plan_id, "plan_exists", "warning", "This plan already exists.");
  }
  // 7.
  {
    UpdateGate gate;
    if (hooks.evaluate_update_gate) {
      gate = hooks.evaluate_update_gate();
    } else {
      const updatecheck::UpdateStatus status = EvaluateUpdateGate();
      gate = UpdateGate{status.blocked, updatecheck::ToJSON(status)};
    }
    if (gate.blocked) {
      Emit("update_required", gate.status);
      return Reject(plan_id, "update_required", "", "");
    }
  }
  // 8.
  const std::string origin = profile_.lpis_origin;
  // True if either fallback field is set. A fallback number without a URL passes the URL check
  // below and is rejected at step 10.
  const bool has_fallback = !r.fallback_url.empty() || !r.fallback_lv.empty();
  if (!SupportedEnrollmentURL(r.target_url, origin) ||
      (!r.fallback_url.empty() && !SupportedEnrollmentURL(r.fallback_url, origin))) {
    return Reject(plan_id, "unsupported", "error", "Automatic enrollment currently supports WU/LPIS only.");
  }
  // 9.
  if (!FourDigits(r.target_lv) || (!r.fallback_lv.empty() && !FourDigits(r.fallback_lv))) {
    return Reject(plan_id, "invalid_request", "error", "Course IDs must contain exactly 4 digits.");
  }
  // 10.
  if (r.fallback_url.empty() != r.fallback_lv.empty()) {
    return Reject(plan_id, "invalid_request", "error", "Fallback course and URL must be provided together.");
  }
  // 11.
  if (has_fallback &&
      !ValidCatalogFallback(r.target_url, r.target_lv, r.fallback_url, r.fallback_lv, GetCourseCatalog())) {
    return Reject(plan_id, "fallback_mismatch", "error",
                  "The backup course must be another course on the same page with the exact same enrollment "
                  "opening time.");
  }
  // 12.
  const bool now = r.start_time == "now";
  std::optional<WallTime> opening;
  if (!now) {
    auto parsed = universitytime::ParseEnrollmentTime(r.start_time);
    if (!parsed.ok()) return Reject(plan_id, "invalid_request", "error", "Invalid or ambiguous enrollment start time.");
    opening = *parsed;
  }
  // 13.
  const std::string stable_target = StableEnrollmentEntryURL(r.target_url);
  const std::string stable_fallback = has_fallback ? StableEnrollmentEntryURL(r.fallback_url) : "";
  if (stable_target.empty() || (has_fallback && stable_fallback.empty())) {
    return Reject(plan_id, "invalid_request", "error", "Server validation failed: Invalid target URL.");
  }
  // 14.
  const auto owner = ResolveOwner(r.access_token);
  if (!owner) {
    return Reject(plan_id, "account_unverified", "error", "Could not verify your account. Please log in again.");
  }
  // 15.
  {
    // A five-second budget, cancelled as soon as the answer is in. Both a lookup error and an
    // unreachable status service reject with status_unavailable.
    auto [status, cancel] = WithTimeout(Token::Background(clock_), std::chrono::seconds(5));
    auto active = MaintenanceActive(status);
    cancel();
    if (!active.ok()) {
      return Reject(plan_id, "status_unavailable", "warning",
                    "The service status could not be checked. Please try again.");
    }
    if (*active) return Reject(plan_id, "maintenance", "warning", "Tavolenda is currently being maintained.");
  }
  // 16.
  PlanRegistry::Admission admission = plans.AdmitStart(clock_.Now().mono);
  if (admission.rate_limited) {
    diag::Line("BOT ERROR", "Rate Limit active!");
    return Reject(plan_id, "rate_limited", "error", "Please wait a moment before the next request (Rate Limit).");
  }
  // 17.
  if (admission.active) {
    // An active run of another account blocks the start. The same account's active run is
    // cancelled and replaced by this plan.
    if (admission.active->UserID() != *owner) {
      return Reject(plan_id, "account_unverified", "error", "A plan belonging to another account is still active.");
    }
    CancelEnrollmentRun(admission.active, false);
  }

  // 18. The clock check runs beside the course check.
  auto clock_result = std::make_shared<OneSlotQueue<universitytime::Result>>();
  const Instant clock_start = clock_.Now();
  // A no-op by default, so stop_clock can call it whether or not a measurement was started.
  CancelFunc cancel_clock = [] {};
  if (!now) {
    auto [clockToken, cancel] = WithTimeout(Token::Background(clock_), kClockCheckLimit);
    cancel_clock = cancel;
    const std::string agent = plans.UserAgent();
    enroll::ClockCheckFn check = hooks.check_scheduling_clock;
    const http::Client* client = http_client.get();
    // Captures copies of the agent, the target and the client pointer, so the task reads no App
    // state of its own.
    StartTask("clock check", [clock_result, clock_token = clockToken, check, client, agent, stable_target] {
      universitytime::Result result =
          check ? check(clock_token, client, agent, stable_target)
                : universitytime::CheckSchedulingClock(clock_token, client, agent, stable_target);
      clock_result->TryOffer(std::move(result));
    });
  }
  // Cancels the measurement on every return, including early rejections after this point.
  Finally stop_clock{[cancel_clock] { cancel_clock(); }};

  // 19.
  EmitLog("info", "Server: Starting Request...");

  // 20. The course: re-read through its catalog listing, else checked on its page.
  std::string target_url = r.target_url;
  std::string fallback_url = r.fallback_url;
  std::map<std::string, std::string> semesters;
  std::string study_plan;
  bool session_expired = false;
  bool course_found = false;
  const lvcatalog::CatalogResult catalog = GetCourseCatalog();
  // Courses whose page has a catalog route with the "DLVO" endpoint are re-read through the
  // catalog. All other courses get a preflight check on the target page.
  auto route = catalog.routes.find(r.target_url);
  if (route != catalog.routes.end() && route->second.endpoint == "DLVO") {
    bool conflict = false;
    // Records the semester of the target and fallback numbers on this page. If the same number
    // appears under two different semesters, that is a conflict and the start is rejected.
    for (const lvcatalog::Course& c : catalog.courses) {
      if (c.target_url != r.target_url || (c.number != r.target_lv && c.number != r.fallback_lv)) continue;
      auto [it, inserted] = semesters.emplace(c.number, c.semester);
      if (!inserted && it->second != c.semester) conflict = true;
    }
    if (conflict || !semesters.count(r.target_lv) || (has_fallback && !semesters.count(r.fallback_lv))) {
      return Reject(plan_id, "invalid_course", "error", "Refresh the course list before starting.");
    }
    std::shared_ptr<webfetch::Navigator> navigator = CatalogNavigator();
    if (!navigator) {
      return Reject(plan_id, "invalid_course", "error",
                    std::string("Could not refresh the selected course: ") + webfetch::kBrowserUnavailable);
    }
    webfetch::UninterruptedCatalogNavigator uninterrupted(navigator);
    auto [refreshToken, cancel] = WithTimeout(Token::Background(clock_), kCourseRefreshLimit);
    // Uses the same portal root rule as LoadCourseCatalog: the trimmed catalog root, or the origin
    // plus "/" when it is blank.
    std::string portal = text::TrimSpace(catalog_root_url_).empty() ? origin + "/" : Trimmed(catalog_root_url_);
    // Only the target's listing is re-read. The fallback was already required to be on the same
    // page.
    auto course = lvcatalog::ResolveWithCache(refreshToken, uninterrupted, portal, CatalogCacheDir(), route->second,
                                              r.target_lv, semesters[r.target_lv], clock_.Now().wall);
    cancel();
    if (!course.ok()) {
      return Reject(plan_id, "invalid_course", "error",
                    "Could not refresh the selected course: " + course.error().Message());
    }
    // Only a "closed" status rejects; any other status lets the start go on.
    if (course->status == "closed") {
      return Reject(plan_id, "invalid_course", "error",
                    "Registration for this course is closed. Refresh the course list.");
    }
    target_url = course->target_url;
    // The fallback shares the target's page, so it also takes the refreshed URL.
    if (has_fallback) fallback_url = course->target_url;
    study_plan = course->study_plan;
    course_found = true;
  } else {
    auto [checkToken, cancel] = WithTimeout(Token::Background(clock_), kPreflightLimit);
    // This error remains the result when there is no hook and no portal bridge, and it is reported
    // as an internal rejection.
    Result<coursepage::PreflightResult> checked = Error::New(webfetch::kBrowserUnavailable);
    if (hooks.preflight) {
      checked = hooks.preflight(checkToken, r.target_url, r.target_lv);
    } else if (lpisbridge::LpisBridge* bridge = CurrentLPISBridge()) {
      checked = coursepage::PreflightCheck(checkToken, *bridge, r.target_url, r.target_lv);
    }
    cancel();
    if (!checked.ok()) {
      return Reject(plan_id, "internal", "error", "Could not reach the target page: " + checked.error().Message());
    }
    session_expired = checked->session_expired;
    course_found = checked->lv_found;
  }
  // 21.
  Emit("lpis_session_check", json{{"ok", !session_expired}, {"at", timeutil::FormatRFC3339(clock_.Now().wall)}});
  if (session_expired) {
    return Reject(plan_id, "lpis_login_required", "error",
                  "Your university session has expired - please log in again before starting.");
  }
  if (!course_found) return Reject(plan_id, "invalid_course", "error", "Course ID not found on the target page.");

  // 22. The clock: the measurement if it came within its time-out, else the local clock.
  std::int64_t delta = 0;
  Instant measured_at{};
  std::int64_t ping_ms = 0;
  std::string source = "immediate";
  if (!now) {
    // The deadline counts from when the measurement started, so time spent on the course check is
    // deducted. If the course check took 3 s, at most 1 s more is waited. TryReceive first takes a
    // result that has already arrived.
    auto [waitToken, cancel] = WithDeadline(Token::Background(clock_), clock_start.mono + kClockCheckLimit);
    std::optional<universitytime::Result> result = clock_result->TryReceive();
    if (!result) {
      auto received = clock_result->Receive(waitToken);
      if (received.ok()) result = std::move(*received);
    }
    cancel();
    if (result && UsableClock(*result)) {
      delta = result->time_delta_ms;
      measured_at = result->clock_measured_at;
      ping_ms = result->ping_ms;
      source = result->clock_source;
      EmitLog("info", "Enrollment clock synchronized: " + source + ".");
    } else {
      // The delta stays 0, so the opening time is used unchanged on the local clock.
      source = "local";
      EmitLog("warning", "Enrollment clock unavailable: using local system time.");
    }
  }

  // 23. The plan's first journal entry. It also records from when a registration request may
  // be on its way, so that recovery after a crash can tell "nothing sent" from "perhaps sent".
  const WallTime started_at = clock_.Now().wall;
  rj::Entry entry;
  entry.user_id = *owner;
  entry.idempotency_key = plan_id;
  entry.state = std::string(rj::kStateStarting);
  entry.target_lv = r.target_lv;
  entry.started_at = started_at;
  // The delta is subtracted from the opening. An opening of 10:00:00.000 with a delta of 250 ms
  // gives a local opening of 09:59:59.750, and submit_from is kSubmitNotBefore earlier still. A
  // "now" start uses started_at instead.
  const WallTime local_opening =
      opening ? *opening - std::chrono::milliseconds(delta) : started_at;  // the opening on the local clock
  entry.submit_from = local_opening - enroll::kSubmitNotBefore;
  // Write returns an Error that tests true only when set.
  if (Error err = journal->Write(entry)) {
    return Reject(plan_id, "internal", "error", "Could not record the plan locally: " + err.Message());
  }

  // 24.
  auto run = plans.Install(Token::Background(clock_), *owner, plan_id, target_url);
  run->WithEntry([&](rj::Entry& e) { e = entry; });
  // 25.
  if (Error err = JournalRun(*run, [](rj::Entry& e) { e.state = std::string(rj::kStateArmed); })) {
    CancelEnrollmentRun(run, false);
    return Reject(plan_id, "internal", "error", "Could not record the plan locally: " + err.Message());
  }
  // 26.
  AcquireEnrollmentSleepLock();
  EmitLog("info", "Starting registration bot for target time " + r.start_time);

  // 27.
  enroll::Params params;
  params.target_url = target_url;
  params.target_lv = r.target_lv;
  params.fallback_url = fallback_url;
  params.fallback_lv = r.fallback_lv;
  params.stable_target_url = stable_target;
  params.stable_fallback_url = stable_fallback;
  params.catalog_semesters = semesters;
  params.catalog_study_plan = study_plan;
  params.start_time = r.start_time;
  params.server_time_delta_ms = delta;
  params.server_clock_measured_at = measured_at;
  params.server_clock_source = source;
  params.server_clock_ping_ms = ping_ms;
  params.clock_check_http_client = http_client.get();
  params.clock_check_user_agent = plans.UserAgent();
  params.clock_check = hooks.check_scheduling_clock;
  auto run_hook = hooks.run_enroll;
  // The task holds the run's shared pointer and copies of the params, so neither depends on this
  // call's stack. A test hook replaces enroll::Run, and a missing bridge fails the run as refused
  // by the portal.
  StartTask("StartAutoEnrollment", [this, run, params, run_hook] {
    ExecuteEnrollmentRun(run, [&](EnrollEventsAdapter& adapter) {
      if (run_hook) {
        run_hook(run->RunToken(), adapter, params);
        return;
      }
      lpisbridge::LpisBridge* bridge = CurrentLPISBridge();
      if (!bridge) {
        adapter.Fail(std::string(enroll::kFailPortalRefused));
        return;
      }
      enroll::Run(run->RunToken(), *bridge, adapter, params);
    });
  });
  // 28.
  return StartPlanResult{true, "", plan_id};
}

bool App::StartAutoEnrollment(const std::string& credential, const std::string& target_url,
                              const std::string& start_time, const std::string& target_lv,
                              const std::string& fallback_url, const std::string& fallback_lv) {
  // Each call gets a new random id, so a repeated call is a new plan. Callers learn only whether
  // the start succeeded.
  auto id = crypto::NewUuidV4();
  if (!id.ok()) {
    diag::Line("PLAN", Sprintf("no plan id: %v", id.error()));
    return false;
  }
  StartPlanRequest r{credential, target_url, start_time, target_lv, fallback_url, fallback_lv, id->String()};
  return StartPlan(r).started;
}

// ---- Cancellation ----

CancelPlanResult App::CancelPlan(const std::string& credential, const std::string& plan_id_text) {
  const auto plan_id = Canonicalise(plan_id_text);
  if (!plan_id) return CancelPlanResult{"invalid_request"};
  const auto owner = ResolveOwner(Trimmed(credential));
  if (!owner) return CancelPlanResult{"account_unverified"};

  std::shared_ptr<EnrollmentRun> cancelled;
  std::optional<json> uncertain;
  CancelPlanResult result;
  {
    // Holding the start lock keeps a start from installing or replacing a run while this one is
    // checked and cancelled.
    auto starting = plans.LockStart();
    std::shared_ptr<EnrollmentRun> run = plans.Active();
    if (run && run->PlanID() == *plan_id) {
      if (run->UserID() != *owner) return CancelPlanResult{"account_unverified"};
      // Once a submission is marked in flight, the run is left alone and the caller is told it has
      // already been submitted.
      if (run->marker().in_flight) return CancelPlanResult{"already_submitted"};
      // A run found mid-submission is kept, so its uncertain result can be emitted once the lock
      // is released.
      Cancellation c = CancelEnrollmentRun(run, true);
      switch (c.outcome) {
        case CancelOutcome::kFoundSubmitting:
          result.code = "already_submitted";
          cancelled = run;
          uncertain = std::move(c.uncertain);
          break;
        case CancelOutcome::kCancelled:
          result.code = "cancelled";
          break;
        case CancelOutcome::kAlreadyEnded:
          result.code = "plan_not_active";
          break;
      }
    } else {
      auto found = journal->Find(*plan_id);
      if (!found.ok()) return CancelPlanResult{"internal"};
      // A known id that is not active is never rewritten: a tombstone reports tombstoned, and
      // anything else reports plan_not_active.
      if (found->found) {
        return CancelPlanResult{found->entry.state == rj::kStateCancelledBeforeStart ? "tombstoned"
                                                                                     : "plan_not_active"};
      }
      const WallTime at = clock_.Now().wall;
      // For an id never seen, a cancelled-before-start tombstone is written. A later StartPlan
      // with this id is then rejected as plan_cancelled.
      rj::Entry tombstone;
      tombstone.user_id = *owner;
      tombstone.idempotency_key = *plan_id;
      tombstone.state = std::string(rj::kStateCancelledBeforeStart);
      tombstone.outcome = std::string(rj::kOutcomeCancelled);
      tombstone.started_at = at;
      tombstone.completed_at = at;
      tombstone.settled_at = at;
      if (journal->Write(tombstone)) return CancelPlanResult{"internal"};
      return CancelPlanResult{"tombstoned"};
    }
  }
  // After the start lock: emission takes it again.
  if (cancelled && uncertain) EmitEnrollmentResult(*cancelled, "snipe_uncertain", *uncertain);
  return result;
}

void App::CancelAutoEnrollment(const std::string& credential) {
  // Silently does nothing for a blank token, when no run is active, or when the token's owner does
  // not own the run. Otherwise it cancels whatever run is active, whatever its plan id.
  const std::string token = Trimmed(credential);
  if (token.empty()) return;
  std::shared_ptr<EnrollmentRun> run = plans.Active();
  if (!run) return;
  const auto owner = ResolveOwner(token);
  if (!owner || *owner != run->UserID()) return;
  std::optional<json> uncertain;
  {
    auto starting = plans.LockStart();
    uncertain = CancelEnrollmentRun(run, true).uncertain;
  }
  if (uncertain) EmitEnrollmentResult(*run, "snipe_uncertain", *uncertain);
}

// ---- Status ----

PlanStatusResult App::PlanStatus(const std::string& plan_id_text) {
  const auto plan_id = Canonicalise(plan_id_text);
  // An invalid or unknown id yields a default result whose known flag is false.
  if (!plan_id) return PlanStatusResult{};
  std::shared_ptr<EnrollmentRun> run = plans.Active();
  const bool active = run && run->PlanID() == *plan_id;
  const bool live = plans.IsLive(*plan_id);
  rj::Entry entry;
  // The active run's in-memory entry is preferred over the journal, since it holds the newest
  // state.
  if (active) {
    entry = run->entry();
  } else {
    auto found = journal->Find(*plan_id);
    if (!found.ok() || !found->found) return PlanStatusResult{};
    entry = found->entry;
  }
  PlanStatusResult r;
  r.known = true;
  r.state = entry.state;
  r.outcome = entry.outcome;
  // Also true when the registry reports the plan live even though it is not the active run.
  r.active_now = active || live;
  if (active) {
    // The phase is submitting or waiting for the active run, finished for a finished journal
    // entry, and empty otherwise.
    r.run_phase = run->marker().in_flight ? "submitting" : "waiting";
  } else if (entry.state == rj::kStateFinished) {
    r.run_phase = "finished";
  }
  r.waitlisted_lvs = entry.waitlisted_lvs;
  return r;
}

ActivePlanResult App::ActivePlan() {
  std::shared_ptr<EnrollmentRun> run = plans.Active();
  if (!run) return ActivePlanResult{};
  ActivePlanResult r;
  r.plan_id = run->PlanID();
  const EnrollmentRun::Marker marker = run->marker();
  r.run_phase = marker.in_flight ? "submitting" : "waiting";
  // While a request is in flight this shows the course being submitted, which may be the fallback
  // rather than the planned target.
  r.target_lv = marker.in_flight ? marker.course : run->entry().target_lv;
  return r;
}

bool App::IsEnrollmentActive() { return plans.AnyActive(); }

void App::SetUserAgent(const std::string& agent) {
  // The agent is read by later starts for their clock checks and run parameters; a run already
  // started keeps the value it was given.
  plans.SetUserAgent(agent);
  EmitLog("info", "Header parity synchronized: User-Agent set.");
}

}  // namespace tav::app
