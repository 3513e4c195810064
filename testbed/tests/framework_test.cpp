// The framework around the portal: scenario files, time texts, request arrival times, the
// control endpoint and the standalone program.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "testbed/core/timefmt.h"
#include "testbed/tests/fixture.h"
#include "testbed/tls/test_ca.h"

namespace tav::testbed::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Replaces only the first occurrence, and records a failure when `from` is missing, so a case
// whose anchor no longer exists in TestScenario does not quietly test the unchanged base.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

// Built on two students, so "s02" and matriculation "12000002" exist for the cases that edit them.
TEST(Scenario, MistakesAreNamed) {
  const std::string base = TestScenario(2);
  struct Case {
    std::string json;
    const char* error;
  };
  // Each case changes one spot of a valid scenario. Registering s01 for 1003 is accepted: 10 seats
  // with 0 free leaves room for 10 registered. For 1010, 5 seats with 5 free leaves room for none,
  // so one registered student is rejected.
  const Case cases[] = {
      {"{", "not valid JSON"},
      {Replace(base, "\"term\"", "\"terms\""), "top level: unknown key \"terms\""},
      {Replace(base, R"("number": "1003")", R"("number": "103")"), "courses[2]: number must be four digits"},
      {Replace(base, R"("number": "1003")", R"("number": "1002")"), "appears twice"},
      {Replace(base, R"("seats": 10, "free": 0})", R"("seats": 10, "free": 11})"), "0 <= free <= seats"},
      {Replace(base, R"("opens": "+1h", "closes": "+2h")", R"("opens": "+2h", "closes": "+1h")"),
       "closes must lie after opens"},
      {Replace(base, R"("opens": "+1h")", R"("opens": "tomorrow")"), "invalid time \"tomorrow\""},
      {Replace(base, R"(["1010"])", R"(["1010", "9999"])"), "unknown course 9999"},
      {Replace(base, R"("id": "1_1")", R"("id": "1-1")"), "plan id must look like 12_3"},
      {Replace(base, R"("matriculation": "12000002")", R"("matriculation": "1200002")"), "eight digits"},
      {Replace(base, R"("login": "s02", "password": "pw02")", R"("login": "s02", "password": "pw02", "plan": "2_1")"),
       "plan 2_1 is not a plan of the student's studies"},
      {Replace(base, R"("registered": ["2001"])", R"("registered": ["1003"])"), ""},
      {Replace(base, R"("registered": ["2001"])", R"("registered": ["1010"])"), "more registered students"},
      {Replace(base, R"("from": "09:00", "to": "10:30")", R"("from": "10:30", "to": "09:00")"), "from < to"},
      {Replace(base, R"("session_idle": "10m")", R"("session_idle": "10m", "ports": {"portal": 70000})"),
       "ports must lie in 1..65535"},
      {Replace(base, R"("exams")", R"("faults": [{"kind": "status", "status": 700}], "exams")"),
       "faults[0]: fault: status 700"},
  };
  // An accepted case skips the message check, since a successful result has no error to read.
  for (const auto& c : cases) {
    auto w = World::FromJson(c.json);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(w.ok()) << w.error().Message();
      continue;
    }
    // ASSERT ends the test at the first case that is wrongly accepted.
    ASSERT_FALSE(w.ok()) << c.error;
    EXPECT_THAT(w.error().Message(), HasSubstr(c.error));
  }
}

