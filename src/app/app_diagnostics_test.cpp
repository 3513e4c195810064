// Error reports through the application object: the bound consent method, a failing enrollment
// run, and what reaches the report collector.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "app/app.h"
#include "testbed/services/account_backend.h"
#include "testbed/services/report_collector.h"
#include "testbed/tls/test_ca.h"

namespace tav::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Fixed owner and plan ids. The owner is registered with the account backend, and the plan id is
// used by FailingRun.
const std::string kOwner = "5d7b2e4a-1111-4c1a-9a55-000000000001";
const std::string kPlan = "0f8fad5b-d9cb-469f-a165-70867728950a";
const char kRevision[] = "fedcba9876543210fedcba9876543210fedcba98";

// Texts that must never leave the process in a report.
std::vector<std::string> Canaries(const std::string& token) {
  // The literals are the personal values FailingRun puts in its exception message. Environment
  // values are added only if they are at least six characters, since shorter ones would match
  // common text by chance.
  std::vector<std::string> out = {token,       "h12345678",
                                  "12345678",  "4711",
                                  "4712",      "https://lpis.test/kdcs/ea",
                                  "lpis.test", "course full of secrets"};
  auto long_enough = [&](std::string s) {
    if (s.size() >= 6) out.push_back(std::move(s));
  };
  if (const char* home = std::getenv("HOME")) long_enough(home);
  std::array<char, 256> host{};
  // Passing size - 1 to a zero-filled array leaves a terminating zero even if the name is
  // truncated.
  if (::gethostname(host.data(), host.size() - 1) == 0) long_enough(host.data());
  if (const passwd* pw = ::getpwuid(::getuid())) long_enough(pw->pw_name);
  if (const char* user = std::getenv("USER")) long_enough(user);
  return out;
}

