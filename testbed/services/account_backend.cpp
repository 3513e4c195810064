/*
 * An in-process HTTP test double of an account service answers auth calls under /auth/v1 and
 * REST/RPC calls under /rest/v1 from in-memory users, tokens, sessions, profiles and study data.
 * Start builds the Impl, registers its routes and starts an HttplibServer whose callback forwards
 * every request to Impl::Handle. Handle answers CORS preflight, serves armed faults, routes by
 * exact path and method, then checks the apikey header and the bearer token before calling a
 * member handler. Tests seed and inspect state through AccountBackend methods, most of which take
 * impl_->mu, or through the JSON calls of ServeControl; recorded requests are redacted before they
 * are returned.
 */
#include "testbed/services/account_backend.h"

#include <openssl/rand.h>

#include <utility>

#include "base/crypto/crypto.h"
#include "testbed/services/account_backend_impl.h"

namespace tav::testbed {

namespace account_detail {

// Returns 2*bytes hex characters, e.g. the 32 bytes asked for by IssueToken give a 64-character
// token.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // The system's random source failing is not something a test double can recover from.
    std::abort();
  }
  return crypto::HexEncode(raw);
}

std::string NewUuid() {
  auto id = crypto::NewUuidV4();
  if (!id.ok()) std::abort();
  return id->String();
}

// True only when crypto::Uuid::Parse accepts the whole string.
bool IsUuid(const std::string& s) { return crypto::Uuid::Parse(s).ok(); }

// Lowercases ASCII A–Z only and leaves every other byte as it is; used for case-insensitive
// comparison of emails, header names, secret names and the bearer scheme.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return s;
}

// Formats each timestamp this file emits in control answers through Rfc3339Utc with the argument
// 6.
std::string Rfc3339(WallTime t) { return Rfc3339Utc(t, 6); }

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Auth-style error body: the numeric code repeats the HTTP status and error_code carries the
// string code, e.g. (400, "x", "y") gives {"code":400,"error_code":"x","msg":"y"}.
void AuthError(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
  SendJson(res, status, {{"code", status}, {"error_code", code}, {"msg", msg}});
}

// REST-style error body: code is a string such as "42501", and details and hint are always null.
void RestError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  SendJson(res, status, {{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}});
}

// Data reported for a study area that has never been stored; any other area name gets an empty
// object.
json DefaultArea(const std::string& area) {
  if (area == "grades") return {{"records", json::array()}, {"positiveOnly", true}};
  if (area == "ects") return {{"current", 0}, {"target", 180}};
  if (area == "exam") return {{"date", ""}, {"name", ""}, {"imports", json::object()}};
  return json::object();
}

}  // namespace account_detail

using namespace account_detail;

// Falls back to SystemClock when the service options carry no clock, so every expiry check below
// uses this one clock.
AccountBackend::Impl::Impl(Options options)
    : api_key(std::move(options.api_key)),
      clock(options.service.clock ? *options.service.clock : SystemClock()),
      access_ttl(options.access_token_ttl),
      code_ttl(options.code_ttl),
      send_cooldown(options.send_cooldown) {}

