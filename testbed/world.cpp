/*
 * Runs the simulated portal as up to three local HTTP(S) servers (portal, sign-on and an optional
 * control endpoint), all backed by one World::Impl. Each portal or sign-on request passes through
 * Serve, which turns it into a portal::Incoming stamped with the shifted portal clock, routes it,
 * takes the armed faults for that route, lets portal::Portal answer unless a fault cuts in, and
 * logs a RequestRecord. World's public methods forward to Impl's clock, portal, fault table and
 * request log, which the server threads use while tests call in. FromJson builds Impl and then
 * starts the servers, and the destructor stops them.
 */
#include <httplib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "testbed/control.h"
#include "testbed/core/conn_server.h"
#include "testbed/core/faults.h"
#include "testbed/core/http_util.h"
#include "testbed/core/request_log.h"
#include "testbed/core/scenario.h"
#include "testbed/core/timefmt.h"
#include "testbed/portal/pages.h"
#include "testbed/portal/portal.h"
#include "testbed/testbed.h"

namespace tav::testbed {
namespace {

// An HTTP date ("Tue, 15 Dec 2026 03:07:49 GMT").
std::string HttpDate(WallTime t) {
  // gmtime_r formats in UTC, as HTTP dates require, and does not share static state between the
  // server threads.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Matches case-insensitively on "pass" or "secret" anywhere in the name, so "Password" and
// "client_secret" both count; only ASCII letters are folded.
bool IsSecretField(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("pass") != std::string::npos || lower.find("secret") != std::string::npos;
}

}  // namespace

class World::Impl {
 public:
  // The clock starts shifted by the scenario's offset, and every fault listed in the scenario is
  // armed before any server runs.
  Impl(core::Scenario scenario, core::ViennaText vienna_text)
      : vienna(vienna_text), clock(scenario.offset), start(scenario.start), portal(scenario, std::move(vienna_text)) {
    for (const auto& f : scenario.faults) faults.Arm(f);
    // The order of ports is fixed: portal, sign-on, control.
    ports = {scenario.portal_port, scenario.signon_port, scenario.control_port};
    tls = scenario.tls;
  }

  Error Start(World& world, const WorldOptions& options) {
    // Without use_scenario_ports every server is asked for port 0 instead of the scenario's port.
    auto port = [&](std::uint16_t p) { return options.use_scenario_ports ? p : std::uint16_t{0}; };
    if (tls && (options.tls_cert.empty() || options.tls_key.empty())) {
      return Errorf("the scenario asks for TLS: pass the certificate and key in WorldOptions (tls_cert, tls_key)");
    }
    const std::string cert = options.tls_cert.string();
    const std::string key = options.tls_key.string();
    auto portal_server = core::ConnServer::Start(core::ConnServer::Config{
        "portal", port(ports[0]), 48,
        [this](const httplib::Request& q, httplib::Response& r, const core::Arrival& a) { Serve("portal", q, r, a); },
        cert, key});
    if (!portal_server.ok()) return portal_server.error();
    portal_srv = std::move(*portal_server);
    auto signon = core::ConnServer::Start(core::ConnServer::Config{
        "signon", port(ports[1]), 16,
        [this](const httplib::Request& q, httplib::Response& r, const core::Arrival& a) { Serve("signon", q, r, a); },
        cert, key});
    if (!signon.ok()) return signon.error();
    signon_srv = std::move(*signon);
    // The portal needs both origins to build its links, so this runs only after both servers have
    // started.
    portal.SetOrigins(portal_srv->Origin(), signon_srv->Origin());
    if (options.control_endpoint) {
      auto control = core::ConnServer::Start(core::ConnServer::Config{
          "control", port(ports[2]), 8,
          [this, &world](const httplib::Request& q, httplib::Response& r, const core::Arrival&) {
            ControlExtension extension;
            {
              std::lock_guard<std::mutex> g(extension_mu);
              // The extension is copied under the lock, so SetControlExtension may replace it
              // meanwhile, and the call itself runs without holding the mutex.
              extension = control_extension;
            }
            int status = 0;
            std::string answer;
            // The extension answers first; when it is empty or returns false, the request falls
            // through to the standard control handler.
            if (extension && extension(q.method, q.path, q.body, &status, &answer)) {
              r.status = status;
              r.set_content(answer, "application/json");
              return;
            }
            ServeControl(world, vienna, q, r);
          },
          "", ""});
      if (!control.ok()) return control.error();
      control_srv = std::move(*control);
    }
    return Error();
  }