class AppDiagnosticsTest : public ::testing::Test {
 public:
  // Starts a TLS report collector and an account backend that grants consent by default. The
  // ingest-host pattern admits only the loopback address, the journal lives in a per-process
  // temporary folder, and each delivery callback bumps a counter and wakes waiters.
  void SetUp() override {
    auto made_ca = testbed::EnsureDefaultTestCa();
    ASSERT_TRUE(made_ca.ok()) << made_ca.error().Message();
    testbed::ReportCollector::Options ro;
    ro.service.tls = made_ca->Server();
    auto made_collector = testbed::ReportCollector::Start(ro);
    ASSERT_TRUE(made_collector.ok()) << made_collector.error().Message();
    collector = std::move(*made_collector);
    testbed::AccountBackend::Options ao;
    ao.api_key = "sb_publishable_test";
    auto made_account = testbed::AccountBackend::Start(ao);
    ASSERT_TRUE(made_account.ok()) << made_account.error().Message();
    account = std::move(*made_account);
    account->AddUser({kOwner, "anna@example.test", clock.Now().wall});
    token = account->IssueToken(kOwner);
    account->SetTelemetryConsent(kOwner, testbed::AccountBackend::Consent{true, "2026-10-07.telemetry-1"});

    environment::Profile profile;
    profile.name = "staging";
    profile.supabase_url = account->BaseUrl();
    profile.supabase_key = "sb_publishable_test";
    profile.lpis_origin = "https://lpis.test";
    AppOptions options;
    dir = std::filesystem::temp_directory_path() / ("tav-diagnostics-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    options.journal_dir = runjournal::FixedDir(dir);
    telemetry::Options d;
    d.account_url = profile.supabase_url;
    d.api_key = profile.supabase_key;
    d.profile_name = profile.name;
    d.reports.endpoint = collector->Endpoint();
    d.reports.ingest_hosts = "127\\.0\\.0\\.1";
    d.reports.extra_ca_file = made_ca->ca_cert.string();
    d.source_revision = kRevision;
    d.on_delivery = [this](const Error&) {
      {
        std::lock_guard<std::mutex> g(mu);
        ++deliveries;
      }
      cv.notify_all();
    };
    options.diagnostics = d;
    app = NewApp(profile, clock, std::move(options));
    // Stubbing events and power requests keeps the test free of a front end and of system power
    // calls.
    app->emit_event = [](const std::string&, const json&) {};
    app->set_power_request = [](bool) {};
  }

  void TearDown() override {
    app.reset();
    std::filesystem::remove_all(dir);
  }

  // Calls the bound method as the page would.
  bool Sync(const std::string& access_token) {
    // Looks the method up by name among the bound ones and calls it with a one-element JSON array,
    // the same shape the page sends.
    for (const bridge::BoundMethod& m : BoundMethods(*app)) {
      if (m.name != "SyncDiagnosticsConsent") continue;
      auto answer = m.call(json::array({access_token}));
      EXPECT_TRUE(answer.ok());
      return answer.ok() && answer->get<bool>();
    }
    ADD_FAILURE() << "SyncDiagnosticsConsent is not bound";
    return false;
  }

  // A run whose body throws with personal data in the message.
  void FailingRun() {
    auto run = app->plans.Install(Token::Background(clock), kOwner, kPlan, "https://lpis.test/kdcs/ea");
    app->AcquireEnrollmentSleepLock();
    app->ExecuteEnrollmentRun(run, [this](EnrollEventsAdapter&) {
      throw std::runtime_error("course full of secrets: 4711/4712 for h12345678 (12345678) at " +
                               std::string("https://lpis.test/kdcs/ea") + " token " + token);
    });
  }

  int AwaitDeliveries(int n) {
    std::unique_lock<std::mutex> lock(mu);
    // Waits up to 20 s and returns the count reached either way, so a failed assertion shows how
    // many deliveries arrived.
    cv.wait_for(lock, 20s, [&] { return deliveries >= n; });
    return deliveries;
  }

  std::filesystem::path dir;
  FakeClock clock{WallTime{} + std::chrono::seconds(1760000000)};
  std::unique_ptr<testbed::ReportCollector> collector;
  std::unique_ptr<testbed::AccountBackend> account;
  std::string token;
  std::unique_ptr<App> app;
  std::mutex mu;
  std::condition_variable cv;
  int deliveries = 0;
};

TEST_F(AppDiagnosticsTest, FailingRunWithConsentSendsOneStrippedReport) {
  ASSERT_TRUE(Sync(token));
  FailingRun();
  ASSERT_EQ(AwaitDeliveries(1), 1);
  ASSERT_TRUE(collector->AwaitEvents(1, 20s));
  const std::vector<json> events = collector->Events();
  ASSERT_EQ(events.size(), 1u);
  const json& e = events[0];
  // The tags must match exactly, so no tag carrying personal data can be added unnoticed.
  EXPECT_EQ(e.at("tags"),
            (json{{"app_layer", "native"}, {"outcome", "failed"}, {"platform", "linux"}, {"operation", "enrollment"}}));
  std::vector<std::string> keys;
  // nlohmann::json objects keep their keys sorted, so this list compares in a fixed order.
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"environment", "event_id", "exception", "level", "platform", "release",
                                            "sdk", "tags", "timestamp"}));
  const json& exception = e.at("exception").at("values").at(0);
  EXPECT_EQ(exception.at("type"), "NativeInternalError");
  // Type and value are both the generic name, so none of the exception's message text reaches the
  // report.
  EXPECT_EQ(exception.at("value"), "NativeInternalError");
  bool handler_frame = false;
  for (const json& f : exception.at("stacktrace").at("frames")) handler_frame |= f.at("filename") == "app_events.cpp";
  EXPECT_TRUE(handler_frame) << e.dump(2);

  const auto requests = collector->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Searches everything the collector received (path, query, body and every header) for each
  // canary.
  std::string raw = requests[0].path + requests[0].query + requests[0].body;
  for (const auto& [k, v] : requests[0].headers) raw += k + ": " + v + "\n";
  for (const std::string& canary : Canaries(token)) {
    EXPECT_EQ(raw.find(canary), std::string::npos) << "\"" << canary << "\" in the report";
  }
}

TEST_F(AppDiagnosticsTest, NothingWithoutConsent) {
  struct Case {
    const char* name;
    std::function<void(AppDiagnosticsTest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"consent off",
       [](AppDiagnosticsTest& t) {
         t.account->SetTelemetryConsent(kOwner, testbed::AccountBackend::Consent{false, "2026-10-07.telemetry-1"});
         EXPECT_FALSE(t.Sync(t.token));
       }},
      {"signed out after consent",
       [](AppDiagnosticsTest& t) {
         EXPECT_TRUE(t.Sync(t.token));
         EXPECT_FALSE(t.Sync(""));
       }},
      {"shut down after consent",
       [](AppDiagnosticsTest& t) {
         EXPECT_TRUE(t.Sync(t.token));
         t.app->Shutdown(nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again with consent granted on the account, so only its own arrangement can
    // turn diagnostics off.
    account->SetTelemetryConsent(kOwner, testbed::AccountBackend::Consent{true, "2026-10-07.telemetry-1"});
    c.arrange(*this);
    FailingRun();
    EXPECT_FALSE(app->diagnostics->Enabled());
  }
  // Waits for background tasks first, so any report still being sent would have reached the
  // collector before the check.
  app->WaitForTasks();
  EXPECT_TRUE(collector->Requests().empty());
  EXPECT_EQ(deliveries, 0);
}

}  // namespace
}  // namespace tav::app
