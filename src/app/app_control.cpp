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

constexpr Duration kClockCheckLimit = std::chrono::seconds(4);
constexpr Duration kCourseRefreshLimit = std::chrono::seconds(45);
constexpr Duration kPreflightLimit = std::chrono::seconds(20);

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

bool UsableClock(const universitytime::Result& r) {
  return r.ClockValid && !r.ClockMeasuredAt.IsZero() && (r.ClockSource == "ptb" || r.ClockSource == "paris");
}

}  // namespace

// ---- Records ----

Result<StartPlanRequest> StartPlanRequestFromJSON(const json& j) {
  if (!j.is_object()) return Error::New("plan request must be an object");
  StartPlanRequest r;
  const std::pair<const char*, std::string*> fields[] = {
      {"access_token", &r.AccessToken}, {"target_url", &r.TargetURL},     {"start_time", &r.StartTime},
      {"target_lv", &r.TargetLV},       {"fallback_url", &r.FallbackURL}, {"fallback_lv", &r.FallbackLV},
      {"plan_id", &r.PlanID},
  };
  for (const auto& [key, out] : fields) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Errorf("plan request: %s must be a string", std::string(key));
    *out = it->get<std::string>();
  }
  return r;
}

json ToJSON(const StartPlanResult& r) { return json{{"started", r.Started}, {"code", r.Code}, {"planId", r.PlanID}}; }

json ToJSON(const CancelPlanResult& r) { return json{{"code", r.Code}}; }

json ToJSON(const PlanStatusResult& r) {
  json j = {{"known", r.Known},
            {"state", r.State},
            {"outcome", r.Outcome},
            {"activeNow", r.ActiveNow},
            {"runPhase", r.RunPhase}};
  if (!r.WaitlistedLVs.empty()) j["waitlistedLvs"] = r.WaitlistedLVs;
  return j;
}

json ToJSON(const ActivePlanResult& r) {
  return json{{"planId", r.PlanID}, {"runPhase", r.RunPhase}, {"targetLv", r.TargetLV}};
}

// ---- URL rules ----

bool supportedEnrollmentURL(const std::string& text, const std::string& portalOrigin) {
  auto u = url::Parse(text);
  auto origin = url::Parse(portalOrigin);
  if (!u.ok() || !origin.ok() || !u->has_authority || u->has_user) return false;
  if (u->scheme != origin->scheme || text::Lower(u->host) != text::Lower(origin->host) || u->host.empty()) {
    return false;
  }
  if (!origin->port.empty()) return u->port == origin->port;
  // The portal's own origin has no port: only the scheme's default one.
  const std::string defaultPort = origin->scheme == "https" ? "443" : "80";
  return u->port.empty() || u->port == defaultPort;
}

std::string stableEnrollmentEntryURL(const std::string& text) {
  auto u = url::Parse(text);
  if (!u.ok()) return "";
  u->raw_path = "/";
  u->has_query = false;
  u->raw_query.clear();
  u->has_fragment = false;
  u->fragment.clear();
  return u->String();
}

bool validCatalogFallback(const std::string& targetURL, const std::string& targetLV, const std::string& fallbackURL,
                          const std::string& fallbackLV, const lvcatalog::CatalogResult& catalog) {
  if (targetLV == fallbackLV || targetURL.empty()) return false;
  const std::string page = Trimmed(targetURL);
  if (page != Trimmed(fallbackURL)) return false;
  std::vector<WallTime> targetTimes, fallbackTimes;
  for (const lvcatalog::Course& c : catalog.Courses) {
    if (c.TargetURL != page || c.Status != "upcoming") continue;
    auto opens = timeutil::ParseRFC3339(c.OpensAt);
    if (!opens.ok()) continue;
    if (c.Number == targetLV) targetTimes.push_back(*opens);
    if (c.Number == fallbackLV) fallbackTimes.push_back(*opens);
  }
  for (WallTime t : targetTimes) {
    for (WallTime f : fallbackTimes) {
      if (t == f) return true;
    }
  }
  return false;
}