void AccountBackend::Impl::Handle(const httplib::Request& req, httplib::Response& res, detail::HttplibServer& http) {
  // Pages of other origins call the backend directly, as with the hosted service.
  res.set_header("Access-Control-Allow-Origin", "*");
  // Preflight returns before faults and routing, so an armed fault or an unknown path never breaks
  // the browser's preflight.
  if (req.method == "OPTIONS") {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    // Whatever headers the page's client library sends are allowed.
    std::string asked = req.get_header_value("Access-Control-Request-Headers");
    res.set_header("Access-Control-Allow-Headers",
                   asked.empty() ? "authorization, apikey, content-type, x-client-info, prefer" : asked);
    res.set_header("Access-Control-Max-Age", "600");
    return;
  }
  // An armed fault for this exact path replaces the whole response before route lookup, so a fault
  // can also target a path that has no route.
  if (auto fault = faults.Take(req.path)) {
    http.Answer(*fault, res);
    return;
  }
  // Routes map path, then method, to a Route; the match is exact, and the query string is not part
  // of req.path.
  auto route = routes.find(req.path);
  if (route == routes.end()) {
    SendJson(res, 404, {{"code", 404}, {"message", "requested path is invalid"}});
    return;
  }
  auto handler = route->second.find(req.method);
  if (handler == route->second.end()) {
    std::string allowed;
    // Joins the route's methods with ", ", e.g. a path with GET and PUT gives the two names
    // separated by a comma and a space.
    for (const auto& [m, r] : route->second) allowed += (allowed.empty() ? "" : ", ") + m;
    res.set_header("Allow", allowed);
    SendJson(res, 405, {{"code", 405}, {"message", "method not allowed"}});
    return;
  }
  const Route& r = handler->second;
  // The caller starts with no user, token or session; only a valid token below fills them in.
  Caller caller{req, std::nullopt, "", ""};
  // Open routes skip both the API key check and the token check.
  if (r.access == Access::kOpen) return r.handler(caller, res);
  // The gateway checks the public key before anything else.
  if (!req.has_header("apikey")) {
    SendJson(res, 401, {{"message", "No API key found in request"}});
    return;
  }
  // A present but different key gets its own message; the comparison is exact and case-sensitive.
  if (req.get_header_value("apikey") != api_key) {
    SendJson(res, 401, {{"message", "Invalid API key"}});
    return;
  }
  std::string auth = req.get_header_value("Authorization");
  // The scheme match ignores case, so "Bearer x" and "BEARER x" both give token "x"; the token is
  // the rest of the header, untrimmed, and a header shorter than 7 characters yields no token.
  bool bearer = auth.size() >= 7 && Lower(auth.substr(0, 7)) == "bearer ";
  std::string token = bearer ? auth.substr(7) : "";
  // The public key itself as bearer is how the client library calls without a session.
  if (token == api_key) token.clear();
  std::string problem;
  // The token is looked up under mu; a token counts as expired once now >= expires_at, so setting
  // expires_at to the current time makes it fail on the very next request.
  if (!token.empty()) {
    std::lock_guard<std::mutex> g(mu);
    auto t = tokens.find(token);
    if (t == tokens.end()) {
      problem = "invalid token";
    } else if (clock.Now().wall >= t->second.expires_at) {
      problem = "token is expired";
    } else if (auto u = users.find(t->second.user_id); u == users.end()) {
      problem = "user not found";
    } else {
      caller.user = u->second;
      caller.token = token;
      caller.session_id = t->second.session_id;
    }
  }
  // Only kUser routes reject here; kKey routes run with caller.user empty even when the token was
  // bad, and problem is then ignored.
  if (r.access == Access::kUser && !caller.user) {
    // /rest/ paths get the REST error shape and all others the auth shape; a missing token gives
    // 42501 or no_authorization, a bad one PGRST303 with e.g. "JWT token is expired", or bad_jwt.
    const bool rest = req.path.rfind("/rest/", 0) == 0;
    if (token.empty()) {
      if (rest) return RestError(res, 401, "42501", "permission denied: sign-in required");
      return SendJson(res, 401, {{"code", 401}, {"error_code", "no_authorization"}, {"msg", "missing bearer token"}});
    }
    if (rest) return RestError(res, 401, "PGRST303", "JWT " + problem);
    return SendJson(res, 401, {{"code", 401}, {"error_code", "bad_jwt"}, {"msg", problem}});
  }
  r.handler(caller, res);
}

