// The run's timeline in virtual time: waiting, keep-alives, final preparation, polling start,
// the submission moment, the retry deadline, logins while armed and cancellation.
#include <gtest/gtest.h>

#include "base/http/http.h"
#include "enroll/test_support.h"

namespace tav::enroll::testing {
namespace {

std::vector<WallTime> Times(const std::vector<Call>& calls) {
  std::vector<WallTime> out;
  for (const auto& c : calls) out.push_back(c.at.wall);
  return out;
}

TEST(RunTimelineTest, ArmedTwentyMinutesBeforeTheOpening) {
  Harness h(At("09:40:00"));
  SessionNav nav;
  // Instant keep-alives keep the wake-ups on the full second; slow course page loads keep the
  // attempts below the attempt limit, so the retry deadline ends the run.
  nav.latency_of = [](const std::string& url) { return url == kRoot ? Duration::zero() : Duration(200ms); };
  nav.SetPage(kRoot, kRootPage);
  nav.SetPage(kTarget, Table(ClosedRow("1234")));
  Recorder events(h.clock);
  auto client = http::Client::New();
  ASSERT_TRUE(client.ok());
  std::vector<WallTime> clock_checks;
  std::vector<std::string> debug;
  Params p = BaseParams();
  p.clock_check_http_client = &*client;
  p.clock_check = [&](const Token& token, const http::Client*, std::string_view, std::string_view root) {
    EXPECT_EQ(root, kRoot);
    clock_checks.push_back(token.clock().Now().wall);
    universitytime::Result r;
    r.success = r.clock_valid = true;
    r.clock_source = "ptb";
    r.clock_measured_at = token.clock().Now();
    return r;
  };
  p.debug = [&](const std::string& line) { debug.push_back(line); };
  h.Run(nav, events, p);

  // Early login check at arming, wake-ups at 09:48 and 09:55, the last keep-alive at 09:59.
  EXPECT_EQ(Times(nav.Loads(kRoot)),
            (std::vector<WallTime>{At("09:40:00"), At("09:48:00"), At("09:55:00"), At("09:59:00")}));
  // The clock refresh follows the last keep-alive at once.
  EXPECT_EQ(clock_checks, std::vector<WallTime>{At("09:59:00")});
  EXPECT_TRUE(events.Logged("info", "Armed. Waiting for scheduled enrollment opening in 19m57s.")) << events.LogText();
  EXPECT_FALSE(events.Logged("info", "Enrollment clock synchronized: ptb."));

  auto polls = nav.Loads(kTarget);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.front().at.wall, At("09:59:57"));
  EXPECT_TRUE(events.Logged("info", "Polling for the registration to open..."));
  for (const auto& c : polls) EXPECT_LE(c.at.wall, At("10:00:20"));
  EXPECT_GT(polls.back().at.wall, At("10:00:19"));

  // The retry deadline ends the run with the number of attempts made.
  auto ends = events.Ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].kind, "Fail");
  EXPECT_EQ(ends[0].a, kFailRetryDeadline);
  EXPECT_EQ(ends[0].at, At("10:00:20"));
  EXPECT_TRUE(events.Logged(
      "error", "No confirmation before the 20s retry deadline (" + std::to_string(polls.size()) + " attempts)."))
      << events.LogText();
  EXPECT_EQ(nav.Submissions(), 0);

  bool schedule_label = false, refresh_label = false;
  for (const auto& line : debug) {
    schedule_label = schedule_label || line.find("measured at schedule time") != std::string::npos;
    refresh_label = refresh_label || line.find("refreshed during final preparation") != std::string::npos;
  }
  EXPECT_TRUE(schedule_label);
  EXPECT_TRUE(refresh_label);
}

TEST(RunTimelineTest, EarlyLoginCheckOnlyWithMoreThanNinetySeconds) {
  struct Case {
    std::string start;
    WallTime first_root_load;
  };
  const Case cases[] = {
      {"09:58:20", At("09:58:20")},  // 100 s before: checked at arming
      {"09:58:40", At("09:59:00")},  // 80 s before: first contact is the last keep-alive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    Harness h(At(c.start));
    PlainNav nav;  // no scheduled login window: the early check always loads the portal root
    nav.SetPage(kRoot, kRootPage);
    nav.SetPage(kTarget, Table(OpenRow("1234")));
    nav.QueueSubmit(Registered());
    Recorder events(h.clock);
    h.Run(nav, events, BaseParams());
    auto roots = nav.Loads(kRoot);
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.front().at.wall, c.first_root_load);
    EXPECT_EQ(nav.Loads().front().url, kRoot);
    ASSERT_EQ(events.Ends().size(), 1u);
    EXPECT_EQ(events.Ends()[0].kind, "Success");
  }
}