// ---- Start ----

StartPlanResult App::reject(const std::string& planID, const std::string& code, const std::string& type,
                            const std::string& message) {
  if (!message.empty()) emitLog(type, message);
  emit("start_rejected", json{{"code", code}, {"planId", planID}});
  return StartPlanResult{false, code, planID};
}

Result<bool> App::maintenanceActive(const Token& token) {
  if (hooks.checkMaintenance) return hooks.checkMaintenance(token);
  if (!httpClient) return maintenance::ErrUnavailable();
  auto checked = maintenance::Check(token, *httpClient, profile_.MaintenanceURL, profile_.Name);
  if (!checked.ok()) return checked.error();
  return checked->Active;
}

StartPlanResult App::StartPlan(const StartPlanRequest& input) {
  // 1. Plan identity.
  const auto canonical = Canonicalise(input.PlanID);
  if (!canonical) return reject(Trimmed(input.PlanID), "invalid_request", "error", "Invalid plan id.");
  const std::string planID = *canonical;

  // 2. No campus read beside a plan start; the catch-up pass waits until the start is over.
  auto starting = lockCampusStart();
  plans.setPlanStarting(true);
  Finally started{[this] {
    plans.setPlanStarting(false);
    wakeJournalCatchUp();
  }};
  pauseJournalCatchUp();

  // 3.
  if (plans.updateInstalling()) {
    return reject(planID, "update_required", "warning",
                  "Tavolenda is installing an update. Please try again after the restart.");
  }
  // 4.
  StartPlanRequest r;
  r.AccessToken = Trimmed(input.AccessToken);
  r.TargetURL = Trimmed(input.TargetURL);
  r.StartTime = Trimmed(input.StartTime);
  r.TargetLV = Trimmed(input.TargetLV);
  r.FallbackURL = Trimmed(input.FallbackURL);
  r.FallbackLV = Trimmed(input.FallbackLV);
  // 5.
  if (plans.isRecovering(planID)) return reject(planID, "plan_exists", "warning", "This plan is being recovered.");
  // 6.
  auto found = journal->Find(planID);
  if (!found.ok()) {
    return reject(planID, "internal", "error", "Could not read the plan store: " + found.error().Message());
  }
  if (found->found) {
    if (found->entry.State == rj::kStateCancelledBeforeStart) {
      return reject(planID, "plan_cancelled", "warning", "This plan was cancelled before it started.");
    }
    return reject(planID, "plan_exists", "warning", "This plan already exists.");
  }
  // 7.
  if (hooks.evaluateUpdateGate) {
    UpdateGate gate = hooks.evaluateUpdateGate();
    if (gate.blocked) {
      emit("update_required", gate.status);
      return reject(planID, "update_required", "", "");
    }
  }
  // 8.
  const std::string origin = profile_.LPISOrigin;
  const bool hasFallback = !r.FallbackURL.empty() || !r.FallbackLV.empty();
  if (!supportedEnrollmentURL(r.TargetURL, origin) ||
      (!r.FallbackURL.empty() && !supportedEnrollmentURL(r.FallbackURL, origin))) {
    return reject(planID, "unsupported", "error", "Automatic enrollment currently supports WU/LPIS only.");
  }
  // 9.
  if (!FourDigits(r.TargetLV) || (!r.FallbackLV.empty() && !FourDigits(r.FallbackLV))) {
    return reject(planID, "invalid_request", "error", "Course IDs must contain exactly 4 digits.");
  }
  // 10.
  if (r.FallbackURL.empty() != r.FallbackLV.empty()) {
    return reject(planID, "invalid_request", "error", "Fallback course and URL must be provided together.");
  }
  // 11.
  if (hasFallback && !validCatalogFallback(r.TargetURL, r.TargetLV, r.FallbackURL, r.FallbackLV, GetCourseCatalog())) {
    return reject(planID, "fallback_mismatch", "error",
                  "The backup course must be another course on the same page with the exact same enrollment "
                  "opening time.");
  }
  // 12.
  const bool now = r.StartTime == "now";
  std::optional<WallTime> opening;
  if (!now) {
    auto parsed = universitytime::ParseEnrollmentTime(r.StartTime);
    if (!parsed.ok()) return reject(planID, "invalid_request", "error", "Invalid or ambiguous enrollment start time.");
    opening = *parsed;
  }
  // 13.
  const std::string stableTarget = stableEnrollmentEntryURL(r.TargetURL);
  const std::string stableFallback = hasFallback ? stableEnrollmentEntryURL(r.FallbackURL) : "";
  if (stableTarget.empty() || (hasFallback && stableFallback.empty())) {
    return reject(planID, "invalid_request", "error", "Server validation failed: Invalid target URL.");
  }
  // 14.
  const auto owner = resolveOwner(r.AccessToken);
  if (!owner) {
    return reject(planID, "account_unverified", "error", "Could not verify your account. Please log in again.");
  }
  // 15.
  {
    auto [status, cancel] = WithTimeout(Token::Background(clock_), std::chrono::seconds(5));
    auto active = maintenanceActive(status);
    cancel();
    if (!active.ok()) {
      return reject(planID, "status_unavailable", "warning",
                    "The service status could not be checked. Please try again.");
    }
    if (*active) return reject(planID, "maintenance", "warning", "Tavolenda is currently being maintained.");
  }
  // 16.
  PlanRegistry::Admission admission = plans.admitStart(clock_.Now().mono);
  if (admission.rateLimited) {
    diag::Line("BOT ERROR", "Rate Limit active!");
    return reject(planID, "rate_limited", "error", "Please wait a moment before the next request (Rate Limit).");
  }
  // 17.
  if (admission.active) {
    if (admission.active->userID() != *owner) {
      return reject(planID, "account_unverified", "error", "A plan belonging to another account is still active.");
    }
    cancelEnrollmentRun(admission.active, false);
  }

  // 18. The clock check runs beside the course check.
  auto clockResult = std::make_shared<OneSlotQueue<universitytime::Result>>();
  const Instant clockStart = clock_.Now();
  CancelFunc cancelClock = [] {};
  if (!now) {
    auto [clockToken, cancel] = WithTimeout(Token::Background(clock_), kClockCheckLimit);
    cancelClock = cancel;
    const std::string agent = plans.userAgent();
    enroll::ClockCheckFn check = hooks.checkSchedulingClock;
    const http::Client* client = httpClient.get();
    go("clock check", [clockResult, clockToken = clockToken, check, client, agent, stableTarget] {
      universitytime::Result result =
          check ? check(clockToken, client, agent, stableTarget)
                : universitytime::CheckSchedulingClock(clockToken, client, agent, stableTarget);
      clockResult->TryOffer(std::move(result));
    });
  }
  Finally stopClock{[cancelClock] { cancelClock(); }};

  // 19.
  emitLog("info", "Server: Starting Request...");

  // 20. The course: re-read through its catalog listing, else checked on its page.
  std::string targetURL = r.TargetURL;
  std::string fallbackURL = r.FallbackURL;
  std::map<std::string, std::string> semesters;
  std::string studyPlan;
  bool sessionExpired = false;
  bool courseFound = false;
  const lvcatalog::CatalogResult catalog = GetCourseCatalog();
  auto route = catalog.Routes.find(r.TargetURL);
  if (route != catalog.Routes.end() && route->second.Endpoint == "DLVO") {
    bool conflict = false;
    for (const lvcatalog::Course& c : catalog.Courses) {
      if (c.TargetURL != r.TargetURL || (c.Number != r.TargetLV && c.Number != r.FallbackLV)) continue;
      auto [it, inserted] = semesters.emplace(c.Number, c.Semester);
      if (!inserted && it->second != c.Semester) conflict = true;
    }
    if (conflict || !semesters.count(r.TargetLV) || (hasFallback && !semesters.count(r.FallbackLV))) {
      return reject(planID, "invalid_course", "error", "Refresh the course list before starting.");
    }
    std::shared_ptr<webfetch::Navigator> navigator = catalogNavigator();
    if (!navigator) {
      return reject(planID, "invalid_course", "error",
                    std::string("Could not refresh the selected course: ") + webfetch::kBrowserUnavailable);
    }
    webfetch::UninterruptedCatalogNavigator uninterrupted(navigator);
    auto [refreshToken, cancel] = WithTimeout(Token::Background(clock_), kCourseRefreshLimit);
    std::string portal = text::TrimSpace(catalogRootURL_).empty() ? origin + "/" : Trimmed(catalogRootURL_);
    auto course = lvcatalog::ResolveWithCache(refreshToken, uninterrupted, portal, catalogCacheDir(), route->second,
                                              r.TargetLV, semesters[r.TargetLV], clock_.Now().wall);
    cancel();
    if (!course.ok()) {
      return reject(planID, "invalid_course", "error",
                    "Could not refresh the selected course: " + course.error().Message());
    }
    if (course->Status == "closed") {
      return reject(planID, "invalid_course", "error",
                    "Registration for this course is closed. Refresh the course list.");
    }
    targetURL = course->TargetURL;
    if (hasFallback) fallbackURL = course->TargetURL;
    studyPlan = course->StudyPlan;
    courseFound = true;
  } else {
    auto [checkToken, cancel] = WithTimeout(Token::Background(clock_), kPreflightLimit);
    Result<coursepage::PreflightResult> checked = Error::New(webfetch::kBrowserUnavailable);
    if (hooks.preflight) {
      checked = hooks.preflight(checkToken, r.TargetURL, r.TargetLV);
    } else if (lpisbridge::LpisBridge* bridge = currentLPISBridge()) {
      checked = coursepage::PreflightCheck(checkToken, *bridge, r.TargetURL, r.TargetLV);
    }
    cancel();
    if (!checked.ok()) {
      return reject(planID, "internal", "error", "Could not reach the target page: " + checked.error().Message());
    }
    sessionExpired = checked->SessionExpired;
    courseFound = checked->LVFound;
  }
  // 21.
  emit("lpis_session_check", json{{"ok", !sessionExpired}, {"at", timeutil::FormatRFC3339(clock_.Now().wall)}});
  if (sessionExpired) {
    return reject(planID, "lpis_login_required", "error",
                  "Your university session has expired - please log in again before starting.");
  }
  if (!courseFound) return reject(planID, "invalid_course", "error", "Course ID not found on the target page.");

  // 22. The clock: the measurement if it came within its time-out, else the local clock.
  std::int64_t delta = 0;
  Instant measuredAt{};
  std::string source = "immediate";
  if (!now) {
    auto [waitToken, cancel] = WithDeadline(Token::Background(clock_), clockStart.mono + kClockCheckLimit);
    std::optional<universitytime::Result> result = clockResult->TryReceive();
    if (!result) {
      auto received = clockResult->Receive(waitToken);
      if (received.ok()) result = std::move(*received);
    }
    cancel();
    if (result && UsableClock(*result)) {
      delta = result->TimeDeltaMs;
      measuredAt = result->ClockMeasuredAt;
      source = result->ClockSource;
      emitLog("info", "Enrollment clock synchronized: " + source + ".");
    } else {
      source = "local";
      emitLog("warning", "Enrollment clock unavailable: using local system time.");
    }
  }

  // 23. The plan's first journal entry. It also records from when a registration request may
  // be on its way, so that recovery after a crash can tell "nothing sent" from "perhaps sent".
  const WallTime startedAt = clock_.Now().wall;
  rj::Entry entry;
  entry.UserID = *owner;
  entry.IdempotencyKey = planID;
  entry.State = std::string(rj::kStateStarting);
  entry.TargetLV = r.TargetLV;
  entry.StartedAt = startedAt;
  const WallTime localOpening =
      opening ? *opening - std::chrono::milliseconds(delta) : startedAt;  // the opening on the local clock
  entry.SubmitFrom = localOpening - enroll::kSubmitNotBefore;
  if (Error err = journal->Write(entry)) {
    return reject(planID, "internal", "error", "Could not record the plan locally: " + err.Message());
  }

  // 24.
  auto run = plans.install(Token::Background(clock_), *owner, planID, targetURL);
  run->withEntry([&](rj::Entry& e) { e = entry; });
  // 25.
  if (Error err = journalRun(*run, [](rj::Entry& e) { e.State = std::string(rj::kStateArmed); })) {
    cancelEnrollmentRun(run, false);
    return reject(planID, "internal", "error", "Could not record the plan locally: " + err.Message());
  }
  // 26.
  acquireEnrollmentSleepLock();
  emitLog("info", "Starting registration bot for target time " + r.StartTime);

  // 27.
  enroll::Params params;
  params.TargetURL = targetURL;
  params.TargetLV = r.TargetLV;
  params.FallbackURL = fallbackURL;
  params.FallbackLV = r.FallbackLV;
  params.StableTargetURL = stableTarget;
  params.StableFallbackURL = stableFallback;
  params.CatalogSemesters = semesters;
  params.CatalogStudyPlan = studyPlan;
  params.StartTime = r.StartTime;
  params.ServerTimeDeltaMs = delta;
  params.ServerClockMeasuredAt = measuredAt;
  params.ServerClockSource = source;
  params.ClockCheckHTTPClient = httpClient.get();
  params.ClockCheckUserAgent = plans.userAgent();
  params.ClockCheck = hooks.checkSchedulingClock;
  auto runHook = hooks.runEnroll;
  go("StartAutoEnrollment", [this, run, params, runHook] {
    executeEnrollmentRun(run, [&](EnrollEventsAdapter& adapter) {
      if (runHook) {
        runHook(run->ctx(), adapter, params);
        return;
      }
      lpisbridge::LpisBridge* bridge = currentLPISBridge();
      if (!bridge) {
        adapter.Fail(std::string(enroll::kFailPortalRefused));
        return;
      }
      enroll::Run(run->ctx(), *bridge, adapter, params);
    });
  });
  // 28.
  return StartPlanResult{true, "", planID};
}

