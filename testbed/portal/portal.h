// The simulated portal and its sign-on service: students, sign-on and portal sessions, study
// plans, courses with seats and waiting lists, registrations, grades and exams. One lock guards
// all of it, so that a registration's check of the seats and its taking of a seat are one step.
// HTTP plumbing, faults and the request log live in the world (testbed/world.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/core/http_util.h"
#include "testbed/core/scenario.h"
#include "testbed/core/timefmt.h"
#include "testbed/portal/pages.h"
#include "testbed/testbed.h"

namespace tav::testbed::portal {

// A request as the portal needs it.
struct Incoming {
  std::string service;  // "portal" or "signon"
  std::string method;
  std::string path;   // decoded path
  std::string query;  // raw query
  core::Fields query_fields;
  core::Fields form;
  std::string cookie;  // the Cookie header
  WallTime at{};       // the portal's clock when the request arrived
};

// How faults change a page (the other fault kinds act in the world).
struct Effects {
  bool english = false;
  std::optional<Duration> form_change_after;
  std::optional<std::string> other_student;  // login, or "" for a stranger
  bool no_grades_link = false;               // the navigation lacks "Noten" (NT)
  bool no_exam_link = false;                 // the navigation lacks "Prüfungsanmeldung" (GP)
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  core::Fields headers;
  std::string student;  // login, for the log
  std::string outcome;  // registration outcome, for the log
};

class Portal {
 public:
  Portal(core::Scenario scenario, core::ViennaText vienna);

  // The origins ("http://127.0.0.1:PORT") of both servers; set once before serving.
  void SetOrigins(std::string portal_origin, std::string signon_origin);
  std::string SignOnLoginURL() const;

  // The route name of a request (see FaultSpec::route); "" for unknown pages.
  std::string Route(const Incoming& in) const;
  Answer Handle(const Incoming& in, const std::string& route, const Effects& fx);

  std::vector<StudentInfo> Students() const;
  std::vector<std::string> PointsOfCourse(std::string_view number) const;
  std::string SessionURL(std::string_view login, std::string_view page) const;

  Result<CourseState> Course(std::string_view number) const;
  Error OpenNow(std::string_view number, WallTime now);
  Error CloseNow(std::string_view number, WallTime now);
  Error SetWindow(std::string_view number, WallTime opens, WallTime closes);
  Error SetSeats(std::string_view number, int free, int total);
  Error SetWaitlist(std::string_view number, int capacity, int taken);

 private:
  struct CourseRt {
    const core::CourseSpec* spec = nullptr;
    int free = 0;
    int total = 0;
    int wl_capacity = 0;
    int wl_taken = 0;
    WallTime opens{};
    WallTime closes{};
    std::vector<std::string> registered;
    std::vector<std::string> waitlisted;
  };
  struct PointRef {
    const core::StudySpec* study = nullptr;
    const core::PlanSpec* plan = nullptr;
    const core::PointSpec* point = nullptr;
  };
  struct StudentRt {
    const core::StudentSpec* spec = nullptr;
    std::string plan;  // selected study plan (remembered across sessions)
  };
  struct Session {
    std::string sid;
    std::string login;
    std::uint64_t number = 0;
    WallTime last_seen{};
    int form_version = 1;
  };
  struct Ticket {
    std::string login;
    MonoTime expires{};
  };
  enum class Endpoint { kNone, kSP, kDSP, kDLVO, kLV, kAL, kNT, kGP, kLogout };
  enum class Outcome {
    kRegistered,
    kWaitlisted,
    kFull,
    kWaitlistFull,
    kNotOpen,
    kClosed,
    kAlreadyRegistered,
    kAlreadyWaitlisted,
    kDeregistered,
    kLeftWaitlist,
    kNotRegistered,
    kStaleForm,
    kUnknownCourse,
  };
  // What a page is rendered for: the session, the student it shows, the time, the faults.
  struct Ctx {
    Session* session = nullptr;
    const StudentRt* viewer = nullptr;  // usually the session's student
    WallTime at{};
    const Effects* fx = nullptr;
  };

  static std::string OutcomeName(Outcome o);
  static Endpoint EndpointOf(std::string_view page);
  bool SplitSessionPath(std::string_view path, std::uint64_t& number, Endpoint& ep) const;

  Answer SignOn(const Incoming& in, const std::string& route);
  Answer Root(const Incoming& in);
  Answer Entry(const Incoming& in);
  Answer SessionPage(const Incoming& in, const std::string& route, const Effects& fx);
  Answer Register(const Incoming& in, Ctx& ctx, Endpoint ep);
  Outcome Act(CourseRt& c, const std::string& login, std::string_view control, WallTime at);

  std::string Token();
  Session* AliveSession(std::string_view cookie_header, WallTime at);
  void EndSession(const std::string& sid, ExpiredReason reason);
  std::string SessionBase(const Session& s) const;
  std::string LoginURL() const;  // with mu_ held
  std::string MaxAge() const;    // "; Max-Age=N" with portal.cookie_max_age, else ""
  Answer Redirect(std::string location) const;

  const StudentRt* FindStudent(std::string_view login) const;
  const PointRef* FindPoint(std::string_view spp, std::string_view plan) const;
  const core::StudySpec* StudyOfPlan(std::string_view plan) const;
  core::AnswerStyle StyleOf(const CourseRt* c) const;

  FrameView Frame(const Ctx& ctx, std::string title) const;
  RowView Row(const Ctx& ctx, const CourseRt& c, const PointRef& p, bool own_page) const;
  std::vector<EntryView> Entries(const Ctx& ctx, std::string_view except, bool forms) const;
  std::optional<MessageView> RowMessage(Outcome o, const CourseRt* c, std::string_view number) const;
  ResultView PageResult(Outcome o, const CourseRt* c, std::string_view number, const Ctx& ctx) const;
  std::string ListingHref(const PointRef& p) const;
  std::string CourseHref(const PointRef& p, std::string_view number) const;

  std::string StudyPlan(const Ctx& ctx, bool detail) const;
  std::string Listing(const Ctx& ctx, const PointRef& p, std::optional<MessageView> msg) const;
  std::string CourseDetail(const Ctx& ctx, const PointRef& p, const CourseRt& c, std::optional<MessageView> msg) const;
  std::string Registrations(const Ctx& ctx, std::optional<MessageView> msg) const;
  std::string Grades(const Ctx& ctx) const;
  std::string Exams(const Ctx& ctx, const Incoming& in) const;
  std::optional<FormChangeView> FormChange(const Ctx& ctx) const;

  const core::Scenario scenario_;
  const core::ViennaText vienna_;
  std::string portal_origin_;
  std::string signon_origin_;
  std::string cookie_attrs_ = "; HttpOnly; SameSite=Lax";  // plus "; Secure" over HTTPS
  core::StudentSpec stranger_;
  StudentRt stranger_rt_;

  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  std::uint64_t next_number_ = 0;
  std::map<std::string, CourseRt, std::less<>> courses_;
  std::vector<PointRef> points_;
  std::map<std::string, StudentRt, std::less<>> students_;
  std::map<std::string, Session, std::less<>> sessions_;     // by sid
  std::map<std::string, std::string, std::less<>> current_;  // login -> sid
  std::map<std::uint64_t, ExpiredReason> ended_;             // session number -> why it ended
  std::map<std::string, Ticket, std::less<>> tickets_;
  std::map<std::string, std::string, std::less<>> idp_sessions_;  // sign-on cookie -> login
};

}  // namespace tav::testbed::portal