TEST(RunTimelineTest, FormFoundEarlyIsHeldUntilTwoSecondsBefore) {
  Harness h(At("09:59:50"));
  SessionNav nav;
  nav.latency = 400ms;
  nav.SetPage(kRoot, kRootPage);
  nav.SetPage(kTarget, Table(OpenRow("1234")));
  nav.QueueSubmit(Registered());
  Recorder events(h.clock);
  h.Run(nav, events, BaseParams());

  auto loads = nav.Loads(kTarget);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].at.wall, At("09:59:57"));  // the form is in hand at 09:59:57.4
  auto submits = nav.Submits();
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].at.wall, At("09:59:58"));
  EXPECT_EQ(submits[0].hint.course_number, "1234");
  EXPECT_EQ(submits[0].hint.action_url, kFormAction);
  ASSERT_EQ(events.Ends().size(), 1u);
  EXPECT_EQ(events.Ends()[0].kind, "Success");
}

TEST(RunTimelineTest, ClockRefreshMovesTheDeadline) {
  Harness h(At("09:58:00"));
  SessionNav nav;
  nav.SetPage(kRoot, kRootPage);
  nav.SetPage(kTarget, Table(OpenRow("1234")));
  nav.QueueSubmit(Registered());
  Recorder events(h.clock);
  auto client = http::Client::New();
  ASSERT_TRUE(client.ok());
  Params p = BaseParams();
  p.clock_check_http_client = &*client;
  p.clock_check = [&](const Token& token, const http::Client*, std::string_view, std::string_view) {
    universitytime::Result r;
    r.success = r.clock_valid = true;
    r.clock_source = "paris";
    r.time_delta_ms = 2400;  // the local clock is 2.4 s behind
    r.clock_measured_at = token.clock().Now();
    return r;
  };
  h.Run(nav, events, p);
  EXPECT_TRUE(events.Logged("info", "Enrollment clock synchronized: paris.")) << events.LogText();
  EXPECT_TRUE(events.Logged(
      "info", "Your system clock is off by about 2.4s from the target server - corrected automatically."));
  auto loads = nav.Loads(kTarget);
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.front().at.wall, At("09:59:54", 600ms));
}

TEST(RunTimelineTest, CancelWhileArmedReportsNothing) {
  Harness h(At("09:40:00"));
  SessionNav nav;
  nav.SetPage(kRoot, kRootPage);
  Recorder events(h.clock);
  h.Run(nav, events, BaseParams(), [&](CancelFunc cancel) {
    events.on_log = [cancel](const std::string&, const std::string& message) {
      if (message.rfind("Armed.", 0) == 0) cancel();
    };
  });
  EXPECT_TRUE(events.Ends().empty());
  EXPECT_TRUE(events.Logged("info", "Wait cancelled."));
  EXPECT_EQ(nav.Loads(kRoot).size(), 1u);
  EXPECT_TRUE(nav.Loads(kTarget).empty());
}

// Deadlines are monotonic: a user setting the system clock an hour ahead while armed moves
// nothing.
TEST(RunTimelineTest, WallClockStepWhileArmed) {
  Harness h(At("09:50:00"));
  SessionNav nav;
  nav.SetPage(kRoot, kRootPage);
  nav.SetPage(kTarget, Table(OpenRow("1234")));
  nav.QueueSubmit(Registered());
  Recorder events(h.clock);
  const MonoTime polling = h.Mono(At("09:59:57"));
  std::shared_ptr<Timer> timer;
  h.Run(nav, events, BaseParams(), [&](CancelFunc) {
    timer = h.clock.AfterFunc(h.Mono(At("09:52:00")), [&h] { h.clock.StepWall(std::chrono::hours(1)); });
  });
  auto loads = nav.Loads(kTarget);
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.front().at.mono, polling);
  EXPECT_EQ(loads.front().at.wall, At("10:59:57"));
  ASSERT_EQ(events.Ends().size(), 1u);
  EXPECT_EQ(events.Ends()[0].kind, "Success");
}

