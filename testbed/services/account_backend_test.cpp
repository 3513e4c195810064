/*
 * Drives the account backend double over real HTTP and through its in-process accessors. A fixture
 * starts a backend on a fake clock with short token and code lifetimes, adds one confirmed and one
 * unconfirmed user who share a password, and issues an access token for each. The helpers Call,
 * Rpc, Password and Refresh add the public key and a bearer header, and LastCode reads codes from
 * the outbox so that registration, recovery and address changes can be completed. Time moves only
 * through clock_.Advance, so expiry, cooldowns and the refresh-reuse window are hit at exact
 * offsets. The last tests read state back through ServeControl, and one starts backends outside
 * the fixture to check port handling.
 */
#include "testbed/services/account_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/crypto/crypto.h"
#include "testbed/services/test_clients.h"

namespace tav::testbed {
namespace {

using testing::Fetch;
using testing::HttpAnswer;
using testing::HttpCall;
using json = nlohmann::json;

// The public key sent by every fixture call. The refusal test compares against this exact text,
// and so does the redaction test, which checks that the text never appears in the log.
constexpr const char* kKey = "sb_publishable_PtYgjmUhBel31iEl2hpChYgCfrL1spN";
// Fixed ids of the two fixture users. They must be UUIDs because the study-data and receipt
// procedures answer 22P02 for an owner or id that is not one.
constexpr const char* kConfirmed = "5f0c7a52-3f0e-4a4b-9d1e-0b8f3c1e2a11";
constexpr const char* kUnconfirmed = "9a7d1e22-6b4c-4f3e-8a2d-7c5b9e0f1d33";
// Shared by both fixture users. It passes the length check that refuses the four-character "Ab1!"
// with the reason "length".
constexpr const char* kPassword = "Sommer2026!";
// A user-only procedure path, reused by the method, fault and malformed-body checks.
constexpr const char* kAccess = "/rest/v1/rpc/get_telemetry_consent";

// The fake clock's origin. Since most tests never advance the clock, timestamps such as
// legal_accepted_at and the outbox "at" end in ".000000Z".
WallTime Start() {
  using namespace std::chrono;
  return sys_days{year{2026} / 10 / 26} + hours(9);
}

// An answer with its body read as JSON (discarded when it is none).
struct Reply {
  long status = 0;
  // Parsed without exceptions, so a body that is not JSON (for example the empty body of a 204)
  // becomes a discarded value instead of throwing.
  json body;
  // The lookups use lower-case names such as "location", which is how the client stores them.
  std::map<std::string, std::string> headers;
};

class AccountBackendTest : public ::testing::Test {
 protected:
  // The clock exists before SetUp runs, so the backend and every expected time share one origin.
  AccountBackendTest() : clock_(Start()) {}

  void SetUp() override {
    AccountBackend::Options o;
    o.service.clock = &clock_;
    o.api_key = kKey;
    // Ten minutes, so the verify answer's expires_in is 600 and advancing 10 minutes makes an
    // access token lapse.
    o.access_token_ttl = std::chrono::minutes(10);
    // CodesExpire advances exactly these 15 minutes.
    o.code_ttl = std::chrono::minutes(15);
    // Tests wait 61 seconds to get past this.
    o.send_cooldown = std::chrono::seconds(60);
    auto s = AccountBackend::Start(o);
    // On failure the ASSERT ends SetUp early and leaves backend_ null.
    ASSERT_TRUE(s.ok()) << s.error().Message();
    backend_ = std::move(*s);
    // Thirty days before the start plus 250 ms, so the rendered confirmation time carries
    // ".250000" and shows that sub-second precision survives formatting.
    confirmed_at_ = Start() - std::chrono::hours(24 * 30) + std::chrono::milliseconds(250);
    // Aggregate order is id, email, email_confirmed_at; the password is set separately because it
    // follows those members.
    AccountBackend::User anna{kConfirmed, "anna@students.example", confirmed_at_};
    anna.password = kPassword;
    backend_->AddUser(anna);
    // No confirmation time, so password sign-in for this user answers email_not_confirmed.
    backend_->AddUser({kUnconfirmed, "ben@students.example", std::nullopt, kPassword});
    // IssueToken's default lifetime is one hour, which outlasts the 10-minute access_token_ttl
    // used for tokens from the sign-in calls.
    confirmed_token_ = backend_->IssueToken(kConfirmed);
    unconfirmed_token_ = backend_->IssueToken(kUnconfirmed);
  }

  // `token` empty: the public key as bearer (a client without a session); "-": no Authorization.
  Reply Call(const std::string& method, const std::string& target, const json& body = nullptr,
             const std::string& token = "", std::vector<std::string> headers = {}) {
    HttpCall call;
    call.method = method;
    // The target includes any query string, for example "?grant_type=password".
    call.url = backend_->BaseUrl() + target;
    call.headers = std::move(headers);
    // The key header is added after the caller's extra headers, so even calls that pass an Accept
    // header keep the key.
    call.headers.push_back(std::string("apikey: ") + kKey);
    // With an empty token the public key is sent as the bearer, which never counts as a user. That
    // makes user routes answer 401 while key-only routes such as the deletion receipt still work.
    if (token != "-") call.headers.push_back("Authorization: Bearer " + (token.empty() ? std::string(kKey) : token));
    // A null body sends neither a body nor a Content-Type, which is why GET calls pass nullptr.
    if (!body.is_null()) {
      call.headers.push_back("Content-Type: application/json");
      call.body = body.dump();
    }
    HttpAnswer a = Fetch(call);
    // EXPECT rather than ASSERT, so a transport failure is reported and the Reply still comes
    // back, with status 0.
    EXPECT_EQ(a.code, CURLE_OK) << method << " " << target;
    return Reply{a.status, json::parse(a.body, nullptr, false), a.headers};
  }
  // Procedures are POSTed under "/rest/v1/rpc/" with their arguments as a JSON object.
  Reply Rpc(const std::string& name, const json& args, const std::string& token) {
    return Call("POST", "/rest/v1/rpc/" + name, args, token);
  }
  Reply Password(const std::string& email, const std::string& password) {
    return Call("POST", "/auth/v1/token?grant_type=password", {{"email", email}, {"password", password}});
  }
  Reply Refresh(const std::string& refresh) {
    return Call("POST", "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", refresh}});
  }
  // The newest code sent to `to`.
  std::string LastCode(const std::string& to, const std::string& kind) {
    // The outbox is oldest first and each match overwrites `code`, so the newest match wins. When
    // nothing matches the result is empty, which callers check with ASSERT_FALSE(code.empty()).
    std::string code;
    for (const auto& e : backend_->Outbox()) {
      if (e.to == to && e.kind == kind) code = e.code;
    }
    return code;
  }

