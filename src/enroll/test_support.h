// Test pieces for the enrollment run: portal pages, a scripted navigator whose loads and
// submissions take virtual time, an Events recorder and a harness that runs a whole plan on a
// fake clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/token/token.h"
#include "enroll/enroll.h"
#include "universitytime/universitytime.h"
#include "webfetch/testing/fake_navigator.h"

namespace tav::enroll::testing {

using namespace std::chrono_literals;
using webfetch::Page;
using webfetch::testing::Call;

inline const std::string kRoot = "https://lpis.test/";
inline const std::string kTarget = "https://lpis.test/kdcs/bach-s/204312/LV?SPP=777";
inline const std::string kFallback = "https://lpis.test/kdcs/bach-s/204312/LV?SPP=888";
inline const std::string kFormAction = "https://lpis.test/kdcs/bach-s/204312/LVA";
inline const std::string kAnswerURL = "https://lpis.test/kdcs/bach-s/204312/LVA";

// A Vienna wall-clock reading on the test day.
inline WallTime At(const std::string& hhmmss, Duration extra = Duration::zero()) {
  auto t = universitytime::ParseEnrollmentTime("2025-02-10 " + hhmmss);
  EXPECT_TRUE(t.ok()) << hhmmss;
  return *t + std::chrono::duration_cast<WallTime::duration>(extra);
}

// An authenticated portal page around `body`.
inline std::string Portal(const std::string& body) {
  return "<html><body><a href=\"/kdcs/bach-s/204312/Logout\">Logout</a>" + body + "</body></html>";
}
inline std::string Table(const std::string& rows) { return Portal("<table>" + rows + "</table>"); }

inline std::string FirstCell(const std::string& lv) { return "<td>" + lv + " VUE<br>WiSe 2025</td><td>Kurs</td>"; }
inline std::string OpenRow(const std::string& lv) {
  return "<tr>" + FirstCell(lv) +
         "<td class=\"capacity\">5 / 25</td><td><form action=\"/kdcs/bach-s/204312/LVA\" method=\"post\">"
         "<input type=\"hidden\" name=\"lv\" value=\"" +
         lv + "\"><input type=\"submit\" value=\"Anmelden\"></form></td></tr>";
}
inline std::string ClosedRow(const std::string& lv) {
  return "<tr>" + FirstCell(lv) + "<td class=\"capacity\">25 / 25</td><td>Anmeldung ab 10.02.2025 10:00</td></tr>";
}
inline std::string FullRow(const std::string& lv) {
  return "<tr>" + FirstCell(lv) + "<td class=\"capacity\">0 / 25</td><td>ausgebucht</td></tr>";
}
inline std::string WaitlistRow(const std::string& lv) {
  return "<tr>" + FirstCell(lv) +
         "<td class=\"capacity\">0 / 25</td><td><div class=\"box waitlist possible\">Wartelisteneintrag "
         "möglich</div><form action=\"/kdcs/bach-s/204312/LVA\" method=\"post\"><input type=\"hidden\" "
         "name=\"lv\" value=\"" +
         lv + "\"><input type=\"submit\" value=\"eintragen\"></form></td></tr>";
}
inline const std::string kRootPage = Portal("<p>Willkommen</p>");
inline const std::string kExpiredPage = "<html><body><p>Ihre LPIS Session ist abgelaufen.</p></body></html>";

inline Page Answer(const std::string& text, const std::string& url = kAnswerURL) {
  return Page{Portal("<p>" + text + "</p>"), url};
}
inline Page Registered() { return Answer("Anmeldung erfolgreich durchgeführt."); }
inline Page WaitlistedAnswer() { return Answer("Sie wurden auf die Warteliste eingetragen."); }
inline Page FullAnswer() { return Answer("Die LV ist leider ausgebucht."); }
inline Page NotOpenAnswer() { return Answer("Die Anmeldung ist noch nicht möglich."); }
inline Page Unrecognized() { return Answer("Vielen Dank."); }

// A scripted navigator whose loads and submissions take `latency` of virtual time (after the
// call was recorded), so the polling window advances the fake clock. `current` replaces
// CurrentPage when set (the student logging in elsewhere, a page already on screen).
template <class Base>
class Slow : public Base {
 public:
  Duration latency = 50ms;
  Duration submit_latency = 50ms;
  std::function<Duration(const std::string& url)> latency_of;  // replaces `latency` when set
  std::function<std::optional<Page>()> current;

