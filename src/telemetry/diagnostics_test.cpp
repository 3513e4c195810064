/*
 * Integration tests for the diagnostics switch. Each test starts a local report collector that
 * serves TLS under a test CA, and a fake account backend with one user who has consented to the
 * current notice. The tests then drive a Diagnostics object through consent checks, Enable/Disable
 * and captures. Consent outcomes are checked against the requests the backend recorded. Delivery
 * results come back through on_delivery into a Deliveries collector, where an empty string means a
 * successful send and any other text is the error message. Lifetimes are stepped on a FakeClock,
 * while waits for background work use real time bounded by kWait or Eventually.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/telemetry.h"
#include "testbed/services/account_backend.h"
#include "testbed/services/report_collector.h"
#include "testbed/tls/test_ca.h"

namespace tav::telemetry {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testbed::AccountBackend;
using testbed::HttpFault;
using testbed::ReportCollector;

// The account backend is started with this key, and the consent request must carry it in the
// apikey header.
const char kApiKey[] = "sb_publishable_test";
// SetUp records consent to this notice version; it is one of the versions AcceptedNoticeVersion
// lists.
const char kNotice[] = "2026-10-25.app-telemetry-5";
// Forty lower-case hex digits, the form ValidRelease requires after the plus of a release label.
const char kRevision[] = "0123456789abcdef0123456789abcdef01234567";
// Upper bound for every real-time wait on deliveries and collector events.
constexpr milliseconds kWait{20000};
// A consent answer that says yes with an accepted notice version, served through an armed
// HttpFault instead of the backend's own answer.
const char kYes[] = R"({"diagnostics":true,"notice_version":"2026-10-25.app-telemetry-5"})";

// Delivery results reported by the client's task.
class Deliveries {
 public:
  // Records one delivery result, with an empty string for success, then wakes every waiter after
  // the lock is released.
  void Add(const Error& e) {
    {
      std::lock_guard<std::mutex> g(mu_);
      results_.push_back(e ? e.Message() : "");
    }
    cv_.notify_all();
  }
  // Waits (real time) for n results and returns them.
  std::vector<std::string> Await(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // On timeout this returns whatever has arrived, possibly fewer than n, so callers compare the
    // whole vector and a shortfall shows up as a mismatch.
    cv_.wait_for(lock, kWait, [&] { return results_.size() >= n; });
    return results_;
  }
  // Snapshot without waiting, used to check that no further results arrived.
  std::vector<std::string> Now() {
    std::lock_guard<std::mutex> g(mu_);
    return results_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> results_;
};

// When the caller gives no count, the HttpFault gets -1; the overlapping-consent test passes 1 so
// that only the first consent answer is delayed.
HttpFault Fault(int status, std::string body, Duration delay = Duration::zero(), int count = -1) {
  HttpFault f;
  f.status = status;
  f.body = std::move(body);
  f.delay = delay;
  f.count = count;
  return f;
}

// Blocks until fn() holds, checking every few milliseconds (real time).
bool Eventually(const std::function<bool()>& fn) {
  // 4000 tries 5 ms apart bound the wait at about 20 seconds plus the time fn takes, in line with
  // kWait.
  for (int i = 0; i < 4000; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

class DiagnosticsTest : public ::testing::Test {
 public:
  // The order matters. The CA comes first because the collector serves with its server
  // certificate, and the account backend must run before the user, token and consent can be set on
  // it.
  void SetUp() override {
    auto made_ca = testbed::EnsureDefaultTestCa();
    ASSERT_TRUE(made_ca.ok()) << made_ca.error().Message();
    ca = *made_ca;
    ReportCollector::Options ro;
    ro.service.tls = ca.Server();
    auto made_collector = ReportCollector::Start(ro);
    ASSERT_TRUE(made_collector.ok()) << made_collector.error().Message();
    collector = std::move(*made_collector);
    AccountBackend::Options ao;
    ao.api_key = kApiKey;
    auto made_account = AccountBackend::Start(ao);
    ASSERT_TRUE(made_account.ok()) << made_account.error().Message();
    account = std::move(*made_account);
    // This is the only test user; the same id is used for the token and for every consent change.
    account->AddUser({"3f0e8c1a-1111-4222-8333-944445555666", "anna@example.org", std::nullopt});
    token = account->IssueToken("3f0e8c1a-1111-4222-8333-944445555666");
    // Every test starts from a consented user on the current notice.
    Consent(true, kNotice);
  }

  // Replaces the user's stored consent answer; later consent checks read it from the backend.
  void Consent(bool on, const std::string& notice) {
    account->SetTelemetryConsent("3f0e8c1a-1111-4222-8333-944445555666", AccountBackend::Consent{on, notice});
  }

  Options MakeOptions(Clock* clock) {
    Options o;
    o.clock = clock;
    o.account_url = account->BaseUrl();
    o.api_key = kApiKey;
    o.profile_name = "staging";
    o.reports.endpoint = collector->Endpoint();
    o.reports.ingest_hosts = "127\\.0\\.0\\.1";
    o.reports.extra_ca_file = ca.ca_cert.string();
    o.source_revision = kRevision;
    // Every delivery result goes into the fixture's Deliveries, so tests can wait for results by
    // count.
    o.on_delivery = [this](const Error& e) { deliveries.Add(e); };
    return o;
  }

  // Counts the requests the backend has recorded since its last ClearRequests.
  std::size_t ConsentRequests() { return account->Requests().size(); }

  testbed::TestCa ca;
  std::unique_ptr<ReportCollector> collector;
  std::unique_ptr<AccountBackend> account;
  std::string token;
  Deliveries deliveries;
  // The fake clock starts 1760000000 seconds after WallTime{}, and
  // CaptureSendsOneSanitisedEnvelope expects exactly that value as the event timestamp.
  FakeClock fake{WallTime{} + seconds(1760000000)};
};

// Each case rearranges the backend and builds a fresh Diagnostics. It then checks three things:
// the returned consent, Enabled, and how many consent requests went out.
TEST_F(DiagnosticsTest, ConsentTable) {
  // A valid yes answer padded with 9 KiB of filler, so its size is the only thing that can make it
  // fail.
  const std::string padded =
      json{{"diagnostics", true}, {"notice_version", kNotice}, {"pad", std::string(9 * 1024, 'x')}}.dump();
  struct Case {
    const char* name;
    std::function<void(DiagnosticsTest&)> arrange;
    std::function<std::string(const DiagnosticsTest&)> token;
    bool enabled;
    // The number of consent requests expected; 0 means the token was refused locally before any
    // request was made.
    std::size_t requests;
  };
  // A redirect back to the consent path. The case expects exactly one request and no consent, so
  // the redirect is neither followed nor taken as a yes.
  HttpFault redirect = Fault(302, "");
  redirect.headers = {{"Location", "/rest/v1/rpc/get_telemetry_consent"}};
  // The server closes the connection without replying.
  HttpFault dropped = Fault(200, "");
  dropped.drop_connection = true;
  auto own = [](const DiagnosticsTest& t) { return t.token; };
  // Turns an HttpFault into an arrange step that arms it on the consent path.
  auto fault = [](HttpFault f) {
    return [f](DiagnosticsTest& t) { t.account->ArmFault(std::string(kConsentPath), f); };
  };
  // The last two cases expect no request: an empty token and a token of kMaxAccessToken + 1
  // characters are both refused before sending. A 4096-character token still reaches the backend,
  // which rejects it.
  const std::vector<Case> cases = {
      {"consent with an accepted notice", [](DiagnosticsTest&) {}, own, true, 1},
      {"every accepted notice version", [](DiagnosticsTest& t) { t.Consent(true, "2026-10-07.telemetry-1"); }, own,
       true, 1},
      {"unlisted notice version", [](DiagnosticsTest& t) { t.Consent(true, "2026-10-26.app-telemetry-6"); }, own, false,
       1},
      {"no consent", [](DiagnosticsTest& t) { t.Consent(false, kNotice); }, own, false, 1},
      {"never answered",
       [](DiagnosticsTest& t) { t.account->SetTelemetryConsent("3f0e8c1a-1111-4222-8333-944445555666", std::nullopt); },
       own, false, 1},
      {"unknown token", [](DiagnosticsTest&) {}, [](const DiagnosticsTest&) { return std::string("nope"); }, false, 1},
      {"long token is asked", [](DiagnosticsTest&) {}, [](const DiagnosticsTest&) { return std::string(4096, 'a'); },
       false, 1},
      {"server error", fault(Fault(500, kYes)), own, false, 1},
      {"consent under status 201", fault(Fault(201, kYes)), own, false, 1},
      {"redirect is the answer", fault(redirect), own, false, 1},
      {"9 KiB body", fault(Fault(200, padded)), own, false, 1},
      {"bad JSON", fault(Fault(200, R"({"diagnostics":true,)")), own, false, 1},
      {"diagnostics as text",
       fault(Fault(200, R"({"diagnostics":"true","notice_version":"2026-10-25.app-telemetry-5"})")), own, false, 1},
      {"notice version missing", fault(Fault(200, R"({"diagnostics":true})")), own, false, 1},
      {"answer is a list", fault(Fault(200, R"([true])")), own, false, 1},
      {"dropped connection", fault(dropped), own, false, 1},
      {"empty token (signed out)", [](DiagnosticsTest&) {}, [](const DiagnosticsTest&) { return std::string(); }, false,
       0},
      {"token too long", [](DiagnosticsTest&) {},
       [](const DiagnosticsTest&) { return std::string(kMaxAccessToken + 1, 'a'); }, false, 0},
  };
  // Faults, recorded requests and the consent answer persist on the shared backend across
  // iterations, so each case resets all three first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account->ClearFaults();
    account->ClearRequests();
    Consent(true, kNotice);
    c.arrange(*this);
    // A new Diagnostics per case means no enabled state carries over from an earlier case.
    Diagnostics d(MakeOptions(nullptr));
    EXPECT_EQ(d.SyncDiagnosticsConsent(c.token(*this)), c.enabled);
    EXPECT_EQ(d.Enabled(), c.enabled);
    EXPECT_EQ(ConsentRequests(), c.requests);
  }
}

// Pins down the exact consent request: a POST of an empty JSON object with no query, the API key,
// the user's bearer token, and no cookie.
TEST_F(DiagnosticsTest, ConsentRequestShape) {
  Diagnostics d(MakeOptions(nullptr));
  ASSERT_TRUE(d.SyncDiagnosticsConsent(token));
  auto requests = account->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const testbed::RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/rest/v1/rpc/get_telemetry_consent");
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(testbed::HeaderValue(r, "Content-Type"), "application/json");
  EXPECT_EQ(testbed::HeaderValue(r, "apikey"), kApiKey);
  EXPECT_EQ(testbed::HeaderValue(r, "Authorization"), "Bearer " + token);
  // A header that is absent reads as the empty string here.
  EXPECT_EQ(testbed::HeaderValue(r, "Cookie"), "");
}

// The answer is held back 30 s while the limit is 200 ms, so the check gives up and reporting
// stays off.
TEST_F(DiagnosticsTest, SlowConsentPastTheLimitLeavesReportingOff) {
  account->ArmFault(std::string(kConsentPath), Fault(200, kYes, seconds(30)));
  Options o = MakeOptions(nullptr);
  o.consent_limit = milliseconds(200);
  Diagnostics d(o);
  EXPECT_FALSE(d.SyncDiagnosticsConsent(token));
  EXPECT_FALSE(d.Enabled());
}

// The consent request is still made once, but with an empty revision the check returns false.
// ReleaseLabel with an empty revision fails ValidRelease, as rules_test shows.
TEST_F(DiagnosticsTest, BuildWithoutRevisionNeverReports) {
  Options o = MakeOptions(nullptr);
  o.source_revision = "";
  Diagnostics d(o);
  EXPECT_FALSE(d.SyncDiagnosticsConsent(token));
  EXPECT_EQ(ConsentRequests(), 1u);
}

// A slow consent answer that arrives after a later call: the later call decides, both ways.
TEST_F(DiagnosticsTest, OverlappingConsentCallsOnlyTheLaterOneCounts) {
  struct Case {
    const char* name;
    std::function<std::string(DiagnosticsTest&)> later_token;
    bool later_consents;
  };
  const std::vector<Case> cases = {
      {"later call consents", [](DiagnosticsTest& t) { return t.token; }, true},
      {"later call is a sign-out", [](DiagnosticsTest&) { return std::string(); }, false},
      {"later call has no consent",
       [](DiagnosticsTest& t) {
         t.Consent(false, kNotice);
         return t.token;
       },
       false},
  };
  // Only requests are cleared here; the single-use HttpFault armed below is spent by the first
  // call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account->ClearRequests();
    Consent(true, kNotice);
    // The first answer says yes, but only after the later call has been decided.
    account->ArmFault(std::string(kConsentPath), Fault(200, kYes, milliseconds(1500), 1));
    Diagnostics d(MakeOptions(nullptr));
    std::optional<bool> earlier;
    // The earlier call runs on its own thread and blocks for 1.5 s on its delayed answer.
    std::thread first([&] { earlier = d.SyncDiagnosticsConsent(token); });
    // Waits until the backend has seen the first request, so the later call is certain to start
    // after it.
    ASSERT_TRUE(Eventually([&] { return ConsentRequests() >= 1; }));
    // The HttpFault applied only once, so the backend answers this later call at once and it is
    // decided while the first is still pending.
    const bool later = d.SyncDiagnosticsConsent(c.later_token(*this));
    EXPECT_EQ(later, c.later_consents);
    first.join();
    EXPECT_EQ(earlier, std::optional<bool>(false));  // overtaken: its Enable is a no-op
    // In each case Enabled follows only the later call.
    EXPECT_EQ(d.Enabled(), c.later_consents);
  }
}

// Enable takes the revision that Disable returned. It refuses when the endpoint, release or
// environment is rejected, or when the revision it was given is stale.
TEST_F(DiagnosticsTest, EnableRules) {
  Diagnostics d(MakeOptions(&fake));
  const std::string release = ReleaseLabel("0.3.9", kRevision);
  std::uint64_t revision = d.Disable();
  EXPECT_FALSE(d.Enable(revision, "https://other@127.0.0.2:1/3", release, "test"));
  // A release with nothing after the plus fails ValidRelease.
  EXPECT_FALSE(d.Enable(revision, collector->Endpoint(), "tavolenda-desktop@0.3.9+", "test"));
  // Environment "staging" is refused; only "production" and "test" pass ValidEnvironment.
  EXPECT_FALSE(d.Enable(revision, collector->Endpoint(), release, "staging"));
  EXPECT_FALSE(d.Enable(revision - 1, collector->Endpoint(), release, "test"));  // a Disable ran since
  EXPECT_FALSE(d.Enabled());
  // With the current revision and all three values accepted, Enable succeeds even though no
  // consent check ran.
  EXPECT_TRUE(d.Enable(revision, collector->Endpoint(), release, "test"));
  EXPECT_TRUE(d.Enabled());
  // Each Disable advances the revision by one, which is what makes an earlier revision stale.
  EXPECT_EQ(d.Disable(), revision + 1);
  EXPECT_FALSE(d.Enabled());
}

// One allowed capture must produce exactly one event at the collector. That event must equal what
// Sanitize makes of it, plus frames that carry only filename, lineno and in_app.
TEST_F(DiagnosticsTest, CaptureSendsOneSanitisedEnvelope) {
  Diagnostics d(MakeOptions(&fake));
  ASSERT_TRUE(d.SyncDiagnosticsConsent(token));
  d.Capture("grades");  // not allow-listed: dropped before the queue
  d.Capture("enrollment");
  // Exactly one delivery result, a success; the dropped capture produced no result at all.
  ASSERT_EQ(deliveries.Await(1), std::vector<std::string>{""});
  ASSERT_TRUE(collector->AwaitEvents(1, kWait));
  const std::vector<json> events = collector->Events();
  ASSERT_EQ(events.size(), 1u);
  const json& e = events[0];
  EXPECT_EQ(e.at("tags").at("operation"), "enrollment");
  EXPECT_EQ(e.at("tags").at("platform"), "linux");
  EXPECT_EQ(e.at("release"), ReleaseLabel(environment::AppVersion(), kRevision));
  EXPECT_EQ(e.at("environment"), "test");
  // The fake clock's starting time becomes the event timestamp.
  EXPECT_EQ(e.at("timestamp"), 1760000000.0);
  // Apart from its frames, the event is what the sanitiser makes of it: nothing else was added.
  json without_frames = e;
  // The sent frames no longer carry function names, so Sanitize would drop them all; the
  // stacktrace is therefore removed before comparing.
  without_frames["exception"]["values"][0].erase("stacktrace");
  EXPECT_EQ(Sanitize(e, e.at("release").get<std::string>(), "test"), std::optional<json>(without_frames));
  // At least one frame must name this test file, which shows the capture kept the caller's own
  // frames.
  bool own_frame = false;
  for (const json& f : e.at("exception").at("values").at(0).at("stacktrace").at("frames")) {
    own_frame = own_frame || f.at("filename") == "diagnostics_test.cpp";
    for (const auto& [key, value] : f.items()) {
      EXPECT_TRUE(key == "filename" || key == "lineno" || key == "in_app") << key;
    }
    EXPECT_EQ(f.at("in_app"), true);
  }
  EXPECT_TRUE(own_frame) << e.dump(2);

  const auto requests = collector->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/3/envelope/");
  // The client names itself with the app version in both the User-Agent and the auth header.
  const std::string agent = "tavolenda.native/" + std::string(environment::AppVersion());
  EXPECT_EQ(testbed::HeaderValue(requests[0], "User-Agent"), agent);
  EXPECT_EQ(testbed::HeaderValue(requests[0], "X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_client=" + agent + ", sentry_key=eee65f53e9421ce50211670eae679f02");
  // The user's access token must never appear in the report body.
  EXPECT_EQ(requests[0].body.find(token), std::string::npos);
}

// Consent lasts 300 s on the fake clock. A capture at 299 s is sent, one at 300 s is refused with
// "diagnostics disabled", and a fresh consent check switches reporting on again.
TEST_F(DiagnosticsTest, ConsentLapsesAfter300Seconds) {
  Diagnostics d(MakeOptions(&fake));
  ASSERT_TRUE(d.SyncDiagnosticsConsent(token));
  fake.Advance(seconds(299));
  d.Capture("portal_session");
  EXPECT_EQ(deliveries.Await(1), std::vector<std::string>{""});
  fake.Advance(seconds(1));
  d.Capture("portal_session");
  EXPECT_EQ(deliveries.Await(2), (std::vector<std::string>{"", "diagnostics disabled"}));
  // Only the first capture reached the collector.
  EXPECT_EQ(collector->Requests().size(), 1u);
  // A new consent check switches it on again.
  ASSERT_TRUE(d.SyncDiagnosticsConsent(token));
  d.Capture("portal_session");
  EXPECT_EQ(deliveries.Await(3).back(), "");
  // Two events in total, because the refused capture never left.
  EXPECT_EQ(collector->Events().size(), 2u);
}

// A report in flight is cancelled when reporting ends, by Disable or by the lifetime; what was
// queued behind it never leaves.
TEST_F(DiagnosticsTest, EndingMidSendCancelsTheRequestAndTheQueue) {
  struct Case {
    const char* name;
    std::function<void(Diagnostics&, FakeClock&)> end;
    bool still_enabled;
  };
  // After the lifetime ends, Enabled still reads true, whereas Disable turns it off.
  const std::vector<Case> cases = {
      {"Disable", [](Diagnostics& d, FakeClock&) { (void)d.Disable(); }, false},
      {"lifetime", [](Diagnostics&, FakeClock& clock) { clock.Advance(seconds(300)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    collector->ClearRequests();
    // The collector holds the first envelope for 60 s, so it is still in flight when reporting
    // ends.
    collector->ArmFault(collector->IngestPath(), Fault(200, "{}", seconds(60)));
    // Per-case results, so deliveries from an earlier iteration do not mix in.
    Deliveries mid_send;
    Options o = MakeOptions(&fake);
    o.on_delivery = [&](const Error& e) { mid_send.Add(e); };
    Diagnostics d(o);
    ASSERT_TRUE(d.SyncDiagnosticsConsent(token));
    d.Capture("enrollment");
    d.Capture("portal_watch");
    d.Capture("auth_return");
    // Waits until the first envelope has reached the collector, with the other two queued behind
    // it.
    ASSERT_TRUE(Eventually([&] { return collector->Requests().size() == 1; }));
    c.end(d, fake);
    // The first result is the cancelled in-flight send.
    EXPECT_EQ(mid_send.Await(1).front(), "diagnostics disabled");
    EXPECT_EQ(d.Enabled(), c.still_enabled);
    (void)d.Disable();
    // Queued reports may be dropped without a result, so at most three results appear and each of
    // them is a refusal.
    EXPECT_LE(mid_send.Now().size(), 3u);
    for (const std::string& r : mid_send.Now()) EXPECT_EQ(r, "diagnostics disabled");
    // Only the held request reached the collector, and it produced no event.
    EXPECT_EQ(collector->Requests().size(), 1u);
    EXPECT_TRUE(collector->Events().empty());
    collector->ClearFaults();
  }
}

}  // namespace
}  // namespace tav::telemetry
