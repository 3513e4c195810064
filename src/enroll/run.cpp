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

// User-facing log lines shared by the session helpers and the run. The refusal line is logged
// whenever a load fails with the portal's refusal error.
constexpr const char* kRefusedLine = "The university portal refused further requests. Planning stopped.";
constexpr const char* kExpiredLine = "Your university session has expired - please log in again.";
constexpr const char* kLoginNowLine =
    "Please log in to the university portal now - you have time before registration opens.";
constexpr const char* kFreshLoginLine = "Your university session needs a fresh login. Tukko is waiting for you.";

// A null log function is skipped, so helpers can be called without a logger.
void Say(const LogFn& log, const std::string& type, const std::string& message) {
  if (log) log(type, message);
}

// A null debug function is skipped in the same way.
void Trace(const DebugFn& debug, const std::string& line) {
  if (debug) debug(line);
}

bool Refused(const Error& err) { return err.Is(webfetch::ErrPortalRefused()); }

// The portal's expired-session page on the portal's own origin.
bool ExpiredSessionPage(const webfetch::Page& page, const std::string& root) {
  // Both conditions must hold, so an expired-looking page served from another origin is not
  // treated as the portal's expired session.
  return lpissession::IsExpired(page.html) && lpissession::SameOrigin(page.url, root);
}