  void Stop() {
    if (control_srv) control_srv->Stop();
    if (signon_srv) signon_srv->Stop();
    if (portal_srv) portal_srv->Stop();
  }

  void Serve(const std::string& service, const httplib::Request& req, httplib::Response& res,
             const core::Arrival& arrival) {
    portal::Incoming in;
    in.service = service;
    in.method = req.method;
    in.path = req.path;
    // Only the part after the target's path is kept as the raw query.
    in.query = core::SplitTarget(req.target).second;
    in.query_fields = core::ParseQuery(in.query);
    // rfind with position 0 is a prefix test, so a Content-Type such as
    // "application/x-www-form-urlencoded; charset=UTF-8" still has its body parsed as a form.
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
      in.form = core::ParseForm(req.body);
    }
    in.cookie = req.get_header_value("Cookie");
    // Portal time is derived from the arrival's wall time, so fault windows and the portal's own
    // decisions see the simulated clock, not the real one.
    in.at = clock.At(arrival.wall);
    std::string route = portal.Route(in);

    RequestRecord rec;
    rec.service = service;
    rec.arrival_mono = arrival.mono;
    rec.arrival_wall = arrival.wall;
    rec.arrival_portal = in.at;
    rec.method = in.method;
    rec.path = in.path;
    rec.query = in.query;
    rec.route = route;
    rec.user_agent = req.get_header_value("User-Agent");
    // Values of secret-looking fields are logged as "[redacted]"; the portal itself still receives
    // them unchanged through `in.form`.
    for (const auto& [k, v] : in.form) rec.form.emplace_back(k, IsSecretField(k) ? "[redacted]" : v);

    // Several faults can fire on one request: their names are joined with commas in `rec.fault`,
    // delays add up, and for status, drop and slow the last one of its kind wins.
    std::vector<FaultSpec> fired = faults.Take(route, in.at);
    portal::Effects fx;
    const FaultSpec* status_before = nullptr;
    const FaultSpec* status_after = nullptr;
    const FaultSpec* drop = nullptr;
    const FaultSpec* slow = nullptr;
    Duration delay{};
    for (const auto& f : fired) {
      if (!rec.fault.empty()) rec.fault += ",";
      rec.fault += core::FaultKindName(f.kind);
      switch (f.kind) {
        case FaultKind::kStatus:
          (f.after_processing ? status_after : status_before) = &f;
          break;
        case FaultKind::kDelay:
          delay += f.duration;
          break;
        case FaultKind::kDrop:
          drop = &f;
          break;
        case FaultKind::kSlow:
          slow = &f;
          break;
        case FaultKind::kFormChange:
          fx.form_change_after = f.after;
          break;
        case FaultKind::kOtherStudent:
          fx.other_student = f.student;
          break;
        case FaultKind::kEnglish:
          fx.english = true;
          break;
        case FaultKind::kNoLink:
          (f.link == "NT" ? fx.no_grades_link : fx.no_exam_link) = true;
          break;
      }
    }

    // Every path through Serve ends in exactly one finish, which moves `rec` into the log, so
    // `rec` must not be used afterwards.
    auto finish = [&](int status) {
      rec.status = status;
      rec.finished_mono = std::chrono::steady_clock::now();
      log.Add(std::move(rec));
    };
    auto refuse = [&](int status) {
      res.status = status;
      // Only 429 and 503 carry Retry-After, fixed at 30 seconds.
      if (status == 429 || status == 503) res.set_header("Retry-After", "30");
      res.set_header("Date", HttpDate(clock.Now()));
      res.set_content(portal::ErrorPage(status), "text/html; charset=utf-8");
      finish(status);
    };

    if (delay > Duration::zero()) {
      // The request counts as held while it sleeps, so WaitForDelayed can see it; the count goes
      // back down whether or not the sleep completed.
      HoldDelayed(route, +1);
      const bool slept = core::ConnServer::SleepInHandler(delay);
      HoldDelayed(route, -1);
      // When SleepInHandler reports false, the request is refused with 503 instead of being
      // processed.
      if (!slept) {
        refuse(503);
        return;
      }
    }
    // A drop before processing closes the connection without letting the portal see the request;
    // the log records status 0.
    if (drop != nullptr && !drop->after_processing) {
      core::ConnServer::DropCurrentConnection();
      finish(0);
      return;
    }
    if (status_before != nullptr) {
      refuse(status_before->status);
      return;
    }

