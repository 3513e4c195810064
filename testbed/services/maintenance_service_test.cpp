/*
 * Tests the maintenance status service end to end through real HTTP and WebSocket clients. Start,
 * GetStatus and Status wrap starting the service and a GET of "/status". ParseTime reads the
 * record's millisecond timestamps back into WallTime, so they can be compared with times sampled
 * around each request. The cases cover the record's members, revision counting across mode
 * changes, the clock offset, record editing, armed faults and refusals, event broadcasts, and TLS
 * with a fixed port.
 */
#include "testbed/services/maintenance_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "testbed/services/test_clients.h"

namespace tav::testbed {
namespace {

using testing::Fetch;
using testing::HttpAnswer;
using testing::HttpCall;
using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::minutes;

// Uses the "staging" environment the first test expects in the record.
std::unique_ptr<MaintenanceStatusService> Start(ServiceOptions o = {}) {
  auto s = MaintenanceStatusService::Start({std::move(o), "staging"});
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return std::move(*s);
}

HttpAnswer GetStatus(const MaintenanceStatusService& s) {
  HttpCall call;
  call.url = s.StatusUrl();
  // Sent so the first test can find this header in the recorded request.
  call.headers = {"Cache-Control: no-cache"};
  return Fetch(call);
}

json Status(const MaintenanceStatusService& s) {
  HttpAnswer a = GetStatus(s);
  EXPECT_EQ(a.code, CURLE_OK);
  EXPECT_EQ(a.status, 200);
  // Parses without exceptions, so a malformed body yields a discarded value instead of throwing.
  return json::parse(a.body, nullptr, false);
}

// Reads "YYYY-MM-DDTHH:MM:SS.mmmZ" (the service writes milliseconds).
WallTime ParseTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
  char z = 0;
  // sscanf returns 8 only when every field through the trailing letter was read; a missing
  // fraction stops the count below 8.
  EXPECT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &sec, &ms, &z), 8) << text;
  EXPECT_EQ(z, 'Z') << text;
  using namespace std::chrono;
  // Builds a system_clock day from the calendar fields, then adds the time of day and the
  // milliseconds.
  sys_days day{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
  return day + hours(h) + minutes(mi) + seconds(sec) + milliseconds(ms);
}

TEST(MaintenanceStatusService, NormalStatusCarriesEveryMember) {
  auto s = Start();
  // The two samples bracket the request, and serverNow must fall between them.
  WallTime before = std::chrono::system_clock::now();
  HttpAnswer a = GetStatus(*s);
  WallTime after = std::chrono::system_clock::now();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "application/json");
  EXPECT_EQ(a.headers["access-control-allow-origin"], "*");
  json j = json::parse(a.body);
  EXPECT_EQ(j["schema"], 1);
  EXPECT_EQ(j["environment"], "staging");
  EXPECT_EQ(j["revision"], 1);
  EXPECT_EQ(j["mode"], "normal");
  EXPECT_EQ(j["pendingSync"], false);
  EXPECT_TRUE(j["startsAt"].is_null());
  EXPECT_FALSE(j.contains("estimatedEndAt"));
  EXPECT_FALSE(j["messageDe"].get<std::string>().empty());
  EXPECT_FALSE(j["messageEn"].get<std::string>().empty());
  WallTime now = ParseTime(j["serverNow"]);
  // serverNow carries only milliseconds, so `before` is floored to milliseconds for the lower
  // bound.
  EXPECT_GE(now, std::chrono::floor<milliseconds>(before));
  EXPECT_LE(now, after);
  // updatedAt is only checked to parse.
  ParseTime(j["updatedAt"]);

  auto reqs = s->Requests();
  // One GET gives exactly one recorded request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].service, "maintenance");
  EXPECT_EQ(reqs[0].path, "/status");
  EXPECT_EQ(HeaderValue(reqs[0], "cache-control"), "no-cache");
}

TEST(MaintenanceStatusService, ModesRaiseTheRevision) {
  auto s = Start();
  // Whole seconds, so the time survives the millisecond text form and compares equal after
  // ParseTime.
  WallTime starts = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + minutes(30);
  s->ScheduleMaintenance(starts, starts + minutes(60));
  json j = Status(*s);
  EXPECT_EQ(j["mode"], "scheduled");
  EXPECT_EQ(j["revision"], 2);
  EXPECT_EQ(ParseTime(j["startsAt"]), starts);
  EXPECT_EQ(ParseTime(j["estimatedEndAt"]), starts + minutes(60));

  // No estimated end is passed, so the member must be absent rather than kept from the scheduled
  // state.
  s->BeginMaintenance(starts - minutes(60));
  j = Status(*s);
  EXPECT_EQ(j["mode"], "active");
  EXPECT_EQ(j["revision"], 3);
  EXPECT_FALSE(j.contains("estimatedEndAt"));
  EXPECT_EQ(j["messageEn"], "Tavolenda is under maintenance.");

  // Two separate changes, so the revision goes from 3 through 4 to 5.
  s->SetNormal();
  s->SetPendingSync(true);
  j = Status(*s);
  EXPECT_EQ(j["mode"], "normal");
  EXPECT_EQ(j["pendingSync"], true);
  EXPECT_EQ(j["revision"], 5);
  EXPECT_EQ(s->Revision(), 5);

  MaintenanceState custom;
  custom.mode = MaintenanceMode::kScheduled;
  custom.starts_at = starts;
  custom.message_de = "Kurze Wartung";
  custom.message_en = "Short maintenance";
  // Custom messages replace the mode's default texts.
  s->SetState(custom);
  j = Status(*s);
  EXPECT_EQ(j["messageDe"], "Kurze Wartung");
  EXPECT_EQ(j["messageEn"], "Short maintenance");
}

