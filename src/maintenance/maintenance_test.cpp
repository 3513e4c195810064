/*
 * Runs Check against a local MaintenanceStatusService started for "staging", through a real
 * http::Client. A table of cases resets the service, shapes the record or the raw answer, and
 * compares the admission or the exact error message. Further tests check the returned Status
 * fields, the form of the single request, that redirects are refused, that the environment must
 * match, and that transport failures and cancellation map to ErrUnavailable.
 */
#include "maintenance/maintenance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testbed/services/maintenance_service.h"

namespace tav::maintenance {
namespace {

using json = nlohmann::json;
using std::chrono::hours;
using testbed::HttpFault;
using testbed::MaintenanceStatusService;

// The service is started for this environment and Run checks against it by default, so the two
// match unless a test says otherwise.
constexpr const char* kEnv = "staging";

// A complete, valid status body.
json ValidRecord() {
  // Mode "normal" with a null startsAt is valid. The two message members are not read by Evaluate
  // and show that unknown members are ignored.
  return json{{"schema", 1},          {"environment", kEnv}, {"revision", 7},
              {"mode", "normal"},     {"startsAt", nullptr}, {"serverNow", "2025-09-01T10:00:00.123Z"},
              {"pendingSync", false}, {"messageDe", "x"},    {"messageEn", "x"}};
}

// A valid status body padded with blanks to exactly `size` bytes.
std::string PaddedBody(std::size_t size) {
  // The blanks after the JSON are trailing whitespace that the parser accepts. `size` must be at
  // least the dumped length, or the unsigned subtraction in the next line wraps.
  std::string body = ValidRecord().dump();
  body.append(size - body.size(), ' ');
  return body;
}

// Used with ArmFault to make the service answer a path with this status and body instead of the
// record.
HttpFault Answer(int status, std::string body) {
  HttpFault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

class MaintenanceCheckTest : public ::testing::Test {
 protected:
  // Each test gets a fresh service and client. A failed ASSERT here stops the test before any use
  // of the null pointers.
  void SetUp() override {
    auto s = MaintenanceStatusService::Start({testbed::ServiceOptions{}, kEnv});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = std::move(*s);
    auto c = http::Client::New();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client_ = std::make_unique<http::Client>(std::move(*c));
  }

  Result<CheckResult> Run(const std::string& environment = kEnv) {
    // The base URL is passed as the service gives it. The trailing-slash case is tested
    // separately.
    return Check(Token::Background(), *client_, service_->BaseUrl(), environment);
  }

  // Cases set the start an hour away from this clock, which leaves room between it and the
  // serverNow the service reports.
  WallTime Now() const { return std::chrono::system_clock::now(); }

  std::unique_ptr<MaintenanceStatusService> service_;
  std::unique_ptr<http::Client> client_;
};

TEST_F(MaintenanceCheckTest, StatusCases) {
  using Setup = std::function<void(MaintenanceStatusService&, WallTime now)>;
  auto edit = [](std::function<void(json&)> fn) -> Setup {
    // The editor rewrites the record the service serves, so single members can be made wrong while
    // the rest stays valid.
    return [fn](MaintenanceStatusService& s, WallTime) { s.SetRecordEditor(fn); };
  };
  auto fault = [](HttpFault f) -> Setup {
    // The fault on "/status" replaces the whole answer, for bodies that are not a record at all.
    return [f](MaintenanceStatusService& s, WallTime) { s.ArmFault("/status", f); };
  };
  struct Case {
    const char* name;
    Setup setup;
    // An error message is compared exactly, so a wrapped cause would make a case fail.
    const char* error;  // exact message; nullptr: admitted
    bool active = false;
  };
  const std::vector<Case> cases = {
      {"normal", [](auto&, auto) {}, nullptr, false},
      {"scheduled in the past is active",
       [](MaintenanceStatusService& s, WallTime now) { s.ScheduleMaintenance(now - hours(1)); }, nullptr, true},
      {"scheduled in the future is not active",
       [](MaintenanceStatusService& s, WallTime now) { s.ScheduleMaintenance(now + hours(1)); }, nullptr, false},
      {"scheduled exactly at serverNow is active", edit([](json& j) {
         j["mode"] = "scheduled";
         // 12:00+02:00 is the same instant as 10:00Z, so serverNow equals startsAt and the
         // inclusive comparison makes this case active.
         j["startsAt"] = "2025-09-01T12:00:00+02:00";
         j["serverNow"] = "2025-09-01T10:00:00Z";
       }),
       nullptr, true},
      {"active", [](MaintenanceStatusService& s, WallTime now) { s.BeginMaintenance(now - hours(1)); }, nullptr, true},
      {"active with pending synchronisation",
       [](MaintenanceStatusService& s, WallTime now) {
         // Pending synchronisation is admitted here only because maintenance is already active.
         s.BeginMaintenance(now - hours(1));
         s.SetPendingSync(true);
       },
       nullptr, true},
      {"pending synchronisation outside maintenance",
       [](MaintenanceStatusService& s, WallTime) { s.SetPendingSync(true); },
       "maintenance admission synchronization pending"},
      {"pending synchronisation before a scheduled start",
       [](MaintenanceStatusService& s, WallTime now) {
         // The start is an hour ahead, so maintenance is not active and the pending
         // synchronisation is refused.
         s.ScheduleMaintenance(now + hours(1));
         s.SetPendingSync(true);
       },
       "maintenance admission synchronization pending"},
      {"active with startsAt after serverNow",
       [](MaintenanceStatusService& s, WallTime now) { s.BeginMaintenance(now + hours(1)); },
       "invalid maintenance start"},
      {"schema 2", edit([](json& j) { j["schema"] = 2; }), "invalid maintenance status"},
      {"schema 1.0", edit([](json& j) { j["schema"] = 1.0; }), "invalid maintenance status"},
      {"schema as text", edit([](json& j) { j["schema"] = "1"; }), "invalid maintenance status"},
      {"other environment", edit([](json& j) { j["environment"] = "production"; }), "invalid maintenance status"},
      {"negative revision", edit([](json& j) { j["revision"] = -1; }), "invalid maintenance status"},
      {"revision zero", edit([](json& j) { j["revision"] = 0; }), nullptr, false},
      {"unknown mode", edit([](json& j) { j["mode"] = "paused"; }), "invalid maintenance status"},
      {"mode in upper case", edit([](json& j) { j["mode"] = "Active"; }), "invalid maintenance status"},
      {"missing serverNow", edit([](json& j) { j.erase("serverNow"); }), "invalid maintenance status"},
      {"serverNow not RFC 3339", edit([](json& j) { j["serverNow"] = "2025-09-01 10:00:00"; }),
       "invalid maintenance status"},
      {"serverNow without fraction", edit([](json& j) { j["serverNow"] = "2025-09-01T10:00:00Z"; }), nullptr, false},
      {"missing pendingSync", edit([](json& j) { j.erase("pendingSync"); }), "invalid maintenance status"},
      {"pendingSync as text", edit([](json& j) { j["pendingSync"] = "false"; }), "invalid maintenance status"},
      {"missing mode", edit([](json& j) { j.erase("mode"); }), "invalid maintenance status"},
      {"scheduled without startsAt", edit([](json& j) { j["mode"] = "scheduled"; }), "invalid maintenance status"},
      {"active with unreadable startsAt", edit([](json& j) {
         // Outside "normal" an unparseable startsAt leaves `starts_at` empty and is refused. The
         // "normal" case below keeps the same text and passes.
         j["mode"] = "active";
         j["startsAt"] = "soon";
       }),
       "invalid maintenance status"},
      {"normal ignores an unreadable startsAt text", edit([](json& j) { j["startsAt"] = "soon"; }), nullptr, false},
      {"startsAt of the wrong type", edit([](json& j) { j["startsAt"] = 5; }), "invalid maintenance status"},
      {"not an object", fault(Answer(200, "[1]")), "invalid maintenance status"},
      {"undecodable JSON", fault(Answer(200, "{\"schema\": 1,")), "invalid maintenance status"},
      {"body of 16 384 bytes", fault(Answer(200, PaddedBody(16384))), nullptr, false},
      {"body of exactly 16 385 bytes", fault(Answer(200, PaddedBody(16385))), "invalid maintenance status"},
      {"body far over the limit", fault(Answer(200, PaddedBody(1 << 20))), "invalid maintenance status"},
      {"status 503", fault(Answer(503, ValidRecord().dump())), "maintenance status unavailable"},
      {"status 204", fault(Answer(204, "")), "maintenance status unavailable"},
  };
  // The service is reset before each case so that mode, editor and faults from an earlier case
  // cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->SetNormal();
    service_->SetRecordEditor(nullptr);
    service_->ClearFaults();
    c.setup(*service_, Now());
    auto r = Run();
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->active, c.active);
    } else {
      // The message after << is built only when the assertion fails, that is when `r` holds a
      // value, so reading r->active is valid there.
      ASSERT_FALSE(r.ok()) << "admitted, active=" << r->active;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST_F(MaintenanceCheckTest, ReturnsTheCheckedStatus) {
  // Flooring to milliseconds keeps the start free of any sub-millisecond part the RFC 3339 text
  // might not carry, so the equality check at the end can hold.
  const WallTime starts = std::chrono::floor<std::chrono::milliseconds>(Now()) - hours(2);
  service_->BeginMaintenance(starts);
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->active);
  EXPECT_EQ(r->status.schema, 1);
  EXPECT_EQ(r->status.environment, kEnv);
  EXPECT_EQ(r->status.revision, service_->Revision());
  EXPECT_EQ(r->status.mode, "active");
  EXPECT_EQ(r->status.starts_at, starts);
  EXPECT_GT(r->status.server_now, starts);
  EXPECT_FALSE(r->status.pending_sync);
}

TEST_F(MaintenanceCheckTest, AsksOnceWithoutCacheAndWithoutCookies) {
  http::Cookie cookie;
  cookie.name = "sid";
  cookie.value = "secret";
  // The client holds a cookie for the service, yet the request must carry no Cookie header because
  // Check disables cookies.
  ASSERT_TRUE(client_->SetCookies(service_->BaseUrl(), {cookie}).Ok());
  // A trailing '/' of the base URL does not double the separator.
  auto r = Check(Token::Background(), *client_, service_->BaseUrl() + "/", kEnv);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto reqs = service_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/status");
  EXPECT_EQ(testbed::HeaderValue(reqs[0], "Cache-Control"), "no-cache");
  EXPECT_EQ(testbed::HeaderValue(reqs[0], "Cookie"), "");
}

TEST_F(MaintenanceCheckTest, RedirectIsNotFollowed) {
  // The 307 points to a valid record on "/moved". Since it is not followed, only one request
  // arrives and the non-200 answer gives the bare ErrUnavailable.
  HttpFault redirect = Answer(307, "");
  redirect.headers["Location"] = service_->BaseUrl() + "/moved";
  service_->ArmFault("/status", redirect);
  HttpFault moved = Answer(200, ValidRecord().dump());
  service_->ArmFault("/moved", moved);
  auto r = Run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "maintenance status unavailable");
  auto reqs = service_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/status");
}

TEST_F(MaintenanceCheckTest, EnvironmentMustMatchTheProfile) {
  // The service reports "staging", so a check for "production" fails on the environment member.
  auto r = Run("production");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrInvalidStatus()));
}

TEST_F(MaintenanceCheckTest, TransportFailuresAreUnavailable) {
  HttpFault drop;
  // A dropped connection makes the request itself fail, so the message carries the cause after the
  // "maintenance status unavailable: " prefix.
  drop.drop_connection = true;
  service_->ArmFault("/status", drop);
  auto dropped = Run();
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().Is(ErrUnavailable())) << dropped.error().Message();
  EXPECT_EQ(dropped.error().Message().rfind("maintenance status unavailable: ", 0), 0u) << dropped.error().Message();

  service_->ClearFaults();
  auto [token, cancel] = WithCancel(Token::Background());
  // The token is cancelled before Check runs, so the request fails and the error carries both
  // kinds.
  cancel();
  auto canceled = Check(token, *client_, service_->BaseUrl(), kEnv);
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().Is(ErrUnavailable()));
  EXPECT_TRUE(canceled.error().Is(ErrCanceled())) << canceled.error().Message();
}

}  // namespace
}  // namespace tav::maintenance