    // From here on the portal has handled the request and its state changes stand, even if a fault
    // below replaces the answer.
    portal::Answer a = portal.Handle(in, route, fx);
    rec.student = a.student;
    rec.outcome = a.outcome;

    // Any drop still set here is an after-processing one, because before-processing drops returned
    // earlier.
    if (drop != nullptr) {
      core::ConnServer::DropCurrentConnection();
      finish(0);
      return;
    }
    if (status_after != nullptr) {
      refuse(status_after->status);
      return;
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.headers.emplace(k, v);
    // Date comes from the portal clock, so responses carry simulated time.
    res.set_header("Date", HttpDate(clock.Now()));
    res.set_header("Cache-Control", "no-store, no-cache, must-revalidate");
    res.set_header("Server", service == "portal" ? "Apache" : "nginx");
    if (slow != nullptr) {
      SlowBody(res, std::move(a.body), a.content_type, slow->duration);
    } else {
      res.set_content(a.body, a.content_type);
    }
    finish(a.status);
  }

  // Counts the requests of `route` that a delay fault holds right now.
  void HoldDelayed(const std::string& route, int change) {
    {
      std::lock_guard<std::mutex> g(held_mu);
      // held[route] creates a zero entry for a route it has not seen; waiters are woken on every
      // change.
      held[route] += change;
    }
    held_cv.notify_all();
  }

  bool WaitForDelayed(const std::string& route, int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(held_mu);
    // True as soon as at least `count` requests of `route` are held, false if the timeout passes
    // first.
    return held_cv.wait_for(lock, timeout, [&] { return held[route] >= count; });
  }

  // Sends the page in ten pieces spread over `total`.
  static void SlowBody(httplib::Response& res, std::string body, const std::string& type, Duration total) {
    auto text = std::make_shared<std::string>(std::move(body));
    const size_t pieces = 10;
    // Pieces are rounded up: a 95-byte body gives pieces of 10 bytes, the last only 5, and `pause`
    // is a tenth of `total` before each piece.
    const size_t piece = (text->size() + pieces - 1) / pieces;
    const Duration pause = total / static_cast<int>(pieces);
    res.set_chunked_content_provider(type, [text, piece, pause](size_t offset, httplib::DataSink& sink) {
      if (offset >= text->size()) {
        sink.done();
        return true;
      }
      // Returning false ends the transfer when the sleep is cut short.
      if (!core::ConnServer::SleepInHandler(pause)) return false;
      size_t n = std::min(piece, text->size() - offset);
      return sink.write(text->data() + offset, n);
    });
  }