// Each route wraps a member-function pointer in a lambda that captures this, so the route table is
// only valid while this Impl lives.
void AccountBackend::Impl::AddRoutes() {
  auto add = [this](const std::string& path, const std::string& method, Access access,
                    void (Impl::*fn)(const Caller&, httplib::Response&)) {
    // Registering the same path and method again replaces the earlier Route.
    routes[path][method] = Route{access, [this, fn](const Caller& c, httplib::Response& res) { (this->*fn)(c, res); }};
  };
  add("/auth/v1/signup", "POST", Access::kKey, &Impl::Signup);
  add("/auth/v1/resend", "POST", Access::kKey, &Impl::Resend);
  add("/auth/v1/verify", "POST", Access::kKey, &Impl::Verify);
  add("/auth/v1/token", "POST", Access::kKey, &Impl::Token);
  add("/auth/v1/recover", "POST", Access::kKey, &Impl::Recover);
  add("/auth/v1/user", "GET", Access::kUser, &Impl::GetUser);
  add("/auth/v1/user", "PUT", Access::kUser, &Impl::UpdateUser);
  add("/auth/v1/logout", "POST", Access::kUser, &Impl::Logout);
  add("/auth/v1/authorize", "GET", Access::kOpen, &Impl::Authorize);
  add("/auth/v1/provider", "POST", Access::kOpen, &Impl::ProviderChoice);
  add("/rest/v1/profiles", "GET", Access::kUser, &Impl::Profiles);
  add("/rest/v1/rpc/accept_legal_terms", "POST", Access::kUser, &Impl::AcceptLegalTerms);
  add("/rest/v1/rpc/get_telemetry_consent", "POST", Access::kUser, &Impl::GetTelemetryConsent);
  add("/rest/v1/rpc/set_telemetry_consent", "POST", Access::kUser, &Impl::SetTelemetryConsent);
  add("/rest/v1/rpc/get_study_data", "POST", Access::kUser, &Impl::GetStudyData);
  add("/rest/v1/rpc/save_study_data", "POST", Access::kUser, &Impl::SaveStudyData);
  add("/rest/v1/rpc/delete_own_account_with_receipt", "POST", Access::kUser, &Impl::DeleteOwnAccount);
  // Unlike the other rpc routes, the receipt lookup needs only the API key, not a signed-in user.
  add("/rest/v1/rpc/account_deletion_receipt", "POST", Access::kKey, &Impl::DeletionReceipt);
}

namespace {

constexpr const char* kRedacted = "[redacted]";

// Matches the whole name ignoring case, so "Access_Token" is secret but "error_code" is not.
bool SecretKey(const std::string& k) {
  static const char* const kSecrets[] = {"password",  "refresh_token", "access_token", "token",
                                         "auth_code", "code_verifier", "code"};
  for (const char* s : kSecrets) {
    if (Lower(k) == s) return true;
  }
  return false;
}

// Replaces the values of secret names at any depth; a secret value that is an object is replaced
// whole rather than descended into, and a null secret stays null.
void RedactJson(json& j) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (SecretKey(k) && !v.is_null()) {
        v = kRedacted;
      } else {
        RedactJson(v);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) RedactJson(v);
  }
}

// "a=1&code=xyz" with the values of secret names replaced.
std::string RedactForm(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  // Running pos up to text.size() inclusive keeps empty pairs; "a=1&code=xyz" yields "a=1" and
  // then "code=[redacted]", "a=1&" keeps its trailing "&", and an empty text gives "".
  while (pos <= text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string::npos) amp = text.size();
    std::string pair = text.substr(pos, amp - pos);
    std::size_t eq = pair.find('=');
    // Pairs without '=' and pairs with non-secret names pass through unchanged.
    if (eq != std::string::npos && SecretKey(pair.substr(0, eq))) pair = pair.substr(0, eq + 1) + kRedacted;
    // Only the very first pair gets no "&", so "&a" comes out as "&a" with its leading empty pair.
    out += (out.empty() && pos == 0 ? "" : "&") + pair;
    pos = amp + 1;
  }
  return out;
}

}  // namespace

// Header names keep their original case in [name, value] pairs, and only the authorization, apikey
// and cookie values are replaced.
json AccountBackend::RedactedRequests() const {
  json list = json::array();
  for (const RecordedRequest& r : impl_->log.Snapshot()) {
    json headers = json::array();
    for (const auto& [k, v] : r.headers) {
      std::string name = Lower(k);
      bool secret = name == "authorization" || name == "apikey" || name == "cookie";
      headers.push_back(json::array({k, secret ? kRedacted : v}));
    }
    // Parsing runs without exceptions; a body that is not JSON is discarded and redacted as form
    // text instead, and an empty body is reported as "".
    json body = json::parse(r.body, nullptr, false);
    std::string body_text;
    if (!body.is_discarded()) {
      RedactJson(body);
      body_text = body.dump();
    } else {
      body_text = RedactForm(r.body);
    }
    list.push_back({{"method", r.method},
                    {"path", r.path},
                    {"query", RedactForm(r.query)},
                    {"at", Rfc3339(r.arrival_wall)},
                    {"headers", headers},
                    {"body", r.body.empty() ? "" : body_text}});
  }
  return list;
}

