// The enrollment run: start, waiting phase with keep-alives, final preparation, polling loop,
// and the session helpers it uses.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/timeutil/timeutil.h"
#include "coursepage/coursepage.h"
#include "enroll/enroll.h"
#include "enroll/internal.h"
#include "lpissession/lpissession.h"
#include "universitytime/universitytime.h"

namespace tav::enroll {

namespace {

using namespace std::chrono_literals;

constexpr const char* kRefusedLine = "The university portal refused further requests. Planning stopped.";
constexpr const char* kExpiredLine = "Your university session has expired - please log in again.";
constexpr const char* kLoginNowLine =
    "Please log in to the university portal now - you have time before registration opens.";
constexpr const char* kFreshLoginLine = "Your university session needs a fresh login. Tukko is waiting for you.";

void Say(const LogFn& log, const std::string& type, const std::string& message) {
  if (log) log(type, message);
}

void Trace(const DebugFn& debug, const std::string& line) {
  if (debug) debug(line);
}

bool Refused(const Error& err) { return err.Is(webfetch::ErrPortalRefused()); }

// The portal's expired-session page on the portal's own origin.
bool ExpiredSessionPage(const webfetch::Page& page, const std::string& root) {
  return lpissession::IsExpired(page.html) && lpissession::SameOrigin(page.url, root);
}

bool InteractiveLoginAllowed(webfetch::Navigator& nav) {
  auto* policy = webfetch::As<webfetch::LoginPolicy>(nav);
  return policy == nullptr || policy->InteractiveLoginAllowed();
}

void PromptLogin(webfetch::Navigator& nav) {
  if (auto* prompter = webfetch::As<webfetch::LoginPrompter>(nav)) prompter->PromptLogin();
}

// Whole seconds, halves rounded away from zero.
std::int64_t RoundSeconds(Duration d) {
  const std::int64_t ns = d.count();
  const std::int64_t second = 1'000'000'000;
  const std::int64_t whole = ns / second;
  const std::int64_t rest = ns % second;
  if (rest >= second / 2) return whole + 1;
  if (rest <= -second / 2) return whole - 1;
  return whole;
}

}  // namespace

// ---- Session helpers ------------------------------------------------------------------------

bool waitForLoginConfirmation(const Token& ctx, webfetch::Navigator& navigator, const std::string& root,
                              const LogFn& log, const DebugFn& debug, bool confirm) {
  auto* session = webfetch::As<webfetch::SessionChecker>(navigator);
  for (;;) {
    if (Sleep(ctx, kLoginConfirmationPoll)) return false;
    webfetch::Page page;
    if (session != nullptr) {
      auto current = session->CurrentPage();
      if (!current) continue;
      page = std::move(*current);
    } else {
      auto loaded = navigator.LoadPage(ctx, root);
      if (!loaded.ok()) {
        if (Refused(loaded.error())) {
          Say(log, "error", kRefusedLine);
          return false;
        }
        Trace(debug, "login confirmation: loading the portal root failed: " + loaded.error().Message());
        continue;
      }
      page = std::move(*loaded);
    }
    if (ctx.Done()) return false;
    if (lpissession::Authenticated(page.html, page.url, root)) {
      Say(log, "success", "University login confirmed.");
      if (confirm) {
        if (auto* confirmer = webfetch::As<webfetch::LoginConfirmer>(navigator)) confirmer->ConfirmLoginSucceeded();
      }
      return true;
    }
  }
}

bool ensureLoggedInBeforeScheduling(const Token& ctx, webfetch::Navigator& navigator, const std::string& url,
                                    const LogFn& log, const DebugFn& debug) {
  auto root = coursepage::rootOf(url);
  if (!root) return true;
  auto* scheduled = webfetch::As<webfetch::ScheduledLoginPrompter>(navigator);
  auto loaded = navigator.LoadPage(ctx, *root);
  if (ctx.Done()) return false;
  if (!loaded.ok()) {
    if (Refused(loaded.error())) {
      Say(log, "error", kRefusedLine);
      return false;
    }
    Trace(debug, "login check: loading the portal root failed: " + loaded.error().Message());
    // Without a login window the retry loop meets the problem later.
    return scheduled == nullptr;
  }
  if (lpissession::Authenticated(loaded->html, loaded->url, *root)) return true;

  if (scheduled != nullptr) {
    auto deadline = ctx.Deadline();
    if (!deadline || *deadline <= ctx.clock().Now().mono) return false;
    if (ExpiredSessionPage(*loaded, *root)) {
      auto again = navigator.LoadPage(ctx, *root);
      if (ctx.Done()) return false;
      if (!again.ok()) {
        if (Refused(again.error())) Say(log, "error", kRefusedLine);
        return false;
      }
      if (lpissession::Authenticated(again->html, again->url, *root)) return true;
    }
    if (webfetch::As<webfetch::SessionChecker>(navigator) == nullptr) return false;
    auto end = scheduled->BeginScheduledLogin(ctx);
    if (!end) return false;
    Say(log, "warning", kLoginNowLine);
    const bool ok = waitForLoginConfirmation(ctx, navigator, *root, log, debug, false);
    if (*end) (*end)();
    return ok;
  }

  if (InteractiveLoginAllowed(navigator)) {
    Say(log, "warning", kLoginNowLine);
    PromptLogin(navigator);
    return waitForLoginConfirmation(ctx, navigator, *root, log, debug, true);
  }
  Say(log, "error", kExpiredLine);
  return false;
}

bool keepSessionWarm(const Token& ctx, webfetch::Navigator& navigator, const std::string& url, const LogFn& log,
                     const DebugFn& debug) {
  auto root = coursepage::rootOf(url);
  if (!root) return true;
  auto loaded = navigator.LoadPage(ctx, *root);
  if (ctx.Done()) return false;
  if (!loaded.ok()) {
    Trace(debug, "keep-alive: loading the portal root failed: " + loaded.error().Message());
    if (Refused(loaded.error())) {
      Say(log, "error", kRefusedLine);
      return false;
    }
    return true;
  }
  webfetch::Page page = std::move(*loaded);
  if (ExpiredSessionPage(page, *root)) {
    auto again = navigator.LoadPage(ctx, *root);
    if (ctx.Done()) return false;
    if (!again.ok()) {
      if (Refused(again.error())) Say(log, "error", kRefusedLine);
      return false;
    }
    page = std::move(*again);
  }
  if (lpissession::Authenticated(page.html, page.url, *root)) return true;
  if (InteractiveLoginAllowed(navigator)) {
    Say(log, "warning", kFreshLoginLine);
    PromptLogin(navigator);
    return waitForLoginConfirmation(ctx, navigator, *root, log, debug, true);
  }
  Say(log, "error", kExpiredLine);
  return false;
}

// ---- Pacing ---------------------------------------------------------------------------------

Duration pollDelayFor(Duration until_base) {
  if (until_base >= -5s && until_base <= kPollingStartLead) return Duration::zero();
  std::random_device random;
  std::uniform_int_distribution<std::int64_t> spread(Duration(80ms).count(), Duration(100ms).count() - 1);
  Duration delay(spread(random));
  if (until_base > kPollingStartLead && delay > until_base - kPollingStartLead) delay = until_base - kPollingStartLead;
  return delay;
}

bool retryLimitReached(int attempts, const Instant& now, const Instant& base) {
  if (attempts < 120) return false;
  const Duration d = now.Sub(base);
  return d < -3s || d > 5s;
}

void Run(const Token& ctx, webfetch::Navigator& navigator, Events& events, const Params& params) {
  detail::Runner runner(ctx, navigator, events, params);
  runner.Execute();
}

// ---- The run --------------------------------------------------------------------------------

namespace detail {

Runner::Runner(const Token& ctx, webfetch::Navigator& navigator, Events& events, const Params& params)
    : outer_(ctx),
      poll_(ctx),
      nav_(navigator),
      events_(events),
      waitlist_events_(dynamic_cast<WaitlistEvents*>(&events)),
      waitlist_progress_(dynamic_cast<WaitlistProgressEvents*>(&events)),
      p_(params),
      catalog_(params.Listings != nullptr ? params.Listings : &default_catalog_),
      capacity_log_([&events](const std::string& type, const std::string& message) { events.Log(type, message); }) {
  log_fn_ = [this](const std::string& type, const std::string& message) { log(type, message); };
  debug_fn_ = [this](const std::string& line) { debug(line); };
}

Runner::~Runner() {
  for (auto it = releases_.rbegin(); it != releases_.rend(); ++it) (*it)();
}

void Runner::fail(std::string_view message) {
  if (ended_) return;
  ended_ = true;
  events_.Fail(std::string(message));
}

void Runner::log(const std::string& type, const std::string& message) { events_.Log(type, message); }

void Runner::debug(const std::string& line) {
  if (p_.Debug) p_.Debug(line);
}

void Runner::reportUncertain(const std::string& reason, const std::string& lv, bool is_backup) {
  if (ended_) return;
  ended_ = true;
  events_.Uncertain(reason, lv, is_backup);
}

void Runner::reportResult(const std::string& html, bool waitlisted) {
  if (ended_) return;
  ended_ = true;
  if (waitlisted && waitlist_events_ != nullptr) {
    waitlist_events_->Waitlisted(html);
  } else {
    events_.Success(html);
  }
}

void Runner::Execute() {
  if (!start()) return;
  if (opening_.Sub(now()) > kPollingStartLead && !waitingPhase()) return;
  pollingPhase();
}

bool Runner::start() {
  start_ = now();
  if (p_.StartTime == "now") {
    nominal_ = start_;
    opening_ = start_;
  } else {
    auto opening = universitytime::ParseEnrollmentTime(p_.StartTime);
    if (!opening.ok()) {
      log("error", "Could not parse start time: " + p_.StartTime + ". Aborting.");
      fail(kFailInvalidStartTime);
      return false;
    }
    nominal_ = Instant::FromWall(*opening);
    applyClockDelta(p_.ServerTimeDeltaMs, p_.ServerClockMeasuredAt, "measured at schedule time");
  }
  immediate_ = opening_.Sub(start_) <= kPollingStartLead;
  target_load_ = p_.StableTargetURL.empty() ? p_.TargetURL : p_.StableTargetURL;
  fallback_load_ = p_.StableFallbackURL.empty() ? p_.FallbackURL : p_.StableFallbackURL;
  target_spp_ = coursepage::sppOf(p_.TargetURL);
  fallback_spp_ = coursepage::sppOf(p_.FallbackURL);
  debug("run: opening " + timeutil::FormatRFC3339Nano(opening_.wall) + (immediate_ ? " (immediate)" : ""));
  return true;
}

void Runner::applyClockDelta(std::int64_t delta_ms, const Instant& measured_at, const char* label) {
  opening_ = universitytime::adjustTargetTimeForClockDelta(outer_.clock(), nominal_, delta_ms, measured_at);
  const auto off = std::chrono::duration_cast<Duration>(nominal_.wall - opening_.wall);
  debug(std::string("clock delta ") + label + ": " + std::to_string(delta_ms) + " ms, opening deadline " +
        timeutil::FormatRFC3339Nano(opening_.wall));
  if (off > 500ms || off < -500ms) {
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(off).count());
    log("info", std::string("Your system clock is off by about ") + seconds +
                    "s from the target server - corrected automatically.");
  }
}

bool Runner::earlyLoginCheck() {
  if (webfetch::As<webfetch::ScheduledLoginPrompter>(nav_) == nullptr) {
    return ensureLoggedInBeforeScheduling(outer_, nav_, target_load_, log_fn_, debug_fn_);
  }
  const Instant login_deadline = opening_.Add(-kLoginDeadlineLead);
  if (now().mono >= login_deadline.mono) return true;
  auto [bounded, release] = WithDeadline(outer_, login_deadline.mono);
  const bool ok = ensureLoggedInBeforeScheduling(bounded, nav_, target_load_, log_fn_, debug_fn_);
  release();
  return ok;
}

bool Runner::keepAliveStep() {
  if (webfetch::As<webfetch::ScheduledLoginPrompter>(nav_) == nullptr) {
    return keepSessionWarm(outer_, nav_, target_load_, log_fn_, debug_fn_);
  }
  return earlyLoginCheck();
}

bool Runner::waitingPhase() {
  if (opening_.Sub(now()) > kEarlyLoginLead && !earlyLoginCheck()) {
    if (!outer_.Done()) fail(kFailLoginRequired);
    log("info", "Wait cancelled.");
    return false;
  }
  const Duration until_polling = opening_.Add(-kPollingStartLead).Sub(now());
  log("info",
      Sprintf("Armed. Waiting for scheduled enrollment opening in %v.", goDurationText(RoundSeconds(until_polling))));

  for (;;) {
    const MonoTime current = now().mono;
    const MonoTime final_window = opening_.mono - kFinalKeepAliveWindow;
    if (current >= final_window) break;
    MonoTime wake = std::min(final_window, current + kKeepAliveInterval);
    const MonoTime extra_wake = opening_.mono - kWakeWindow;
    if (extra_wake > current) wake = std::min(wake, extra_wake);
    if (SleepUntil(outer_, wake)) {
      log("info", "Wait cancelled.");
      return false;
    }
    if (now().mono < opening_.mono - kFinalKeepAliveWindow) {
      debug("keep-alive wake-up");
      if (!keepAliveStep()) {
        if (!outer_.Done()) fail(kFailLoginRequired);
        return false;
      }
    }
  }

  // Final preparation: one more keep-alive and a fresh clock measurement.
  if (opening_.Add(-kPollingStartLead).Sub(now()) > 30s) {
    if (!keepSessionWarm(outer_, nav_, target_load_, log_fn_, debug_fn_)) {
      if (!outer_.Done()) fail(kFailLoginRequired);
      return false;
    }
  }
  if (p_.ClockCheckHTTPClient != nullptr && opening_.Add(-kPollingStartLead).Sub(now()) > 30s) {
    const std::string root = coursepage::rootOf(target_load_).value_or("");
    universitytime::Result r =
        p_.ClockCheck
            ? p_.ClockCheck(outer_, p_.ClockCheckHTTPClient, p_.ClockCheckUserAgent, root)
            : universitytime::CheckSchedulingClock(outer_, p_.ClockCheckHTTPClient, p_.ClockCheckUserAgent, root);
    if (r.ClockValid) {
      applyClockDelta(r.TimeDeltaMs, r.ClockMeasuredAt, "refreshed during final preparation");
      if (r.ClockSource != p_.ServerClockSource) log("info", "Enrollment clock synchronized: " + r.ClockSource + ".");
    } else {
      debug("clock refresh unusable: " + r.Message);
    }
  }
  if (SleepUntil(outer_, opening_.mono - kPollingStartLead)) {
    log("info", "Wait cancelled.");
    return false;
  }
  return true;
}

bool Runner::stopCheck(int attempts_made) {
  if (refused_) {
    log("error", "The university portal refused further requests. Planning stopped; please check LPIS manually.");
    fail(kFailPortalRefused);
    return true;
  }
  if (!poll_.Done()) return false;
  if (!outer_.Done() && poll_.Err().Is(ErrDeadlineExceeded())) {
    log("error", Sprintf("No confirmation before the %v retry deadline (%d attempts).",
                         goDurationText(RoundSeconds(kRetryWindow)), attempts_made));
    fail(kFailRetryDeadline);
  }
  return true;
}

bool Runner::endsRun(const AttemptResult& r, const std::string& lv, bool is_backup) {
  switch (r.kind) {
    case AttemptKind::kDone:
    case AttemptKind::kRefused:
      return true;
    case AttemptKind::kUncertain:
      reportUncertain(r.reason, lv, is_backup);
      return true;
    case AttemptKind::kRetry:
    case AttemptKind::kFull:
      break;
  }
  return false;
}

void Runner::pollingPhase() {
  log("info", "Polling for the registration to open...");
  const Instant started = now();
  const Instant base = opening_.Sub(started) > Duration::zero() ? opening_ : started;
  Instant retry_deadline = opening_.Add(kRetryWindow);
  if (retry_deadline.Sub(started) < Duration::zero()) retry_deadline = started.Add(kRetryWindow);
  {
    auto [bounded, release] = WithDeadline(outer_, retry_deadline.mono);
    poll_ = bounded;
    releases_.push_back(release);
  }
  debug("polling: retry deadline " + timeutil::FormatRFC3339Nano(retry_deadline.wall));

  bool switched = false;
  for (int k = 1;; ++k) {
    if (stopCheck(k - 1)) return;
    if (k >= 2) {
      if (now().mono > retry_deadline.mono) {
        log("error", Sprintf("No confirmation before the %v retry deadline (%d attempts).",
                             goDurationText(RoundSeconds(kRetryWindow)), k - 1));
        fail(kFailRetryDeadline);
        return;
      }
      if (login_pending_) {
        login_pending_ = false;
        log("info", "Please finish logging in - Tukko is waiting before trying again.");
        const std::string root = coursepage::rootOf(target_load_).value_or("");
        if (!waitForLoginConfirmation(poll_, nav_, root, log_fn_, debug_fn_, true)) {
          log("info", "Wait cancelled.");
          return;
        }
      } else {
        const Instant current = now();
        MonoTime wake = current.mono + pollDelayFor(base.Sub(current));
        if (last_listing_) wake = std::max(wake, last_listing_->mono + kMinRequestSpacing);
        if (wake > current.mono && SleepUntil(poll_, wake)) {
          stopCheck(k - 1);
          return;
        }
      }
    }

    AttemptResult wished = attempt(target_load_, p_.TargetLV, target_spp_, false, false);
    if (login_required_) {
      fail(kFailLoginRequired);
      return;
    }
    if (endsRun(wished, p_.TargetLV, false)) return;
    if (stopCheck(k)) return;

    AttemptKind last = wished.kind;
    if (wished.kind == AttemptKind::kFull && !fallback_load_.empty()) {
      if (!switched) {
        switched = true;
        log("info", Sprintf("Executing instant switch to Prio-2 Fallback LV (%s)...", p_.FallbackLV));
      }
      AttemptResult backup = attempt(fallback_load_, p_.FallbackLV, fallback_spp_, true, false);
      if (login_required_) {
        fail(kFailLoginRequired);
        return;
      }
      if (endsRun(backup, p_.FallbackLV, true)) return;
      if (stopCheck(k)) return;
      last = backup.kind;
    }
    if (last == AttemptKind::kFull && waitlistPhase(k)) return;

    const Instant current = now();
    if (retryLimitReached(k, current, base) || current.mono > retry_deadline.mono) {
      log("error", "No registration form found even after multiple attempts. Is registration open?");
      fail(kFailRetryLimit);
      return;
    }
  }
}

}  // namespace detail
}  // namespace tav::enroll