  // Declared before backend_, so it is destroyed after it; the backend keeps a pointer to this
  // clock through its options.
  FakeClock clock_;
  std::unique_ptr<AccountBackend> backend_;
  WallTime confirmed_at_;
  std::string confirmed_token_;
  std::string unconfirmed_token_;
};

// ---- the native side's calls ----

TEST_F(AccountBackendTest, UserOfAConfirmedAccount) {
  Reply r = Call("GET", "/auth/v1/user", nullptr, confirmed_token_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["id"], kConfirmed);
  EXPECT_EQ(r.body["email"], "anna@students.example");
  // confirmed_at_ rendered in RFC 3339; the 250 ms shows up as the fraction.
  EXPECT_EQ(r.body["email_confirmed_at"], "2026-09-26T09:00:00.250000Z");
  EXPECT_EQ(r.body["app_metadata"]["providers"], json::array({"email"}));

  // Only one logged request: the in-process AddUser and IssueToken calls in SetUp never reach the
  // HTTP log.
  auto reqs = backend_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].service, "account");
  EXPECT_EQ(reqs[0].path, "/auth/v1/user");
  EXPECT_EQ(HeaderValue(reqs[0], "apikey"), kKey);

  Reply unconfirmed = Call("GET", "/auth/v1/user", nullptr, unconfirmed_token_);
  ASSERT_EQ(unconfirmed.status, 200);
  // An unconfirmed account omits the member entirely rather than sending null.
  EXPECT_FALSE(unconfirmed.body.contains("email_confirmed_at"));
}

TEST_F(AccountBackendTest, RefusesMissingKeysAndBadTokens) {
  std::string expired = "expired-token";
  // Registered with an expiry one second before the clock's current time, so it is dead from the
  // start.
  backend_->AddToken(expired, kConfirmed, Start() - std::chrono::seconds(1));
  std::string revoked = backend_->IssueToken(kConfirmed);
  // Valid when issued and expired afterwards, which covers the path where a token is cut short.
  backend_->ExpireToken(revoked);
  struct Case {
    const char* name;
    std::string token;
    std::string key;
  };
  // Every case must yield 401 with a JSON object body. "the key as token" shows that the public
  // key never passes as a user's access token.
  const Case cases[] = {
      {"no apikey", confirmed_token_, ""},
      {"wrong apikey", confirmed_token_, "sb_publishable_wrong"},
      {"no token", "", kKey},
      {"the key as token", kKey, kKey},
      {"unknown token", "not-a-token", kKey},
      {"expired token", expired, kKey},
      {"expired later", revoked, kKey},
  };
  for (const Case& c : cases) {
    // A raw HttpCall instead of Call, so the key header can be left out or replaced; empty case
    // fields mean the header is omitted.
    HttpCall call;
    call.url = backend_->BaseUrl() + "/auth/v1/user";
    if (!c.key.empty()) call.headers.push_back("apikey: " + c.key);
    if (!c.token.empty()) call.headers.push_back("Authorization: Bearer " + c.token);
    HttpAnswer a = Fetch(call);
    EXPECT_EQ(a.status, 401) << c.name;
    EXPECT_TRUE(json::parse(a.body, nullptr, false).is_object()) << c.name;
  }
  // The same expired token is refused on the table-service surface too.
  EXPECT_EQ(Rpc("get_telemetry_consent", json::object(), expired).status, 401);
}

TEST_F(AccountBackendTest, TelemetryConsentReadAndWrittenAgainstItsRevision) {
  // Only diagnostics and the notice version are given; analytics and replay stay false and the
  // revision takes the struct default of 1.
  backend_->SetTelemetryConsent(kConfirmed, AccountBackend::Consent{true, "2026-10-25.app-telemetry-5"});
  Reply r = Rpc("get_telemetry_consent", json::object(), confirmed_token_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json({{"analytics", false},
                          {"diagnostics", true},
                          {"replay", false},
                          {"decided", true},
                          {"revision", 1},
                          {"notice_version", "2026-10-25.app-telemetry-5"}}));
  // A user who never answered.
  Reply none = Rpc("get_telemetry_consent", json::object(), unconfirmed_token_);
  // A user with no stored answer reads as undecided with revision 0 and a null notice version.
  EXPECT_EQ(none.body["decided"], false);
  EXPECT_EQ(none.body["revision"], 0);
  EXPECT_TRUE(none.body["notice_version"].is_null());

  // Writes for the unconfirmed user, who starts undecided, with a chosen expected revision and
  // notice.
  auto set = [&](json revision, std::string notice = "2026-10-25.app-telemetry-5") {
    return Rpc("set_telemetry_consent",
               {{"p_analytics", true},
                {"p_diagnostics", true},
                {"p_replay", false},
                {"p_notice_version", notice},
                {"p_expected_revision", revision}},
               unconfirmed_token_);
  };
  // Expected revision 0 matches the undecided state, and the stored revision becomes 1.
  Reply first = set(0);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["revision"], 1);
  EXPECT_EQ(first.body["decided"], true);
  EXPECT_EQ(first.body["analytics"], true);
  struct Refusal {
    const char* name;
    Reply reply;
    long status;
    const char* code;
  };
  // The refusals run in order while the array is built. By then the stored revision is 1, so
  // set(0) is stale (409, 40001). An unknown notice with the right revision gets 400, a negative
  // revision gets 400, and a call with only one argument matches no procedure signature (404,
  // PGRST202).
  const Refusal refusals[] = {
      {"stale revision", set(0), 409, "40001"},
      {"unknown notice", set(1, "2026-01-01.other"), 400, "22023"},
      {"revision not a count", set(-1), 400, "22023"},
      {"missing argument", Rpc("set_telemetry_consent", {{"p_analytics", true}}, unconfirmed_token_), 404, "PGRST202"},
  };
  for (const Refusal& f : refusals) {
    EXPECT_EQ(f.reply.status, f.status) << f.name;
    EXPECT_EQ(f.reply.body["code"], f.code) << f.name;
  }
  // The revision is still 1, so none of the four refusals stored anything.
  EXPECT_EQ(backend_->UserRecord(kUnconfirmed)->at("consent")["revision"], 1) << "refusals store nothing";

  HttpCall bad;
  bad.method = "POST";
  bad.url = backend_->BaseUrl() + kAccess;
  bad.headers = {"Content-Type: application/json", std::string("apikey: ") + kKey,
                 "Authorization: Bearer " + confirmed_token_};
  // A valid user and key with a body that is not JSON is refused with 400 before any procedure
  // runs.
  bad.body = "not json";
  EXPECT_EQ(Fetch(bad).status, 400);
}