// Returns false only for paths outside /account/; every other path returns true with status and
// answer set, unknown calls included, and JSON type errors from the argument reads become 400 with
// the library's message.
bool AccountBackend::ServeControl(const std::string& method, const std::string& path, const std::string& body,
                                  int* status, json* answer) {
  constexpr std::string_view kPrefix = "/account/";
  if (path.rfind(kPrefix, 0) != 0) return false;
  std::string rest = path.substr(kPrefix.size());
  auto ok = [&](json j) {
    *status = 200;
    *answer = std::move(j);
    return true;
  };
  auto fail = [&](int s, const std::string& message) {
    *status = s;
    *answer = json{{"error", message}};
    return true;
  };
  json args;
  if (method == "POST") {
    // An empty POST body counts as {}; for GET and DELETE, args stays null and is never read.
    args = json::parse(body.empty() ? "{}" : body, nullptr, false);
    if (!args.is_object()) return fail(400, "the body must be a JSON object");
  }
  try {
    if (rest == "outbox" && method == "GET") {
      json list = json::array();
      for (const OutboxEntry& e : Outbox()) {
        list.push_back({{"seq", e.seq}, {"to", e.to}, {"kind", e.kind}, {"code", e.code}, {"at", Rfc3339(e.at)}});
      }
      return ok(list);
    }
    if (rest == "users" && method == "GET") {
      json list = json::array();
      std::vector<std::string> ids;
      {
        // Ids are copied under mu and the lock is released before UserRecord, which takes the same
        // non-recursive mutex itself; a user removed in between is skipped.
        std::lock_guard<std::mutex> g(impl_->mu);
        for (const auto& [id, u] : impl_->users) ids.push_back(id);
      }
      for (const std::string& id : ids) {
        if (auto u = UserRecord(id)) list.push_back(*u);
      }
      return ok(list);
    }
    if (rest.rfind("users/", 0) == 0 && method == "GET") {
      // substr(6) drops "users/", and the "study/" branch below strips its prefix the same way.
      auto u = UserRecord(rest.substr(6));
      if (!u) return fail(404, "no such user");
      return ok(*u);
    }
    // An unknown owner gets the default data with revision 0 for every area, never a 404.
    if (rest.rfind("study/", 0) == 0 && method == "GET") return ok(StudyRecord(rest.substr(6)));
    if (rest == "deletions" && method == "GET") return ok(Deletions());
    // Expire keeps the tokens but makes them expired, while revoke ends the user's sessions and
    // erases all of the user's tokens.
    if ((rest == "tokens/expire" || rest == "tokens/revoke") && method == "POST") {
      std::string user = args.value("user_id", "");
      if (user.empty()) return fail(400, "want {\"user_id\": \"...\"}");
      if (rest == "tokens/expire") {
        ExpireAccessTokens(user);
      } else {
        RevokeSessions(user);
      }
      return ok(json::object());
    }
    if (rest == "faults" && method == "POST") {
      HttpFault f;
      std::string fault_path = args.value("path", "");
      if (fault_path.empty() || fault_path[0] != '/') return fail(400, "path must start with /");
      // Defaults are status 503, an empty body, no delay, no dropped connection and count -1; the
      // status range is checked only after all fields are read.
      f.status = args.value("status", 503);
      f.body = args.value("body", "");
      f.delay = std::chrono::milliseconds(args.value("delay_ms", 0));
      f.drop_connection = args.value("drop", false);
      f.count = args.value("count", -1);
      if (f.status < 100 || f.status > 599) return fail(400, "status must lie in 100..599");
      ArmFault(fault_path, f);
      return ok({{"id", fault_path}});
    }
    if (rest == "faults" && method == "DELETE") {
      ClearFaults();
      return ok(json::object());
    }
    if (rest == "requests" && method == "GET") return ok(RedactedRequests());
    if (rest == "requests" && method == "DELETE") {
      ClearRequests();
      return ok(json::object());
    }
  } catch (const json::exception& e) {
    return fail(400, e.what());
  }
  // Also reached for a known call name with the wrong method, e.g. DELETE on /account/outbox.
  return fail(404, "unknown control call " + method + " " + path);
}

