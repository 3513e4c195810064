// The testbed world: a simulated university portal (LPIS) and its sign-on service on loopback,
// started from a scenario, with a control interface and a log of every request it received.
//
//   auto world = tav::testbed::World::FromFile("testbed/scenarios/demo.json");
//   if (!world.ok()) ...;
//   std::string portal = (*world)->PortalURL();        // "http://127.0.0.1:PORT/"
//   auto anna = (*world)->StudentAt(0);                // login, password, matriculation, name
//   (*world)->MoveClock(std::chrono::seconds(120));    // the portal's clock jumps ahead
//   for (const auto& r : (*world)->Requests()) ...;    // arrival times of the requests
//
// Each World is independent (own ports, own state); it stops when destroyed. Every call is
// thread-safe. The scenario format is described in testbed/README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/errors/errors.h"

namespace tav::testbed {

// Credentials and identity of one scenario student.
struct StudentInfo {
  std::string login;          // sign-on user name ("h12345678")
  std::string password;       // sign-on password
  std::string matriculation;  // eight digits
  std::string name;           // "Anna Berger"
};

// Fault kinds, armed per route (see FaultSpec::route).
enum class FaultKind {
  kStatus,        // answer `status` (403, 429 or 503) instead of the page
  kDelay,         // wait `duration` before handling the request
  kDrop,          // reset the connection without an answer
  kSlow,          // handle the request, then send the page slowly over `duration`
  kFormChange,    // the page's registration forms change `after` the page loaded
  kOtherStudent,  // the page shows another student (`student`, or a stranger)
  kEnglish,       // the page's frame and the study-plan pages in English
  kNoLink,        // the page's navigation lacks one link (`link`: "NT" grades, "GP" exams)
};

// One scheduled fault. A request is affected when its route matches, its arrival on the
// portal's clock lies in [from, until), `skip` earlier matching requests have been let through
// and fewer than `count` requests have been affected so far.
struct FaultSpec {
  // "any", or one route: "signon", "signon_submit", "root", "entry", "start", "plan",
  // "listing", "course", "register", "registrations", "grades", "exams", "logout".
  std::string route = "any";
  FaultKind kind = FaultKind::kStatus;
  int status = 503;                                // kStatus: 403, 429 or 503
  Duration duration{};                             // kDelay: the wait; kSlow: the time the page takes to arrive
  Duration after{std::chrono::milliseconds(300)};  // kFormChange: when the page script changes the forms
  std::optional<WallTime> from;                    // portal clock; none: from the start
  std::optional<WallTime> until;                   // portal clock; none: forever
  int count = -1;                                  // -1: unlimited
  int skip = 0;
  // kStatus and kDrop: true = the portal acts on the request (a registration takes its seat)
  // and only the answer is lost; false = the request is refused before anything happens.
  bool after_processing = false;
  std::string student;  // kOtherStudent: login of the student shown; empty: a stranger
  std::string link;     // kNoLink: "NT" or "GP"
};

// One request as received by the portal or the sign-on service.
struct RequestRecord {
  std::uint64_t seq = 0;      // 1, 2, ... in arrival order of logging
  std::string service;        // "portal" or "signon"
  MonoTime arrival_mono{};    // steady clock when the request's first bytes were readable
  WallTime arrival_wall{};    // system clock at the same moment
  WallTime arrival_portal{};  // the portal's clock at the same moment
  MonoTime finished_mono{};   // steady clock when the answer was ready to be sent
  std::string method;         // "GET", "POST", ...
  std::string path;           // decoded path
  std::string query;          // raw query text without "?"
  // Submitted form fields (URL-encoded bodies) in order; password fields read "[redacted]".
  std::vector<std::pair<std::string, std::string>> form;
  std::string route;       // route name as in FaultSpec::route ("" when unknown)
  std::string student;     // login of the session's student, if any
  std::string user_agent;  // the User-Agent header ("" when absent)
  int status = 0;          // status sent; 0 when the connection was dropped
  std::string fault;       // kinds of the faults applied, comma-separated ("" for none)
  // For "register" requests: "registered", "waitlisted", "full", "waitlist_full", "not_open",
  // "closed", "already_registered", "already_waitlisted", "deregistered", "left_waitlist",
  // "stale_form", "unknown_course".
  std::string outcome;
};

// The live state of one course.
struct CourseState {
  std::string number;
  int free = 0;
  int total = 0;
  int waitlist_capacity = 0;  // 0: no waiting list
  int waitlist_taken = 0;
  WallTime opens{};                     // portal clock
  WallTime closes{};                    // portal clock
  std::vector<std::string> registered;  // logins, in order of registration
  std::vector<std::string> waitlisted;  // logins, in order of entry
};

struct WorldOptions {
  // Use the ports the scenario names (standalone program); otherwise ephemeral ports.
  bool use_scenario_ports = false;
  // Also serve the loopback JSON control endpoint (ControlURL()).
  bool control_endpoint = false;
  // Both set: the portal and the sign-on service speak HTTPS with this certificate chain and key
  // (PEM; normally the test CA's server identity, testbed/tls/test_ca.h), and cookies are Secure.
  // Required when the scenario says "portal": {"tls": true}.
  std::filesystem::path tls_cert;
  std::filesystem::path tls_key;
};

class World {
 public:
  static Result<std::unique_ptr<World>> FromFile(const std::filesystem::path& scenario, WorldOptions options = {});
  static Result<std::unique_ptr<World>> FromJson(std::string_view scenario_json, WorldOptions options = {});
  ~World();  // Stop()
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Stops every server; waiting handlers wake at once. Idempotent.
  void Stop();

