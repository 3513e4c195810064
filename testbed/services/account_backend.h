// The account backend double: the sign-in service ("/auth/v1": registration with six-digit e-mail
// codes, password, refresh and PKCE grants, recovery, the user record, sign-out, the OAuth start
// with its own provider page), the table and procedure service ("/rest/v1": the `profiles` rows,
// legal terms, telemetry consent, study data, account deletion) and the control calls of the
// testbed. Calls carry the public client key in "apikey"; calls for a user also carry an access
// token as "Authorization: Bearer ...". E-mails are not sent: their codes go to an outbox. Faults
// can be armed per path; every request is logged.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "testbed/services/common.h"

namespace tav::testbed {

class AccountBackend {
 public:
  struct Options {
    ServiceOptions service;
    // The public client key that callers must send as "apikey" (the profile's `supabaseKey`).
    std::string api_key;
    // Lifetime of access tokens handed out by the token and verify calls.
    Duration access_token_ttl = std::chrono::hours(1);
    // Lifetime of six-digit e-mail codes.
    Duration code_ttl = std::chrono::hours(1);
    // Shortest time between two codes sent to the same address for the same purpose.
    Duration send_cooldown = std::chrono::seconds(60);
  };
  static Result<std::unique_ptr<AccountBackend>> Start(Options options);
  ~AccountBackend();
  AccountBackend(const AccountBackend&) = delete;
  AccountBackend& operator=(const AccountBackend&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:PORT" (or "https://..." with TLS): the account backend URL of a profile.
  std::string BaseUrl() const;

  struct User {
    std::string id;  // a UUID
    std::string email;
    // Set for an account whose e-mail address is confirmed.
    std::optional<WallTime> email_confirmed_at;
    // Empty: the account has no password (password sign-in is refused).
    std::string password{};
    // Sign-in providers ("email", "google", "apple"); empty means {"email"}.
    std::vector<std::string> providers{};
    nlohmann::json metadata = nlohmann::json::object();
    // Unset: now.
    std::optional<WallTime> created_at{};
  };
  // Adds or replaces a user. A new user gets a `profiles` row without accepted terms.
  void AddUser(User user);
  // Registers `token` as an access token of `user_id`, valid until `expires_at`.
  void AddToken(const std::string& token, const std::string& user_id, WallTime expires_at);
  // A new random access token of `user_id`, valid for `ttl`.
  std::string IssueToken(const std::string& user_id, Duration ttl = std::chrono::hours(1));
  // Lets the token expire now (later calls with it answer 401).
  void ExpireToken(const std::string& token);
  // Lets every access token of the user expire now; refresh tokens keep working.
  void ExpireAccessTokens(const std::string& user_id);
  // Ends every session of the user: access and refresh tokens stop working.
  void RevokeSessions(const std::string& user_id);

  struct Consent {
    bool diagnostics = false;
    std::string notice_version;
    bool analytics = false;
    bool replay = false;
    std::int64_t revision = 1;
  };
  // The consent answer of a user; nullopt: the user never answered (everything false, revision 0).
  void SetTelemetryConsent(const std::string& user_id, std::optional<Consent> consent);

  // The user's `profiles` row (members id, legal_accepted_at, legal_terms_version,
  // privacy_notice_version); nullopt removes the row.
  void SetProfile(const std::string& user_id, std::optional<nlohmann::json> row);
  // One study data area ("grades", "ects", "exam", "wishlist") of a user.
  void SetStudyArea(const std::string& user_id, const std::string& area, std::int64_t revision, nlohmann::json data);

  // A person the provider page offers for "google" or "apple". Choosing one signs in the user with
  // that e-mail address (the provider is added to it) or creates a confirmed account.
  struct OAuthIdentity {
    std::string provider;
    std::string email;
    std::string name;
  };
  void AddOAuthIdentity(OAuthIdentity identity);

  // One e-mail the backend would have sent; `kind` is "signup", "recovery" or "email_change".
  struct OutboxEntry {
    std::int64_t seq = 0;
    std::string to;
    std::string kind;
    std::string code;
    WallTime at{};
  };
  // Oldest first.
  std::vector<OutboxEntry> Outbox() const;

  // What the control interface reports, in-process:
  // {"id","email","confirmed","providers","metadata","profile","consent"}, or nullopt.
  std::optional<nlohmann::json> UserRecord(const std::string& user_id) const;
  // [{"area","revision","data"}] in the order grades, ects, exam, wishlist.
  nlohmann::json StudyRecord(const std::string& owner) const;
  // [{"request_id","user_id","at"}] of completed deletions.
  nlohmann::json Deletions() const;

  // Requests to `path` get the fault's answer instead (the newest fault per path wins).
  void ArmFault(const std::string& path, HttpFault fault);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const;
  // The request log as JSON with passwords, tokens, codes and keys replaced by "[redacted]".
  nlohmann::json RedactedRequests() const;
  void ClearRequests();

  // Answers a control call below "/account/" (see testbed/README.md); false when `path` is not one.
  bool ServeControl(const std::string& method, const std::string& path, const std::string& body, int* status,
                    nlohmann::json* answer);

  class Impl;

 private:
  explicit AccountBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav::testbed