  Result<Page> LoadPage(const Token& token, const std::string& url) override {
    auto r = Base::LoadPage(token, url);
    if (Error e = Sleep(token, latency_of ? latency_of(url) : latency)) return e;
    return r;
  }
  Result<Page> SubmitFormByHint(const Token& token, const webfetch::FormHint& hint) override {
    auto r = Base::SubmitFormByHint(token, hint);
    if (Error e = Sleep(token, submit_latency)) return e;
    return r;
  }
  std::vector<Call> Loads(const std::string& url = "") const {
    std::vector<Call> out;
    for (const auto& c : this->Calls()) {
      if (c.kind == Call::kLoad && (url.empty() || c.url == url)) out.push_back(c);
    }
    return out;
  }
  std::vector<Call> Submits() const {
    std::vector<Call> out;
    for (const auto& c : this->Calls()) {
      if (c.kind == Call::kSubmit) out.push_back(c);
    }
    return out;
  }
};

// Every capability, like the background browser (interactive login not allowed).
class SessionNav : public Slow<webfetch::testing::ScriptedSessionNavigator> {
 public:
  std::optional<Page> CurrentPage() override {
    if (current) return current();
    return ScriptedSessionNavigator::CurrentPage();
  }
};

// Only the two required operations.
class PlainNav : public Slow<webfetch::testing::ScriptedNavigator> {};

// A login policy that forbids interactive logins, no other capability.
class NoLoginNav : public Slow<webfetch::testing::ScriptedNavigator>, public webfetch::LoginPolicy {
 public:
  bool InteractiveLoginAllowed() override { return false; }
};

struct Event {
  std::string kind;  // Fail, Log, Notify, SubmissionRejected, Submitting, SubmittingWaitlist, Success,
                     // Waitlisted, Uncertain, WaitlistConfirmed
  std::string a, b;
  bool backup = false;
  WallTime at{};
};

// Records every event; Submitting answers `refuse` (no error by default).
class BasicRecorder : public Events {
 public:
  explicit BasicRecorder(Clock& clock) : clock_(clock) {}
  Error refuse;

  void Fail(const std::string& message) override { Add({"Fail", message, "", false}); }
  // Called on the run's task for each log line.
  std::function<void(const std::string& type, const std::string& message)> on_log;

  void Log(const std::string& type, const std::string& message) override {
    Add({"Log", type, message, false});
    if (on_log) on_log(type, message);
  }
  void Notify(const std::string& title, const std::string& message) override { Add({"Notify", title, message}); }
  void SubmissionRejected() override { Add({"SubmissionRejected", "", ""}); }
  Error Submitting(const std::string& course, bool is_backup) override {
    Add({"Submitting", course, "", is_backup});
    return refuse;
  }
  void Success(const std::string& html) override { Add({"Success", html, ""}); }
  void Uncertain(const std::string& reason, const std::string& course, bool is_backup) override {
    Add({"Uncertain", reason, course, is_backup});
  }

  std::vector<Event> All() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  std::vector<Event> Of(const std::string& kind) const {
    std::vector<Event> out;
    for (const auto& e : All()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // The end reports (Fail, Success, Waitlisted, Uncertain).
  std::vector<Event> Ends() const {
    std::vector<Event> out;
    for (const auto& e : All()) {
      if (e.kind == "Fail" || e.kind == "Success" || e.kind == "Waitlisted" || e.kind == "Uncertain") out.push_back(e);
    }
    return out;
  }
  bool Logged(const std::string& type, const std::string& message) const {
    for (const auto& e : Of("Log")) {
      if (e.a == type && e.b == message) return true;
    }
    return false;
  }
  std::string LogText() const {
    std::string out;
    for (const auto& e : Of("Log")) out += e.a + ": " + e.b + "\n";
    return out;
  }

 protected:
  void Add(Event e) {
    e.at = clock_.Now().wall;
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(std::move(e));
  }

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// With both optional extensions.
class Recorder : public BasicRecorder, public WaitlistEvents, public WaitlistProgressEvents {
 public:
  using BasicRecorder::BasicRecorder;
  Error SubmittingWaitlist(const std::string& course, bool is_backup) override {
    Add({"SubmittingWaitlist", course, "", is_backup});
    return refuse;
  }
  void Waitlisted(const std::string& html) override { Add({"Waitlisted", html, ""}); }
  void WaitlistConfirmed(const std::string& course, bool is_backup) override {
    Add({"WaitlistConfirmed", course, "", is_backup});
  }
};

// Runs one plan on its own thread in virtual time, starting at `start`.
class Harness {
 public:
  explicit Harness(WallTime start) : clock(start) {}

  FakeClock clock;

  // Runs the plan to its end; `setup` may arm timers with the run's cancel function.
  void Run(webfetch::Navigator& nav, Events& events, const Params& params,
           const std::function<void(CancelFunc)>& setup = nullptr) {
    auto [token, cancel] = WithCancel(Token::Background(clock));
    if (setup) setup(cancel);
    std::atomic<bool> done{false};
    std::thread runner([&, token = token] {
      enroll::Run(token, nav, events, params);
      done = true;
    });
    const bool finished = clock.RunUntil([&] { return done.load(); }, 1, std::chrono::seconds(120));
    if (!finished) {
      ADD_FAILURE() << "the run did not end";
      cancel();
      clock.RunUntil([&] { return done.load(); }, 1, std::chrono::seconds(30));
    }
    runner.join();
    cancel();
  }

  MonoTime Mono(WallTime wall) { return clock.MonoFor(wall); }
};

inline Params BaseParams(const std::string& start_time = "2025-02-10 10:00:00") {
  Params p;
  p.target_url = kTarget;
  p.target_lv = "1234";
  p.start_time = start_time;
  p.server_clock_source = "ptb";
  p.env = [](std::string_view) { return std::string(); };
  return p;
}

}  // namespace tav::enroll::testing