  // ---- addresses -------------------------------------------------------------------------
  std::string PortalURL() const;     // "http://127.0.0.1:PORT/" (the bare portal root)
  std::string PortalOrigin() const;  // "http://127.0.0.1:PORT"
  std::string SignOnURL() const;     // the sign-on login page
  std::string SignOnOrigin() const;
  std::string ControlURL() const;  // "http://127.0.0.1:PORT/" or "" when not served
  // The URL of a portal page inside the student's current session ("" when not logged in):
  // SessionURL("h12345678", "DLVO?SPP=271103;P=12_3").
  std::string SessionURL(std::string_view login, std::string_view page) const;

  // ---- scenario facts ----------------------------------------------------------------------
  std::vector<StudentInfo> Students() const;
  StudentInfo StudentAt(std::size_t index) const;  // index must be < Students().size()
  // The study-plan point ids (SPP) whose listing page shows the course.
  std::vector<std::string> PointsOfCourse(std::string_view number) const;

  // ---- the portal's clock ------------------------------------------------------------------
  WallTime PortalNow() const;
  WallTime StartTime() const;  // the portal's clock when the world started
  void MoveClock(Duration by);
  void SetClock(WallTime portal_time);
  // The steady-clock reading at which the portal's clock shows `portal_time` (current offset).
  MonoTime MonoFor(WallTime portal_time) const;

  // ---- courses -----------------------------------------------------------------------------
  Result<CourseState> Course(std::string_view number) const;
  Error OpenCourseNow(std::string_view number);   // opening = now; a past closing moves out a week
  Error CloseCourseNow(std::string_view number);  // closing = now
  Error SetWindow(std::string_view number, WallTime opens, WallTime closes);
  Error SetSeats(std::string_view number, int free, int total);
  Error SetWaitlist(std::string_view number, int capacity, int taken);

  // ---- faults ------------------------------------------------------------------------------
  // Returns the fault's id.
  Result<std::uint64_t> ArmFault(const FaultSpec& fault);
  // The scenario's JSON form of a fault; relative times count from the portal's current time.
  Result<std::uint64_t> ArmFaultJson(std::string_view json);
  void ClearFaults();

  // ---- request log -------------------------------------------------------------------------
  std::vector<RequestRecord> Requests() const;
  void ClearRequests();
  // Waits until a request that satisfies `match` has been logged (also one logged before the
  // call), at most `timeout` of real time.
  std::optional<RequestRecord> WaitForRequest(const std::function<bool(const RequestRecord&)>& match,
                                              std::chrono::milliseconds timeout) const;
  // Waits until `count` requests of `route` are held by a delay fault at once (arrived, answer
  // not yet sent), at most `timeout` of real time; false when they were not. Such a request is
  // logged only once answered.
  bool WaitForDelayed(std::string_view route, int count, std::chrono::milliseconds timeout) const;

  // ---- control calls of the other services -------------------------------------------------
  // Consulted first for every control call; answers true (with status and JSON body) when it
  // handled the call. The standalone program routes the other services' calls through it.
  using ControlExtension = std::function<bool(const std::string& method, const std::string& path,
                                              const std::string& body, int* status, std::string* answer)>;
  void SetControlExtension(ControlExtension extension);

  class Impl;

 private:
  explicit World(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The path of demo.json in the source tree (for tests and benchmarks).
std::filesystem::path DemoScenarioPath();

}  // namespace tav::testbed