TEST(RunTimelineTest, InvalidStartTime) {
  Harness h(At("09:40:00"));
  SessionNav nav;
  Recorder events(h.clock);
  h.Run(nav, events, BaseParams("2025-02-10 25:00"));
  ASSERT_EQ(events.Ends().size(), 1u);
  EXPECT_EQ(events.Ends()[0].a, kFailInvalidStartTime);
  EXPECT_TRUE(events.Logged("error", "Could not parse start time: 2025-02-10 25:00. Aborting."));
  EXPECT_TRUE(nav.Calls().empty());
}

// The session expires at 09:47; the keep-alive at 09:48 meets it.
TEST(RunTimelineTest, SessionExpiredWhileArmed) {
  struct Case {
    std::string name;
    bool scheduled_login;                   // a navigator with scheduled login windows
    std::optional<WallTime> student_login;  // when the student logs in again
    std::string want_end;
    std::string want_log;
  };
  const Case cases[] = {
      {"login window, student logs in", true, At("09:50:00"), "Success",
       "Please log in to the university portal now - you have time before registration opens."},
      {"login window, nobody logs in", true, std::nullopt, std::string(kFailLoginRequired),
       "Please log in to the university portal now - you have time before registration opens."},
      {"no login allowed", false, std::nullopt, std::string(kFailLoginRequired),
       "Your university session has expired - please log in again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(At("09:40:00"));
    Recorder events(h.clock);
    auto root_handler = [&h, login = c.student_login](const Token&, const std::string& url) -> Result<Page> {
      const WallTime now = h.clock.Now().wall;
      const bool expired = now >= At("09:47:00") && (!login || now < *login);
      if (url == kRoot) return Page{expired ? kExpiredPage : kRootPage, url};
      if (url == kTarget) return Page{Table(OpenRow("1234")), url};
      return Errorf("no page for %s", url);
    };
    if (c.scheduled_login) {
      SessionNav nav;
      nav.OnLoad(root_handler);
      nav.current = [&h, login = c.student_login]() -> std::optional<Page> {
        if (login && h.clock.Now().wall >= *login) return Page{kRootPage, kRoot};
        return Page{kExpiredPage, kRoot};
      };
      nav.QueueSubmit(Registered());
      h.Run(nav, events, BaseParams());
      EXPECT_EQ(nav.ScheduledLogins(), 1);
      EXPECT_EQ(nav.ScheduledLoginEnds(), 1);
    } else {
      NoLoginNav nav;
      nav.OnLoad(root_handler);
      h.Run(nav, events, BaseParams());
      EXPECT_EQ(nav.Submissions(), 0);
    }
    EXPECT_TRUE(events.Logged(c.want_log.find("Please") == 0 ? "warning" : "error", c.want_log)) << events.LogText();
    auto ends = events.Ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].kind == "Fail" ? ends[0].a : ends[0].kind, c.want_end);
    if (c.student_login) {
      EXPECT_TRUE(events.Logged("success", "University login confirmed."));
    } else if (c.scheduled_login) {
      EXPECT_EQ(ends[0].at, At("09:58:00"));  // the login deadline, 120 s before the opening
    } else {
      // The wake-up comes 480 s after arming (the early check took 50 ms), then two root loads.
      EXPECT_EQ(ends[0].at, At("09:48:00", 150ms));
    }
  }
}

// The reload around the opening, on a portal whose page loads take a 7 ms round trip. The portal
// shows the form to a request that reaches it (half the round trip after sending) at or after
// its opening, `portal_late` after the opening as measured.
struct AlignedRun {
  std::vector<Call> loads;  // of the course page
  std::vector<Call> submits;
  std::vector<Event> submitting;
  std::vector<Event> ends;
};

AlignedRun RunAligned(std::int64_t clock_ping_ms, bool align, Duration portal_late) {
  Harness h(At("09:59:50"));
  SessionNav nav;
  nav.latency = 7ms;
  nav.submit_latency = 7ms;
  const WallTime portal_opening = At("10:00:00", portal_late);
  nav.OnLoad([&h, portal_opening](const Token&, const std::string& url) -> Result<Page> {
    if (url == kRoot) return Page{kRootPage, url};
    if (url != kTarget) return Errorf("no page for %s", url);
    const bool open = h.clock.Now().wall + 3500us >= portal_opening;
    return Page{Table(open ? OpenRow("1234") : ClosedRow("1234")), url};
  });
  nav.QueueSubmit(Registered());
  Recorder events(h.clock);
  Params p = BaseParams();
  p.server_clock_ping_ms = clock_ping_ms;
  p.align_opening_reload = align;
  h.Run(nav, events, p);
  return AlignedRun{nav.Loads(kTarget), nav.Submits(), events.Of("Submitting"), events.Ends()};
}

