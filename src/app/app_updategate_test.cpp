// The update gate through the application object, against the update server double on loopback
// with production rules.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/diag/diag.h"
#include "base/testsupport/testsupport.h"
#include "testbed/services/update_server.h"
#include "testbed/tls/test_ca.h"

namespace tav::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Fixed seed handed to the update server double, the same in every test.
const std::string kSeed(32, '\x33');

// Each test runs with HOME and the XDG folders inside a temporary directory, a TLS update server
// double on loopback, and a diag sink that collects every logged line.
class UpdateGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    // Nothing may reach the user's own folders.
    ::setenv("HOME", tmp_.Path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (fs::path(tmp_.Path()) / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (fs::path(tmp_.Path()) / "cache").c_str(), 1);
    // The test CA's server identity serves the double; MakeApp gives the HTTP client the CA
    // certificate so the loopback TLS connection is trusted.
    auto ca = testbed::EnsureDefaultTestCa();
    ASSERT_TRUE(ca.ok()) << ca.error().Message();
    ca_ = *ca;
    testbed::UpdateServer::Options o;
    o.service.tls = ca_.Server();
    o.seed = kSeed;
    auto server = testbed::UpdateServer::Start(o);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server);
    // Lines are appended under mu_, which TakeLines also locks.
    diag::SetSinkForTesting([this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    // The application goes before the sink is cleared, so anything it logs while being destroyed
    // still lands in lines_.
    app_.reset();
    diag::SetSinkForTesting(nullptr);
  }

  // An application of `profile_name` and `version` that reads the double's manifest.
  void MakeApp(const std::string& profile_name = "production", const std::string& version = "0.3.9") {
    environment::Profile profile;
    profile.name = profile_name;
    profile.data_directory = "Tavolenda";
    profile.lpis_origin = "https://lpis.test";
    AppOptions options;
    options.journal_dir = runjournal::FixedDir(fs::path(tmp_.Path()) / "runs");
    // The key, manifest URL and state directory point the gate at the double; the profile built
    // here sets no update host of its own.
    options.update_public_key = server_->PublicKeyBase64();
    options.update_manifest_url = server_->ManifestUrl();
    options.update_state_dir = StateDir();
    options.app_version = version;
    http::ClientOptions co;
    co.timeout = std::chrono::seconds(15);
    co.extra_ca_file = ca_.ca_cert.string();
    auto client = http::Client::New(co);
    ASSERT_TRUE(client.ok());
    options.http_client = std::make_unique<http::Client>(std::move(*client));
    telemetry::Options d;
    d.profile_name = profile.name;
    options.diagnostics = d;
    app_ = NewApp(profile, SystemClock(), std::move(options));
    // Events the application emits toward the page are recorded for the plan-control check.
    app_->emit_event = [this](const std::string& name, const json& payload) {
      std::lock_guard<std::mutex> g(mu_);
      events_.emplace_back(name, payload);
    };
    app_->set_power_request = [](bool) {};
  }

  // The gate's state directory; the staging and development test checks that it is never created.
  std::string StateDir() const { return (fs::path(tmp_.Path()) / "state").string(); }

  // Calls the method the way the page would, through the bound list with an empty argument array,
  // and returns its JSON result.
  json Check() {
    for (const auto& m : BoundMethods(*app_)) {
      if (m.name == "CheckForRequiredUpdate") {
        auto r = m.call(json::array());
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : json();
      }
    }
    ADD_FAILURE() << "CheckForRequiredUpdate is not bound";
    return json();
  }

  // Empties the collected lines, so each call sees only what was logged since the previous one.
  std::vector<std::string> TakeLines() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(lines_, {});
  }

  testsupport::TempDir tmp_;
  testbed::TestCa ca_;
  std::unique_ptr<testbed::UpdateServer> server_;
  std::unique_ptr<App> app_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(UpdateGateTest, BlocksWithNotesAndFallsBackToTheLastAcceptedManifest) {
  MakeApp();
  // Sequence 5 with minimum 0.3.10: 0.3.9 is below it because 9 < 10 in the last part, although as
  // text "0.3.9" sorts after "0.3.10".
  server_->Publish(server_->MakeManifest(5, "0.3.10", "0.4.0"));
  const json blocked = Check();
  EXPECT_EQ(blocked,
            json({{"blocked", true},
                  {"reason", "Diese Version wird nicht mehr unterstützt."},
                  {"currentVersion", "0.3.9"},
                  {"minimumVersion", "0.3.10"},
                  {"latestVersion", "0.4.0"},
                  {"downloadUrl", "https://tavolenda.app/download/0.4.0"},
                  {"notes",
                   {{"de",
                     {{"title", "Neu in 0.4.0"},
                      {"items", {{{"title", "Warteliste"}, {"description", "Schneller."}, {"icon", "waitlist"}}}}}},
                    {"en",
                     {{"title", "New in 0.4.0"},
                      {"items", {{{"title", "Waiting list"}, {"description", "Faster."}, {"icon", "waitlist"}}}}}}}}}));
  // A successful refresh logs nothing.
  EXPECT_TRUE(TakeLines().empty());
  // The accepted manifest is persisted; the failing refreshes below fall back to this file.
  EXPECT_TRUE(fs::exists(fs::path(StateDir()) / "update-manifest.json"));

  struct Case {
    testbed::UpdateFault fault;
    std::string line;  // the start of the "[UPDATECHECK]" line
  };
  // Each fault makes the refresh fail: a foreign signing key, sequence 4 after 5 was accepted, or
  // a 404.
  const std::vector<Case> cases = {
      {testbed::UpdateFault::kOtherKey,
       "---> [UPDATECHECK] manifest refresh: updatecheck: updatecheck: signature verification failed"},
      {testbed::UpdateFault::kRollback,
       "---> [UPDATECHECK] manifest refresh: updatecheck: sequence 4 is behind the last accepted sequence 5"},
      {testbed::UpdateFault::kNotFound,
       "---> [UPDATECHECK] manifest refresh: updatecheck: fetching manifest: HTTP 404"},
  };
  for (const auto& c : cases) {
    server_->SetFault(c.fault);
    // The status stays identical to the first one, and exactly one UPDATECHECK line is logged per
    // failure.
    EXPECT_EQ(Check(), blocked) << testbed::UpdateFaultName(c.fault);
    auto lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u) << testbed::UpdateFaultName(c.fault);
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
  }

  // Plan control refuses a start while blocked and sends the status.
  StartPlanRequest r;
  r.plan_id = "5b0f4f7e-8f57-4c34-9a3a-0c7d1f7a2b11";
  r.access_token = "token";
  r.target_url = "https://lpis.test/kdcs/x";
  r.start_time = "now";
  r.target_lv = "4711";
  EXPECT_EQ(app_->StartPlan(r).code, "update_required");
  {
    std::lock_guard<std::mutex> g(mu_);
    bool sent = false;
    // The update_required event must carry exactly the status the bound method returned.
    for (const auto& [name, payload] : events_) sent = sent || (name == "update_required" && payload == blocked);
    EXPECT_TRUE(sent);
  }
  // Drops whatever StartPlan logged so the next check can count exactly one line.
  TakeLines();

  // The server gone: the network failure keeps the last accepted manifest too.
  server_.reset();
  // With the server destroyed the fetch fails at the connection, so only the common start of the
  // message is checked.
  EXPECT_EQ(Check(), blocked);
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("---> [UPDATECHECK] manifest refresh: updatecheck: fetching manifest: "))
      << lines[0];
}