TEST(TimeTexts, DurationsTimesAndDays) {
  auto zone = timeutil::LoadVienna();
  ASSERT_TRUE(zone.ok());
  core::ViennaText v(*zone);
  struct D {
    const char* text;
    Duration want;
  };
  // "-3d" must give -72h and "+1.5s" 1500 ms: a sign, fractions and units from ms to d are
  // accepted.
  for (const D& d : {D{"+120s", 120s}, D{"-3d", -72h}, D{"1500ms", 1500ms}, D{"30m", 30min}, D{"+1.5s", 1500ms}}) {
    auto got = core::ParseDuration(d.text);
    ASSERT_TRUE(got.ok()) << d.text;
    EXPECT_EQ(*got, d.want) << d.text;
  }
  // Rejected texts include an empty string, a bare sign, a number without a unit, a point with no
  // digit after it, a space before the unit and a point with no digit before it.
  for (const char* bad : {"", "+", "12", "1.s", "5 s", "3w", "+.5s"})
    EXPECT_FALSE(core::ParseDuration(bad).ok()) << bad;

  // Local 10:00:30 equals 08:00:30Z, two hours apart in summer time.
  auto base = core::ParseTime("2025-09-01 10:00:30", WallTime{}, v, false);
  ASSERT_TRUE(base.ok());
  auto rfc = core::ParseTime("2025-09-01T08:00:30Z", WallTime{}, v, false);
  EXPECT_EQ(*base, *rfc);  // Vienna summer time
  // Relative times move up to the portal's next whole minute when asked to.
  EXPECT_EQ(v.DateTimeSec(*core::ParseTime("+60s", *base, v, true)), "01.09.2025 10:02:00");
  EXPECT_EQ(v.DateTimeSec(*core::ParseTime("+30s", *base, v, true)), "01.09.2025 10:01:00");
  EXPECT_EQ(v.DateTimeSec(*core::ParseTime("+60s", *base, v, false)), "01.09.2025 10:01:30");
  EXPECT_FALSE(core::ParseTime("2025-03-30 02:30", WallTime{}, v, false).ok());  // the spring gap
  EXPECT_FALSE(core::ParseTime("2025-02-30 10:00", WallTime{}, v, false).ok());
  // Thirty days after 1 September is 1 October.
  auto day = core::ParseDay("+30d", *base, v);
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(core::ViennaText::DateOf(*day), "01.10.2025");
  EXPECT_EQ(v.Weekday(*core::ParseDay("2026-01-12", *base, v)), "Montag");
  EXPECT_FALSE(core::ParseDay("2026-02-30", *base, v).ok());
}

// Sends a request head, waits, then the body: the arrival is the moment the head came.
TEST_F(WorldTest, ArrivalIsTakenBeforeTheBodyIsRead) {
  // A portal clock offset of 2.5 s, which makes the portal and wall arrival times differ by
  // exactly 2500 ms.
  Start(Replace(TestScenario(), R"("session_idle": "10m")", R"("session_idle": "10m", "clock_offset": "+2500ms")"));
  Browser b;
  ASSERT_EQ(LoginAs(b, 0).status, 200);
  // The session cookie is taken from the jar so the raw request below can send it by hand.
  std::string cookie;
  for (const auto& c : b.Cookies()) {
    if (c.rfind("LPIS_SID=", 0) == 0) cookie = c;
  }
  ASSERT_FALSE(cookie.empty());
  std::string url = Url(0, "DLVO?SPP=101;P=1_1");
  std::string origin = world().PortalOrigin();
  // The request target is the URL after the origin; the port is the text after the origin's last
  // colon.
  std::string target = url.substr(origin.size());
  int port = std::stoi(origin.substr(origin.rfind(':') + 1));

  // A raw socket is used so the head and the body can be sent 800 ms apart.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string body = "SPP=101&LV=1010&FV=1&bt=anmelden";
  std::string head =
      "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  // Stamping before the send and after the sleep brackets the arrival: it must lie at or after
  // head_sent and before body_sent.
  MonoTime head_sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(800ms);
  MonoTime body_sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::send(fd, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200"));

  auto rec = LastRecord("register");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->outcome, "registered");
  EXPECT_GE(rec->arrival_mono, head_sent);
  EXPECT_LT(rec->arrival_mono, body_sent);
  EXPECT_GE(rec->finished_mono, body_sent);
  EXPECT_EQ(rec->arrival_portal - rec->arrival_wall, 2500ms);
  // The form is logged in the order it was sent, and the query keeps its semicolon separator.
  EXPECT_EQ(rec->form, (std::vector<std::pair<std::string, std::string>>{
                           {"SPP", "101"}, {"LV", "1010"}, {"FV", "1"}, {"bt", "anmelden"}}));
  EXPECT_EQ(rec->query, "SPP=101;P=1_1");
  EXPECT_EQ(rec->method, "POST");
}