  const core::ViennaText vienna;
  core::PortalClock clock;
  const WallTime start;
  portal::Portal portal;
  core::FaultTable faults;
  core::RequestLog log;
  std::mutex held_mu;
  std::condition_variable held_cv;
  std::map<std::string, int> held;  // requests held by a delay fault now, by route
  std::array<std::uint16_t, 3> ports{};
  bool tls = false;
  std::unique_ptr<core::ConnServer> portal_srv;
  std::unique_ptr<core::ConnServer> signon_srv;
  std::unique_ptr<core::ConnServer> control_srv;
  std::mutex extension_mu;
  ControlExtension control_extension;
};

Result<std::unique_ptr<World>> World::FromFile(const std::filesystem::path& scenario, WorldOptions options) {
  std::ifstream in(scenario, std::ios::binary);
  // Read errors and scenario errors are both reported with the scenario's path in front.
  if (!in) return Errorf("scenario %s: cannot be read", scenario.string());
  std::stringstream text;
  text << in.rdbuf();
  auto w = FromJson(text.str(), options);
  if (!w.ok()) return Errorf("%s: %w", scenario.string(), w.error());
  return w;
}

Result<std::unique_ptr<World>> World::FromJson(std::string_view scenario_json, WorldOptions options) {
  auto zone = timeutil::LoadVienna();
  if (!zone.ok()) return zone.error();
  core::ViennaText vienna(*zone);
  // Scenario times are resolved against the current real time and the Vienna zone.
  auto scenario = core::ParseScenario(scenario_json, std::chrono::system_clock::now(), vienna);
  if (!scenario.ok()) return scenario.error();
  std::unique_ptr<World> world(new World(std::make_unique<Impl>(std::move(*scenario), vienna)));
  // If Start fails, `world` is destroyed on return, and ~World stops whatever servers had already
  // started.
  if (Error e = world->impl_->Start(*world, options)) return e;
  return world;
}

World::World(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

World::~World() { Stop(); }

void World::Stop() { impl_->Stop(); }

std::string World::PortalOrigin() const { return impl_->portal_srv->Origin(); }
std::string World::PortalURL() const { return PortalOrigin() + "/"; }
std::string World::SignOnOrigin() const { return impl_->signon_srv->Origin(); }
std::string World::SignOnURL() const { return impl_->portal.SignOnLoginURL(); }
void World::SetControlExtension(ControlExtension extension) {
  std::lock_guard<std::mutex> g(impl_->extension_mu);
  impl_->control_extension = std::move(extension);
}

std::string World::ControlURL() const {
  return impl_->control_srv ? impl_->control_srv->Origin() + "/" : std::string();
}
std::string World::SessionURL(std::string_view login, std::string_view page) const {
  return impl_->portal.SessionURL(login, page);
}

std::vector<StudentInfo> World::Students() const { return impl_->portal.Students(); }
// at() throws std::out_of_range when `index` is past the last student.
StudentInfo World::StudentAt(std::size_t index) const { return impl_->portal.Students().at(index); }
std::vector<std::string> World::PointsOfCourse(std::string_view number) const {
  return impl_->portal.PointsOfCourse(number);
}

WallTime World::PortalNow() const { return impl_->clock.Now(); }
WallTime World::StartTime() const { return impl_->start; }
void World::MoveClock(Duration by) { impl_->clock.Move(by); }
void World::SetClock(WallTime portal_time) { impl_->clock.Set(portal_time); }
MonoTime World::MonoFor(WallTime portal_time) const { return impl_->clock.MonoFor(portal_time); }

Result<CourseState> World::Course(std::string_view number) const { return impl_->portal.Course(number); }
Error World::OpenCourseNow(std::string_view number) { return impl_->portal.OpenNow(number, PortalNow()); }
Error World::CloseCourseNow(std::string_view number) { return impl_->portal.CloseNow(number, PortalNow()); }
Error World::SetWindow(std::string_view number, WallTime opens, WallTime closes) {
  return impl_->portal.SetWindow(number, opens, closes);
}
Error World::SetSeats(std::string_view number, int free, int total) {
  return impl_->portal.SetSeats(number, free, total);
}
Error World::SetWaitlist(std::string_view number, int capacity, int taken) {
  return impl_->portal.SetWaitlist(number, capacity, taken);
}

Result<std::uint64_t> World::ArmFault(const FaultSpec& fault) {
  // The spec is validated before arming; an invalid one leaves the fault table unchanged.
  if (Error e = core::ValidateFault(fault)) return e;
  return impl_->faults.Arm(fault);
}

Result<std::uint64_t> World::ArmFaultJson(std::string_view json) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("fault: not valid JSON: %s", e.what());
  }
  // Relative times in the JSON are resolved against portal time, not real time.
  auto f = core::ParseFault(j, PortalNow(), impl_->vienna);
  if (!f.ok()) return f.error();
  return impl_->faults.Arm(*f);
}

void World::ClearFaults() { impl_->faults.Clear(); }

std::vector<RequestRecord> World::Requests() const { return impl_->log.Snapshot(); }
void World::ClearRequests() { impl_->log.Clear(); }
std::optional<RequestRecord> World::WaitForRequest(const std::function<bool(const RequestRecord&)>& match,
                                                   std::chrono::milliseconds timeout) const {
  return impl_->log.WaitFor(match, timeout);
}

// The route is copied into a std::string because `held` is keyed by std::string.
bool World::WaitForDelayed(std::string_view route, int count, std::chrono::milliseconds timeout) const {
  return impl_->WaitForDelayed(std::string(route), count, timeout);
}

std::filesystem::path DemoScenarioPath() {
  return std::filesystem::path(TAV_TESTBED_SOURCE_DIR) / "scenarios" / "demo.json";
}

}  // namespace tav::testbed
