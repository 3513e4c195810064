// The enrollment run: waits for the opening on a clock-corrected deadline, keeps the portal
// session alive, polls the course page around the opening, submits the registration form once
// per decision, switches to the backup course in the same attempt, collects waiting-list places
// when both courses are full, and reports only through `Events`. It talks to the portal only
// through a page navigator, so any implementation of that contract can drive it. All sleeps and
// clock readings go through the run token's clock. The run holds no global state.
//
// Written by hand (no library offers them): the Go-style duration text of the "Armed" line and
// the five-character HTML escaping of the result page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/token/token.h"
#include "environment/environment.h"
#include "universitytime/universitytime.h"
#include "webfetch/webfetch.h"

namespace tav::http {
class Client;
}

namespace tav::enroll {

// ---- Events ---------------------------------------------------------------------------------

// What a run reports. Called only from the run's own task. A run reports at most one of Fail,
// Success, Waitlisted or Uncertain as its end.
class Events {
 public:
  virtual ~Events() = default;
  // The run ends without a registration; `message` is one of the fixed failure texts below.
  virtual void Fail(const std::string& message) = 0;
  // A user-visible progress line; type "info", "success", "warning" or "error".
  virtual void Log(const std::string& type, const std::string& message) = 0;
  // A desktop notification.
  virtual void Notify(const std::string& title, const std::string& message) = 0;
  // A submission just made did not register (not open yet, full, or the form changed).
  virtual void SubmissionRejected() = 0;
  // Immediately before a registration form is submitted; an error forbids the submission.
  virtual Error Submitting(const std::string& course, bool is_backup) = 0;
  // Registered; `html` is the result page.
  virtual void Success(const std::string& html) = 0;
  // A submission was sent but its outcome cannot be told.
  virtual void Uncertain(const std::string& reason, const std::string& course, bool is_backup) = 0;
};

// Optional: used when the Events object also implements it.
class WaitlistEvents {
 public:
  virtual ~WaitlistEvents() = default;
  // Used instead of Submitting for a waiting-list form.
  virtual Error SubmittingWaitlist(const std::string& course, bool is_backup) = 0;
  // Used instead of Success for a waiting-list result.
  virtual void Waitlisted(const std::string& html) = 0;
};

// Optional: each confirmed waiting-list entry while the waiting-list phase goes on.
class WaitlistProgressEvents {
 public:
  virtual ~WaitlistProgressEvents() = default;
  virtual void WaitlistConfirmed(const std::string& course, bool is_backup) = 0;
};

// Fixed failure texts passed to Fail.
inline constexpr std::string_view kFailInvalidStartTime = "Invalid start time format";
inline constexpr std::string_view kFailLoginRequired = "University login required";
inline constexpr std::string_view kFailPortalRefused = "University portal refused requests";
inline constexpr std::string_view kFailNotAuthorized = "Registration could not be authorized";
inline constexpr std::string_view kFailRetryLimit = "No registration confirmed before retry limit";
inline constexpr std::string_view kFailRetryDeadline = "No registration confirmed before retry deadline";

// Uncertain reasons of the run itself (the classifier adds "session_expired_mid_submit" and
// "result_unrecognized").
inline constexpr std::string_view kReasonDispatchError = "dispatch_error";

// ---- Catalog listing pages ------------------------------------------------------------------

// The course catalog's knowledge of listing pages, which the run needs when a plan names a
// catalog listing page instead of a course page: listing pages carry per-session URLs that are
// resolved again through the catalog's routes.
class Catalog {
 public:
  virtual ~Catalog() = default;
  // True when the URL is a catalog listing page.
  virtual bool IsListingURL(const std::string& url) = 0;
  // True when `a` is a listing page of the same origin and route as `b`.
  virtual bool SameListing(const std::string& a, const std::string& b) = 0;
  // The live URL of the listing page `listing_url` in the current portal session, reached from
  // the portal root `portal_url`; `fallback_plan` is the study plan when the URL names none.
  virtual Result<std::string> ResolveListingURL(const Token& token, webfetch::Navigator& navigator,
                                                const std::string& portal_url, const std::string& listing_url,
                                                const std::string& fallback_plan) = 0;
  // True when `err` is (or wraps) the catalog's "university login required" error.
  virtual bool IsLoginRequired(const Error& err) = 0;
};

// The catalog module's routes (the default of a run).
class CatalogRoutes final : public Catalog {
 public:
  bool IsListingURL(const std::string& url) override;
  bool SameListing(const std::string& a, const std::string& b) override;
  Result<std::string> ResolveListingURL(const Token& token, webfetch::Navigator& navigator,
                                        const std::string& portal_url, const std::string& listing_url,
                                        const std::string& fallback_plan) override;
  bool IsLoginRequired(const Error& err) override;
};

// ---- Parameters -----------------------------------------------------------------------------

// The clock check used for the refresh before the opening; the default is
// universitytime::CheckSchedulingClock.
using ClockCheckFn = std::function<universitytime::Result(const Token& token, const http::Client* client,
                                                          std::string_view user_agent, std::string_view root_url)>;

// A user log line (type, message) and a diagnostic line.
using LogFn = std::function<void(const std::string& type, const std::string& message)>;
using DebugFn = std::function<void(const std::string& line)>;

struct Params {
  std::string target_url;           // course page (or catalog listing page) of the wished course
  std::string target_lv;            // four-digit course number of the wished course
  std::string fallback_url;         // course page of the backup course; empty if none
  std::string fallback_lv;          // course number of the backup course; empty if none
  std::string stable_target_url;    // session-independent entry URL; loaded instead of target_url when set
  std::string stable_fallback_url;  // the same for the backup course
  std::map<std::string, std::string> catalog_semesters;   // course number -> semester as the catalog lists it
  std::string catalog_study_plan;                         // the catalog study plan of the target
  std::string start_time;                                 // Vienna opening time ("YYYY-MM-DD HH:MM[:SS]") or "now"
  std::int64_t server_time_delta_ms = 0;                  // clock delta measured at plan start
  Instant server_clock_measured_at{};                     // when it was measured; zero when none
  std::string server_clock_source;                        // "ptb", "paris", "local" or "immediate"
  std::int64_t server_clock_ping_ms = 0;                  // round trip of that measurement; zero when none
  const http::Client* clock_check_http_client = nullptr;  // enables the clock refresh before the opening (not owned)
  std::string clock_check_user_agent;
  ClockCheckFn clock_check;  // empty: universitytime::CheckSchedulingClock