TEST_F(AccountBackendTest, WrongMethodsPathsAndPreflight) {
  // The path is known but not for GET, so the answer is 405; an unknown procedure gets 404.
  EXPECT_EQ(Call("GET", kAccess, nullptr, confirmed_token_).status, 405);
  EXPECT_EQ(Call("POST", "/rest/v1/rpc/unknown", json::object(), confirmed_token_).status, 404);

  HttpCall call;
  // A browser preflight carrying neither key nor token. It gets 204, a wildcard origin and the
  // requested header list echoed back.
  call.method = "OPTIONS";
  call.url = backend_->BaseUrl() + "/auth/v1/token?grant_type=password";
  call.headers = {"Origin: tavolenda://app", "Access-Control-Request-Method: POST",
                  "Access-Control-Request-Headers: apikey, authorization, x-supabase-api-version, x-client-info"};
  HttpAnswer a = Fetch(call);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(a.headers["access-control-allow-headers"], "apikey, authorization, x-supabase-api-version, x-client-info");
}

TEST_F(AccountBackendTest, ArmedFaultsReplaceAnswersForTheirCount) {
  HttpFault redirect;
  redirect.status = 302;
  redirect.headers["Location"] = backend_->BaseUrl() + "/elsewhere";
  // count = 1 limits the fault to one request; the next call reaches the real handler.
  redirect.count = 1;
  backend_->ArmFault(kAccess, redirect);
  Reply r = Rpc("get_telemetry_consent", json::object(), confirmed_token_);
  EXPECT_EQ(r.status, 302);
  // The fault's own headers replace the handler's answer, here a redirect target.
  EXPECT_EQ(r.headers["location"], backend_->BaseUrl() + "/elsewhere");
  EXPECT_EQ(Rpc("get_telemetry_consent", json::object(), confirmed_token_).status, 200) << "the fault was used up";

  HttpFault drop;
  // No count is set, and the fault stays armed until ClearFaults. The client sees a transport
  // error instead of a status.
  drop.drop_connection = true;
  backend_->ArmFault("/auth/v1/user", drop);
  HttpCall call;
  call.url = backend_->BaseUrl() + "/auth/v1/user";
  call.headers = {std::string("apikey: ") + kKey, "Authorization: Bearer " + confirmed_token_};
  EXPECT_NE(Fetch(call).code, CURLE_OK);
  backend_->ClearFaults();
  EXPECT_EQ(Fetch(call).status, 200);
}

// ---- registration, codes and password sign-in ----

TEST_F(AccountBackendTest, RegistrationWithACodeFromTheOutbox) {
  const std::string email = "clara@students.example";
  // Registration with a mixed-case address; the answer and the outbox both use the lower-case form
  // held in `email`. Null PKCE members are accepted as absent.
  Reply signup = Call("POST", "/auth/v1/signup",
                      {{"email", "Clara@Students.example"},
                       {"password", kPassword},
                       {"data", {{"tavolenda_avatar", {{"version", 1}, {"seed", 7}}}}},
                       {"code_challenge", nullptr},
                       {"code_challenge_method", nullptr}});
  ASSERT_EQ(signup.status, 200);
  // Until the code is verified the answer is the user alone, without a session.
  EXPECT_FALSE(signup.body.contains("access_token")) << "no session before the address is confirmed";
  EXPECT_EQ(signup.body["email"], email);
  EXPECT_EQ(signup.body["identities"].size(), 1u);
  EXPECT_FALSE(signup.body.contains("email_confirmed_at"));
  const std::string id = signup.body["id"];
  std::string code = LastCode(email, "signup");
  // Codes are six digits.
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(Password(email, kPassword).body["error_code"], "email_not_confirmed");

  // A second registration of the waiting address within the cooldown, then after it.
  Reply again = Call("POST", "/auth/v1/signup", {{"email", email}, {"password", kPassword}});
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.body["error_code"], "over_email_send_rate_limit");
  Reply resend = Call("POST", "/auth/v1/resend", {{"email", email}, {"type", "signup"}});
  EXPECT_EQ(resend.status, 429);
  // 61 seconds passes the 60-second cooldown, so the resend goes out.
  clock_.Advance(std::chrono::seconds(61));
  ASSERT_EQ(Call("POST", "/auth/v1/resend", {{"email", email}, {"type", "signup"}}).status, 200);
  std::string newer = LastCode(email, "signup");
  ASSERT_EQ(backend_->Outbox().size(), 2u);
  // Sequence numbers start at 1, so the second e-mail has seq 2.
  EXPECT_EQ(backend_->Outbox()[1].seq, 2);

  auto verify = [&](const std::string& token, const std::string& type = "signup") {
    return Call("POST", "/auth/v1/verify", {{"email", email}, {"token", token}, {"type", type}});
  };
  struct Case {
    const char* name;
    std::string token;
    std::string type;
  };
  // A code guaranteed to differ from the live one. For example, if newer is "000000" then wrong is
  // "000001".
  std::string wrong = newer == "000000" ? "000001" : "000000";
  // Each of these gets 403 with otp_expired. The older code stopped being live when the resend
  // replaced the code held for (address, "signup"), unless the two random codes happened to be
  // equal. The right code with another purpose, or cut to five digits, is refused the same way.
  const Case refused[] = {
      {"replaced code", code == newer ? wrong : code, "signup"},
      {"wrong code", wrong, "signup"},
      {"wrong purpose", newer, "recovery"},
      {"five digits", newer.substr(0, 5), "signup"},
  };
  for (const Case& c : refused) {
    Reply r = verify(c.token, c.type);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body["error_code"], "otp_expired") << c.name;
  }
  // An unsupported type is a 400 request error, not an expired-code 403.
  EXPECT_EQ(verify(newer, "magiclink").status, 400);

  Reply ok = verify(newer);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["user"]["id"], id);
  EXPECT_TRUE(ok.body["user"].contains("email_confirmed_at"));
  // The metadata sent at registration ends up as user_metadata.
  EXPECT_EQ(ok.body["user"]["user_metadata"]["tavolenda_avatar"]["seed"], 7);
  EXPECT_EQ(ok.body["token_type"], "bearer");
  // 600 seconds is the 10-minute access_token_ttl.
  EXPECT_EQ(ok.body["expires_in"], 600);
  EXPECT_FALSE(ok.body["refresh_token"].get<std::string>().empty());
  // The access token is a JWT the client library can read.
  std::string access = ok.body["access_token"];
  // A JWT has three dot-separated parts; the middle one is the base64url-encoded claims.
  ASSERT_EQ(std::count(access.begin(), access.end(), '.'), 2);
  auto payload = crypto::Base64UrlDecode(access.substr(access.find('.') + 1, access.rfind('.') - access.find('.') - 1));
  ASSERT_TRUE(payload.ok());
  json claims = json::parse(*payload);
  EXPECT_EQ(claims["sub"], id);
  EXPECT_EQ(claims["email"], email);
  // The token's exp claim and the answer's expires_at are the same epoch second.
  EXPECT_EQ(claims["exp"].get<std::int64_t>(), ok.body["expires_at"].get<std::int64_t>());
  EXPECT_EQ(Call("GET", "/auth/v1/user", nullptr, access).body["id"], id);
  // The successful verify used the code up.
  EXPECT_EQ(verify(newer).status, 403) << "a code works once";
  // The new account got a profile row without accepted terms.
  EXPECT_EQ(backend_->UserRecord(id)->at("profile")["legal_accepted_at"], nullptr);

  // The address is now taken: an answer without identities, and no e-mail.
  clock_.Advance(std::chrono::seconds(61));
  Reply taken = Call("POST", "/auth/v1/signup", {{"email", email}, {"password", kPassword}});
  ASSERT_EQ(taken.status, 200);
  // A taken address answers 200 with no identities and a different id, and sends nothing, so the
  // reply does not reveal that the account exists.
  EXPECT_TRUE(taken.body["identities"].empty());
  EXPECT_NE(taken.body["id"], id);
  EXPECT_EQ(backend_->Outbox().size(), 2u);
}

