// The state of one enrollment run, shared by the run's phases and its attempts. Owned by the
// run's own task; nothing in it is shared with other threads.
#pragma once

#include <optional>
#include <string>
#include <variant>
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

// The round trip of the portal's page loads: the median of the last kRoundTripSamples loads.
class RoundTrips {
 public:
  void Add(Duration d);
  // None before the first sample.
  std::optional<Duration> Estimate() const;

 private:
  std::vector<Duration> recent_;  // oldest first
};

struct AttemptResult {
  AttemptKind kind = AttemptKind::kRetry;
  std::string reason;
};

class Runner {
 public:
  Runner(const Token& token, webfetch::Navigator& navigator, Events& events, const Params& params);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void Execute();

  // One look at the course page of one course (see attempt.cpp): reaching the page, finding the
  // form, submitting and reporting. `url_var` becomes the portal root when the session had to be
  // refreshed there.
  AttemptResult Attempt(std::string& url_var, const std::string& lv, const std::string& spp, bool is_backup,
                        bool waitlist_mode);
  // Entered when the last attempt found its course full; true when it ended the run.
  bool WaitlistPhase(int attempts_made);

 private:
  // The steps of one attempt; each either yields its value or ends the attempt with a result.
  template <class T>
  using Step = std::variant<T, AttemptResult>;
  struct AttemptPlan {
    std::string label;
    std::string plan_url;
    bool listing = false;
    Token token = Token::Background();
    std::string lv;
    std::string spp;
    bool is_backup = false;
    bool waitlist_mode = false;
  };
  struct FoundForm {
    webfetch::Page page;
    html::Document doc;
    html::Node form;
    bool waitlist = false;  // the form only joins the waiting list
  };
  struct Submitted {
    webfetch::FormHint hint;
    webfetch::Page answer;
    WallTime submitted{};
    WallTime answered{};
  };
  Step<webfetch::Page> ReachPage(const AttemptPlan& plan, std::string& url_var);
  Step<FoundForm> FindForm(const AttemptPlan& plan, webfetch::Page first);
  Step<Submitted> Submit(const AttemptPlan& plan, const FoundForm& found);
  AttemptResult Report(const AttemptPlan& plan, const FoundForm& found, const Submitted& sent);

  // Phases.
  bool Start();
  bool WaitingPhase();  // false: the run ended
  void PollingPhase();
  bool EarlyLoginCheck();
  bool KeepAliveStep();
  void ApplyClockDelta(std::int64_t delta_ms, const Instant& measured_at, const char* label);
  // True when the run must stop (and has reported what it had to).
  bool StopCheck(int attempts_made);
  // Handles an attempt result in the polling loop; true when the run ended.
  bool EndsRun(const AttemptResult& r, const std::string& lv, bool is_backup);
  void FinishWaitlist();

  // Attempt steps.
  bool CurrentPageUsable(const std::string& plan_url, bool listing, const std::string& lv, webfetch::Page* out);
  void NoteError(const Error& err);
  void Dump(std::string_view name, std::string_view bytes);

  // Events, with the end reported at most once.
  void Fail(std::string_view message);
  void Log(const std::string& type, const std::string& message);
  void Debug(const std::string& line);
  void ReportUncertain(const std::string& reason, const std::string& lv, bool is_backup);
  void ReportResult(const std::string& html, bool waitlisted);

  Instant Now() const { return outer_.clock().Now(); }
  // A page load whose duration counts as a round trip sample when it succeeds.
  Result<webfetch::Page> TimedLoad(const Token& token, const std::string& url);
  // The polling wake-up moved to the aligned attempt when the attempt due at `wake` is the last
  // one that could start before it.
  MonoTime AlignWake(MonoTime wake);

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
  RoundTrips round_trips_;
  RoundTrips leads_;                   // wished-course attempts: from their start to their course page request
  RoundTrips cycles_;                  // wished-course attempts: from their start to their end
  std::optional<MonoTime> page_sent_;  // the course page request of the current wished-course attempt
  std::int64_t clock_ping_ms_ = 0;     // round trip of the clock measurement in use
  bool align_pending_ = false;         // the aligned reload is still to be placed
  bool current_page_tried_ = false;
  bool ended_ = false;  // an end (Fail, Success, Waitlisted, Uncertain) was reported
};

}  // namespace tav::enroll::detail