TEST_F(UpdateGateTest, NotBlockedWithoutAUsableManifestOrComparison) {
  // Status for no accepted manifest or a failed comparison; it has no notes key, so empty notes
  // are left out of the result.
  const json bare = {{"blocked", false},     {"reason", ""},        {"currentVersion", "0.3.9"},
                     {"minimumVersion", ""}, {"latestVersion", ""}, {"downloadUrl", ""}};
  // A first manifest issued 31 days ago is refused: nothing accepted, not blocked.
  MakeApp();
  // Minimum 9.0.0 would block 0.3.9 if accepted; the stale fault makes this first manifest fail
  // the 720-hour, 30-day window, so nothing is accepted.
  server_->Publish(server_->MakeManifest(5, "9.0.0", "9.0.0"));
  server_->SetFault(testbed::UpdateFault::kStale);
  EXPECT_EQ(Check(), bare);
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("is older than the 720h0m0s freshness window"), std::string::npos) << lines[0];

  // The running version is not strict X.Y.Z: logged, not blocked.
  server_->SetFault(testbed::UpdateFault::kNone);
  // Same state directory and now a fresh manifest: it is accepted, but "0.3" fails to parse before
  // any manifest field is copied, so all of them stay empty.
  MakeApp("production", "0.3");
  json status = Check();
  EXPECT_EQ(status, json({{"blocked", false},
                          {"reason", ""},
                          {"currentVersion", "0.3"},
                          {"minimumVersion", ""},
                          {"latestVersion", ""},
                          {"downloadUrl", ""}}));
  lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "---> [UPDATECHECK] comparing versions: parsing current version: updatecheck: \"0.3\" is not a strict "
            "X.Y.Z version\n");
}

TEST_F(UpdateGateTest, StagingAndDevelopmentBuildsSendNothing) {
  // Published so that a fetch by either build would come back blocked; none must happen.
  server_->Publish(server_->MakeManifest(5, "9.0.0", "9.0.0"));
  struct Case {
    std::string profile, version;
  };
  // A staging profile, and a production profile with the development version, both return at the
  // first check of EvaluateUpdateGate.
  for (const Case& c : {Case{"staging", "0.3.9"}, Case{"production", "0.0.0-dev"}}) {
    MakeApp(c.profile, c.version);
    EXPECT_EQ(Check(), json({{"blocked", false},
                             {"reason", ""},
                             {"currentVersion", c.version},
                             {"minimumVersion", ""},
                             {"latestVersion", ""},
                             {"downloadUrl", ""}}))
        << c.profile;
  }
  // No request reached the double, nothing was logged and no state directory was made.
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(TakeLines().empty());
  EXPECT_FALSE(fs::exists(StateDir()));
}

}  // namespace
}  // namespace tav::app