TEST_F(AccountBackendTest, CodesExpire) {
  ASSERT_EQ(Call("POST", "/auth/v1/recover", {{"email", "anna@students.example"}}).status, 200);
  std::string code = LastCode("anna@students.example", "recovery");
  // Exactly the 15-minute code lifetime: a code whose age equals the lifetime is refused.
  clock_.Advance(std::chrono::minutes(15));
  Reply r =
      Call("POST", "/auth/v1/verify", {{"email", "anna@students.example"}, {"token", code}, {"type", "recovery"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["error_code"], "otp_expired");
}

TEST_F(AccountBackendTest, SignUpAndPasswordRefusals) {
  struct Case {
    const char* name;
    Reply reply;
    long status;
    const char* code;
  };
  // Every case runs while the array is built, and each error answer must carry a string msg.
  const Case cases[] = {
      {"invalid address", Call("POST", "/auth/v1/signup", {{"email", "no-at-sign"}, {"password", kPassword}}), 400,
       "validation_failed"},
      {"short password", Call("POST", "/auth/v1/signup", {{"email", "dora@students.example"}, {"password", "Ab1!"}}),
       422, "weak_password"},
      {"unknown address", Password("nobody@students.example", kPassword), 400, "invalid_credentials"},
      {"wrong password", Password("anna@students.example", "Winter2026!"), 400, "invalid_credentials"},
      {"unconfirmed", Password("ben@students.example", kPassword), 400, "email_not_confirmed"},
      {"unknown grant", Call("POST", "/auth/v1/token?grant_type=magic", json::object()), 400, "unsupported_grant_type"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.name;
    EXPECT_EQ(c.reply.body["error_code"], c.code) << c.name;
    EXPECT_TRUE(c.reply.body["msg"].is_string()) << c.name;
  }
  // A weak password is reported with its reasons; for "Ab1!" the only reason is length.
  EXPECT_EQ(cases[1].reply.body["weak_password"]["reasons"], json::array({"length"}));
  // None of the refusals, including the two registrations, sent an e-mail.
  EXPECT_TRUE(backend_->Outbox().empty());

  // Addresses are matched without regard to case, and a successful sign-in records
  // last_sign_in_at.
  Reply ok = Password("Anna@students.example", kPassword);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["user"]["id"], kConfirmed);
  EXPECT_TRUE(ok.body["user"].contains("last_sign_in_at"));
}

// ---- sessions ----

TEST_F(AccountBackendTest, RefreshTokensRotate) {
  Reply session = Password("anna@students.example", kPassword);
  ASSERT_EQ(session.status, 200);
  const std::string first = session.body["refresh_token"];
  const std::string access = session.body["access_token"];

  // The access token lapses; the refresh token gets a new pair.
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_EQ(Call("GET", "/auth/v1/user", nullptr, access).status, 401);
  Reply second = Refresh(first);
  ASSERT_EQ(second.status, 200);
  const std::string next = second.body["refresh_token"];
  // Each refresh hands out a new refresh token.
  EXPECT_NE(next, first);
  EXPECT_EQ(Call("GET", "/auth/v1/user", nullptr, second.body["access_token"]).status, 200);

  // The old token again right away (its answer was lost): the current token once more.
  Reply repeat = Refresh(first);
  ASSERT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.body["refresh_token"], next);

  // Later, the old token is a stolen one: the session ends.
  clock_.Advance(std::chrono::seconds(11));
  Reply reused = Refresh(first);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.body["error_code"], "refresh_token_already_used");
  Reply gone = Refresh(next);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body["error_code"], "refresh_token_not_found");
  EXPECT_EQ(Call("GET", "/auth/v1/user", nullptr, second.body["access_token"]).status, 401);
  EXPECT_EQ(Refresh("unknown").body["error_code"], "refresh_token_not_found");
}

