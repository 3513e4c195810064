#include "testbed/services/account_backend.h"

#include <openssl/rand.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "testbed/services/fault_table.h"
#include "testbed/services/httplib_server.h"

namespace tav::testbed {

namespace {

using json = nlohmann::json;

std::string Rfc3339(WallTime t) { return Rfc3339Utc(t, 6); }

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // The system's random source failing is not something a test double can recover from.
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return s;
}

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

class AccountBackend::Impl {
 public:
  explicit Impl(Options options)
      : api_key(std::move(options.api_key)), clock(options.service.clock ? *options.service.clock : SystemClock()) {}

  struct StoredUser {
    User user;
    WallTime created_at;
  };
  struct Token {
    std::string user_id;
    WallTime expires_at;
  };
  // A call that passed the key and token checks.
  struct Call {
    const httplib::Request& req;
    StoredUser user;
  };
  using Route = std::function<void(const Call&, httplib::Response&)>;

  void Handle(const httplib::Request& req, httplib::Response& res, detail::HttplibServer& http) {
    // Pages of other origins call the backend directly, as with the hosted service.
    res.set_header("Access-Control-Allow-Origin", "*");
    if (req.method == "OPTIONS") {
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "authorization, apikey, content-type, x-client-info, prefer");
      res.set_header("Access-Control-Max-Age", "600");
      return;
    }
    if (auto fault = faults.Take(req.path)) {
      http.Answer(*fault, res);
      return;
    }
    auto route = routes.find(req.path);
    if (route == routes.end()) {
      SendJson(res, 404, {{"code", 404}, {"message", "requested path is invalid"}});
      return;
    }
    auto handler = route->second.find(req.method);
    if (handler == route->second.end()) {
      res.set_header("Allow", AllowedMethods(route->second));
      SendJson(res, 405, {{"code", 405}, {"message", "method not allowed"}});
      return;
    }
    // The gateway checks the public key before anything else.
    if (!req.has_header("apikey")) {
      SendJson(res, 401, {{"message", "No API key found in request"}});
      return;
    }
    if (req.get_header_value("apikey") != api_key) {
      SendJson(res, 401, {{"message", "Invalid API key"}});
      return;
    }
    std::string auth = req.get_header_value("Authorization");
    if (auth.size() < 7 || Lower(auth.substr(0, 7)) != "bearer ") {
      SendJson(res, 401, {{"code", 401}, {"error_code", "no_authorization"}, {"msg", "missing bearer token"}});
      return;
    }
    std::string token = auth.substr(7);
    std::optional<StoredUser> user;
    std::string problem;
    {
      std::lock_guard<std::mutex> g(mu);
      auto t = tokens.find(token);
      if (t == tokens.end()) {
        problem = "invalid token";
      } else if (clock.Now().wall >= t->second.expires_at) {
        problem = "token is expired";
      } else if (auto u = users.find(t->second.user_id); u == users.end()) {
        problem = "user not found";
      } else {
        user = u->second;
      }
    }
    if (!user) {
      SendJson(res, 401, {{"code", 401}, {"error_code", "bad_jwt"}, {"msg", problem}});
      return;
    }
    handler->second(Call{req, *user}, res);
  }

  static std::string AllowedMethods(const std::map<std::string, Route>& methods) {
    std::string out;
    for (const auto& [m, r] : methods) out += (out.empty() ? "" : ", ") + m;
    return out;
  }

  void AddRoutes() {
    routes["/auth/v1/user"]["GET"] = [this](const Call& call, httplib::Response& res) { GetUser(call, res); };
    routes["/rest/v1/rpc/get_telemetry_consent"]["POST"] = [this](const Call& call, httplib::Response& res) {
      GetTelemetryConsent(call, res);
    };
  }

  void GetUser(const Call& call, httplib::Response& res) {
    const User& u = call.user.user;
    json body = {{"id", u.id},
                 {"aud", "authenticated"},
                 {"role", "authenticated"},
                 {"email", u.email},
                 {"phone", ""},
                 {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                 {"user_metadata", json::object()},
                 {"created_at", Rfc3339(call.user.created_at)},
                 {"updated_at", Rfc3339(call.user.created_at)}};
    if (u.email_confirmed_at) {
      body["email_confirmed_at"] = Rfc3339(*u.email_confirmed_at);
      body["confirmed_at"] = Rfc3339(*u.email_confirmed_at);
    }
    SendJson(res, 200, body);
  }

  void GetTelemetryConsent(const Call& call, httplib::Response& res) {
    json args = json::parse(call.req.body.empty() ? "{}" : call.req.body, nullptr, false);
    if (!args.is_object()) {
      SendJson(res, 400, {{"code", "PGRST102"}, {"message", "Empty or invalid json"}});
      return;
    }
    std::optional<Consent> consent;
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = consents.find(call.user.user.id);
      if (it != consents.end()) consent = it->second;
    }
    if (consent) {
      SendJson(res, 200, {{"diagnostics", consent->diagnostics}, {"notice_version", consent->notice_version}});
    } else {
      SendJson(res, 200, {{"diagnostics", false}, {"notice_version", nullptr}});
    }
  }

  const std::string api_key;
  Clock& clock;
  RequestLog log;
  detail::FaultTable faults;
  // path -> method -> route; filled before the server starts, read-only afterwards.
  std::map<std::string, std::map<std::string, Route>> routes;
  std::unique_ptr<detail::HttplibServer> server;

  std::mutex mu;
  std::map<std::string, StoredUser> users;
  std::map<std::string, Token> tokens;
  std::map<std::string, Consent> consents;
};

Result<std::unique_ptr<AccountBackend>> AccountBackend::Start(Options options) {
  if (options.api_key.empty()) return Error::New("account backend: the public client key must not be empty");
  ServiceOptions service = options.service;
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->AddRoutes();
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
AccountBackend::~AccountBackend() { impl_->server.reset(); }

std::uint16_t AccountBackend::Port() const { return impl_->server->Port(); }
std::string AccountBackend::BaseUrl() const { return impl_->server->BaseUrl(); }

void AccountBackend::AddUser(User user) {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::string id = user.id;
  impl_->users[id] = Impl::StoredUser{std::move(user), impl_->clock.Now().wall};
}

void AccountBackend::AddToken(const std::string& token, const std::string& user_id, WallTime expires_at) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->tokens[token] = Impl::Token{user_id, expires_at};
}

std::string AccountBackend::IssueToken(const std::string& user_id, Duration ttl) {
  std::string token = RandomHex(32);
  AddToken(token, user_id, impl_->clock.Now().wall + std::chrono::duration_cast<WallTime::duration>(ttl));
  return token;
}

void AccountBackend::ExpireToken(const std::string& token) {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->tokens.find(token);
  if (it != impl_->tokens.end()) it->second.expires_at = impl_->clock.Now().wall;
}

void AccountBackend::SetTelemetryConsent(const std::string& user_id, std::optional<Consent> consent) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (consent) {
    impl_->consents[user_id] = std::move(*consent);
  } else {
    impl_->consents.erase(user_id);
  }
}

void AccountBackend::ArmFault(const std::string& path, HttpFault fault) { impl_->faults.Arm(path, std::move(fault)); }
void AccountBackend::ClearFaults() { impl_->faults.Clear(); }
std::vector<RecordedRequest> AccountBackend::Requests() const { return impl_->log.Snapshot(); }
void AccountBackend::ClearRequests() { impl_->log.Clear(); }

}  // namespace tav::testbed