bool App::StartAutoEnrollment(const std::string& credential, const std::string& targetURL, const std::string& startTime,
                              const std::string& targetLV, const std::string& fallbackURL,
                              const std::string& fallbackLV) {
  auto id = crypto::NewUuidV4();
  if (!id.ok()) {
    diag::Line("PLAN", Sprintf("no plan id: %v", id.error()));
    return false;
  }
  StartPlanRequest r{credential, targetURL, startTime, targetLV, fallbackURL, fallbackLV, id->String()};
  return StartPlan(r).Started;
}

// ---- Cancellation ----

CancelPlanResult App::CancelPlan(const std::string& credential, const std::string& planIDText) {
  const auto planID = Canonicalise(planIDText);
  if (!planID) return CancelPlanResult{"invalid_request"};
  const auto owner = resolveOwner(Trimmed(credential));
  if (!owner) return CancelPlanResult{"account_unverified"};

  std::shared_ptr<EnrollmentRun> cancelled;
  std::optional<json> uncertain;
  CancelPlanResult result;
  {
    auto starting = plans.lockStart();
    std::shared_ptr<EnrollmentRun> run = plans.active();
    if (run && run->planID() == *planID) {
      if (run->userID() != *owner) return CancelPlanResult{"account_unverified"};
      if (run->marker().inFlight) return CancelPlanResult{"already_submitted"};
      Cancellation c = cancelEnrollmentRun(run, true);
      switch (c.outcome) {
        case CancelOutcome::kFoundSubmitting:
          result.Code = "already_submitted";
          cancelled = run;
          uncertain = std::move(c.uncertain);
          break;
        case CancelOutcome::kCancelled:
          result.Code = "cancelled";
          break;
        case CancelOutcome::kAlreadyEnded:
          result.Code = "plan_not_active";
          break;
      }
    } else {
      auto found = journal->Find(*planID);
      if (!found.ok()) return CancelPlanResult{"internal"};
      if (found->found) {
        return CancelPlanResult{found->entry.State == rj::kStateCancelledBeforeStart ? "tombstoned"
                                                                                     : "plan_not_active"};
      }
      const WallTime at = clock_.Now().wall;
      rj::Entry tombstone;
      tombstone.UserID = *owner;
      tombstone.IdempotencyKey = *planID;
      tombstone.State = std::string(rj::kStateCancelledBeforeStart);
      tombstone.Outcome = std::string(rj::kOutcomeCancelled);
      tombstone.StartedAt = at;
      tombstone.CompletedAt = at;
      tombstone.SettledAt = at;
      if (journal->Write(tombstone)) return CancelPlanResult{"internal"};
      return CancelPlanResult{"tombstoned"};
    }
  }
  // After the start lock: emission takes it again.
  if (cancelled && uncertain) emitEnrollmentResult(*cancelled, "snipe_uncertain", *uncertain);
  return result;
}