Result<std::unique_ptr<AccountBackend>> AccountBackend::Start(Options options) {
  // An empty key is rejected before anything starts, since Handle compares the apikey header and
  // the bearer token against this key.
  if (options.api_key.empty()) return Error::New("account backend: the public client key must not be empty");
  // The service options are copied first because options is moved into the Impl on the next line.
  ServiceOptions service = options.service;
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->AddRoutes();
  // The server callback holds this raw pointer, so the Impl must outlive the server; the
  // destructor keeps that order.
  Impl* raw = impl.get();
  auto server = detail::HttplibServer::Start({"account", std::move(service),
                                              [raw](const httplib::Request& req, httplib::Response& res,
                                                    detail::HttplibServer& s) { raw->Handle(req, res, s); },
                                              &impl->log});
  if (!server.ok()) return server.error();
  impl->server = std::move(*server);
  return std::unique_ptr<AccountBackend>(new AccountBackend(std::move(impl)));
}

AccountBackend::AccountBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Resets the server before impl_ and its maps are destroyed, since the server's handler reaches
// the Impl through a raw pointer.
AccountBackend::~AccountBackend() { impl_->server.reset(); }

std::uint16_t AccountBackend::Port() const { return impl_->server->Port(); }
std::string AccountBackend::BaseUrl() const { return impl_->server->BaseUrl(); }

// Lowercases the email, defaults providers to ["email"] and non-object metadata to {}, and dates
// creation at the current time unless created_at is given. The password goes through
// SetPasswordLocked and is cleared from the stored copy. An existing user with the same id is
// replaced, while an existing profile row is kept.
void AccountBackend::AddUser(User user) {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::string id = user.id;
  user.email = Lower(user.email);
  if (user.providers.empty()) user.providers = {"email"};
  if (!user.metadata.is_object()) user.metadata = json::object();
  Impl::StoredUser stored{user, user.created_at.value_or(impl_->clock.Now().wall), "", "", "", std::nullopt};
  if (!user.password.empty()) impl_->SetPasswordLocked(stored, user.password);
  stored.user.password.clear();
  impl_->users[id] = std::move(stored);
  if (!impl_->profiles.count(id)) {
    impl_->profiles[id] = {{"id", id},
                           {"legal_accepted_at", nullptr},
                           {"legal_terms_version", nullptr},
                           {"privacy_notice_version", nullptr}};
  }
}

void AccountBackend::AddToken(const std::string& token, const std::string& user_id, WallTime expires_at) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // The token gets an empty session id; adding the same token string again overwrites its user and
  // expiry.
  impl_->tokens[token] = Impl::AccessToken{user_id, "", expires_at};
}

// Expires at the clock's current wall time plus ttl.
std::string AccountBackend::IssueToken(const std::string& user_id, Duration ttl) {
  std::string token = RandomHex(32);
  AddToken(token, user_id, impl_->clock.Now().wall + std::chrono::duration_cast<WallTime::duration>(ttl));
  return token;
}

void AccountBackend::ExpireToken(const std::string& token) {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->tokens.find(token);
  // An unknown token is ignored.
  if (it != impl_->tokens.end()) it->second.expires_at = impl_->clock.Now().wall;
}

void AccountBackend::ExpireAccessTokens(const std::string& user_id) {
  std::lock_guard<std::mutex> g(impl_->mu);
  WallTime now = impl_->clock.Now().wall;
  for (auto& [t, info] : impl_->tokens) {
    // Only tokens that are still valid are moved to now; ones that already expired keep their
    // earlier time.
    if (info.user_id == user_id && info.expires_at > now) info.expires_at = now;
  }
}