// Whole seconds, halves rounded away from zero.
std::int64_t RoundSeconds(Duration d) {
  // Integer division and remainder truncate toward zero, and the remainder keeps the sign of the
  // duration, so each sign is rounded on its own side. For example 1.5 s gives 2, -1.5 s gives -2
  // and 1.4 s gives 1.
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

bool WaitForLoginConfirmation(const Token& token, webfetch::Navigator& navigator, const std::string& root,
                              const LogFn& log, const DebugFn& debug, bool confirm) {
  // Waits one poll interval before every check and loops until the session is authenticated. It
  // returns false only when the token ends or, when it loads pages itself, when the portal
  // refuses. Other load failures and a missing current page just wait for the next round.
  auto* session = webfetch::As<webfetch::SessionChecker>(navigator);
  for (;;) {
    if (Sleep(token, kLoginConfirmationPoll)) return false;
    webfetch::Page page;
    if (session != nullptr) {
      // A session checker reports the page it already shows, so no request is sent. An empty
      // answer means nothing to judge yet.
      auto current = session->CurrentPage();
      if (!current) continue;
      page = std::move(*current);
    } else {
      auto loaded = navigator.LoadPage(token, root);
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
    // A page obtained after cancellation is not judged, so a cancelled wait never reports a
    // confirmed login.
    if (token.Done()) return false;
    if (lpissession::Authenticated(page.html, page.url, root)) {
      Say(log, "success", "University login confirmed.");
      // Only with `confirm` set, and only when the navigator also supports it, is the login
      // confirmer told that the login worked.
      if (confirm) {
        if (auto* confirmer = webfetch::As<webfetch::LoginConfirmer>(navigator)) confirmer->ConfirmLoginSucceeded();
      }
      return true;
    }
  }
}

// Returns true when there is nothing to check (no portal root in the URL) or when the session is
// authenticated. Otherwise it tries the scheduled login window first, then an interactive prompt,
// and returns false when neither is possible.
bool EnsureLoggedInBeforeScheduling(const Token& token, webfetch::Navigator& navigator, const std::string& url,
                                    const LogFn& log, const DebugFn& debug) {
  auto root = coursepage::RootOf(url);
  if (!root) return true;
  auto* scheduled = webfetch::As<webfetch::ScheduledLoginPrompter>(navigator);
  auto loaded = navigator.LoadPage(token, *root);
  if (token.Done()) return false;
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
    auto deadline = token.Deadline();
    // A scheduled login needs a deadline still in the future on the token. EarlyLoginCheck
    // supplies that deadline, so no login window is opened once the login deadline has passed.
    if (!deadline || *deadline <= token.clock().Now().mono) return false;
    // An expired-session page gets one more load of the root, and the login is accepted if that
    // second load shows the user as authenticated.
    if (ExpiredSessionPage(*loaded, *root)) {
      auto again = navigator.LoadPage(token, *root);
      if (token.Done()) return false;
      if (!again.ok()) {
        if (Refused(again.error())) Say(log, "error", kRefusedLine);
        return false;
      }
      if (lpissession::Authenticated(again->html, again->url, *root)) return true;
    }
    // Waiting for the login needs a navigator that reports its current page, so without one the
    // scheduled path gives up.
    if (webfetch::As<webfetch::SessionChecker>(navigator) == nullptr) return false;
    auto end = scheduled->BeginScheduledLogin(token);
    if (!end) return false;
    Say(log, "warning", kLoginNowLine);
    const bool ok = WaitForLoginConfirmation(token, navigator, *root, log, debug, false);
    // The value returned by BeginScheduledLogin is called once the wait is over, whether or not
    // the login was confirmed, provided it holds a function.
    if (*end) (*end)();
    return ok;
  }

  if (webfetch::InteractiveLoginAllowed(navigator)) {
    Say(log, "warning", kLoginNowLine);
    webfetch::PromptLogin(navigator);
    return WaitForLoginConfirmation(token, navigator, *root, log, debug, true);
  }
  Say(log, "error", kExpiredLine);
  return false;
}

namespace {

// KeepSessionWarm; each successful load's duration goes to `trips` when given.
bool KeepWarm(const Token& token, webfetch::Navigator& navigator, const std::string& url, const LogFn& log,
              const DebugFn& debug, detail::RoundTrips* trips) {
  // Like EnsureLoggedInBeforeScheduling it accepts a URL without a root, but it is more tolerant:
  // a failed root load other than refusal still returns true, so a single network hiccup does not
  // end the run.
  auto root = coursepage::RootOf(url);
  if (!root) return true;
  auto load = [&](const std::string& target) {
    const MonoTime sent = token.clock().Now().mono;
    auto r = navigator.LoadPage(token, target);
    // Only successful loads are timed into `trips`, measured on the monotonic clock.
    if (r.ok() && trips != nullptr) trips->Add(token.clock().Now().mono - sent);
    return r;
  };
  auto loaded = load(*root);
  if (token.Done()) return false;
  if (!loaded.ok()) {
    Trace(debug, "keep-alive: loading the portal root failed: " + loaded.error().Message());
    if (Refused(loaded.error())) {
      Say(log, "error", kRefusedLine);
      return false;
    }
    return true;
  }
  webfetch::Page page = std::move(*loaded);
  // An expired-session page gets one reload. Unlike the first load, any failure of that reload
  // ends the keep-alive with false.
  if (ExpiredSessionPage(page, *root)) {
    auto again = load(*root);
    if (token.Done()) return false;
    if (!again.ok()) {
      if (Refused(again.error())) Say(log, "error", kRefusedLine);
      return false;
    }
    page = std::move(*again);
  }
  if (lpissession::Authenticated(page.html, page.url, *root)) return true;
  if (webfetch::InteractiveLoginAllowed(navigator)) {
    Say(log, "warning", kFreshLoginLine);
    webfetch::PromptLogin(navigator);
    return WaitForLoginConfirmation(token, navigator, *root, log, debug, true);
  }
  Say(log, "error", kExpiredLine);
  return false;
}

}  // namespace

bool KeepSessionWarm(const Token& token, webfetch::Navigator& navigator, const std::string& url, const LogFn& log,
                     const DebugFn& debug) {
  return KeepWarm(token, navigator, url, log, debug, nullptr);
}

// ---- Pacing ---------------------------------------------------------------------------------

Duration PollDelayFor(Duration until_base) {
  // Between 5 s after the base and kPollingStartLead before it, attempts go back to back with no
  // delay. Outside that window the delay is random in [80 ms, 100 ms), in Duration ticks.
  if (until_base >= -5s && until_base <= kPollingStartLead) return Duration::zero();
  std::random_device random;
  std::uniform_int_distribution<std::int64_t> spread(Duration(80ms).count(), Duration(100ms).count() - 1);
  Duration delay(spread(random));
  // Before the window, the delay is cut so it never passes the window's start. For example, with
  // 30 ms left until the window the delay becomes 30 ms.
  if (until_base > kPollingStartLead && delay > until_base - kPollingStartLead) delay = until_base - kPollingStartLead;
  return delay;
}

// Half the clock measurement's round trip bounds the clock error. Negative pings count as zero,
// and the result is never below kMinOpeningMargin.
Duration OpeningMargin(std::int64_t clock_ping_ms) {
  const Duration uncertainty = Duration(std::chrono::milliseconds(std::max<std::int64_t>(clock_ping_ms, 0))) / 2;
  return std::max<Duration>(uncertainty, kMinOpeningMargin);
}

// Sends so that the request, taking half the page round trip one way, arrives one margin after the
// opening. For example, with a margin of 20 ms and a round trip of 60 ms, it sends at opening + 20
// - 30 = opening - 10 ms.
MonoTime AlignedReloadSend(MonoTime opening, std::int64_t clock_ping_ms, Duration page_round_trip) {
  return opening + OpeningMargin(clock_ping_ms) - page_round_trip / 2;
}

// Attempts are limited only after 120 of them, and even then only outside the span from 3 s before
// the base to 5 s after it, so polling near the opening is never cut short by the count.
bool RetryLimitReached(int attempts, const Instant& now, const Instant& base) {
  if (attempts < 120) return false;
  const Duration d = now.Sub(base);
  return d < -3s || d > 5s;
}

void Run(const Token& token, webfetch::Navigator& navigator, Events& events, const Params& params) {
  detail::Runner runner(token, navigator, events, params);
  runner.Execute();
}

// ---- The run --------------------------------------------------------------------------------

namespace detail {

// `waitlist_events_` and `waitlist_progress_` are null when `events` does not implement those
// interfaces. `catalog_` points at the given listings or at this object's own default catalog.
Runner::Runner(const Token& token, webfetch::Navigator& navigator, Events& events, const Params& params)
    : outer_(token),
      poll_(token),
      nav_(navigator),
      events_(events),
      waitlist_events_(dynamic_cast<WaitlistEvents*>(&events)),
      waitlist_progress_(dynamic_cast<WaitlistProgressEvents*>(&events)),
      p_(params),
      catalog_(params.listings != nullptr ? params.listings : &default_catalog_),
      capacity_log_([&events](const std::string& type, const std::string& message) { events.Log(type, message); }) {
  // These lambdas capture `this`, which is one reason copying is deleted: a copy would keep
  // calling back into the original.
  log_fn_ = [this](const std::string& type, const std::string& message) { Log(type, message); };
  debug_fn_ = [this](const std::string& line) { Debug(line); };
}

Runner::~Runner() {
  // Cancel functions from WithDeadline are run newest first, so a bounded context is released
  // before the one it was derived from.
  for (auto it = releases_.rbegin(); it != releases_.rend(); ++it) (*it)();
}

void Runner::Fail(std::string_view message) {
  // `ended_` is shared by Fail, ReportUncertain and ReportResult, so only the first end of a run
  // reaches `events_`.
  if (ended_) return;
  ended_ = true;
  events_.Fail(std::string(message));
}

void Runner::Log(const std::string& type, const std::string& message) { events_.Log(type, message); }

void Runner::Debug(const std::string& line) {
  if (p_.debug) p_.debug(line);
}

void Runner::ReportUncertain(const std::string& reason, const std::string& lv, bool is_backup) {
  if (ended_) return;
  ended_ = true;
  events_.Uncertain(reason, lv, is_backup);
}

void Runner::ReportResult(const std::string& html, bool waitlisted) {
  if (ended_) return;
  ended_ = true;
  // A waitlisted result goes through WaitlistEvents only when `events` implements it. Otherwise it
  // is reported as a success.
  if (waitlisted && waitlist_events_ != nullptr) {
    waitlist_events_->Waitlisted(html);
  } else {
    events_.Success(html);
  }
}

void Runner::Execute() {
  if (!Start()) return;
  // The waiting phase runs only when the opening is more than kPollingStartLead away. A false
  // return means it already ended the run, so polling is skipped.
  if (opening_.Sub(Now()) > kPollingStartLead && !WaitingPhase()) return;
  PollingPhase();
}

bool Runner::Start() {
  start_ = Now();
  // "now" makes the opening the start itself, with no clock correction, so the run is immediate.
  if (p_.start_time == "now") {
    nominal_ = start_;
    opening_ = start_;
  } else {
    auto opening = universitytime::ParseEnrollmentTime(p_.start_time);
    if (!opening.ok()) {
      Log("error", "Could not parse start time: " + p_.start_time + ". Aborting.");
      Fail(kFailInvalidStartTime);
      return false;
    }
    nominal_ = Instant::FromWall(*opening);
    // Sets `opening_` from the clock delta measured when the run was scheduled.
    ApplyClockDelta(p_.server_time_delta_ms, p_.server_clock_measured_at, "measured at schedule time");
  }
  immediate_ = opening_.Sub(start_) <= kPollingStartLead;
  // Loads prefer the stable URLs, while the spp values are always taken from the original URLs.
  target_load_ = p_.stable_target_url.empty() ? p_.target_url : p_.stable_target_url;
  fallback_load_ = p_.stable_fallback_url.empty() ? p_.fallback_url : p_.stable_fallback_url;
  target_spp_ = coursepage::SppOf(p_.target_url);
  fallback_spp_ = coursepage::SppOf(p_.fallback_url);
  clock_ping_ms_ = p_.server_clock_ping_ms;
  align_pending_ = p_.align_opening_reload;
  Debug("run: opening " + timeutil::FormatRFC3339Nano(opening_.wall) + (immediate_ ? " (immediate)" : ""));
  return true;
}

void Runner::ApplyClockDelta(std::int64_t delta_ms, const Instant& measured_at, const char* label) {
  // `opening_` is recomputed from `nominal_` each time, so repeated corrections replace each other
  // instead of adding up.
  opening_ = universitytime::AdjustTargetTimeForClockDelta(outer_.clock(), nominal_, delta_ms, measured_at);
  const auto off = std::chrono::duration_cast<Duration>(nominal_.wall - opening_.wall);
  Debug(std::string("clock delta ") + label + ": " + std::to_string(delta_ms) + " ms, opening deadline " +
        timeutil::FormatRFC3339Nano(opening_.wall));
  // Only an offset beyond half a second either way is shown to the user. For example an offset of
  // 1.23 s prints "about 1.2s".
  if (off > 500ms || off < -500ms) {
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(off).count());
    Log("info", std::string("Your system clock is off by about ") + seconds +
                    "s from the target server - corrected automatically.");
  }
}

bool Runner::EarlyLoginCheck() {
  // Without a scheduled login prompter the check runs under the run's own context, with no login
  // deadline.
  if (webfetch::As<webfetch::ScheduledLoginPrompter>(nav_) == nullptr) {
    return EnsureLoggedInBeforeScheduling(outer_, nav_, target_load_, log_fn_, debug_fn_);
  }
  const Instant login_deadline = opening_.Add(-kLoginDeadlineLead);
  // Past the login deadline no scheduled login can be opened any more, so the check is skipped and
  // counts as passed.
  if (Now().mono >= login_deadline.mono) return true;
  auto [bounded, release] = WithDeadline(outer_, login_deadline.mono);
  const bool ok = EnsureLoggedInBeforeScheduling(bounded, nav_, target_load_, log_fn_, debug_fn_);
  // The bounded context is released at once, since it lives only for this check.
  release();
  return ok;
}

bool Runner::KeepAliveStep() {
  // With a scheduled login prompter a keep-alive is a login check and adds no round trip sample.
  // Otherwise each successful keep-alive load adds one to `round_trips_`.
  if (webfetch::As<webfetch::ScheduledLoginPrompter>(nav_) == nullptr) {
    return KeepWarm(outer_, nav_, target_load_, log_fn_, debug_fn_, &round_trips_);
  }
  return EarlyLoginCheck();
}

bool Runner::WaitingPhase() {
  // The early login check runs only while the opening is more than kEarlyLoginLead away. A failure
  // reports login-required only when the run was not cancelled.
  if (opening_.Sub(Now()) > kEarlyLoginLead && !EarlyLoginCheck()) {
    if (!outer_.Done()) Fail(kFailLoginRequired);
    Log("info", "Wait cancelled.");
    return false;
  }
  const Duration until_polling = opening_.Add(-kPollingStartLead).Sub(Now());
  Log("info",
      Sprintf("Armed. Waiting for scheduled enrollment opening in %v.", GoDurationText(RoundSeconds(until_polling))));

  // Wakes every kKeepAliveInterval, and additionally at kWakeWindow before the opening, until the
  // final keep-alive window begins.
  for (;;) {
    const MonoTime current = Now().mono;
    const MonoTime final_window = opening_.mono - kFinalKeepAliveWindow;
    if (current >= final_window) break;
    MonoTime wake = std::min(final_window, current + kKeepAliveInterval);
    const MonoTime extra_wake = opening_.mono - kWakeWindow;
    if (extra_wake > current) wake = std::min(wake, extra_wake);
    if (SleepUntil(outer_, wake)) {
      Log("info", "Wait cancelled.");
      return false;
    }
    // Re-checked after waking, so a wake that lands at the final window does no keep-alive here
    // and leaves it to the final preparation.
    if (Now().mono < opening_.mono - kFinalKeepAliveWindow) {
      Debug("keep-alive wake-up");
      if (!KeepAliveStep()) {
        if (!outer_.Done()) Fail(kFailLoginRequired);
        return false;
      }
    }
  }

  // Final preparation: one more keep-alive and a fresh clock measurement.
  if (opening_.Add(-kPollingStartLead).Sub(Now()) > 30s) {
    if (!KeepWarm(outer_, nav_, target_load_, log_fn_, debug_fn_, &round_trips_)) {
      if (!outer_.Done()) Fail(kFailLoginRequired);
      return false;
    }
  }
  if (p_.clock_check_http_client != nullptr && opening_.Add(-kPollingStartLead).Sub(Now()) > 30s) {
    const std::string root = coursepage::RootOf(target_load_).value_or("");
    // A clock check supplied in the params takes precedence over the default one.
    universitytime::Result r =
        p_.clock_check
            ? p_.clock_check(outer_, p_.clock_check_http_client, p_.clock_check_user_agent, root)
            : universitytime::CheckSchedulingClock(outer_, p_.clock_check_http_client, p_.clock_check_user_agent, root);
    if (r.clock_valid) {
      ApplyClockDelta(r.time_delta_ms, r.clock_measured_at, "refreshed during final preparation");
      // The new ping also moves the aligned reload, through OpeningMargin.
      clock_ping_ms_ = r.ping_ms;
      // A sync message is logged only when the clock source differs from the one in the params.
      if (r.clock_source != p_.server_clock_source)
        Log("info", "Enrollment clock synchronized: " + r.clock_source + ".");
    } else {
      Debug("clock refresh unusable: " + r.message);
    }
  }
  if (SleepUntil(outer_, opening_.mono - kPollingStartLead)) {
    Log("info", "Wait cancelled.");
    return false;
  }
  return true;
}

bool Runner::StopCheck(int attempts_made) {
  // A refusal noted by an attempt takes priority over everything else and ends the run.
  if (refused_) {
    Log("error", "The university portal refused further requests. Planning stopped; please check LPIS manually.");
    Fail(kFailPortalRefused);
    return true;
  }
  if (!poll_.Done()) return false;
  // When the polling context ended by its own deadline while the run itself is still live, the
  // retry deadline is reported. A cancelled run stops silently. Either way the caller must stop.
  if (!outer_.Done() && poll_.Err().Is(ErrDeadlineExceeded())) {
    Log("error", Sprintf("No confirmation before the %v retry deadline (%d attempts).",
                         GoDurationText(RoundSeconds(kRetryWindow)), attempts_made));
    Fail(kFailRetryDeadline);
  }
  return true;
}

bool Runner::EndsRun(const AttemptResult& r, const std::string& lv, bool is_backup) {
  // kDone and kRefused were already reported by the attempt. Only kUncertain is reported here,
  // with the course that produced it.
  switch (r.kind) {
    case AttemptKind::kDone:
    case AttemptKind::kRefused:
      return true;
    case AttemptKind::kUncertain:
      ReportUncertain(r.reason, lv, is_backup);
      return true;
    case AttemptKind::kRetry:
    case AttemptKind::kFull:
      break;
  }
  return false;
}

void Runner::PollingPhase() {
  Log("info", "Polling for the registration to open...");
  const Instant started = Now();
  // Pacing is measured from the opening while it is still ahead, otherwise from when polling
  // started.
  const Instant base = opening_.Sub(started) > Duration::zero() ? opening_ : started;
  Instant retry_deadline = opening_.Add(kRetryWindow);
  // An opening more than one retry window in the past would leave no time at all, so the window
  // then starts from now.
  if (retry_deadline.Sub(started) < Duration::zero()) retry_deadline = started.Add(kRetryWindow);
  {
    auto [bounded, release] = WithDeadline(outer_, retry_deadline.mono);
    // `poll_` adds the retry deadline to the run's context. Its release is kept until destruction,
    // so the context stays valid through reporting after the loop.
    poll_ = bounded;
    releases_.push_back(release);
  }
  Debug("polling: retry deadline " + timeutil::FormatRFC3339Nano(retry_deadline.wall));

  bool switched = false;
  for (int k = 1;; ++k) {
    // `k` counts attempts from 1, so `k - 1` attempts have been made when each round starts.
    if (StopCheck(k - 1)) return;
    if (k >= 2) {
      if (Now().mono > retry_deadline.mono) {
        Log("error", Sprintf("No confirmation before the %v retry deadline (%d attempts).",
                             GoDurationText(RoundSeconds(kRetryWindow)), k - 1));
        Fail(kFailRetryDeadline);
        return;
      }
      // A pending login replaces the paced sleep: the loop waits for the user to confirm the login
      // before the next attempt.
      if (login_pending_) {
        login_pending_ = false;
        Log("info", "Please finish logging in - Tukko is waiting before trying again.");
        const std::string root = coursepage::RootOf(target_load_).value_or("");
        if (!WaitForLoginConfirmation(poll_, nav_, root, log_fn_, debug_fn_, true)) {
          Log("info", "Wait cancelled.");
          return;
        }
      } else {
        const Instant current = Now();
        // The paced wake is pushed to at least kMinRequestSpacing after the last listing
        // resolution and then possibly moved by the alignment.
        MonoTime wake = current.mono + PollDelayFor(base.Sub(current));
        if (last_listing_) wake = std::max(wake, last_listing_->mono + kMinRequestSpacing);
        wake = AlignWake(wake);
        // A cancelled sleep calls StopCheck, so a retry deadline that expired during the sleep is
        // still reported before returning.
        if (wake > current.mono && SleepUntil(poll_, wake)) {
          StopCheck(k - 1);
          return;
        }
      }
    } else {
      // The first reload goes at once unless it is already the one to align.
      const MonoTime current = Now().mono;
      const MonoTime wake = AlignWake(current);
      if (wake > current && SleepUntil(poll_, wake)) {
        StopCheck(0);
        return;
      }
    }

    const MonoTime attempt_start = Now().mono;
    // Reset so that an attempt which never sent a course page request adds no lead sample from the
    // previous attempt.
    page_sent_.reset();
    AttemptResult wished = Attempt(target_load_, p_.target_lv, target_spp_, false, false);
    // Only wished-course attempts feed the cycle and lead estimates that AlignWake uses. Every
    // such attempt is timed, whatever its outcome.
    cycles_.Add(Now().mono - attempt_start);
    if (page_sent_) leads_.Add(*page_sent_ - attempt_start);
    if (login_required_) {
      Fail(kFailLoginRequired);
      return;
    }
    if (EndsRun(wished, p_.target_lv, false)) return;
    if (StopCheck(k)) return;

    AttemptKind last = wished.kind;
    // The backup course is tried in the same round only when the wished course is full and a
    // fallback exists. The switch is announced only once.
    if (wished.kind == AttemptKind::kFull && !fallback_load_.empty()) {
      if (!switched) {
        switched = true;
        Log("info", Sprintf("Executing instant switch to Prio-2 Fallback LV (%s)...", p_.fallback_lv));
      }
      AttemptResult backup = Attempt(fallback_load_, p_.fallback_lv, fallback_spp_, true, false);
      if (login_required_) {
        Fail(kFailLoginRequired);
        return;
      }
      if (EndsRun(backup, p_.fallback_lv, true)) return;
      if (StopCheck(k)) return;
      last = backup.kind;
    }
    // The waiting-list phase is entered when the round's last attempt (the backup when it ran,
    // otherwise the wished one) found its course full.
    if (last == AttemptKind::kFull && WaitlistPhase(k)) return;

    const Instant current = Now();
    if (RetryLimitReached(k, current, base) || current.mono > retry_deadline.mono) {
      Log("error", "No registration form found even after multiple attempts. Is registration open?");
      Fail(kFailRetryLimit);
      return;
    }
  }
}

void RoundTrips::Add(Duration d) {
  recent_.push_back(d);
  // Only the newest kRoundTripSamples durations are kept, and the oldest is dropped first.
  if (recent_.size() > static_cast<size_t>(kRoundTripSamples)) recent_.erase(recent_.begin());
}

std::optional<Duration> RoundTrips::Estimate() const {
  if (recent_.empty()) return std::nullopt;
  std::vector<Duration> sorted = recent_;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  // With an even count the two middle values are averaged. For example 30, 10, 20, 40 sort to 10,
  // 20, 30, 40, giving (20 + 30) / 2 = 25.
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

Result<webfetch::Page> Runner::TimedLoad(const Token& token, const std::string& url) {
  const MonoTime sent = Now().mono;
  auto r = nav_.LoadPage(token, url);
  // Failed loads add no sample, so timeouts do not inflate the estimate.
  if (r.ok()) round_trips_.Add(Now().mono - sent);
  return r;
}

// Reloads go back to back around the opening (or as the spacing after a listing resolution
// allows), so without a plan the first one to reach the portal after the opening lands anywhere
// within one attempt cycle after it. One reload is placed instead: its attempt starts so that the
// course page request, sent after the attempt's usual lead (a listing resolution), arrives just
// after the opening. The attempt due before it goes only when the next one could still start in
// time; otherwise the wait is stretched to the aligned start (never shortened: every spacing rule
// already holds at `wake`). Once placed, or when the moment has passed, polling goes on as before.
MonoTime Runner::AlignWake(MonoTime wake) {
  if (!align_pending_) return wake;
  const std::optional<Duration> trip = round_trips_.Estimate();
  // Without any round trip sample the alignment waits, still pending, for a later call.
  if (!trip) return wake;
  const Duration lead = leads_.Estimate().value_or(Duration::zero());
  // Without cycle samples a cycle is estimated as lead plus one round trip. After a listing
  // resolution it is never shorter than the request spacing.
  const Duration cycle = std::max(cycles_.Estimate().value_or(lead + *trip),
                                  last_listing_ ? Duration(kMinRequestSpacing) : Duration::zero());
  const MonoTime send = AlignedReloadSend(opening_.mono, clock_ping_ms_, *trip) - lead;
  if (wake >= send) {
    align_pending_ = false;
    Debug("aligned reload: its moment has passed");
    return wake;
  }
  // Example with send at opening - 10 ms and a 150 ms cycle: a wake at opening - 200 ms ends by
  // opening - 50 ms, so it goes as planned. A wake at opening - 100 ms would run past send, so it
  // is stretched to send.
  if (wake + cycle <= send) return wake;
  align_pending_ = false;
  Debug("aligned reload: round trip " +
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(*trip).count()) + " us, margin " +
        std::to_string(OpeningMargin(clock_ping_ms_) / std::chrono::microseconds(1)) + " us");
  return send;
}

}  // namespace detail
}  // namespace tav::enroll