TEST_F(AccountBackendTest, SignOutScopes) {
  struct Case {
    const char* scope;
    bool this_device_kept;
    bool other_device_kept;
  };
  // Each row signs in twice. "local" ends only the calling session, "others" ends every other
  // session of the user, and "global" or no scope ends all of them.
  const Case cases[] = {{"local", false, true}, {"others", true, false}, {"global", false, false}, {"", false, false}};
  for (const Case& c : cases) {
    Reply here = Password("anna@students.example", kPassword);
    Reply there = Password("anna@students.example", kPassword);
    // An empty scope leaves the query string off entirely.
    std::string target = std::string("/auth/v1/logout") + (*c.scope ? std::string("?scope=") + c.scope : "");
    Reply out = Call("POST", target, json::object(), here.body["access_token"]);
    EXPECT_EQ(out.status, 204) << c.scope;
    EXPECT_EQ(Call("GET", "/auth/v1/user", nullptr, here.body["access_token"]).status == 200, c.this_device_kept)
        << c.scope;
    EXPECT_EQ(Refresh(here.body["refresh_token"]).status == 200, c.this_device_kept) << c.scope;
    EXPECT_EQ(Refresh(there.body["refresh_token"]).status == 200, c.other_device_kept) << c.scope;
  }
  Reply s = Password("anna@students.example", kPassword);
  // An unknown scope is refused with 400.
  EXPECT_EQ(Call("POST", "/auth/v1/logout?scope=everything", json::object(), s.body["access_token"]).status, 400);

  // Control calls end sessions too.
  backend_->ExpireAccessTokens(kConfirmed);
  EXPECT_EQ(Call("GET", "/auth/v1/user", nullptr, s.body["access_token"]).status, 401);
  Reply refreshed = Refresh(s.body["refresh_token"]);
  ASSERT_EQ(refreshed.status, 200);
  // RevokeSessions also kills refresh tokens, including the one just issued.
  backend_->RevokeSessions(kConfirmed);
  EXPECT_EQ(Refresh(refreshed.body["refresh_token"]).status, 400);
}

// ---- recovery and account changes ----

TEST_F(AccountBackendTest, RecoveryAndUserChanges) {
  // An unknown address is answered like a known one, without an e-mail.
  EXPECT_EQ(Call("POST", "/auth/v1/recover", {{"email", "nobody@students.example"}}).status, 200);
  // The unknown address got 200 but no e-mail.
  EXPECT_TRUE(backend_->Outbox().empty());
  ASSERT_EQ(Call("POST", "/auth/v1/recover", {{"email", "anna@students.example"}}).status, 200);
  // A second recovery within the 60-second cooldown is rate limited.
  EXPECT_EQ(Call("POST", "/auth/v1/recover", {{"email", "anna@students.example"}}).status, 429);
  Reply session = Call("POST", "/auth/v1/verify",
                       {{"email", "anna@students.example"},
                        {"token", LastCode("anna@students.example", "recovery")},
                        {"type", "recovery"}});
  ASSERT_EQ(session.status, 200);
  const std::string access = session.body["access_token"];

  struct Case {
    const char* name;
    json change;
    long status;
    const char* code;
  };
  // "same password" is refused because kPassword is still the current one. The address refusals
  // use the other fixture user's address and a string without "@".
  const Case refused[] = {
      {"short password", {{"password", "Ab1!"}}, 422, "weak_password"},
      {"same password", {{"password", kPassword}}, 422, "same_password"},
      {"taken address", {{"email", "ben@students.example"}}, 422, "email_exists"},
      {"invalid address", {{"email", "nope"}}, 400, "validation_failed"},
  };
  for (const Case& c : refused) {
    Reply r = Call("PUT", "/auth/v1/user", c.change, access);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body["error_code"], c.code) << c.name;
  }
  // A password change and a metadata change can come in one update.
  Reply changed =
      Call("PUT", "/auth/v1/user", {{"password", "Herbst2026?"}, {"data", {{"tavolenda_avatar", 3}}}}, access);
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body["user_metadata"]["tavolenda_avatar"], 3);
  // After the change the old password is refused and the new one works.
  EXPECT_EQ(Password("anna@students.example", kPassword).status, 400);
  EXPECT_EQ(Password("anna@students.example", "Herbst2026?").status, 200);

  // A new address takes effect with the code sent to it.
  Reply moving = Call("PUT", "/auth/v1/user", {{"email", "anna.new@students.example"}}, access);
  ASSERT_EQ(moving.status, 200);
  EXPECT_EQ(moving.body["email"], "anna@students.example");
  EXPECT_EQ(moving.body["new_email"], "anna.new@students.example");
  std::string code = LastCode("anna.new@students.example", "email_change");
  ASSERT_FALSE(code.empty());
  // Verifying with the new address and its code completes the move.
  Reply moved = Call("POST", "/auth/v1/verify",
                     {{"email", "anna.new@students.example"}, {"token", code}, {"type", "email_change"}});
  ASSERT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body["user"]["email"], "anna.new@students.example");
  EXPECT_EQ(backend_->UserRecord(kConfirmed)->at("email"), "anna.new@students.example");
}

// ---- OAuth ----

