// Internal to the account backend double: its state and the handlers of its three surfaces
// (sign-in service under "/auth/v1", table and procedure service under "/rest/v1", control calls).
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testbed/services/account_backend.h"
#include "testbed/services/fault_table.h"
#include "testbed/services/httplib_server.h"

namespace tav::testbed {

namespace account_detail {

using json = nlohmann::json;

// The four study data areas in the order every answer lists them.
inline const char* const kStudyAreas[] = {"grades", "ects", "exam", "wishlist"};

std::string RandomHex(std::size_t bytes);
std::string NewUuid();
bool IsUuid(const std::string& s);
std::string Lower(std::string s);
std::string Rfc3339(WallTime t);
void SendJson(httplib::Response& res, int status, const json& body);
// An error of the sign-in service: {"code": status, "error_code": ..., "msg": ...}.
void AuthError(httplib::Response& res, int status, const std::string& code, const std::string& msg);
// An error of the table service: {"code", "details", "hint", "message"}.
void RestError(httplib::Response& res, int status, const std::string& code, const std::string& message);
// The default value of a study area.
json DefaultArea(const std::string& area);

}  // namespace account_detail

class AccountBackend::Impl {
 public:
  using json = nlohmann::json;
  explicit Impl(Options options);

  struct StoredUser {
    User user;
    WallTime created_at;
    std::string password_salt;
    std::string password_hash;  // empty: no password
    std::string new_email;      // an e-mail change waiting for its code
    std::optional<WallTime> last_sign_in;
  };
  struct AccessToken {
    std::string user_id;
    std::string session_id;  // empty for tokens registered through AddToken
    WallTime expires_at;
  };
  struct RefreshToken {
    std::string session_id;
    bool revoked = false;  // rotated out
    std::string child;     // the token that replaced it
    WallTime rotated_at{};
  };
  struct Session {
    std::string user_id;
    std::string current_refresh;
  };
  struct OneTimeCode {
    std::string code;
    std::string user_id;
    WallTime expires_at;
  };
  struct AuthCode {
    std::string user_id;
    std::string challenge;
    std::string method;  // "s256" or "plain"
    WallTime expires_at;
  };
  struct OAuthFlow {
    std::string provider;
    std::string redirect_to;
    std::string challenge;
    std::string method;
    WallTime expires_at;
  };
  struct StudyArea {
    std::int64_t revision = 0;
    json data;
    std::string last_mutation;  // the change that made `revision`
    std::int64_t last_base = -1;
  };
  struct Receipt {
    std::string request_id;
    std::string user_id;
    WallTime at;
  };
  // Who called: set when the request carried a valid access token of a user.
  struct Caller {
    const httplib::Request& req;
    std::optional<StoredUser> user;
    std::string token;
    std::string session_id;
  };
  enum class Access {
    kOpen,  // a page the browser opens (no key)
    kKey,   // the public key is enough
    kUser,  // the public key and a valid access token
  };
  using Handler = std::function<void(const Caller&, httplib::Response&)>;
  struct Route {
    Access access;
    Handler handler;
  };

  void AddRoutes();
  void Handle(const httplib::Request& req, httplib::Response& res, detail::HttplibServer& http);

  // ---- sign-in service (account_auth.cpp) ----
  void Signup(const Caller& c, httplib::Response& res);
  void Resend(const Caller& c, httplib::Response& res);
  void Verify(const Caller& c, httplib::Response& res);
  void Token(const Caller& c, httplib::Response& res);
  void Recover(const Caller& c, httplib::Response& res);
  void GetUser(const Caller& c, httplib::Response& res);
  void UpdateUser(const Caller& c, httplib::Response& res);
  void Logout(const Caller& c, httplib::Response& res);
  void Authorize(const Caller& c, httplib::Response& res);
  void ProviderChoice(const Caller& c, httplib::Response& res);

  // ---- table and procedure service (account_rest.cpp) ----
  void Profiles(const Caller& c, httplib::Response& res);
  void AcceptLegalTerms(const Caller& c, httplib::Response& res);
  void GetTelemetryConsent(const Caller& c, httplib::Response& res);
  void SetTelemetryConsent(const Caller& c, httplib::Response& res);
  void GetStudyData(const Caller& c, httplib::Response& res);
  void SaveStudyData(const Caller& c, httplib::Response& res);
  void DeleteOwnAccount(const Caller& c, httplib::Response& res);
  void DeletionReceipt(const Caller& c, httplib::Response& res);

  // ---- helpers; every *Locked function expects `mu` held ----
  json UserJsonLocked(const StoredUser& u) const;
  json SessionJsonLocked(const StoredUser& u, const std::string& session_id, const std::string& refresh);
  std::string IssueAccessLocked(const StoredUser& u, const std::string& session_id);
  // A new session with its first refresh token; answers the session JSON.
  json NewSessionLocked(StoredUser& u);
  void EndSessionLocked(const std::string& session_id);
  StoredUser* UserByEmailLocked(const std::string& email);
  // Sends a new code of `kind` to `to`; false when the last one went out less than the cooldown ago.
  bool SendCodeLocked(const std::string& to, const std::string& kind, const std::string& user_id);
  // The code's user id when `code` is the live code of (email, kind); it is used up.
  std::optional<std::string> TakeCodeLocked(const std::string& email, const std::string& kind, const std::string& code);
  void SetPasswordLocked(StoredUser& u, const std::string& password);
  bool PasswordMatchesLocked(const StoredUser& u, const std::string& password) const;
  void RemoveUserLocked(const std::string& user_id);
  std::map<std::string, StudyArea>& StudyLocked(const std::string& owner);
  json ConsentJsonLocked(const std::string& user_id) const;
  json ProfileRowLocked(const std::string& user_id) const;

  const std::string api_key;
  Clock& clock;
  const Duration access_ttl;
  const Duration code_ttl;
  const Duration send_cooldown;
  RequestLog log;
  detail::FaultTable faults;
  // path -> method -> route; filled before the server starts, read-only afterwards.
  std::map<std::string, std::map<std::string, Route>> routes;
  std::unique_ptr<detail::HttplibServer> server;

  mutable std::mutex mu;
  std::map<std::string, StoredUser> users;
  std::map<std::string, AccessToken> tokens;
  std::map<std::string, RefreshToken> refresh_tokens;
  std::map<std::string, Session> sessions;
  std::map<std::pair<std::string, std::string>, OneTimeCode> codes;  // (e-mail, kind)
  std::map<std::pair<std::string, std::string>, WallTime> last_sent;
  std::vector<OutboxEntry> outbox;
  std::int64_t outbox_seq = 0;
  std::map<std::string, AuthCode> auth_codes;
  std::map<std::string, OAuthFlow> oauth_flows;
  std::vector<OAuthIdentity> identities;
  std::map<std::string, Consent> consents;
  std::map<std::string, json> profiles;  // user id -> row
  std::map<std::string, std::map<std::string, StudyArea>> study;
  std::vector<Receipt> receipts;
};

}  // namespace tav::testbed
