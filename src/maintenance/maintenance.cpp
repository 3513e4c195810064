/*
 * Turns the body of the maintenance status service into an admission decision. Evaluate parses the
 * JSON, checks each required member in a fixed order and answers any failure with the same
 * ErrInvalidStatus. It then derives `active` from the mode and the two timestamps, and refuses a
 * pending synchronisation outside maintenance. Check builds a narrow GET (no cache, no redirects,
 * no cookies, bounded body) and hands a 200 body to Evaluate. The error accessors each keep one
 * function-local static, so every call returns the same Error object.
 */
#include "maintenance/maintenance.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/timeutil/timeutil.h"

namespace tav::maintenance {

const Error& ErrUnavailable() {
  static const Error kErr = Error::New("maintenance status unavailable");
  return kErr;
}
const Error& ErrInvalidStatus() {
  static const Error kErr = Error::New("invalid maintenance status");
  return kErr;
}
const Error& ErrInvalidStart() {
  static const Error kErr = Error::New("invalid maintenance start");
  return kErr;
}
const Error& ErrSyncPending() {
  static const Error kErr = Error::New("maintenance admission synchronization pending");
  return kErr;
}

namespace {

using Json = nlohmann::json;

// The member `key`, or nullptr when it is absent or null.
const Json* Member(const Json& j, const char* key) {
  // A member holding JSON null yields nullptr just like a missing one, so every caller treats null
  // as absent.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// An integer member that fits a signed 64-bit value (1.0 and "1" are not integers).
std::optional<std::int64_t> Integer(const Json& j, const char* key) {
  const Json* m = Member(j, key);
  if (m == nullptr || !m->is_number_integer()) return std::nullopt;
  // Values above the signed 64-bit maximum are stored as unsigned and refused here. For example,
  // 9223372036854775808 gives nullopt rather than a wrapped negative.
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return m->get<std::int64_t>();
}

const std::string* Text(const Json& j, const char* key) {
  const Json* m = Member(j, key);
  if (m == nullptr || !m->is_string()) return nullptr;
  // The pointer points into `j` and stays valid only while that JSON value lives.
  return m->get_ptr<const std::string*>();
}

// A null pointer (member absent, null or not text) and text that fails RFC 3339 parsing both give
// nullopt, so callers cannot tell the two apart.
std::optional<WallTime> Time(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  auto t = timeutil::ParseRFC3339(*text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

}  // namespace

Result<CheckResult> Evaluate(std::string_view body, std::string_view environment) {
  // The size is checked before parsing. With kMaxStatusBytes at 16385, a 16384-byte body is parsed
  // and a 16385-byte one is refused.
  if (body.size() >= kMaxStatusBytes) return ErrInvalidStatus();
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return ErrInvalidStatus();  // also what a parse failure gives (discarded)

  Status s;
  auto schema = Integer(j, "schema");
  if (!schema || *schema != kSchema) return ErrInvalidStatus();
  s.schema = *schema;

  const std::string* env = Text(j, "environment");
  if (env == nullptr || *env != environment) return ErrInvalidStatus();
  s.environment = *env;

  auto revision = Integer(j, "revision");
  if (!revision || *revision < 0) return ErrInvalidStatus();
  s.revision = *revision;

  const std::string* mode = Text(j, "mode");
  if (mode == nullptr || (*mode != kModeNormal && *mode != kModeScheduled && *mode != kModeActive)) {
    return ErrInvalidStatus();
  }
  s.mode = *mode;

  const Json* pending = Member(j, "pendingSync");
  if (pending == nullptr || !pending->is_boolean()) return ErrInvalidStatus();
  s.pending_sync = pending->get<bool>();

  auto now = Time(Text(j, "serverNow"));
  if (!now) return ErrInvalidStatus();
  s.server_now = *now;

  // startsAt: text (or absent) in every mode; it must parse outside "normal".
  const Json* starts = Member(j, "startsAt");
  // A non-text startsAt such as 5 is refused in every mode, but text that fails to parse only
  // becomes nullopt.
  if (starts != nullptr && !starts->is_string()) return ErrInvalidStatus();
  s.starts_at = Time(Text(j, "startsAt"));
  // From here on `starts_at` is set whenever the mode is not "normal", which makes the
  // dereferences below valid.
  if (s.mode != kModeNormal && !s.starts_at) return ErrInvalidStatus();

  CheckResult out;
  if (s.mode == kModeActive) {
    // Equal instants are allowed, so "active" is refused only when the start lies strictly after
    // serverNow.
    if (*s.starts_at > s.server_now) return ErrInvalidStart();
    out.active = true;
  } else if (s.mode == kModeScheduled) {
    // The comparison is inclusive: a start at exactly serverNow already counts as active. In mode
    // "normal", `active` keeps its default of false.
    out.active = s.server_now >= *s.starts_at;
  }
  // A pending synchronisation is admitted only while maintenance is active.
  if (s.pending_sync && !out.active) return ErrSyncPending();
  out.status = std::move(s);
  return out;
}

Result<CheckResult> Check(const Token& token, const http::Client& client, std::string_view base_url,
                          std::string_view environment) {
  if (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  http::Request req = http::Request::Get(std::string(base_url) + "/status");
  req.headers.emplace_back("Cache-Control", "no-cache");
  req.timeout = kTimeout;
  // Because redirects are not followed, a 3xx answer reaches the status check below and counts as
  // unavailable.
  req.follow_redirects = false;
  req.max_body = kMaxStatusBytes;
  req.cookies = false;
  auto res = client.Do(token, req);
  // Both errors are wrapped, so the result is of kind ErrUnavailable and of the cause's kind, such
  // as a cancellation.
  if (!res.ok()) return Errorf("%w: %w", ErrUnavailable(), res.error());
  // Any status other than 200 gives the bare error without a cause, including 204 and redirects.
  if (res->status != 200) return ErrUnavailable();
  // A truncated body holds exactly kMaxStatusBytes bytes and is refused as too large.
  return Evaluate(res->body, environment);
}

}  // namespace tav::maintenance
