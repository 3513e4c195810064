#include "testbed/services/account_backend.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testbed/services/test_clients.h"

namespace tav::testbed {
namespace {

using testing::Fetch;
using testing::HttpAnswer;
using testing::HttpCall;
using json = nlohmann::json;

constexpr const char* kKey = "sb_publishable_PtYgjmUhBel31iEl2hpChYgCfrL1spN";
constexpr const char* kConfirmed = "5f0c7a52-3f0e-4a4b-9d1e-0b8f3c1e2a11";
constexpr const char* kUnconfirmed = "9a7d1e22-6b4c-4f3e-8a2d-7c5b9e0f1d33";

class AccountBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = AccountBackend::Start({ServiceOptions{}, kKey});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    backend_ = std::move(*s);
    using namespace std::chrono;
    confirmed_at_ = sys_days{year{2025} / 9 / 1} + hours(8) + minutes(30) + seconds(15) + milliseconds(250);
    backend_->AddUser({kConfirmed, "anna@students.example", confirmed_at_});
    backend_->AddUser({kUnconfirmed, "ben@students.example", std::nullopt});
    confirmed_token_ = backend_->IssueToken(kConfirmed);
    unconfirmed_token_ = backend_->IssueToken(kUnconfirmed);
  }

  HttpAnswer GetUser(const std::string& token, const std::string& key = kKey) {
    HttpCall call;
    call.url = backend_->BaseUrl() + "/auth/v1/user";
    if (!key.empty()) call.headers.push_back("apikey: " + key);
    if (!token.empty()) call.headers.push_back("Authorization: Bearer " + token);
    return Fetch(call);
  }

  HttpAnswer Consent(const std::string& token, std::string body = "{}") {
    HttpCall call;
    call.method = "POST";
    call.url = backend_->BaseUrl() + "/rest/v1/rpc/get_telemetry_consent";
    call.headers = {"Content-Type: application/json", std::string("apikey: ") + kKey, "Authorization: Bearer " + token};
    call.body = std::move(body);
    return Fetch(call);
  }

  std::unique_ptr<AccountBackend> backend_;
  WallTime confirmed_at_;
  std::string confirmed_token_;
  std::string unconfirmed_token_;
};

TEST_F(AccountBackendTest, UserOfAConfirmedAccount) {
  HttpAnswer a = GetUser(confirmed_token_);
  ASSERT_EQ(a.code, CURLE_OK);
  ASSERT_EQ(a.status, 200);
  json j = json::parse(a.body);
  EXPECT_EQ(j["id"], kConfirmed);
  EXPECT_EQ(j["email"], "anna@students.example");
  ASSERT_TRUE(j["email_confirmed_at"].is_string());
  EXPECT_EQ(j["email_confirmed_at"], "2025-09-01T08:30:15.250000Z");

  auto reqs = backend_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].service, "account");
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/auth/v1/user");
  EXPECT_EQ(HeaderValue(reqs[0], "apikey"), kKey);
}

TEST_F(AccountBackendTest, UserOfAnUnconfirmedAccountHasNoConfirmation) {
  HttpAnswer a = GetUser(unconfirmed_token_);
  ASSERT_EQ(a.status, 200);
  json j = json::parse(a.body);
  EXPECT_EQ(j["id"], kUnconfirmed);
  EXPECT_FALSE(j.contains("email_confirmed_at"));
}

TEST_F(AccountBackendTest, RefusesMissingKeysAndBadTokens) {
  std::string expired = "expired-token";
  backend_->AddToken(expired, kConfirmed, std::chrono::system_clock::now() - std::chrono::seconds(1));
  std::string revoked = backend_->IssueToken(kConfirmed);
  backend_->ExpireToken(revoked);
  struct Case {
    const char* name;
    std::string token;
    std::string key;
  };
  const Case cases[] = {
      {"no apikey", confirmed_token_, ""},
      {"wrong apikey", confirmed_token_, "sb_publishable_wrong"},
      {"no token", "", kKey},
      {"unknown token", "not-a-token", kKey},
      {"expired token", expired, kKey},
      {"expired later", revoked, kKey},
  };
  for (const Case& c : cases) {
    HttpAnswer a = GetUser(c.token, c.key);
    EXPECT_EQ(a.status, 401) << c.name;
    EXPECT_TRUE(json::parse(a.body, nullptr, false).is_object()) << c.name;
  }
  EXPECT_EQ(Consent(expired).status, 401);
}