TEST_F(AccountBackendTest, OAuthWithThePkceCheck) {
  // A mixed-case address and a name with angle brackets, to check lower-casing and HTML escaping.
  backend_->AddOAuthIdentity({"google", "Eva@Gmail.example", "Eva <Muster>"});
  // An identity on the second provider with the confirmed fixture user's address, so choosing it
  // signs in that account.
  backend_->AddOAuthIdentity({"apple", "anna@students.example", "Anna"});
  const std::string verifier = "a-verifier-of-enough-length-0123456789-abcdefghijklmnop";
  // The S256 challenge: the base64url SHA-256 of the verifier.
  const std::string challenge = crypto::Base64UrlEncode(crypto::Sha256(verifier));

  // The browser opens this page, so it needs neither key nor token.
  auto start = [&](const std::string& provider, const std::string& query) {
    HttpCall call;  // the browser opens this page: no key, no token
    call.url = backend_->BaseUrl() + "/auth/v1/authorize?provider=" + provider + query;
    return Fetch(call);
  };
  auto choose = [&](const std::string& page, const std::string& choice) {
    // The flow id is read from the page's hidden input: 19 is the length of the searched prefix,
    // and the id is the 32 characters after it.
    auto at = page.find("name=\"flow\" value=\"");
    EXPECT_NE(at, std::string::npos);
    std::string flow = page.substr(at + 19, 32);
    HttpCall call;
    call.method = "POST";
    call.url = backend_->BaseUrl() + "/auth/v1/provider";
    call.headers = {"Content-Type: application/x-www-form-urlencoded"};
    call.body = "flow=" + flow + "&choice=" + choice;
    return Fetch(call);
  };
  // redirect_to is the URL-encoded app scheme address that the 303 answers point back to.
  const std::string query = "&redirect_to=tavolenda%3A%2F%2Fapp%2F&code_challenge=" + challenge +
                            "&code_challenge_method=s256&prompt=select_account";
  HttpAnswer page = start("google", query);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Eva &lt;Muster&gt;"), std::string::npos) << "names are escaped";
  // The page lists only identities of the requested provider.
  EXPECT_EQ(page.body.find("Anna"), std::string::npos) << "only the provider's people";
  EXPECT_NE(page.body.find("Abbrechen"), std::string::npos);

  // Choice "0" picks the first provider's identity and redirects to redirect_to with the code as
  // the only query member.
  HttpAnswer chosen = choose(page.body, "0");
  ASSERT_EQ(chosen.status, 303);
  std::string location = chosen.headers["location"];
  ASSERT_EQ(location.rfind("tavolenda://app/?code=", 0), 0u) << location;
  // The code is everything after the first '='.
  std::string code = location.substr(location.find('=') + 1);
  auto exchange = [&](const std::string& c, const std::string& v) {
    return Call("POST", "/auth/v1/token?grant_type=pkce", {{"auth_code", c}, {"code_verifier", v}});
  };
  // A wrong verifier is refused with 403, and the code is spent anyway, so even the right verifier
  // then finds no flow.
  Reply wrong = exchange(code, verifier + "x");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body["error_code"], "bad_code_verifier");
  EXPECT_EQ(exchange(code, verifier).body["error_code"], "flow_state_not_found") << "a refused code is used up";

  HttpAnswer again = choose(start("google", query).body, "0");
  code = again.headers["location"].substr(again.headers["location"].find('=') + 1);
  Reply session = exchange(code, verifier);
  ASSERT_EQ(session.status, 200) << session.body;
  // The new account is confirmed, its address is lower-cased, and it has only the provider it came
  // from.
  EXPECT_EQ(session.body["user"]["email"], "eva@gmail.example");
  EXPECT_EQ(session.body["user"]["app_metadata"]["providers"], json::array({"google"}));
  EXPECT_TRUE(session.body["user"].contains("email_confirmed_at"));
  // The exchanged code is gone, so reuse answers 404.
  EXPECT_EQ(exchange(code, verifier).status, 404) << "codes work once";

  // An existing account gains the provider.
  HttpAnswer apple = choose(start("apple", query).body, "1");
  code = apple.headers["location"].substr(apple.headers["location"].find('=') + 1);
  Reply anna = exchange(code, verifier);
  EXPECT_EQ(anna.body["user"]["id"], kConfirmed);
  // The provider is appended to the existing account's list after "email".
  EXPECT_EQ(anna.body["user"]["app_metadata"]["providers"], json::array({"email", "apple"}));

  // Cancelling also redirects with 303, carrying error_code=oauth_cancelled instead of a code.
  HttpAnswer cancelled = choose(start("google", query).body, "cancel");
  EXPECT_EQ(cancelled.status, 303);
  EXPECT_NE(cancelled.headers["location"].find("error_code=oauth_cancelled"), std::string::npos);

  struct Refusal {
    const char* name;
    std::string provider;
    std::string query;
  };
  // Every start below is refused with 400: an unknown provider, a redirect outside the app scheme,
  // a look-alike host under that scheme, or a missing challenge.
  const Refusal refused[] = {
      {"unknown provider", "github", query},
      {"foreign redirect", "google",
       "&redirect_to=https%3A%2F%2Fevil.example%2F&code_challenge=" + challenge + "&code_challenge_method=s256"},
      {"look-alike redirect", "google",
       "&redirect_to=tavolenda%3A%2F%2Fapp.evil%2F&code_challenge=" + challenge + "&code_challenge_method=s256"},
      {"no challenge", "google", "&redirect_to=tavolenda%3A%2F%2Fapp%2F"},
  };
  for (const Refusal& r : refused) EXPECT_EQ(start(r.provider, r.query).status, 400) << r.name;
  // A flow id that was never issued is refused with 400.
  EXPECT_EQ(choose("name=\"flow\" value=\"00000000000000000000000000000000\"", "0").status, 400);
}

// ---- tables and procedures ----

TEST_F(AccountBackendTest, ProfileRowsAreOwnRowsOnly) {
  // The request a client makes for its own row: four named columns filtered by its own id.
  const std::string own = std::string(
                              "/rest/v1/profiles?select=id,legal_accepted_at,legal_terms_version,"
                              "privacy_notice_version&id=eq.") +
                          kConfirmed;
  Reply list = Call("GET", own, nullptr, confirmed_token_);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  // A fresh profile row has null members until the terms are accepted.
  EXPECT_EQ(list.body[0], json({{"id", kConfirmed},
                                {"legal_accepted_at", nullptr},
                                {"legal_terms_version", nullptr},
                                {"privacy_notice_version", nullptr}}));
  // With this Accept header the row comes back as a single object instead of an array.
  const std::string object = "Accept: application/vnd.pgrst.object+json";
  EXPECT_EQ(Call("GET", own, nullptr, confirmed_token_, {object}).body["id"], kConfirmed);
  // select narrows the row to the listed columns.
  EXPECT_EQ(Call("GET", "/rest/v1/profiles?select=id&id=eq." + std::string(kConfirmed), nullptr, confirmed_token_).body,
            json::array({{{"id", kConfirmed}}}));
  // Another account's row is invisible.
  EXPECT_EQ(Call("GET", "/rest/v1/profiles?id=eq." + std::string(kUnconfirmed), nullptr, confirmed_token_).body,
            json::array());

  backend_->SetProfile(kConfirmed, std::nullopt);
  // With the row removed the list is empty, and the single-object form answers 406 with PGRST116.
  EXPECT_EQ(Call("GET", own, nullptr, confirmed_token_).body, json::array());
  Reply missing = Call("GET", own, nullptr, confirmed_token_, {object});
  EXPECT_EQ(missing.status, 406);
  EXPECT_EQ(missing.body["code"], "PGRST116");

  // An unknown column is 42703, a non-UUID id filter is 22P02, and a call without a user token is
  // 401.
  EXPECT_EQ(Call("GET", "/rest/v1/profiles?select=password", nullptr, confirmed_token_).body["code"], "42703");
  EXPECT_EQ(Call("GET", "/rest/v1/profiles?id=eq.x", nullptr, confirmed_token_).body["code"], "22P02");
  EXPECT_EQ(Call("GET", own, nullptr, "").status, 401);
}

