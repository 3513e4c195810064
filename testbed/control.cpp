/*
 * Answers the testbed's HTTP control calls against a World, each reply being a JSON body with an
 * HTTP status. ServeControl matches path and method to show state, move or set the portal clock,
 * read and change a course, arm or clear faults, and read or clear the request log. Portal state
 * goes out as RFC 3339 text in the Vienna offset, and request records carry RFC 3339 text plus
 * nanosecond counts. Malformed or wrongly typed JSON becomes a 400 reply through caught json
 * exceptions, and unknown courses give 404.
 */
#include "testbed/control.h"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/timeutil/timeutil.h"
#include "testbed/core/http_util.h"

namespace tav::testbed {
namespace {

using nlohmann::json;

std::int64_t Ns(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
std::int64_t Ns(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string Vienna(const core::ViennaText& v, WallTime t) {
  // OffsetMs is in milliseconds and the formatter takes whole seconds, so the division truncates;
  // for example, 3600000 ms becomes 3600 s.
  return timeutil::FormatRFC3339Nano(t, std::chrono::seconds(v.OffsetMs(t) / 1000));
}

json CourseJson(const core::ViennaText& v, const CourseState& c) {
  return json{{"number", c.number},
              {"free", c.free},
              {"total", c.total},
              {"waitlist_capacity", c.waitlist_capacity},
              {"waitlist_taken", c.waitlist_taken},
              {"opens", Vienna(v, c.opens)},
              {"closes", Vienna(v, c.closes)},
              {"registered", c.registered},
              {"waitlisted", c.waitlisted}};
}

json RecordJson(const RequestRecord& r) {
  json form = json::array();
  // Each form field becomes a two-element [name, value] array, keeping the record's field order.
  for (const auto& [k, val] : r.form) form.push_back(json::array({k, val}));
  return json{{"seq", r.seq},
              {"service", r.service},
              {"arrival_mono_ns", Ns(r.arrival_mono)},
              {"arrival_wall", timeutil::FormatRFC3339Nano(r.arrival_wall)},
              {"arrival_wall_ns", Ns(r.arrival_wall)},
              {"arrival_portal", timeutil::FormatRFC3339Nano(r.arrival_portal)},
              {"arrival_portal_ns", Ns(r.arrival_portal)},
              {"finished_mono_ns", Ns(r.finished_mono)},
              {"method", r.method},
              {"path", r.path},
              {"query", r.query},
              {"form", form},
              {"route", r.route},
              {"student", r.student},
              {"user_agent", r.user_agent},
              {"status", r.status},
              {"fault", r.fault},
              {"outcome", r.outcome}};
}

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Pretty-printed with a two-space indent and a trailing newline.
  res.set_content(body.dump(2) + "\n", "application/json");
}

void Fail(httplib::Response& res, int status, const std::string& message) {
  Reply(res, status, json{{"error", message}});
}

Result<WallTime> TimeOf(const json& j, const char* key, World& w, const core::ViennaText& v) {
  // at() throws when the key is absent; callers catch json::exception and reply 400.
  if (!j.at(key).is_string()) return Errorf("%s must be a time text", key);
  return core::ParseTime(j.at(key).get<std::string>(), w.PortalNow(), v, false);
}

json State(World& w, const core::ViennaText& v) {
  json students = json::array();
  for (const auto& s : w.Students()) students.push_back(json{{"login", s.login}, {"name", s.name}});
  // The difference between portal time and the host's system clock, in whole milliseconds; it is
  // positive when the portal runs ahead.
  auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(w.PortalNow() - std::chrono::system_clock::now());
  return json{{"portal", w.PortalURL()},
              {"signon", w.SignOnURL()},
              {"portal_time", Vienna(v, w.PortalNow())},
              {"offset_ms", offset.count()},
              {"students", students}};
}

void Course(World& w, const core::ViennaText& v, const std::string& number, const httplib::Request& req,
            httplib::Response& res) {
  // POST applies the body's changes first; both methods then reply with the course as it now
  // stands.
  if (req.method == "POST") {
    json j;
    try {
      j = json::parse(req.body);
    } catch (const json::exception& e) {
      return Fail(res, 400, std::string("not valid JSON: ") + e.what());
    }
    try {
      Error err;
      // open_now, close_now and a window change are exclusive and are checked in that order; seat
      // and waitlist changes can join any of them.
      if (j.value("open_now", false)) {
        err = w.OpenCourseNow(number);
      } else if (j.value("close_now", false)) {
        err = w.CloseCourseNow(number);
      } else if (j.contains("opens") || j.contains("closes")) {
        // A partial window keeps the other bound, so {"closes": ...} alone keeps the current
        // opens.
        auto cur = w.Course(number);
        if (!cur.ok()) return Fail(res, 404, cur.error().Message());
        WallTime opens = cur->opens;
        WallTime closes = cur->closes;
        if (j.contains("opens")) {
          auto t = TimeOf(j, "opens", w, v);
          if (!t.ok()) return Fail(res, 400, t.error().Message());
          opens = *t;
        }
        if (j.contains("closes")) {
          auto t = TimeOf(j, "closes", w, v);
          if (!t.ok()) return Fail(res, 400, t.error().Message());
          closes = *t;
        }
        err = w.SetWindow(number, opens, closes);
      }
      // Each later step runs only when no earlier step failed, and it re-reads the course so it
      // sees those changes. An omitted field keeps its current value: {"free": 3} on a course with
      // total 20 sets 3 free of 20.
      if (!err && (j.contains("free") || j.contains("total"))) {
        auto cur = w.Course(number);
        if (!cur.ok()) return Fail(res, 404, cur.error().Message());
        err = w.SetSeats(number, j.value("free", cur->free), j.value("total", cur->total));
      }
      if (!err && (j.contains("waitlist") || j.contains("waitlist_taken"))) {
        auto cur = w.Course(number);
        if (!cur.ok()) return Fail(res, 404, cur.error().Message());
        err = w.SetWaitlist(number, j.value("waitlist", cur->waitlist_capacity),
                            j.value("waitlist_taken", cur->waitlist_taken));
      }
      if (err) return Fail(res, 400, err.Message());
    } catch (const json::exception& e) {
      return Fail(res, 400, e.what());
    }
  }
  auto c = w.Course(number);
  if (!c.ok()) return Fail(res, 404, c.error().Message());
  Reply(res, 200, CourseJson(v, *c));
}

}  // namespace

void ServeControl(World& w, const core::ViennaText& v, const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  const std::string& m = req.method;
  if (path == "/" && m == "GET") return Reply(res, 200, State(w, v));
  if (path == "/clock" && m == "POST") {
    json j;
    try {
      j = json::parse(req.body);
      if (j.contains("move")) {
        auto d = core::ParseDuration(j.at("move").get<std::string>());
        if (!d.ok()) return Fail(res, 400, d.error().Message());
        w.MoveClock(*d);
      } else if (j.contains("set")) {
        auto t = TimeOf(j, "set", w, v);
        if (!t.ok()) return Fail(res, 400, t.error().Message());
        w.SetClock(*t);
      } else {
        return Fail(res, 400, "want {\"move\": \"+60s\"} or {\"set\": \"2025-09-01 10:00\"}");
      }
    } catch (const json::exception& e) {
      return Fail(res, 400, e.what());
    }
    return Reply(res, 200, State(w, v));
  }
  constexpr std::string_view kCourses = "/courses/";
  // Everything after /courses/ is taken as the course number and passed on as it is.
  if (path.rfind(kCourses, 0) == 0 && (m == "GET" || m == "POST")) {
    return Course(w, v, path.substr(kCourses.size()), req, res);
  }
  if (path == "/faults" && m == "POST") {
    auto id = w.ArmFaultJson(req.body);
    if (!id.ok()) return Fail(res, 400, id.error().Message());
    return Reply(res, 200, json{{"id", *id}});
  }
  if (path == "/faults" && m == "DELETE") {
    w.ClearFaults();
    return Reply(res, 200, json::object());
  }
  if (path == "/requests" && m == "GET") {
    std::uint64_t since = 0;
    auto s = core::Field(core::ParseQuery(core::SplitTarget(req.target).second), "since");
    // A since value that is not a number parses as 0, so all records are returned.
    if (s) since = std::strtoull(s->c_str(), nullptr, 10);
    json list = json::array();
    for (const auto& r : w.Requests()) {
      // The comparison is strictly greater, so passing the last seen seq returns only newer
      // records.
      if (r.seq > since) list.push_back(RecordJson(r));
    }
    return Reply(res, 200, json{{"requests", list}});
  }
  if (path == "/requests" && m == "DELETE") {
    w.ClearRequests();
    return Reply(res, 200, json::object());
  }
  // Any other path, or a known path with another method, falls through to a 404 reply.
  Fail(res, 404, "unknown control call " + m + " " + path);
}

}  // namespace tav::testbed