TEST_F(AccountBackendTest, TelemetryConsent) {
  backend_->SetTelemetryConsent(kConfirmed, AccountBackend::Consent{true, "2026-10-25.app-telemetry-5"});
  HttpAnswer a = Consent(confirmed_token_);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body), json({{"diagnostics", true}, {"notice_version", "2026-10-25.app-telemetry-5"}}));

  // A user who never answered.
  HttpAnswer none = Consent(unconfirmed_token_);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(json::parse(none.body), json({{"diagnostics", false}, {"notice_version", nullptr}}));

  backend_->SetTelemetryConsent(kConfirmed, AccountBackend::Consent{false, "2026-10-07.telemetry-1"});
  EXPECT_EQ(json::parse(Consent(confirmed_token_).body)["diagnostics"], false);

  EXPECT_EQ(Consent(confirmed_token_, "not json").status, 400);
  auto reqs = backend_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(HeaderValue(reqs[0], "content-type"), "application/json");
}

TEST_F(AccountBackendTest, WrongMethodsAndPaths) {
  HttpCall call;
  call.url = backend_->BaseUrl() + "/rest/v1/rpc/get_telemetry_consent";
  call.headers = {std::string("apikey: ") + kKey, "Authorization: Bearer " + confirmed_token_};
  EXPECT_EQ(Fetch(call).status, 405);
  call.url = backend_->BaseUrl() + "/rest/v1/rpc/unknown";
  EXPECT_EQ(Fetch(call).status, 404);
}

TEST_F(AccountBackendTest, CrossOriginPreflight) {
  HttpCall call;
  call.method = "OPTIONS";
  call.url = backend_->BaseUrl() + "/auth/v1/user";
  call.headers = {"Origin: http://127.0.0.1:18471", "Access-Control-Request-Method: GET",
                  "Access-Control-Request-Headers: apikey, authorization"};
  HttpAnswer a = Fetch(call);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.headers["access-control-allow-origin"], "*");
  EXPECT_NE(a.headers["access-control-allow-headers"].find("apikey"), std::string::npos);
}

TEST_F(AccountBackendTest, ArmedFaultsReplaceAnswersForTheirCount) {
  const std::string path = "/rest/v1/rpc/get_telemetry_consent";
  backend_->SetTelemetryConsent(kConfirmed, AccountBackend::Consent{true, "2026-10-25.app-telemetry-5"});

  HttpFault redirect;
  redirect.status = 302;
  redirect.headers["Location"] = backend_->BaseUrl() + "/elsewhere";
  redirect.count = 1;
  backend_->ArmFault(path, redirect);
  HttpAnswer a = Consent(confirmed_token_);
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.headers["location"], backend_->BaseUrl() + "/elsewhere");
  EXPECT_EQ(Consent(confirmed_token_).status, 200) << "the fault was used up";

  HttpFault oversize;
  oversize.status = 200;
  oversize.body = json({{"diagnostics", true}, {"notice_version", std::string(9000, 'x')}}).dump();
  backend_->ArmFault(path, oversize);
  EXPECT_GT(Consent(confirmed_token_).body.size(), 8192u);
  EXPECT_GT(Consent(confirmed_token_).body.size(), 8192u) << "count -1 stays armed";

  HttpFault drop;
  drop.drop_connection = true;
  backend_->ArmFault("/auth/v1/user", drop);
  EXPECT_NE(GetUser(confirmed_token_).code, CURLE_OK);

  backend_->ClearFaults();
  EXPECT_EQ(GetUser(confirmed_token_).status, 200);
  EXPECT_EQ(Consent(confirmed_token_).status, 200);
}

TEST(AccountBackend, StartsOnAGivenPortAndNeedsAKey) {
  EXPECT_FALSE(AccountBackend::Start({ServiceOptions{}, ""}).ok());
  std::uint16_t port;
  {
    auto first = AccountBackend::Start({ServiceOptions{}, kKey});
    ASSERT_TRUE(first.ok());
    port = (*first)->Port();
  }
  ServiceOptions o;
  o.port = port;
  auto again = AccountBackend::Start({o, kKey});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->BaseUrl(), "http://127.0.0.1:" + std::to_string(port));
  // A port in use is an error, not a crash.
  auto clash = AccountBackend::Start({o, kKey});
  EXPECT_FALSE(clash.ok());
}

}  // namespace
}  // namespace tav::testbed