void App::CancelAutoEnrollment(const std::string& credential) {
  const std::string token = Trimmed(credential);
  if (token.empty()) return;
  std::shared_ptr<EnrollmentRun> run = plans.active();
  if (!run) return;
  const auto owner = resolveOwner(token);
  if (!owner || *owner != run->userID()) return;
  std::optional<json> uncertain;
  {
    auto starting = plans.lockStart();
    uncertain = cancelEnrollmentRun(run, true).uncertain;
  }
  if (uncertain) emitEnrollmentResult(*run, "snipe_uncertain", *uncertain);
}

// ---- Status ----

PlanStatusResult App::PlanStatus(const std::string& planIDText) {
  const auto planID = Canonicalise(planIDText);
  if (!planID) return PlanStatusResult{};
  std::shared_ptr<EnrollmentRun> run = plans.active();
  const bool active = run && run->planID() == *planID;
  const bool live = plans.isLive(*planID);
  rj::Entry entry;
  if (active) {
    entry = run->entry();
  } else {
    auto found = journal->Find(*planID);
    if (!found.ok() || !found->found) return PlanStatusResult{};
    entry = found->entry;
  }
  PlanStatusResult r;
  r.Known = true;
  r.State = entry.State;
  r.Outcome = entry.Outcome;
  r.ActiveNow = active || live;
  if (active) {
    r.RunPhase = run->marker().inFlight ? "submitting" : "waiting";
  } else if (entry.State == rj::kStateFinished) {
    r.RunPhase = "finished";
  }
  r.WaitlistedLVs = entry.WaitlistedLVs;
  return r;
}

ActivePlanResult App::ActivePlan() {
  std::shared_ptr<EnrollmentRun> run = plans.active();
  if (!run) return ActivePlanResult{};
  ActivePlanResult r;
  r.PlanID = run->planID();
  const EnrollmentRun::Marker marker = run->marker();
  r.RunPhase = marker.inFlight ? "submitting" : "waiting";
  r.TargetLV = marker.inFlight ? marker.course : run->entry().TargetLV;
  return r;
}

bool App::IsEnrollmentActive() { return plans.anyActive(); }

void App::SetUserAgent(const std::string& agent) {
  plans.setUserAgent(agent);
  emitLog("info", "Header parity synchronized: User-Agent set.");
}

}  // namespace tav::app
