// The state of one enrollment run, shared by the run's phases and its attempts. Owned by the
// run's own task; nothing in it is shared with other threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "coursepage/coursepage.h"
#include "enroll/enroll.h"

namespace tav::enroll::detail {

enum class AttemptKind {
  kRetry,      // nothing decisive; try again later
  kFull,       // the course is full (or only its waiting list is open outside waiting-list mode)
  kDone,       // terminal; the result has been reported
  kUncertain,  // a submission was sent and its outcome is unknown
  kRefused,    // Submitting refused the submission; Fail has been called
};

struct AttemptResult {
  AttemptKind kind = AttemptKind::kRetry;
  std::string reason;
};

class Runner {
 public:
  Runner(const Token& ctx, webfetch::Navigator& navigator, Events& events, const Params& params);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void Execute();

  // One look at the course page of one course (see attempt.cpp).
  AttemptResult attempt(std::string& url_var, const std::string& lv, const std::string& spp, bool is_backup,
                        bool waitlist_mode);
  // Entered when the last attempt found its course full; true when it ended the run.
  bool waitlistPhase(int attempts_made);

 private:
  // Phases.
  bool start();
  bool waitingPhase();  // false: the run ended
  void pollingPhase();
  bool earlyLoginCheck();
  bool keepAliveStep();
  void applyClockDelta(std::int64_t delta_ms, const Instant& measured_at, const char* label);
  // True when the run must stop (and has reported what it had to).
  bool stopCheck(int attempts_made);
  // Handles an attempt result in the polling loop; true when the run ended.
  bool endsRun(const AttemptResult& r, const std::string& lv, bool is_backup);
  void finishWaitlist();

  // Attempt steps.
  bool currentPageUsable(const std::string& plan_url, bool listing, const std::string& lv, webfetch::Page* out);
  void noteError(const Error& err);
  bool interactiveLoginAllowed();
  void promptLogin();
  void dump(std::string_view name, std::string_view bytes);

  // Events, with the end reported at most once.
  void fail(std::string_view message);
  void log(const std::string& type, const std::string& message);
  void debug(const std::string& line);
  void reportUncertain(const std::string& reason, const std::string& lv, bool is_backup);
  void reportResult(const std::string& html, bool waitlisted);

  Instant now() const { return outer_.clock().Now(); }

  Token outer_;  // the run's context
  Token poll_;   // the polling context: outer_ plus the retry deadline (and the waiting-list narrowing)
  std::vector<CancelFunc> releases_;
  webfetch::Navigator& nav_;
  Events& events_;
  WaitlistEvents* waitlist_events_;
  WaitlistProgressEvents* waitlist_progress_;
  Params p_;
  CatalogRoutes default_catalog_;
  Catalog* catalog_;  // p_.Listings, else default_catalog_
  LogFn log_fn_;
  DebugFn debug_fn_;

  Instant start_{};
  Instant nominal_{};  // the opening as written
  Instant opening_{};  // the local deadline (replaced by each clock correction)
  bool immediate_ = false;
  std::string target_load_;
  std::string fallback_load_;
  std::string target_spp_;
  std::string fallback_spp_;

  bool login_pending_ = false;
  bool login_required_ = false;
  Error refused_;
  std::vector<std::string> confirmed_;
  std::optional<ResultPage> first_waitlist_page_;
  WallTime last_confirmation_{};
  coursepage::CapacityLog capacity_log_;
  std::optional<webfetch::Page> backup_cache_;  // the wished course's page for the backup attempt
  std::optional<Instant> last_listing_;
  bool current_page_tried_ = false;
  bool ended_ = false;  // an end (Fail, Success, Waitlisted, Uncertain) was reported
};

}  // namespace tav::enroll::detail
