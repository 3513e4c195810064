// The sign-in service of the account backend double ("/auth/v1/...").
// The JWT-shaped access tokens are put together here from OpenSSL's HMAC and tav_crypto's
// base64url: a double that only signs its own tokens needs no token library.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

#include "base/crypto/crypto.h"
#include "testbed/services/account_backend_impl.h"

namespace tav::testbed {

using namespace account_detail;

namespace {

// Signs the access tokens. Only this double issues and checks them; nothing outside the testbed
// trusts this key.
constexpr std::string_view kTestJwtKey = "tavolenda-testbed-account-backend-test-key";
// A refresh token used again this soon after it was rotated (an answer lost on the way) gets the
// session's current token instead of ending the session.
constexpr auto kRefreshReuseWindow = std::chrono::seconds(10);
// An authorisation code made by ProviderChoice must be redeemed through the pkce grant of Token
// within this time. The pkce grant erases a code that it finds already expired.
constexpr auto kAuthCodeTtl = std::chrono::minutes(5);
// A flow started by Authorize can be answered on its choice page for this long. ProviderChoice
// erases a flow that it finds already expired.
constexpr auto kOAuthFlowTtl = std::chrono::minutes(10);
// Signup and UpdateUser check this against std::string::size(), so it counts bytes: a password of
// four two-byte UTF-8 characters passes.
constexpr std::size_t kMinPasswordLength = 8;

// Whole seconds since the clock's epoch, truncated by duration_cast. They are used for the exp and
// iat claims and for the expires_at field of a session answer.
std::int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Returns the raw HMAC-SHA256 bytes (32 of them) in a std::string, not hex. IssueAccessLocked
// base64url-encodes them as the token's third segment.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // OpenSSL's one-shot HMAC returns null on failure. The process then aborts instead of going on
  // without a signature.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len)) {
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Only a shape check. The address must be 1 to 254 bytes, have no space or control byte, and have
// exactly one '@', which is not the first character. The first dot of the domain part must be
// neither its first nor its last character.
bool ValidEmail(const std::string& e) {
  if (e.empty() || e.size() > 254) return false;
  // The c < 0x21 test also rejects bytes of 0x80 and above wherever char is signed, because those
  // bytes are negative there.
  if (std::any_of(e.begin(), e.end(), [](char c) { return c == ' ' || c < 0x21 || c == 0x7f; })) return false;
  std::size_t at = e.find('@');
  if (at == std::string::npos || at == 0 || e.find('@', at + 1) != std::string::npos) return false;
  std::string domain = e.substr(at + 1);
  std::size_t dot = domain.find('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < domain.size();
}

// The request body as a JSON object, or a discarded value.
json BodyObject(const httplib::Request& req) {
  // Parsing with no callback and exceptions off gives a discarded value for malformed JSON instead
  // of throwing. An empty body counts as an empty object.
  json j = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  // Arrays, strings and numbers are also turned into discarded, so every endpoint needs only one
  // is_discarded check.
  if (!j.is_object()) return json(json::value_t::discarded);
  return j;
}

// A missing key and a non-string value both read as "": {"email": 5} gives the same result as {}.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The identity names and addresses go into element text and attribute-quoted positions of the
// provider page, so all five HTML-special characters are replaced.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Only the application's own address and loopback pages may receive an authorisation code.
bool AllowedRedirect(const std::string& url) {
  for (std::string_view origin : {"tavolenda://app", "http://127.0.0.1", "http://localhost"}) {
    if (url.compare(0, origin.size(), origin) != 0) continue;
    if (url.size() == origin.size()) return true;
    char next = url[origin.size()];
    if (next == '/' || next == ':' || next == '?') return true;
  }
  return false;
}

std::string WithQuery(std::string url, const std::string& query) {
  if (auto hash = url.find('#'); hash != std::string::npos) url.resize(hash);
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

// Any value other than "apple" is shown as Google. Authorize accepts only these two providers
// before calling this.
std::string ProviderName(const std::string& provider) { return provider == "apple" ? "Apple" : "Google"; }

}  // namespace

// ---- helpers ----

std::string AccountBackend::Impl::IssueAccessLocked(const StoredUser& u, const std::string& session_id) {
  // It is called with mu held because it writes the tokens map. The expiry is now plus access_ttl,
  // converted to the wall clock's duration.
  WallTime now = clock.Now().wall;
  WallTime exp = now + std::chrono::duration_cast<WallTime::duration>(access_ttl);
  json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  json claims = {{"iss", "tavolenda-testbed/auth/v1"},
                 {"sub", u.user.id},
                 {"aud", "authenticated"},
                 {"exp", UnixSeconds(exp)},
                 {"iat", UnixSeconds(now)},
                 {"email", u.user.email},
                 {"phone", ""},
                 {"app_metadata", {{"provider", u.user.providers.front()}, {"providers", u.user.providers}}},
                 {"user_metadata", u.user.metadata},
                 {"role", "authenticated"},
                 {"aal", "aal1"},
                 {"session_id", session_id},
                 {"is_anonymous", false},
                 // Two tokens issued in the same second still differ.
                 {"jti", RandomHex(8)}};
  // This is the JWT compact form: base64url of the header JSON, a dot, and base64url of the claims
  // JSON. It is the input that gets signed.
  std::string signing = crypto::Base64UrlEncode(header.dump()) + "." + crypto::Base64UrlEncode(claims.dump());
  std::string token = signing + "." + crypto::Base64UrlEncode(HmacSha256(kTestJwtKey, signing));
  // The server side records each token with its user, session and expiry. EndSessionLocked and
  // Logout erase those entries.
  tokens[token] = AccessToken{u.user.id, session_id, exp};
  return token;
}

// This builds the session answer with a fresh access token and the refresh token passed in.
// Refresh rotation and the reuse window also use it, and the reuse window passes the session's
// current refresh token unchanged.
json AccountBackend::Impl::SessionJsonLocked(const StoredUser& u, const std::string& session_id,
                                             const std::string& refresh) {
  std::string access = IssueAccessLocked(u, session_id);
  // The expiry is read back from the entry just stored, so expires_at equals the token's exp claim
  // second for second.
  WallTime exp = tokens[access].expires_at;
  return {{"access_token", access},
          {"token_type", "bearer"},
          {"expires_in", std::chrono::duration_cast<std::chrono::seconds>(access_ttl).count()},
          {"expires_at", UnixSeconds(exp)},
          {"refresh_token", refresh},
          {"user", UserJsonLocked(u)}};
}

json AccountBackend::Impl::NewSessionLocked(StoredUser& u) {
  std::string session_id = NewUuid();
  std::string refresh = RandomHex(16);
  sessions[session_id] = Session{u.user.id, refresh};
  // A new refresh token starts unrevoked, with no child and a default rotation time. Token's
  // refresh grant fills those in when it rotates the token.
  refresh_tokens[refresh] = RefreshToken{session_id, false, "", {}};
  // This is set before the answer is built, so the user object in it already carries
  // last_sign_in_at.
  u.last_sign_in = clock.Now().wall;
  return SessionJsonLocked(u, session_id, refresh);
}

void AccountBackend::Impl::EndSessionLocked(const std::string& session_id) {
  // An empty id ends nothing.
  if (session_id.empty()) return;
  sessions.erase(session_id);
  // Both the current and the rotated-out refresh tokens of the session are removed, and so is
  // every access token issued under it. After that, none of them can be used again.
  std::erase_if(refresh_tokens, [&](const auto& r) { return r.second.session_id == session_id; });
  std::erase_if(tokens, [&](const auto& t) { return t.second.session_id == session_id; });
}

json AccountBackend::Impl::UserJsonLocked(const StoredUser& s) const {
  const User& u = s.user;
  json identity_list = json::array();
  for (const std::string& p : u.providers) {
    // Identity ids are name-based UUID v5 values of "<user id>/<provider>". The same pair
    // therefore always gets the same id without the id being stored.
    std::string identity_id = crypto::NewUuidV5(crypto::NamespaceUrl(), u.id + "/" + p).String();
    identity_list.push_back(
        {{"identity_id", identity_id},
         {"id", p == "email" ? u.id : identity_id},
         {"user_id", u.id},
         {"identity_data", {{"sub", u.id}, {"email", u.email}, {"email_verified", u.email_confirmed_at.has_value()}}},
         {"provider", p},
         {"email", u.email},
         {"created_at", Rfc3339(s.created_at)},
         {"updated_at", Rfc3339(s.created_at)}});
  }
  json body = {{"id", u.id},
               {"aud", "authenticated"},
               {"role", "authenticated"},
               {"email", u.email},
               {"phone", ""},
               {"app_metadata", {{"provider", u.providers.front()}, {"providers", u.providers}}},
               {"user_metadata", u.metadata},
               {"identities", identity_list},
               {"created_at", Rfc3339(s.created_at)},
               {"updated_at", Rfc3339(s.created_at)},
               {"is_anonymous", false}};
  // Unconfirmed users have no confirmation fields at all, rather than null ones.
  if (u.email_confirmed_at) {
    body["email_confirmed_at"] = Rfc3339(*u.email_confirmed_at);
    body["confirmed_at"] = Rfc3339(*u.email_confirmed_at);
  }
  if (s.last_sign_in) body["last_sign_in_at"] = Rfc3339(*s.last_sign_in);
  // new_email appears only while an e-mail change waits for Verify.
  if (!s.new_email.empty()) body["new_email"] = s.new_email;
  return body;
}

AccountBackend::Impl::StoredUser* AccountBackend::Impl::UserByEmailLocked(const std::string& email) {
  // The argument is lowercased and compared with the stored addresses as they are stored. The
  // pointer points into the users map and stays valid until that entry is erased.
  std::string want = Lower(email);
  for (auto& [id, u] : users) {
    if (u.user.email == want) return &u;
  }
  return nullptr;
}

bool AccountBackend::Impl::SendCodeLocked(const std::string& to, const std::string& kind, const std::string& user_id) {
  WallTime now = clock.Now().wall;
  auto key = std::make_pair(Lower(to), kind);
  auto last = last_sent.find(key);
  // The cooldown is kept per lowercased address and kind. A send inside send_cooldown returns
  // false and changes nothing, so the earlier code stays valid.
  if (last != last_sent.end() && now - last->second < send_cooldown) return false;
  // The number falls in 0 to 999999, and %06llu pads it to six digits, so 4711 becomes "004711".
  // The buffer of 8 holds the six digits and the terminator.
  auto n = crypto::RandomUniform(0, 999999);
  if (!n.ok()) std::abort();
  char code[8];
  std::snprintf(code, sizeof code, "%06llu", static_cast<unsigned long long>(*n));
  // A new code for the same address and kind replaces the old one, so only the latest code works.
  codes[key] = OneTimeCode{code, user_id, now + std::chrono::duration_cast<WallTime::duration>(code_ttl)};
  last_sent[key] = now;
  // Every sent code is also added to outbox with a sequence number one above the previous one.
  outbox.push_back(OutboxEntry{++outbox_seq, key.first, kind, code, now});
  return true;
}

std::optional<std::string> AccountBackend::Impl::TakeCodeLocked(const std::string& email, const std::string& kind,
                                                                const std::string& code) {
  auto it = codes.find({Lower(email), kind});
  if (it == codes.end()) return std::nullopt;
  // An expired code is erased as soon as it is looked up.
  if (clock.Now().wall >= it->second.expires_at) {
    codes.erase(it);
    return std::nullopt;
  }
  // A wrong code leaves the stored code in place, so a later correct try still works. A correct
  // code is erased, so each code works once.
  if (code.size() != 6 || it->second.code != code) return std::nullopt;
  std::string user = it->second.user_id;
  codes.erase(it);
  return user;
}

// A test double keeps no password in clear: a salted SHA-256 is enough to compare.
void AccountBackend::Impl::SetPasswordLocked(StoredUser& u, const std::string& password) {
  u.password_salt = RandomHex(16);
  u.password_hash = crypto::Sha256Hex(u.password_salt + password);
}

bool AccountBackend::Impl::PasswordMatchesLocked(const StoredUser& u, const std::string& password) const {
  return !u.password_hash.empty() && crypto::Sha256Hex(u.password_salt + password) == u.password_hash;
}

// ---- endpoints ----

void AccountBackend::Impl::Signup(const Caller& c, httplib::Response& res) {
  json body = BodyObject(c.req);
  // The body, the address and the password length are all checked before mu is taken.
  if (body.is_discarded()) return AuthError(res, 400, "validation_failed", "Could not read the request body");
  std::string email = Lower(Text(body, "email"));
  std::string password = Text(body, "password");
  if (!ValidEmail(email))
    return AuthError(res, 400, "validation_failed", "Unable to validate email address: invalid format");
  if (password.size() < kMinPasswordLength) {
    return SendJson(res, 422,
                    {{"code", 422},
                     {"error_code", "weak_password"},
                     {"msg", "Password should be at least 8 characters."},
                     {"weak_password", {{"reasons", {"length"}}}}});
  }
  // A "data" object becomes the user's metadata, and any other value becomes an empty object.
  json metadata = body.contains("data") && body["data"].is_object() ? body["data"] : json::object();
  std::lock_guard<std::mutex> g(mu);
  WallTime now = clock.Now().wall;
  if (StoredUser* existing = UserByEmailLocked(email)) {
    // Signing up again with a confirmed address creates nothing and sends no code.
    if (existing->user.email_confirmed_at) {
      // The address is taken: an answer shaped like a new user without identities, no e-mail.
      json fake = {{"id", NewUuid()},
                   {"aud", "authenticated"},
                   {"role", "authenticated"},
                   {"email", email},
                   {"phone", ""},
                   {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                   {"user_metadata", json::object()},
                   {"identities", json::array()},
                   {"created_at", Rfc3339(now)},
                   {"updated_at", Rfc3339(now)},
                   {"is_anonymous", false}};
      return SendJson(res, 200, fake);
    }
    // For an unconfirmed address the code is sent first. The password and metadata are replaced
    // only after a successful send, so a rate-limited attempt changes nothing.
    if (!SendCodeLocked(email, "signup", existing->user.id)) {
      return AuthError(res, 429, "over_email_send_rate_limit", "email rate limit exceeded");
    }
    SetPasswordLocked(*existing, password);
    existing->user.metadata = metadata;
    json u = UserJsonLocked(*existing);
    u["confirmation_sent_at"] = Rfc3339(now);
    return SendJson(res, 200, u);
  }
  // The new user has no email_confirmed_at until Verify. The address was lowercased above.
  StoredUser u;
  u.user.id = NewUuid();
  u.user.email = email;
  u.user.providers = {"email"};
  u.user.metadata = metadata;
  u.created_at = now;
  SetPasswordLocked(u, password);
  std::string id = u.user.id;
  users[id] = u;
  // Every new user also gets a profile row whose legal fields are null.
  profiles[id] = {{"id", id},
                  {"legal_accepted_at", nullptr},
                  {"legal_terms_version", nullptr},
                  {"privacy_notice_version", nullptr}};
  // The send result is not checked here, and the answer carries confirmation_sent_at either way.
  SendCodeLocked(email, "signup", id);
  json out = UserJsonLocked(users[id]);
  out["confirmation_sent_at"] = Rfc3339(now);
  SendJson(res, 200, out);
}

void AccountBackend::Impl::Resend(const Caller& c, httplib::Response& res) {
  json body = BodyObject(c.req);
  if (body.is_discarded()) return AuthError(res, 400, "validation_failed", "Could not read the request body");
  std::string email = Lower(Text(body, "email"));
  std::string type = Text(body, "type");
  // type is checked before the address, so a bad type is reported first.
  if (type != "signup" && type != "email_change") {
    return AuthError(res, 400, "validation_failed", "Missing one of these types: signup, email_change");
  }
  if (!ValidEmail(email))
    return AuthError(res, 400, "validation_failed", "Unable to validate email address: invalid format");
  std::lock_guard<std::mutex> g(mu);
  bool sent = true;
  if (type == "signup") {
    StoredUser* u = UserByEmailLocked(email);
    // An unknown or already confirmed address leaves sent true, so no code goes out.
    if (u && !u->user.email_confirmed_at) sent = SendCodeLocked(email, "signup", u->user.id);
  } else {
    for (auto& [id, u] : users) {
      // This finds the first user with a pending change that involves the address, matched either
      // as the old or as the new address. The code always goes to the pending new address.
      if (!u.new_email.empty() && (u.user.email == email || u.new_email == email)) {
        sent = SendCodeLocked(u.new_email, "email_change", id);
        break;
      }
    }
  }
  if (!sent) return AuthError(res, 429, "over_email_send_rate_limit", "email rate limit exceeded");
  // Unknown and already confirmed addresses get the same answer as a sent code.
  SendJson(res, 200, json::object());
}

void AccountBackend::Impl::Verify(const Caller& c, httplib::Response& res) {
  json body = BodyObject(c.req);
  if (body.is_discarded()) return AuthError(res, 400, "validation_failed", "Could not read the request body");
  std::string email = Lower(Text(body, "email"));
  std::string type = Text(body, "type");
  std::string token = Text(body, "token");
  // Each type maps to the kind under which SendCodeLocked stored the code.
  if (type != "signup" && type != "recovery" && type != "email_change") {
    return AuthError(res, 400, "validation_failed", "Verify requires a verification type");
  }
  if (email.empty() || token.empty()) {
    return AuthError(res, 400, "validation_failed", "Verify requires either a token or a token hash");
  }
  std::lock_guard<std::mutex> g(mu);
  // The code is consumed before the user is looked up, so a code whose user no longer exists is
  // still used up.
  auto user_id = TakeCodeLocked(email, type, token);
  auto u = user_id ? users.find(*user_id) : users.end();
  if (u == users.end()) return AuthError(res, 403, "otp_expired", "Token has expired or is invalid");
  StoredUser& s = u->second;
  WallTime now = clock.Now().wall;
  if (type == "email_change") {
    // The code must belong to the pending address, and no other account may hold that address by
    // now. A refused change has already consumed the code, so a new one must be requested.
    if (s.new_email != email || UserByEmailLocked(email)) {
      return AuthError(res, 403, "otp_expired", "Token has expired or is invalid");
    }
    s.user.email = email;
    s.new_email.clear();
  }
  // Signing in with a code sent to the address also proves the address.
  if (!s.user.email_confirmed_at) s.user.email_confirmed_at = now;
  // A correct code of any of the three types also starts a session.
  SendJson(res, 200, NewSessionLocked(s));
}

void AccountBackend::Impl::Token(const Caller& c, httplib::Response& res) {
  // grant_type comes from the query string, while the credentials come from the JSON body.
  std::string grant = c.req.get_param_value("grant_type");
  json body = BodyObject(c.req);
  if (body.is_discarded()) return AuthError(res, 400, "validation_failed", "Could not read the request body");
  std::lock_guard<std::mutex> g(mu);
  WallTime now = clock.Now().wall;
  if (grant == "password") {
    // UserByEmailLocked lowercases the address, so the address in a password sign-in is matched
    // regardless of case.
    StoredUser* u = UserByEmailLocked(Text(body, "email"));
    // An unknown user and a wrong password give the same error. A user without a password hash
    // never matches.
    if (!u || !PasswordMatchesLocked(*u, Text(body, "password"))) {
      return AuthError(res, 400, "invalid_credentials", "Invalid login credentials");
    }
    // The password is checked first, so email_not_confirmed only appears after a correct password.
    if (!u->user.email_confirmed_at) return AuthError(res, 400, "email_not_confirmed", "Email not confirmed");
    return SendJson(res, 200, NewSessionLocked(*u));
  }
  if (grant == "refresh_token") {
    std::string presented = Text(body, "refresh_token");
    auto it = refresh_tokens.find(presented);
    auto not_found = [&] {
      AuthError(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    };
    if (it == refresh_tokens.end()) return not_found();
    std::string session_id = it->second.session_id;
    auto session = sessions.find(session_id);
    if (session == sessions.end()) return not_found();
    auto user = users.find(session->second.user_id);
    if (user == users.end()) return not_found();
    // A revoked token was rotated out earlier. Only reuse that is recent and comes from the latest
    // rotation is forgiven.
    if (it->second.revoked) {
      // Example: T is rotated to U at 12:00:00 and T comes back at 12:00:05. The answer then
      // carries U again, with a new access token and no further rotation. The session ends instead
      // if T comes at 12:00:11, or after U has been rotated to V.
      if (it->second.child == session->second.current_refresh && now - it->second.rotated_at < kRefreshReuseWindow) {
        return SendJson(res, 200, SessionJsonLocked(user->second, session_id, session->second.current_refresh));
      }
      // A rotated-out token used again: someone else may hold it, so the session ends.
      EndSessionLocked(session_id);
      return AuthError(res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }
    // The old token is marked revoked, with its successor and the time of rotation, and the new
    // one becomes the session's current token. The reuse check above relies on these three fields.
    std::string next = RandomHex(16);
    it->second.revoked = true;
    it->second.child = next;
    it->second.rotated_at = now;
    refresh_tokens[next] = RefreshToken{session_id, false, "", {}};
    session->second.current_refresh = next;
    return SendJson(res, 200, SessionJsonLocked(user->second, session_id, next));
  }
  if (grant == "pkce") {
    auto it = auth_codes.find(Text(body, "auth_code"));
    // An expired code is erased and reported the same way as an unknown one.
    if (it == auth_codes.end() || now >= it->second.expires_at) {
      if (it != auth_codes.end()) auth_codes.erase(it);
      return AuthError(res, 404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    }
    AuthCode code = it->second;
    auth_codes.erase(it);  // single use, whatever the outcome
    std::string verifier = Text(body, "code_verifier");
    // For "s256" this is base64url(SHA-256(verifier)); for "plain" it is the verifier itself.
    // Authorize stores the method lowercased, so only these two strings occur.
    std::string expected = code.method == "plain" ? verifier : crypto::Base64UrlEncode(crypto::Sha256(verifier));
    if (verifier.empty() || expected != code.challenge) {
      return AuthError(res, 403, "bad_code_verifier", "code challenge does not match previously saved code verifier");
    }
    auto user = users.find(code.user_id);
    if (user == users.end()) return AuthError(res, 404, "user_not_found", "User not found");
    return SendJson(res, 200, NewSessionLocked(user->second));
  }
  // Any other grant_type, including a missing one, ends up here.
  AuthError(res, 400, "unsupported_grant_type", "unsupported_grant_type");
}

void AccountBackend::Impl::Recover(const Caller& c, httplib::Response& res) {
  json body = BodyObject(c.req);
  if (body.is_discarded()) return AuthError(res, 400, "validation_failed", "Could not read the request body");
  std::string email = Lower(Text(body, "email"));
  if (!ValidEmail(email))
    return AuthError(res, 400, "validation_failed", "Unable to validate email address: invalid format");
  std::lock_guard<std::mutex> g(mu);
  // An unknown address gets the same 200 as a known one. Only a known address that is inside the
  // cooldown gets 429.
  if (StoredUser* u = UserByEmailLocked(email)) {
    if (!SendCodeLocked(email, "recovery", u->user.id)) {
      return AuthError(res, 429, "over_email_send_rate_limit", "email rate limit exceeded");
    }
  }
  SendJson(res, 200, json::object());
}

void AccountBackend::Impl::GetUser(const Caller& c, httplib::Response& res) {
  std::lock_guard<std::mutex> g(mu);
  // The caller's user is looked up again under mu, so a user removed since the request was
  // authenticated gets a 404.
  auto u = users.find(c.user->user.id);
  if (u == users.end()) return AuthError(res, 404, "user_not_found", "User not found");
  SendJson(res, 200, UserJsonLocked(u->second));
}

void AccountBackend::Impl::UpdateUser(const Caller& c, httplib::Response& res) {
  json body = BodyObject(c.req);
  if (body.is_discarded()) return AuthError(res, 400, "validation_failed", "Could not read the request body");
  std::lock_guard<std::mutex> g(mu);
  auto it = users.find(c.user->user.id);
  if (it == users.end()) return AuthError(res, 404, "user_not_found", "User not found");
  StoredUser& u = it->second;
  std::string password = Text(body, "password");
  std::string email = Lower(Text(body, "email"));
  // Every check comes before the first change, so a refused update changes nothing.
  if (body.contains("password")) {
    // These checks apply only when "password" is present. An empty password therefore fails on
    // length rather than being ignored.
    if (password.size() < kMinPasswordLength) {
      return SendJson(res, 422,
                      {{"code", 422},
                       {"error_code", "weak_password"},
                       {"msg", "Password should be at least 8 characters."},
                       {"weak_password", {{"reasons", {"length"}}}}});
    }
    // same_password means the new password matches the current stored hash. PasswordMatchesLocked
    // is false when there is no hash.
    if (PasswordMatchesLocked(u, password)) {
      return AuthError(res, 422, "same_password", "New password should be different from the old password.");
    }
  }
  // The comparison uses the lowercased address, so sending the current address in another case is
  // no change.
  bool change_email = body.contains("email") && email != u.user.email;
  if (change_email) {
    if (!ValidEmail(email))
      return AuthError(res, 400, "validation_failed", "Unable to validate email address: invalid format");
    // The address is taken if another account uses it: the caller's own address was ruled out by
    // the comparison above.
    if (UserByEmailLocked(email)) {
      return AuthError(res, 422, "email_exists", "A user with this email address has already been registered");
    }
    // The code is sent before new_email is recorded, so a rate-limited request changes nothing.
    // The address itself only changes in Verify.
    if (!SendCodeLocked(email, "email_change", u.user.id)) {
      return AuthError(res, 429, "over_email_send_rate_limit", "email rate limit exceeded");
    }
    u.new_email = email;
  }
  if (body.contains("password")) {
    SetPasswordLocked(u, password);
    // An account created through a provider that gets a password also gains the "email" provider,
    // so its identities list grows by one.
    if (std::find(u.user.providers.begin(), u.user.providers.end(), "email") == u.user.providers.end()) {
      u.user.providers.push_back("email");
    }
  }
  // update merges the keys at the top level, and keys that are already present get the new values.
  if (body.contains("data") && body["data"].is_object()) u.user.metadata.update(body["data"]);
  json out = UserJsonLocked(u);
  if (change_email) out["email_change_sent_at"] = Rfc3339(clock.Now().wall);
  SendJson(res, 200, out);
}

void AccountBackend::Impl::Logout(const Caller& c, httplib::Response& res) {
  // A request without a scope logs out every session of the user.
  std::string scope = c.req.has_param("scope") ? c.req.get_param_value("scope") : "global";
  if (scope != "global" && scope != "local" && scope != "others") {
    return AuthError(res, 400, "validation_failed", "Unsupported logout scope");
  }
  std::lock_guard<std::mutex> g(mu);
  const std::string& user_id = c.user->user.id;
  std::vector<std::string> ended;
  for (const auto& [id, s] : sessions) {
    if (s.user_id != user_id) continue;
    if (scope == "global" || (scope == "local" && id == c.session_id) || (scope == "others" && id != c.session_id)) {
      ended.push_back(id);
    }
  }
  // The ids are collected first because EndSessionLocked erases from sessions, which the loop
  // above iterates.
  for (const std::string& id : ended) EndSessionLocked(id);
  // The access token presented with the request is dropped for "global" and "local", while
  // "others" keeps the caller's own token.
  if (scope != "others") tokens.erase(c.token);
  // "global" also drops the user's access tokens that belong to no session just ended.
  if (scope == "global") std::erase_if(tokens, [&](const auto& t) { return t.second.user_id == user_id; });
  // The answer is 204 with no body, even when no session matched.
  res.status = 204;
}

void AccountBackend::Impl::Authorize(const Caller& c, httplib::Response& res) {
  const httplib::Request& req = c.req;
  std::string provider = req.get_param_value("provider");
  if (provider != "google" && provider != "apple") {
    return AuthError(res, 400, "validation_failed", "Unsupported provider: provider is not enabled");
  }
  // Without redirect_to, the code goes to the application's own address.
  std::string redirect = req.has_param("redirect_to") ? req.get_param_value("redirect_to") : "tavolenda://app/";
  if (!AllowedRedirect(redirect)) return AuthError(res, 400, "validation_failed", "redirect_to is not allowed");
  std::string challenge = req.get_param_value("code_challenge");
  // The method is lowercased, so "S256" is accepted and stored as "s256", which is what the pkce
  // grant of Token compares against.
  std::string method = Lower(req.get_param_value("code_challenge_method"));
  if (challenge.empty() || (method != "s256" && method != "plain")) {
    return AuthError(res, 400, "validation_failed", "PKCE flow requires code_challenge and code_challenge_method");
  }
  std::string flow = RandomHex(16);
  std::string people;
  {
    std::lock_guard<std::mutex> g(mu);
    // The flow keeps the provider, the redirect and the PKCE challenge until ProviderChoice uses
    // them or they expire.
    oauth_flows[flow] = OAuthFlow{provider, redirect, challenge, method,
                                  clock.Now().wall + std::chrono::duration_cast<WallTime::duration>(kOAuthFlowTtl)};
    for (std::size_t i = 0; i < identities.size(); ++i) {
      if (identities[i].provider != provider) continue;
      // Each button's value is the index into identities. ProviderChoice checks that index and its
      // provider again, because the posted value can be anything.
      people += "<li><button type=\"submit\" name=\"choice\" value=\"" + std::to_string(i) + "\">" +
                HtmlEscape(identities[i].name.empty() ? identities[i].email : identities[i].name) + " &lt;" +
                HtmlEscape(identities[i].email) + "&gt;</button></li>\n";
    }
  }
  std::string name = ProviderName(provider);
  std::string page =
      "<!doctype html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><title>Anmeldung mit " + name +
      "</title></head>\n<body><main><h1>Anmeldung mit " + name +
      "</h1>\n<form method=\"post\" action=\"/auth/v1/provider\">\n<input type=\"hidden\" name=\"flow\" "
      "value=\"" +
      flow + "\">\n<ul id=\"identities\">\n" + people +
      "</ul>\n<button type=\"submit\" name=\"choice\" value=\"cancel\" id=\"cancel\">Abbrechen</button>\n"
      "</form></main></body></html>\n";
  res.status = 200;
  // Each page carries a new flow id, and no-store keeps the page from being cached.
  res.set_header("Cache-Control", "no-store");
  res.set_content(page, "text/html; charset=utf-8");
}

void AccountBackend::Impl::ProviderChoice(const Caller& c, httplib::Response& res) {
  std::string flow_id = c.req.get_param_value("flow");
  std::string choice = c.req.get_param_value("choice");
  std::lock_guard<std::mutex> g(mu);
  WallTime now = clock.Now().wall;
  auto it = oauth_flows.find(flow_id);
  // An unknown flow and an expired one get the same page, and the expired one is erased.
  if (it == oauth_flows.end() || now >= it->second.expires_at) {
    if (it != oauth_flows.end()) oauth_flows.erase(it);
    res.status = 400;
    res.set_content("<!doctype html><p>Diese Anmeldung ist abgelaufen.</p>\n", "text/html; charset=utf-8");
    return;
  }
  OAuthFlow flow = it->second;
  // The index starts out of range. stoul throws on non-numeric text, which also leads to an
  // out-of-range index and so to a 400.
  std::size_t index = identities.size();
  if (choice != "cancel") {
    try {
      index = static_cast<std::size_t>(std::stoul(choice));
    } catch (const std::exception&) {
      index = identities.size();
    }
    // A refused choice leaves the flow open, so the page can be submitted again.
    if (index >= identities.size() || identities[index].provider != flow.provider) {
      res.status = 400;
      res.set_content("<!doctype html><p>Unbekannte Auswahl.</p>\n", "text/html; charset=utf-8");
      return;
    }
  }
  // The flow is erased only once the choice is accepted or cancelled, so each flow leads to one
  // redirect.
  oauth_flows.erase(it);
  res.status = 303;
  if (choice == "cancel") {
    res.set_header("Location", WithQuery(flow.redirect_to,
                                         "error=access_denied&error_code=oauth_cancelled&error_description=The+sign-in+"
                                         "was+cancelled"));
    return;
  }
  const OAuthIdentity& who = identities[index];
  // An existing account with the provider's address is reused: the provider is added to it and the
  // address counts as confirmed.
  StoredUser* u = UserByEmailLocked(who.email);
  if (!u) {
    StoredUser fresh;
    fresh.user.id = NewUuid();
    fresh.user.email = who.email;
    fresh.user.email_confirmed_at = now;
    fresh.user.providers = {who.provider};
    fresh.user.metadata = {{"email", who.email}, {"email_verified", true}, {"full_name", who.name}};
    fresh.created_at = now;
    std::string id = fresh.user.id;
    users[id] = fresh;
    profiles[id] = {{"id", id},
                    {"legal_accepted_at", nullptr},
                    {"legal_terms_version", nullptr},
                    {"privacy_notice_version", nullptr}};
    // The pointer is taken from the map after insertion, because fresh is a local copy.
    u = &users[id];
  } else {
    auto& p = u->user.providers;
    if (std::find(p.begin(), p.end(), who.provider) == p.end()) p.push_back(who.provider);
    // The provider vouches for the address.
    if (!u->user.email_confirmed_at) u->user.email_confirmed_at = now;
  }
  // The code is bound to the user and to the flow's PKCE challenge and method. The pkce grant of
  // Token redeems it once, against the matching code_verifier.
  std::string code = NewUuid();
  auth_codes[code] = AuthCode{u->user.id, flow.challenge, flow.method,
                              now + std::chrono::duration_cast<WallTime::duration>(kAuthCodeTtl)};
  // The 303 set above sends the browser to the flow's redirect address with the code added as a
  // query parameter.
  res.set_header("Location", WithQuery(flow.redirect_to, "code=" + code));
}

}  // namespace tav::testbed