TEST(MaintenanceStatusService, OffsetMovesServerNow) {
  auto s = Start();
  // Only a lower bound is checked, because the request itself takes time.
  s->SetOffset(std::chrono::hours(2));
  WallTime before = std::chrono::system_clock::now();
  WallTime server_now = ParseTime(Status(*s)["serverNow"]);
  EXPECT_GE(server_now, std::chrono::floor<milliseconds>(before) + std::chrono::hours(2));
}

TEST(MaintenanceStatusService, EditorMakesRecordsThatBreakRules) {
  auto s = Start();
  s->SetRecordEditor([](json& j) {
    j["schema"] = 2;
    j["revision"] = -1;
    j.erase("pendingSync");
  });
  json j = Status(*s);
  EXPECT_EQ(j["schema"], 2);
  EXPECT_EQ(j["revision"], -1);
  EXPECT_FALSE(j.contains("pendingSync"));
  // nullptr becomes an empty function, which stops the editing.
  s->SetRecordEditor(nullptr);
  EXPECT_EQ(Status(*s)["schema"], 1);
}

TEST(MaintenanceStatusService, FaultsAndRefusals) {
  auto s = Start();
  HttpFault unavailable;
  unavailable.status = 503;
  unavailable.body = "{}";
  // A count of 1 gives one faulty answer, then the normal 200.
  unavailable.count = 1;
  s->ArmFault("/status", unavailable);
  EXPECT_EQ(GetStatus(*s).status, 503);
  EXPECT_EQ(GetStatus(*s).status, 200);

  HttpFault oversize;
  oversize.status = 200;
  // A body larger than 16384 bytes.
  oversize.body = std::string(16385, ' ') + "{}";
  oversize.count = 1;
  s->ArmFault("/status", oversize);
  EXPECT_GE(GetStatus(*s).body.size(), 16385u);

  HttpFault drop;
  drop.drop_connection = true;
  drop.count = 1;
  s->ArmFault("/status", drop);
  // With the connection dropped, curl reports an error instead of a status.
  EXPECT_NE(GetStatus(*s).code, CURLE_OK);

  HttpFault redirect;
  redirect.status = 307;
  redirect.headers["Location"] = s->BaseUrl() + "/elsewhere";
  // No count is set here; ClearFaults removes this fault afterwards.
  s->ArmFault("/status", redirect);
  HttpAnswer r = GetStatus(*s);
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers["location"], s->BaseUrl() + "/elsewhere");
  s->ClearFaults();

  HttpCall call;
  call.url = s->BaseUrl() + "/other";
  // An unknown path gets 404, POST gets 405 and OPTIONS gets 204 with CORS.
  EXPECT_EQ(Fetch(call).status, 404);
  call.url = s->StatusUrl();
  call.method = "POST";
  call.body = "{}";
  EXPECT_EQ(Fetch(call).status, 405);
  call.method = "OPTIONS";
  call.body.reset();
  HttpAnswer pre = Fetch(call);
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "*");
}

TEST(MaintenanceStatusService, EventsTellListenersAboutChanges) {
  auto s = Start();
  // Two listeners show that the broadcast reaches each connection.
  testing::WsListener first(s->EventsUrl(), std::nullopt);
  testing::WsListener second(s->EventsUrl(), std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  s->ScheduleMaintenance(std::chrono::system_clock::now() + minutes(5));
  for (auto* l : {&first, &second}) {
    auto msg = l->Next(milliseconds(20000));
    ASSERT_TRUE(msg.has_value());
    // Revision 2, because one change follows the initial revision 1.
    EXPECT_EQ(json::parse(*msg), json({{"type", "status"}, {"revision", 2}}));
  }
}

TEST(MaintenanceStatusService, TlsAndAGivenPort) {
  // ca->Server() gives the server's identity, and ca_cert is the client's trust root.
  auto ca = EnsureDefaultTestCa();
  ASSERT_TRUE(ca.ok());
  ServiceOptions o;
  o.tls = ca->Server();
  auto s = Start(o);
  EXPECT_EQ(s->StatusUrl(), "https://127.0.0.1:" + std::to_string(s->Port()) + "/status");
  HttpCall call;
  call.url = s->StatusUrl();
  call.ca = ca->ca_cert;
  EXPECT_EQ(Fetch(call).status, 200);
  call.ca.reset();
  // Without the test CA, curl cannot verify the server's certificate.
  EXPECT_EQ(Fetch(call).code, CURLE_PEER_FAILED_VERIFICATION);

  std::uint16_t port = s->Port();
  // Resetting stops the first server, so its port is free again.
  s.reset();
  ServiceOptions again;
  again.port = port;
  auto s2 = MaintenanceStatusService::Start({again, "staging"});
  ASSERT_TRUE(s2.ok()) << s2.error().Message();
  EXPECT_EQ((*s2)->Port(), port);
  // A second service on a port already in use fails to start.
  EXPECT_FALSE(MaintenanceStatusService::Start({again, "staging"}).ok()) << "the port is taken";
}

}  // namespace
}  // namespace tav::testbed