// The first course page load whose request reaches the portal at or after `opening`.
std::optional<Call> FirstArrivingAfter(const std::vector<Call>& loads, WallTime opening) {
  for (const auto& c : loads) {
    if (c.at.wall + 3500us >= opening) return c;
  }
  return std::nullopt;
}

TEST(AlignedReloadTest, OneReloadReachesThePortalJustAfterTheOpening) {
  struct Case {
    std::string name;
    std::int64_t clock_ping_ms;
    bool align;
    std::optional<WallTime> aligned_send;  // the reload placed at opening + margin - 3.5 ms
  };
  const Case cases[] = {
      // A 4 ms clock round trip: 2 ms uncertainty, below the 10 ms least margin.
      {"2 ms uncertainty", 4, true, At("10:00:00", 6500us)},
      // 12 ms: the reload that would have gone at +3 ms waits for +8.5 ms. (From about 14 ms on,
      // that natural reload itself already reaches the portal after the opening.)
      {"12 ms uncertainty", 24, true, At("10:00:00", 8500us)},
      {"alignment off", 4, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlignedRun run = RunAligned(c.clock_ping_ms, c.align, Duration::zero());
    ASSERT_FALSE(run.loads.empty());
    EXPECT_EQ(run.loads.front().at.wall, At("09:59:57"));
    // Never sooner than the previous reload returned: back to back, or later to hit the phase.
    for (size_t i = 1; i < run.loads.size(); ++i) {
      const Duration gap = run.loads[i].at.mono - run.loads[i - 1].at.mono;
      EXPECT_GE(gap, 7ms) << i;
      if (!c.aligned_send || run.loads[i].at.wall != *c.aligned_send) {
        EXPECT_EQ(gap, 7ms) << i;
      }
    }
    auto first_open = FirstArrivingAfter(run.loads, At("10:00:00"));
    ASSERT_TRUE(first_open);
    if (c.aligned_send) {
      EXPECT_EQ(first_open->at.wall, *c.aligned_send);
    } else {
      // Left to the phase of the polling start: 3003 ms after it.
      EXPECT_EQ(first_open->at.wall, At("10:00:00", 3ms));
    }
    // Registered at once from the first open page; nothing submitted before 09:59:58.
    ASSERT_EQ(run.submits.size(), 1u);
    EXPECT_EQ(run.submits[0].at.mono, first_open->at.mono + 7ms);
    ASSERT_EQ(run.submitting.size(), 1u);
    EXPECT_GE(run.submitting[0].at, At("09:59:58"));
    ASSERT_EQ(run.ends.size(), 1u);
    EXPECT_EQ(run.ends[0].kind, "Success");
  }
}

TEST(AlignedReloadTest, PortalClockLaterThanMeasuredKeepsPollingBackToBack) {
  AlignedRun run = RunAligned(4, true, 40ms);
  const WallTime aligned = At("10:00:00", 6500us);
  size_t at = run.loads.size();
  for (size_t i = 0; i < run.loads.size(); ++i) {
    if (run.loads[i].at.wall == aligned) at = i;
  }
  ASSERT_LT(at, run.loads.size()) << "no aligned reload";
  // After the aligned reload found the course not open: back to back until the portal opens.
  for (size_t i = at + 1; i < run.loads.size(); ++i) {
    EXPECT_EQ(run.loads[i].at.mono - run.loads[i - 1].at.mono, 7ms) << i;
  }
  auto first_open = FirstArrivingAfter(run.loads, At("10:00:00", 40ms));
  ASSERT_TRUE(first_open);
  EXPECT_EQ(first_open->at.wall, At("10:00:00", 41500us));
  EXPECT_EQ(run.loads.back().at.wall, first_open->at.wall);
  ASSERT_EQ(run.submits.size(), 1u);
  EXPECT_EQ(run.submits[0].at.mono, first_open->at.mono + 7ms);
  ASSERT_EQ(run.ends.size(), 1u);
  EXPECT_EQ(run.ends[0].kind, "Success");
}

TEST(PacingTest, OpeningMargin) {
  EXPECT_EQ(OpeningMargin(0), kMinOpeningMargin);
  EXPECT_EQ(OpeningMargin(4), 10ms);
  EXPECT_EQ(OpeningMargin(20), 10ms);
  EXPECT_EQ(OpeningMargin(40), 20ms);
  EXPECT_EQ(OpeningMargin(45), 22500us);
  const MonoTime opening = MonoTime{} + 1000h;
  EXPECT_EQ(AlignedReloadSend(opening, 4, 7ms), opening + 6500us);
  EXPECT_EQ(AlignedReloadSend(opening, 40, 7ms), opening + 16500us);
}

TEST(PacingTest, PollDelay) {
  struct Case {
    Duration until_base;
    Duration min, max;  // inclusive bounds of the delay
  };
  const Case cases[] = {
      {3s, 0ms, 0ms},       {0s, 0ms, 0ms}, {-5s, 0ms, 0ms}, {-5001ms, 80ms, 99'999'999ns}, {10s, 80ms, 99'999'999ns},
      {3050ms, 50ms, 50ms},  // shortened to end 3 s before the base
      {3001ms, 1ms, 1ms},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      Duration d = PollDelayFor(c.until_base);
      EXPECT_GE(d, c.min) << c.until_base.count();
      EXPECT_LE(d, c.max) << c.until_base.count();
    }
  }
}

