// The account backend subset the native side calls: GET "/auth/v1/user" (who owns an access
// token) and POST "/rest/v1/rpc/get_telemetry_consent" (the signed-in student's diagnostics
// consent). Every call must carry the public client key in "apikey" and the access token as
// "Authorization: Bearer ...". Users, tokens and consents are set through this API; faults can be
// armed per path. More calls are added as routes of the same shape.
#pragma once

#include <cstdint>
#include <memory>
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
  };
  // Adds or replaces a user.
  void AddUser(User user);
  // Registers `token` as an access token of `user_id`, valid until `expires_at`.
  void AddToken(const std::string& token, const std::string& user_id, WallTime expires_at);
  // A new random access token of `user_id`, valid for `ttl`.
  std::string IssueToken(const std::string& user_id, Duration ttl = std::chrono::hours(1));
  // Lets the token expire now (later calls with it answer 401).
  void ExpireToken(const std::string& token);

  struct Consent {
    bool diagnostics = false;
    std::string notice_version;
  };
  // The consent answer of a user; nullopt: the user never answered (diagnostics false, no version).
  void SetTelemetryConsent(const std::string& user_id, std::optional<Consent> consent);

  // Requests to `path` get the fault's answer instead (the newest fault per path wins).
  void ArmFault(const std::string& path, HttpFault fault);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  class Impl;

 private:
  explicit AccountBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav::testbed