void AccountBackend::RevokeSessions(const std::string& user_id) {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<std::string> ended;
  for (const auto& [id, s] : impl_->sessions) {
    if (s.user_id == user_id) ended.push_back(id);
  }
  for (const std::string& id : ended) impl_->EndSessionLocked(id);
  // Erases every token of the user, including ones from AddToken that belong to no session.
  std::erase_if(impl_->tokens, [&](const auto& t) { return t.second.user_id == user_id; });
}

void AccountBackend::SetTelemetryConsent(const std::string& user_id, std::optional<Consent> consent) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Passing nullopt removes the stored consent instead of storing an empty one.
  if (consent) {
    impl_->consents[user_id] = std::move(*consent);
  } else {
    impl_->consents.erase(user_id);
  }
}

void AccountBackend::SetProfile(const std::string& user_id, std::optional<json> row) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (!row) {
    impl_->profiles.erase(user_id);
    return;
  }
  // The three legal fields default to null unless the row sets them, and "id" always stays
  // user_id; a row that is not an object yields just this default row.
  json full = {{"id", user_id},
               {"legal_accepted_at", nullptr},
               {"legal_terms_version", nullptr},
               {"privacy_notice_version", nullptr}};
  if (row->is_object()) {
    for (const auto& [k, v] : row->items()) {
      if (k != "id") full[k] = v;
    }
  }
  impl_->profiles[user_id] = std::move(full);
}

void AccountBackend::SetStudyArea(const std::string& user_id, const std::string& area, std::int64_t revision,
                                  json data) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // The area entry is overwritten whole, and its mutation bookkeeping is reset to an empty
  // last_mutation and a last_base of -1.
  auto& a = impl_->StudyLocked(user_id)[area];
  a.revision = revision;
  a.data = std::move(data);
  a.last_mutation.clear();
  a.last_base = -1;
}

void AccountBackend::AddOAuthIdentity(OAuthIdentity identity) {
  std::lock_guard<std::mutex> g(impl_->mu);
  identity.email = Lower(identity.email);
  // Identities are appended, so adding the same one twice stores both.
  impl_->identities.push_back(std::move(identity));
}

std::vector<AccountBackend::OutboxEntry> AccountBackend::Outbox() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Returns a copy taken under the lock, so later sends do not change the caller's list.
  return impl_->outbox;
}

std::optional<json> AccountBackend::UserRecord(const std::string& user_id) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->users.find(user_id);
  if (it == impl_->users.end()) return std::nullopt;
  const User& u = it->second.user;
  return json{{"id", u.id},
              {"email", u.email},
              {"confirmed", u.email_confirmed_at.has_value()},
              {"providers", u.providers},
              {"metadata", u.metadata},
              {"profile", impl_->ProfileRowLocked(user_id)},
              {"consent", impl_->ConsentJsonLocked(user_id)}};
}

json AccountBackend::StudyRecord(const std::string& owner) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  json list = json::array();
  auto it = impl_->study.find(owner);
  // Reports every area of kStudyAreas in that order, falling back to DefaultArea and revision 0
  // for any area that was never stored.
  for (const char* area : kStudyAreas) {
    std::int64_t revision = 0;
    json data = DefaultArea(area);
    if (it != impl_->study.end()) {
      if (auto a = it->second.find(area); a != it->second.end()) {
        revision = a->second.revision;
        data = a->second.data;
      }
    }
    list.push_back({{"area", area}, {"revision", revision}, {"data", data}});
  }
  return list;
}

json AccountBackend::Deletions() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  json list = json::array();
  for (const auto& r : impl_->receipts) {
    list.push_back({{"request_id", r.request_id}, {"user_id", r.user_id}, {"at", Rfc3339(r.at)}});
  }
  return list;
}

// These four delegate to the fault table and the request log directly, without taking mu.
void AccountBackend::ArmFault(const std::string& path, HttpFault fault) { impl_->faults.Arm(path, std::move(fault)); }
void AccountBackend::ClearFaults() { impl_->faults.Clear(); }
std::vector<RecordedRequest> AccountBackend::Requests() const { return impl_->log.Snapshot(); }
void AccountBackend::ClearRequests() { impl_->log.Clear(); }

}  // namespace tav::testbed