// ClearRequests after login leaves only the two GETs in the log. Both come from one Browser, so
// they share a kept-alive connection, yet the second arrival comes after the first request
// finished.
TEST_F(WorldTest, EveryRequestOfAKeptAliveConnectionHasItsOwnArrival) {
  Browser b;
  LoginAs(b, 0);
  world().ClearRequests();
  b.Get(Url(0, "SP"));
  b.Get(Url(0, "AL"));
  auto log = world().Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].route, "start");
  EXPECT_EQ(log[1].route, "registrations");
  EXPECT_GT(log[1].arrival_mono, log[0].finished_mono);
  EXPECT_LT(log[0].seq, log[1].seq);
  // Passwords never reach the log.
  Browser c;
  LoginAs(c, 1);
  // Waits up to one second for the sign-on submit of student 1 to be logged.
  auto submit = world().WaitForRequest([](const RequestRecord& r) { return r.route == "signon_submit"; }, 1s);
  ASSERT_TRUE(submit);
  EXPECT_EQ(submit->service, "signon");
  // Any password field in the logged form must read "[redacted]".
  for (const auto& [k, v] : submit->form) {
    if (k == "password") {
      EXPECT_EQ(v, "[redacted]");
    }
  }
}

// The control endpoint exists only when enabled through WorldOptions, so Start rebuilds the world
// with it.
TEST_F(WorldTest, ControlEndpointDrivesTheWorld) {
  WorldOptions options;
  options.control_endpoint = true;
  Start(TestScenario(), options);
  ASSERT_FALSE(world().ControlURL().empty());
  std::string ctl = world().ControlURL();
  Browser c;
  // nlohmann::json::parse throws on a body that is not JSON, which fails the test.
  auto json = [](const Reply& r) { return nlohmann::json::parse(r.body); };

  Reply state = c.Get(ctl);
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(json(state)["portal"], world().PortalURL());
  EXPECT_EQ(json(state)["students"][0]["login"], "s01");
  EXPECT_FALSE(json(state)["students"][0].contains("password"));

  WallTime before = world().PortalNow();
  // "+90s" moves the portal clock at least 90 s; "soon" is rejected with 400.
  EXPECT_EQ(c.Send("POST", ctl + "clock", R"({"move": "+90s"})").status, 200);
  EXPECT_GE(world().PortalNow() - before, 90s);
  EXPECT_EQ(c.Send("POST", ctl + "clock", R"({"move": "soon"})").status, 400);

  // Opens 1001 now with 1 of 3 seats free; a later free of 4 exceeds that total of 3 and gets 400.
  Reply opened = c.Send("POST", ctl + "courses/1001", R"({"open_now": true, "free": 1, "total": 3})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(json(opened)["free"], 1);
  EXPECT_EQ(json(opened)["total"], 3);
  EXPECT_LE(world().Course("1001")->opens, world().PortalNow());
  EXPECT_EQ(c.Send("POST", ctl + "courses/1001", R"({"free": 4})").status, 400);
  EXPECT_EQ(c.Get(ctl + "courses/9999").status, 404);

  // A 429 on the portal root. Once the faults are deleted, the root answers with its usual 302
  // redirect.
  Reply armed = c.Send("POST", ctl + "faults", R"({"route": "root", "kind": "status", "status": 429})");
  ASSERT_EQ(armed.status, 200) << armed.body;
  Browser b;
  EXPECT_EQ(b.Get(world().PortalURL(), false).status, 429);
  EXPECT_EQ(c.Send("DELETE", ctl + "faults", "").status, 200);
  EXPECT_EQ(b.Get(world().PortalURL(), false).status, 302);

  // The log holds the 429 as seq 1 and the 302 as seq 2; since=1 returns only seq 2.
  Reply log = c.Get(ctl + "requests?since=1");
  ASSERT_EQ(log.status, 200);
  auto list = json(log)["requests"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["seq"], 2);
  EXPECT_EQ(list[0]["route"], "root");
  EXPECT_EQ(list[0]["status"], 302);
  EXPECT_GT(list[0]["arrival_mono_ns"].get<std::int64_t>(), 0);
  EXPECT_EQ(c.Send("DELETE", ctl + "requests", "").status, 200);
  EXPECT_TRUE(world().Requests().empty());
}

// The portal and the sign-on service over HTTPS with the test CA's server identity.
TEST_F(WorldTest, PortalSpeaksHttpsWhenAsked) {
  // The test CA supplies the server certificate and key for the world and the CA file for the
  // clients.
  auto ca = EnsureDefaultTestCa();
  ASSERT_TRUE(ca.ok()) << ca.error().Message();
  std::string scenario = Replace(TestScenario(2), R"("session_idle": "10m")", R"("session_idle": "10m", "tls": true)");
  // A scenario that asks for TLS is rejected when no server identity is given.
  EXPECT_FALSE(World::FromJson(scenario).ok());  // TLS asked for, no identity given
  WorldOptions options;
  options.tls_cert = ca->server_cert;
  options.tls_key = ca->server_key;
  Start(scenario, options);
  EXPECT_EQ(world().PortalURL().rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_EQ(world().SignOnURL().rfind("https://127.0.0.1:", 0), 0u);
  Browser b;
  b.TrustCa(ca->ca_cert.string());
  Reply sp = LoginAs(b, 0);
  ASSERT_EQ(sp.status, 200) << curl_easy_strerror(sp.code);
  EXPECT_THAT(sp.body, HasSubstr("12000001 Student 01"));
  Reply next = b.Get(world().PortalURL(), false);
  EXPECT_EQ(next.status, 302);
  Browser fresh;
  fresh.TrustCa(ca->ca_cert.string());
  // A fresh browser posts credentials straight to /idp/login, reads the refresh target and fetches
  // it without following, so the Set-Cookie of that entry answer can be checked.
  Reply entry = fresh.Get(
      RefreshTarget(
          fresh.Post(world().SignOnOrigin() + "/idp/login", {{"username", "s02"}, {"password", "pw02"}}).body),
      false);
  EXPECT_THAT(entry.Header("set-cookie"), HasSubstr("; Secure; HttpOnly"));
  auto rec = LastRecord("start");
  ASSERT_TRUE(rec);
  EXPECT_GT(rec->finished_mono, rec->arrival_mono);
  // A client that does not trust the test CA gets no answer.
  Browser untrusting;
  // Without TrustCa the server certificate cannot be verified, so the transfer fails and there is
  // no status.
  EXPECT_NE(untrusting.Get(world().PortalURL()).code, CURLE_OK);
}

// Runs the standalone program on `scenario`, reads the address lines it prints, checks them with
// `check`, then stops it with `sig` and expects a clean exit.
void RunStandalone(const std::string& scenario, int sig, size_t lines,
                   const std::function<void(const std::vector<std::pair<std::string, std::string>>&)>& check) {
  // The pid in the file name keeps parallel test processes from using the same file.
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("tavolenda-testbed-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << scenario;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child sends its stdout into the pipe and runs the program; exit code 127 marks a failed
  // exec, and the parent sees it as a nonzero exit.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Closing both pipe ends in the child leaves only its stdout pointing at the write end.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(TAV_TESTBED_BINARY, TAV_TESTBED_BINARY, "--scenario", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent closed its write end above, so read returns 0 once the child exits. The loop stops
  // after `lines` newlines or at end of output, and may read past the last expected line.
  std::string text;
  char buf[256];
  ssize_t n;
  while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < lines &&
         (n = ::read(out[0], buf, sizeof(buf))) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::pair<std::string, std::string>> addresses;
  // Matches a lower-case service name, a space and a loopback URL with a port, up to the end of
  // the line.
  std::regex line("([a-z]+) ([a-z]+://127\\.0\\.0\\.1:[0-9]+[^\n]*)\n");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    addresses.emplace_back((*it)[1], (*it)[2]);
  }
  EXPECT_EQ(addresses.size(), lines) << text;
  // An ASSERT inside `check` returns only from the lambda, so the program is still signalled and
  // reaped below.
  check(addresses);
  ::kill(pid, sig);
  int status = 0;
  // WIFEXITED is false when the signal killed the program, so a clean exit shows that it handled
  // the signal and returned 0.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(out[0]);
  std::filesystem::remove(file);
}

// The standalone program prints its addresses and stops on SIGINT and on SIGTERM.
TEST(Standalone, ServesUntilSignalled) {
  // Both signals must lead to a normal exit with code 0.
  for (int sig : {SIGTERM, SIGINT}) {
    RunStandalone(TestScenario(2), sig, 3, [](const auto& a) {
      ASSERT_EQ(a.size(), 3u);
      EXPECT_EQ(a[0].first, "portal");
      EXPECT_EQ(a[1].first, "signon");
      EXPECT_THAT(a[1].second, HasSubstr("/idp/login?service=lpis"));
      EXPECT_EQ(a[2].first, "control");
      Browser b;
      // The portal root answers with a 302 redirect when not followed, and the control root
      // answers 200.
      EXPECT_EQ(b.Get(a[0].second, false).status, 302);
      EXPECT_EQ(b.Get(a[2].second).status, 200);
    });
  }
}

TEST(Standalone, ServesTheScenariosOtherServices) {
  std::string scenario = Replace(TestScenario(2), R"("exams")", R"("services": {
      "ptb": {"offset": "+1s"}, "paris": {}, "maintenance": {"mode": "scheduled", "starts": "+1h"},
      "account": {"api_key": "test-key", "code_ttl": "5m", "users": [{"id": "6f1c2e0a-3b7d-4c55-9a41-2d8e7f5b9c10",
                  "email": "a@example.org", "token": "t-1", "password": "Sommer2026!", "providers": ["email", "google"],
                  "created": "-90s", "profile": null, "consent": {"diagnostics": true, "revision": 4},
                  "study": {"ects": {"revision": 2, "data": {"current": 30, "target": 180}}}}],
                  "oauth_identities": [{"provider": "google", "email": "a@example.org", "name": "A"}]}}, "exams")");
  RunStandalone(scenario, SIGTERM, 7, [](const auto& a) {
    ASSERT_EQ(a.size(), 7u);
    std::vector<std::string> names;
    for (const auto& [name, url] : a) names.push_back(name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"portal", "signon", "control", "ptb", "paris", "account", "maintenance"}));
    EXPECT_EQ(a[3].second.rfind("ws://", 0), 0u);
    EXPECT_EQ(a[4].second.rfind("https://", 0), 0u);
    Browser b;
    Reply status = b.Get(a[6].second);
    EXPECT_EQ(status.status, 200);
    EXPECT_THAT(status.body, HasSubstr("scheduled"));
    // The account backend's records through the control endpoint.
    Reply user = b.Get(a[2].second + "account/users/6f1c2e0a-3b7d-4c55-9a41-2d8e7f5b9c10");
    EXPECT_EQ(user.status, 200);
    EXPECT_THAT(user.body, HasSubstr(R"("profile": null)"));
    EXPECT_THAT(user.body, HasSubstr(R"("revision": 4)"));
    EXPECT_THAT(user.body, HasSubstr(R"("google")"));
    Reply study = b.Get(a[2].second + "account/study/6f1c2e0a-3b7d-4c55-9a41-2d8e7f5b9c10");
    EXPECT_THAT(study.body, HasSubstr(R"("current": 30)"));
    // An account outbox with nothing in it reads as an empty JSON array followed by a newline.
    EXPECT_EQ(b.Get(a[2].second + "account/outbox").body, "[]\n");
    EXPECT_EQ(b.Get(a[2].second + "account/users/unknown").status, 404);
    // Adding the account routes must not stop the control root from answering.
    EXPECT_EQ(b.Get(a[2].second).status, 200) << "the portal's own calls still answer";
  });
}

}  // namespace
}  // namespace tav::testbed::testing