  // Places one reload of the polling phase so that its request reaches the portal just after
  // the opening (see AlignedReloadSend); off: the reloads keep their natural phase.
  bool align_opening_reload = true;

  // The catalog for listing-page plans (not owned); nullptr: CatalogRoutes.
  Catalog* listings = nullptr;
  // The diagnostic sink; empty: diagnostic lines are discarded.
  DebugFn debug;
  // Where environment variables are read (the debug-dump switch, the temporary directory);
  // empty: the process environment.
  environment::EnvReader env;
};

// ---- The run --------------------------------------------------------------------------------

// Runs one armed plan to its end on the caller's task; cancelling `token` ends it (then only
// "Wait cancelled." may be logged and nothing is reported). Every sleep and clock reading uses
// token.clock().
void Run(const Token& token, webfetch::Navigator& navigator, Events& events, const Params& params);

// Timing constants.
inline constexpr Duration kKeepAliveInterval = std::chrono::seconds(480);
inline constexpr Duration kEarlyLoginLead = std::chrono::seconds(90);
inline constexpr Duration kLoginDeadlineLead = std::chrono::seconds(120);
inline constexpr Duration kWakeWindow = std::chrono::seconds(300);
inline constexpr Duration kFinalKeepAliveWindow = std::chrono::seconds(60);
inline constexpr Duration kPollingStartLead = std::chrono::seconds(3);
inline constexpr Duration kSubmitNotBefore = std::chrono::seconds(2);
inline constexpr Duration kRetryWindow = std::chrono::seconds(20);
inline constexpr Duration kMinRequestSpacing = std::chrono::milliseconds(80);
inline constexpr Duration kLoginConfirmationPoll = std::chrono::seconds(3);
inline constexpr Duration kSubmissionTimeout = std::chrono::seconds(15);
inline constexpr Duration kWaitlistNarrowing = std::chrono::seconds(15);
// The least margin: a request takes less than half a round trip to arrive about as often as more
// (measured: on loopback an aligned reload at 3 ms arrived before the opening and lost a whole
// spacing interval), so the aim stays this far past the opening.
inline constexpr Duration kMinOpeningMargin = std::chrono::milliseconds(10);
inline constexpr int kRoundTripSamples = 5;

// Waits until the portal shows an authenticated page for `root`, checking every 3 s (the first
// check after 3 s). `confirm`: tell a navigator that accepts login confirmations.
bool WaitForLoginConfirmation(const Token& token, webfetch::Navigator& navigator, const std::string& root,
                              const LogFn& log, const DebugFn& debug, bool confirm);
// Before arming: checks the login at the portal root of `url` and, when needed, asks the
// student to log in (a scheduled login window when the navigator offers one).
bool EnsureLoggedInBeforeScheduling(const Token& token, webfetch::Navigator& navigator, const std::string& url,
                                    const LogFn& log, const DebugFn& debug);
// While armed: loads the portal root of `url` to keep the session alive.
bool KeepSessionWarm(const Token& token, webfetch::Navigator& navigator, const std::string& url, const LogFn& log,
                     const DebugFn& debug);

// The pause before the next attempt, given the time until the polling base (negative after it):
// none from 3 s before to 5 s after the base, else uniform in [80 ms, 100 ms), shortened so as
// not to pass the moment 3 s before the base.
Duration PollDelayFor(Duration until_base);
// From 120 attempts on: true when now lies more than 3 s before or more than 5 s after the base.
bool RetryLimitReached(int attempts, const Instant& now, const Instant& base);

// The aligned reload. A clock measurement with round trip `clock_ping_ms` is off by at most half
// of it, so the reload aims that far past the opening, and at least kMinOpeningMargin.
Duration OpeningMargin(std::int64_t clock_ping_ms);
// When the aligned reload is sent: its request, taking half the page round trip to travel,
// reaches the portal the margin after `opening`.
MonoTime AlignedReloadSend(MonoTime opening, std::int64_t clock_ping_ms, Duration page_round_trip);

// ---- Debug dumps ----------------------------------------------------------------------------

inline constexpr std::string_view kDebugDumpSwitch = "TAVOLENDA_DEBUG_DUMPS";
inline constexpr std::string_view kDumpPage = "tavolenda-debug-dump.html";
inline constexpr std::string_view kDumpSubmitSource = "tavolenda-debug-submit-source.html";
inline constexpr std::string_view kDumpSubmitResult = "tavolenda-debug-submit-result.html";

// The file of a dump: the temporary directory, the name with "-staging" outside production.
std::filesystem::path DebugDumpPath(const environment::Profile& profile, std::string_view name,
                                    const environment::EnvReader& env);
std::filesystem::path DebugDumpPath(std::string_view name);
// Writes a dump (owner-only permissions) when TAVOLENDA_DEBUG_DUMPS is exactly "1"; failures
// are ignored. A symbolic link, another user's file or a file with further names there is never
// written. Returns the path and whether the file was written.
std::pair<std::filesystem::path, bool> WriteDebugDump(const environment::Profile& profile, std::string_view name,
                                                      std::string_view bytes, const environment::EnvReader& env);
std::pair<std::filesystem::path, bool> WriteDebugDump(std::string_view name, std::string_view bytes);
// Removes the three dump files (a link itself, never its target); missing files are no error,
// another user's file is left and reported as a "[RESET]" line; other failures are joined as
// "remove debug dump %s: %w".
Error ClearDebugDumps(const environment::Profile& profile, const environment::EnvReader& env);
Error ClearDebugDumps();

// ---- Result page ----------------------------------------------------------------------------

// What the result page shows.
struct ResultPage {
  enum class Outcome { kEnrolled, kWaitlisted };
  Outcome outcome = Outcome::kEnrolled;
  std::string host;                  // host of the final URL after submission (with port if written)
  std::vector<std::string> courses;  // the course numbers shown; an empty number shows "Wunsch-LV"
  bool waitlist_summary = false;     // the waiting-list phase's page: carries data-waitlisted-lvs
  WallTime submitted{};              // "Anmeldung gestartet"
  WallTime confirmed{};              // "Bestätigung erhalten"
  std::string url;                   // the course page URL
};

// The title and subtitle of a result page ("Erfolgreich angemeldet", ...; two waiting-list
// entries: "Auf beiden Wartelisten eingetragen").
std::pair<std::string, std::string> ResultTitles(const ResultPage& page);
// The complete HTML document (fixed template, inline styles, no scripts; values HTML-escaped,
// times hh:mm:ss.mmm in Vienna).
std::string RenderResultPage(const ResultPage& page);

// "4m32s", "20s", "1h0m5s", "0s": a whole-second duration as Go prints it.
std::string GoDurationText(std::int64_t seconds);
// &, <, >, " and ' escaped.
std::string EscapeHTML(std::string_view s);

}  // namespace tav::enroll