TEST_F(AccountBackendTest, LegalTermsAcceptance) {
  auto accept = [&](json terms, json notice, const std::string& token) {
    return Rpc("accept_legal_terms", {{"p_terms_version", terms}, {"p_privacy_notice_version", notice}}, token);
  };
  struct Case {
    const char* name;
    Reply reply;
    long status;
    const char* code;
  };
  // Each refusal runs while the array is built. "no session" sends the key as bearer (401, 42501).
  // "extra argument" actually leaves one argument out, so no procedure signature matches (404,
  // PGRST202).
  const Case refused[] = {
      {"unknown version", accept("2027-01-01", "2027-01-01", confirmed_token_), 400, "22023"},
      {"not a text", accept(5, "2026-10-19.2", confirmed_token_), 400, "22023"},
      {"no session", accept("2026-10-19.2", "2026-10-19.2", ""), 401, "42501"},
      {"extra argument", Rpc("accept_legal_terms", {{"p_terms_version", "2026-10-19.2"}}, confirmed_token_), 404,
       "PGRST202"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(c.reply.status, c.status) << c.name;
    EXPECT_EQ(c.reply.body["code"], c.code) << c.name;
  }
  // None of the refusals changed the row.
  EXPECT_TRUE(backend_->UserRecord(kConfirmed)->at("profile")["legal_terms_version"].is_null());
  Reply ok = accept("2026-10-19.2", "2026-10-19.2", confirmed_token_);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, json({{"success", true}}));
  json row = backend_->UserRecord(kConfirmed)->at("profile");
  EXPECT_EQ(row["legal_terms_version"], "2026-10-19.2");
  EXPECT_EQ(row["privacy_notice_version"], "2026-10-19.2");
  // The acceptance time is the clock's current time, which is still the start.
  EXPECT_EQ(row["legal_accepted_at"], "2026-10-26T09:00:00.000000Z");
}

TEST_F(AccountBackendTest, StudyDataRevisions) {
  Reply all = Rpc("get_study_data", {{"p_owner", kConfirmed}}, confirmed_token_);
  ASSERT_EQ(all.status, 200);
  // Four areas, always in the order grades, ects, exam, wishlist, each at revision 0 with its
  // default data.
  ASSERT_EQ(all.body.size(), 4u);
  EXPECT_EQ(all.body, backend_->StudyRecord(kConfirmed));
  const char* order[] = {"grades", "ects", "exam", "wishlist"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(all.body[i]["area"], order[i]);
    EXPECT_EQ(all.body[i]["revision"], 0);
  }
  EXPECT_EQ(all.body[1]["data"], json({{"current", 0}, {"target", 180}}));

  // Two different change ids, used to tell a repeated change from a new one.
  const std::string m1 = "0b1c2d3e-4f50-4617-8283-949596979899";
  const std::string m2 = "1b1c2d3e-4f50-4617-8283-949596979899";
  auto save = [&](json owner, json area, json data, json revision, json mutation) {
    return Rpc(
        "save_study_data",
        {{"p_owner", owner}, {"p_area", area}, {"p_data", data}, {"p_revision", revision}, {"p_mutation", mutation}},
        confirmed_token_);
  };
  json ects = {{"current", 42}, {"target", 180}};
  // A change based on revision 0 produces revision 1 and echoes the stored data.
  Reply first = save(kConfirmed, "ects", ects, 0, m1);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, json({{"ok", true}, {"revision", 1}, {"data", ects}}));
  // The same change again (its answer was lost): the same receipt, no new revision.
  EXPECT_EQ(save(kConfirmed, "ects", ects, 0, m1).body, first.body);
  // Another change based on the old revision is refused with the current one.
  Reply late = save(kConfirmed, "ects", json({{"current", 7}, {"target", 240}}), 0, m2);
  EXPECT_EQ(late.body["ok"], false);
  EXPECT_EQ(late.body["revision"], 1);
  // Based on revision 1 the change is accepted and makes revision 2.
  EXPECT_EQ(save(kConfirmed, "ects", json({{"current", 7}, {"target", 240}}), 1, m2).body["revision"], 2);

  struct Case {
    const char* name;
    Reply reply;
    long status;
    const char* code;
  };
  // Each refusal is checked for both status and code. A string of 262145 characters makes the data
  // too large, and writing or reading another user's data is 403 with 42501.
  const Case refused[] = {
      {"foreign owner", save(kUnconfirmed, "ects", ects, 2, m1), 403, "42501"},
      {"owner not a uuid", save("me", "ects", ects, 2, m1), 400, "22P02"},
      {"unknown area", save(kConfirmed, "notes", ects, 2, m1), 400, "22023"},
      {"data not an object", save(kConfirmed, "ects", json::array(), 2, m1), 400, "22023"},
      {"negative revision", save(kConfirmed, "ects", ects, -1, m1), 400, "22023"},
      {"mutation not a uuid", save(kConfirmed, "ects", ects, 2, "x"), 400, "22P02"},
      {"oversized", save(kConfirmed, "ects", json({{"x", std::string(262145, 'a')}}), 2, m1), 400, "22023"},
      {"foreign read", Rpc("get_study_data", {{"p_owner", kUnconfirmed}}, confirmed_token_), 403, "42501"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(c.reply.status, c.status) << c.name;
    EXPECT_EQ(c.reply.body["code"], c.code) << c.name;
  }
  // The refusals left revision 2 and its data untouched, and the other user's areas are still at
  // 0.
  json stored = backend_->StudyRecord(kConfirmed);
  EXPECT_EQ(stored[1]["revision"], 2);
  EXPECT_EQ(stored[1]["data"], json({{"current", 7}, {"target", 240}}));
  EXPECT_EQ(backend_->StudyRecord(kUnconfirmed)[1]["revision"], 0);
}

