// A small portal world for end-to-end runs of the enrollment engine and for the submission
// benchmark: one study plan point with the wished and the backup course, one signed-in student,
// and helpers to place an opening on the portal's clock and to record a run's events.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/timeutil/timeutil.h"
#include "enroll/enroll.h"
#include "httpnavigator.h"
#include "testbed/testbed.h"

namespace tav::httpnavigator {

inline constexpr const char* kPoint = "271203";
inline constexpr const char* kWished = "5141";
inline constexpr const char* kBackup = "5142";

// The scenario JSON of a one-point portal; `courses` is the JSON array text of the courses.
inline std::string EnrollScenario(const std::string& courses, const std::string& answers = "row") {
  return R"({"name":"engine","term":"auto","portal":{"answers":")" + answers +
         R"("},"studies":[{"id":"J033561","code":"J 033 561","name":"Bachelor Wirtschafts- und Sozialwissenschaften",
"short_name":"BaWiSo","plans":[{"id":"12_3","name":"Studienplan 2023","sections":[{"title":"Common Body of Knowledge",
"points":[{"spp":")" +
         std::string(kPoint) + R"(","courses":[")" + kWished + R"(",")" + kBackup + R"("]}]}]}]}],
"courses":)" +
         courses + R"(,"students":[{"login":"h12345678","password":"demo-anna","matriculation":"12345678",
"name":"Anna Berger"}]})";
}

// A course entry; `extra` adds members (",\"free\":0").
inline std::string CourseJson(const char* number, const std::string& extra = "") {
  return std::string(R"({"number":")") + number +
         R"(","type":"PI","title":"Marketing","ects":4,"seats":30,"opens":"+1h","closes":"+7d")" + extra + "}";
}

// The Vienna wall-clock text ("YYYY-MM-DD HH:MM:SS") of a moment.
inline std::string ViennaText(WallTime t) {
  static const timeutil::Zone kZone = *timeutil::LoadVienna();
  auto c = kZone.At(t).civil;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// The next whole second on the portal's clock at least `lead` ahead.
inline WallTime OpeningAhead(const testbed::World& world, Duration lead) {
  auto t = world.PortalNow() + std::chrono::duration_cast<WallTime::duration>(lead);
  return std::chrono::ceil<std::chrono::seconds>(t);
}

// Records what a run reports.
class RecordingEvents final : public enroll::Events, public enroll::WaitlistEvents {
 public:
  void Fail(const std::string& message) override { Add("fail", message); }
  void Log(const std::string& type, const std::string& message) override { Add("log:" + type, message); }
  void Notify(const std::string& title, const std::string& message) override { Add("notify", title + ": " + message); }
  void SubmissionRejected() override { Add("rejected", ""); }
  Error Submitting(const std::string& course, bool is_backup) override {
    Add("submitting", course + (is_backup ? " backup" : ""));
    return Error();
  }
  Error SubmittingWaitlist(const std::string& course, bool is_backup) override {
    Add("submitting_waitlist", course + (is_backup ? " backup" : ""));
    return Error();
  }
  void Success(const std::string& html) override { Add("success", html); }
  void Waitlisted(const std::string& html) override { Add("waitlisted", html); }
  void Uncertain(const std::string& reason, const std::string& course, bool is_backup) override {
    Add("uncertain", reason + " " + course + (is_backup ? " backup" : ""));
  }

  struct Event {
    std::string kind, text;
  };
  std::vector<Event> All() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  // The terminal event ("success", "waitlisted", "uncertain", "fail") or empty.
  Event End() const {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& e : events_) {
      if (e.kind == "success" || e.kind == "waitlisted" || e.kind == "uncertain" || e.kind == "fail") return e;
    }
    return {};
  }

 private:
  void Add(std::string kind, std::string text) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back({std::move(kind), std::move(text)});
  }
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace tav::httpnavigator