TEST(PacingTest, RetryLimit) {
  const Instant base{At("10:00:00"), MonoTime{} + 1000h};
  struct Case {
    int attempts;
    Duration offset;
    bool want;
  };
  const Case cases[] = {
      {119, 60s, false},   {120, 0s, false},     {120, -3s, false}, {120, 5s, false},
      {120, 5001ms, true}, {120, -3001ms, true}, {500, 1s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryLimitReached(c.attempts, base.Add(c.offset), base), c.want) << c.attempts << " " << c.offset.count();
  }
}

// The session helpers against the portal root's answers.
TEST(SessionHelpersTest, KeepSessionWarm) {
  struct Case {
    std::string name;
    std::vector<Result<Page>> answers;
    bool want;
    std::string want_log;
  };
  const Case cases[] = {
      {"authenticated", {Page{kRootPage, kRoot}}, true, ""},
      {"load error passes", {Errorf("browser navigation failed: %s", "timeout")}, true, ""},
      {"refused",
       {webfetch::PortalRefused(429)},
       false,
       "error: The university portal refused further requests. Planning stopped.\n"},
      {"expired, fresh on reload", {Page{kExpiredPage, kRoot}, Page{kRootPage, kRoot}}, true, ""},
      {"expired twice",
       {Page{kExpiredPage, kRoot}, Page{kExpiredPage, kRoot}},
       false,
       "error: Your university session has expired - please log in again.\n"},
      {"expired, reload refused",
       {Page{kExpiredPage, kRoot}, webfetch::PortalRefused(503)},
       false,
       "error: The university portal refused further requests. Planning stopped.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(At("09:00:00"));
    NoLoginNav nav;
    nav.latency = Duration::zero();
    for (const auto& a : c.answers) nav.QueueLoad(kRoot, a);
    std::string logged;
    LogFn log = [&](const std::string& type, const std::string& message) { logged += type + ": " + message + "\n"; };
    EXPECT_EQ(KeepSessionWarm(Token::Background(clock), nav, kTarget, log, nullptr), c.want);
    EXPECT_EQ(logged, c.want_log);
  }
}

// Without a login window, an expired session waits for the student's login in another window.
TEST(SessionHelpersTest, EnsureLoggedInWaitsForInteractiveLogin) {
  Harness h(At("09:00:00"));
  PlainNav nav;  // no login policy: interactive login allowed
  nav.QueueLoad(kRoot, Page{kExpiredPage, kRoot});
  nav.QueueLoad(kRoot, Page{kExpiredPage, kRoot});
  nav.SetPage(kRoot, kRootPage);
  std::string logged;
  LogFn log = [&](const std::string& type, const std::string& message) { logged += type + ": " + message + "\n"; };
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread t([&] {
    ok = EnsureLoggedInBeforeScheduling(Token::Background(h.clock), nav, kTarget, log, nullptr);
    done = true;
  });
  ASSERT_TRUE(h.clock.RunUntil([&] { return done.load(); }, 1, std::chrono::seconds(30)));
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(logged,
            "warning: Please log in to the university portal now - you have time before registration opens.\n"
            "success: University login confirmed.\n");
  // First check after 3 s, then every 3 s.
  EXPECT_EQ(Times(nav.Loads(kRoot)),
            (std::vector<WallTime>{At("09:00:00"), At("09:00:03", 50ms), At("09:00:06", 100ms)}));
}

}  // namespace
}  // namespace tav::enroll::testing