TEST_F(AccountBackendTest, AccountDeletionWithReceipt) {
  // A non-default wishlist revision, so its reset to 0 shows the study data was removed.
  backend_->SetStudyArea(kConfirmed, "wishlist", 3, json::object());
  Reply session = Password("anna@students.example", kPassword);
  const std::string request = "7c1d2e3f-4a5b-4c6d-8e7f-90a1b2c3d4e5";
  auto receipt = [&](const std::string& req, const std::string& user, const std::string& token) {
    return Rpc("account_deletion_receipt", {{"p_request_id", req}, {"p_user_id", user}}, token);
  };
  // Before deletion there is no receipt; the key alone is enough to ask.
  EXPECT_EQ(receipt(request, kConfirmed, "").body, false);
  // A non-UUID request id is refused before anything is deleted.
  EXPECT_EQ(Rpc("delete_own_account_with_receipt", {{"p_request_id", "x"}}, confirmed_token_).status, 400);
  ASSERT_EQ(Rpc("delete_own_account_with_receipt", {{"p_request_id", request}}, confirmed_token_).status, 200);

  // Deletion removes the user record and study data and ends every token, session and password
  // sign-in.
  EXPECT_FALSE(backend_->UserRecord(kConfirmed).has_value());
  EXPECT_EQ(backend_->StudyRecord(kConfirmed)[3]["revision"], 0);
  EXPECT_EQ(Call("GET", "/auth/v1/user", nullptr, confirmed_token_).status, 401);
  EXPECT_EQ(Refresh(session.body["refresh_token"]).status, 400);
  EXPECT_EQ(Password("anna@students.example", kPassword).status, 400);
  json deletions = backend_->Deletions();
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(deletions[0]["request_id"], request);
  EXPECT_EQ(deletions[0]["user_id"], kConfirmed);

  // The publishable key alone suffices, also with the deleted account's stale token.
  EXPECT_EQ(receipt(request, kConfirmed, "").body, true);
  EXPECT_EQ(receipt(request, kConfirmed, "-").body, true);
  EXPECT_EQ(receipt(request, kConfirmed, confirmed_token_).body, true);
  // A receipt matches only the exact request and user pair.
  EXPECT_EQ(receipt(request, kUnconfirmed, "").body, false);
  EXPECT_EQ(receipt("8c1d2e3f-4a5b-4c6d-8e7f-90a1b2c3d4e5", kConfirmed, "").body, false);
  // A non-UUID request id answers a table-service error body, not a boolean.
  EXPECT_EQ(receipt("x", kConfirmed, "").body["code"], "22P02");
}

// ---- control calls ----

TEST_F(AccountBackendTest, ControlCallsAndTheRedactedLog) {
  // These two calls put a password and a recovery e-mail into the log and outbox for the checks
  // below.
  ASSERT_EQ(Password("anna@students.example", kPassword).status, 200);
  ASSERT_EQ(Call("POST", "/auth/v1/recover", {{"email", "ben@students.example"}}).status, 200);
  auto control = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    int status = 0;
    json answer;
    bool handled = backend_->ServeControl(method, path, body, &status, &answer);
    EXPECT_TRUE(handled) << path;
    return std::make_pair(status, answer);
  };
  int status = 0;
  json answer;
  // Paths outside "/account/" are not control calls, and ServeControl returns false.
  EXPECT_FALSE(backend_->ServeControl("GET", "/courses/1", "", &status, &answer));

  auto [outbox_status, outbox] = control("GET", "/account/outbox");
  EXPECT_EQ(outbox_status, 200);
  // Only the recovery request sent mail; the password sign-in sent none.
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0]["to"], "ben@students.example");
  EXPECT_EQ(outbox[0]["kind"], "recovery");
  EXPECT_EQ(outbox[0]["seq"], 1);
  EXPECT_EQ(outbox[0]["at"], "2026-10-26T09:00:00.000000Z");

  auto [user_status, user] = control("GET", std::string("/account/users/") + kConfirmed);
  EXPECT_EQ(user_status, 200);
  EXPECT_EQ(user["email"], "anna@students.example");
  EXPECT_EQ(user["confirmed"], true);
  // An unknown user id answers 404; the list holds both fixture users, and the study record has
  // all four areas.
  EXPECT_EQ(control("GET", "/account/users/unknown").first, 404);
  EXPECT_EQ(control("GET", "/account/users").second.size(), 2u);
  EXPECT_EQ(control("GET", std::string("/account/study/") + kConfirmed).second.size(), 4u);
  EXPECT_EQ(control("GET", "/account/deletions").second, json::array());

  // A fault armed through the control body behaves like ArmFault: count 1 gives one 500, then the
  // real answer.
  EXPECT_EQ(control("POST", "/account/faults", R"({"path":"/auth/v1/user","status":500,"count":1})").first, 200);
  EXPECT_EQ(Call("GET", "/auth/v1/user", nullptr, confirmed_token_).status, 500);
  EXPECT_EQ(Call("GET", "/auth/v1/user", nullptr, confirmed_token_).status, 200);
  // A fault path without a leading slash, or a body that is not an object, is refused with 400.
  EXPECT_EQ(control("POST", "/account/faults", R"({"path":"no-slash"})").first, 400);
  EXPECT_EQ(control("POST", "/account/faults", "[1]").first, 400);
  // Ends the user's access tokens, so the fixture token now gets 401.
  EXPECT_EQ(control("POST", "/account/tokens/expire", json({{"user_id", kConfirmed}}).dump()).first, 200);
  EXPECT_EQ(Call("GET", "/auth/v1/user", nullptr, confirmed_token_).status, 401);

  // The redacted log keeps addresses but replaces the password, token and key with "[redacted]".
  std::string log = control("GET", "/account/requests").second.dump();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(confirmed_token_), std::string::npos);
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_NE(log.find("[redacted]"), std::string::npos);
  EXPECT_NE(log.find("ben@students.example"), std::string::npos);
  // DELETE clears the log; an unknown control path answers 404.
  EXPECT_EQ(control("DELETE", "/account/requests").first, 200);
  EXPECT_TRUE(backend_->Requests().empty());
  EXPECT_EQ(control("GET", "/account/nothing").first, 404);
}

TEST(AccountBackend, StartsOnAGivenPortAndNeedsAKey) {
  // An empty public key makes Start fail.
  EXPECT_FALSE(AccountBackend::Start({ServiceOptions{}, ""}).ok());
  std::uint16_t port;
  {
    // The first backend picks a free port and is destroyed at the end of the block, which frees
    // the port.
    auto first = AccountBackend::Start({ServiceOptions{}, kKey});
    ASSERT_TRUE(first.ok());
    port = (*first)->Port();
  }
  ServiceOptions o;
  o.port = port;
  // Restarting on the freed port works and BaseUrl uses plain HTTP on 127.0.0.1.
  auto again = AccountBackend::Start({o, kKey});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->BaseUrl(), "http://127.0.0.1:" + std::to_string(port));
  // A port in use is an error, not a crash.
  auto clash = AccountBackend::Start({o, kKey});
  EXPECT_FALSE(clash.ok());
}

}  // namespace
}  // namespace tav::testbed
