// The pure rules of the error reports: allow-lists, labels, the endpoint check and the sanitiser.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/timeutil/timeutil.h"
#include "base/url/url.h"
#include "telemetry/telemetry.h"

namespace tav::telemetry {

using nlohmann::json;

namespace {

// The operation tags Sanitize lets through; any other tag drops the whole event.
constexpr std::array<std::string_view, 6> kOperations = {"enrollment",   "portal_login", "portal_session",
                                                         "portal_watch", "auth_return",  "portal_navigation"};
// AcceptedNoticeVersion checks consent answers against this exact list, so a later version that is
// not listed counts as no consent.
constexpr std::array<std::string_view, 3> kNoticeVersions = {"2026-10-07.telemetry-1", "2026-10-09.telemetry-2",
                                                             "2026-10-25.app-telemetry-5"};

// Own code: `main` or a function of the project's namespace. A demangled template function
// carries its return type in front ("void tav::x<int>(int)"); a plain first word is skipped.
bool OwnFunction(std::string_view function) {
  if (function == "main") return true;
  if (function.starts_with("tav::")) return true;
  // For example, "void tav::F<int>(int)" splits at its first space into "void" and
  // "tav::F<int>(int)", and the second part passes.
  const std::size_t space = function.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view first = function.substr(0, space);
  // A first word that holds '<' or '(' means the space fell inside a longer name. In
  // "std::_Function_handler<void (), tav::X>" the first space sits within the template arguments,
  // so such names are refused.
  if (first.find_first_of("<(") != std::string_view::npos) return false;
  return function.substr(space + 1).starts_with("tav::");
}

// The base name of a source path: backslashes as slashes, trailing slashes removed, everything up
// to the last slash removed.
std::string BaseName(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns null when j is not an object or lacks the key, so callers can chain lookups without type
// errors.
const json* Member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A missing or non-string member reads as the empty string, which every later check treats as
// invalid.
std::string TextMember(const json& j, const char* key) {
  const json* m = Member(j, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Integers always pass, and floats pass unless NaN or infinite. Strings must parse as RFC 3339, so
// a time without a zone is refused. Null and every other type fail.
bool ValidTimestamp(const json& t) {
  if (t.is_number()) return t.is_number_integer() || t.is_number_unsigned() || std::isfinite(t.get<double>());
  if (!t.is_string()) return false;
  return timeutil::ParseRFC3339(t.get<std::string>()).ok();
}

// Builds outgoing frames from the first exception value only. Any missing or wrongly typed level
// yields an empty list.
json SanitizedFrames(const json& incoming) {
  json frames = json::array();
  const json* exception = Member(incoming, "exception");
  const json* values = exception ? Member(*exception, "values") : nullptr;
  if (!values || !values->is_array() || values->empty()) return frames;
  const json* stacktrace = Member(values->at(0), "stacktrace");
  const json* in = stacktrace ? Member(*stacktrace, "frames") : nullptr;
  if (!in || !in->is_array()) return frames;
  // The whole base name must be letters, digits and underscores ending in .cpp or .h, so
  // "app.test.cpp", "app.cc" and "my app.cpp" all fail.
  static const re2::RE2 kSourceFile("[A-Za-z0-9_]+\\.(cpp|h)");
  for (const json& frame : *in) {
    // Frames that are not own code are skipped; the rest keep their order.
    if (!OwnFunction(TextMember(frame, "function"))) continue;
    // abs_path is preferred over filename. Only the base name is kept, so no folder names leave
    // the process.
    std::string path = TextMember(frame, "abs_path");
    if (path.empty()) path = TextMember(frame, "filename");
    const std::string base = BaseName(std::move(path));
    if (!re2::RE2::FullMatch(base, kSourceFile)) continue;
    json out = {{"filename", base}};
    // Only positive integer line numbers are copied; zero, negatives and text leave the frame
    // without lineno.
    if (const json* line = Member(frame, "lineno"); line && line->is_number_integer()) {
      const std::int64_t n = line->get<std::int64_t>();
      if (n > 0) out["lineno"] = n;
    }
    out["in_app"] = true;
    frames.push_back(std::move(out));
  }
  return frames;
}

}  // namespace

bool AllowedOperation(std::string_view operation) {
  return std::find(kOperations.begin(), kOperations.end(), operation) != kOperations.end();
}

bool AcceptedNoticeVersion(std::string_view version) {
  return std::find(kNoticeVersions.begin(), kNoticeVersions.end(), version) != kNoticeVersions.end();
}

// For example, "0.3.9" and a 40-digit revision give the prefix, "@0.3.9+", then the revision. An
// empty revision leaves a trailing plus that ValidRelease rejects.
std::string ReleaseLabel(std::string_view version, std::string_view revision) {
  return "tavolenda-desktop@" + std::string(version) + "+" + std::string(revision);
}

// Every profile name other than "production", including "staging" and "", maps to "test".
std::string EnvironmentLabel(std::string_view profile_name) {
  return profile_name == "production" ? "production" : "test";
}

std::string Endpoint::EnvelopeURL() const { return origin + "/api/" + project + "/envelope/"; }

// The checks run in a fixed order and stop at the first failure, each with its own message.
Result<Endpoint> ParseEndpoint(std::string_view endpoint, std::string_view ingest_hosts) {
  auto u = url::Parse(endpoint);
  if (!u.ok()) return Errorf("report endpoint: %w", u.error());
  if (u->scheme != "https") return Error::New("report endpoint: scheme must be https");
  // The user part of the authority carries the public key. A password is refused before the key's
  // characters are checked, so "key:pw" gets its own message.
  if (!u->has_authority || !u->has_user) return Error::New("report endpoint: no public key");
  if (u->user.find(':') != std::string::npos) return Error::New("report endpoint: a password is not allowed");
  static const re2::RE2 kKey("[a-zA-Z0-9]+");
  if (!re2::RE2::FullMatch(u->user, kKey)) return Error::New("report endpoint: malformed public key");
  if (ingest_hosts.empty()) return Error::New("report endpoint: no ingest hosts configured");
  // The host pattern comes from configuration, so it is compiled per call; RE2::Quiet keeps a bad
  // pattern from logging and it becomes an error instead.
  const re2::RE2 hosts(ingest_hosts, re2::RE2::Quiet);
  if (!hosts.ok()) return Error::New("report endpoint: the ingest-host pattern does not compile");
  // FullMatch anchors the pattern to the whole host, so "127.0.0.1.evil.example" fails the
  // loopback pattern.
  if (u->host.empty() || !re2::RE2::FullMatch(u->host, hosts)) {
    return Error::New("report endpoint: host is not an ingest host");
  }
  if (u->has_query) return Error::New("report endpoint: a query is not allowed");
  if (u->has_fragment) return Error::New("report endpoint: a fragment is not allowed");
  // The path must be exactly one slash followed by digits, and the digits become the project.
  // "/3/", "/a3" and "/api/3" all fail.
  static const re2::RE2 kPath("/([0-9]+)");
  std::string project;
  if (!re2::RE2::FullMatch(u->raw_path, kPath, &project)) return Error::New("report endpoint: malformed project path");
  Endpoint out;
  out.key = u->user;
  out.project = project;
  // The origin keeps the host and port but not the key, which goes into its own field.
  out.origin = "https://" + u->HostPort();
  return out;
}

bool ValidRelease(std::string_view release) {
  // Requires a three-part numeric version and exactly 40 lower-case hex digits after the plus,
  // matched over the whole string.
  static const re2::RE2 kRelease("tavolenda-desktop@[0-9]+\\.[0-9]+\\.[0-9]+\\+[0-9a-f]{40}");
  return re2::RE2::FullMatch(release, kRelease);
}

bool ValidEnvironment(std::string_view environment) { return environment == "production" || environment == "test"; }

bool EndpointAccepted(std::string_view endpoint, std::string_view ingest_hosts, std::string_view release,
                      std::string_view environment) {
  return ParseEndpoint(endpoint, ingest_hosts).ok() && ValidRelease(release) && ValidEnvironment(environment);
}

// Builds a new event rather than filtering the input. Only event_id, timestamp, the operation tag
// and own frames are copied from it; every other value is fixed text or an argument.
std::optional<json> Sanitize(const json& incoming, std::string_view release, std::string_view environment) {
  if (!incoming.is_object()) return std::nullopt;
  const json* tags = Member(incoming, "tags");
  const std::string operation = tags ? TextMember(*tags, "operation") : std::string();
  // Missing tags, non-object tags and a non-string operation all read as "" and drop the event.
  if (!AllowedOperation(operation)) return std::nullopt;
  static const re2::RE2 kEventID("[0-9a-f]{32}");
  const std::string event_id = TextMember(incoming, "event_id");
  // The id must be exactly 32 lower-case hex digits; upper case, dashes or a short id drop the
  // event.
  if (!re2::RE2::FullMatch(event_id, kEventID)) return std::nullopt;
  const json* timestamp = Member(incoming, "timestamp");
  if (!timestamp || !ValidTimestamp(*timestamp)) return std::nullopt;

  // The real exception type and message are replaced by a fixed type, so no message text is sent.
  json exception = {{"type", kExceptionType}, {"value", kExceptionType}};
  json frames = SanitizedFrames(incoming);
  // An empty frame list leaves the stacktrace key out altogether.
  if (!frames.empty()) exception["stacktrace"] = {{"frames", std::move(frames)}};
  return json{
      {"event_id", event_id},
      {"timestamp", *timestamp},
      {"level", "error"},
      {"platform", "native"},
      {"sdk", {{"name", kSdkName}, {"version", environment::AppVersion()}}},
      {"release", release},
      {"environment", environment},
      {"tags", {{"app_layer", "native"}, {"outcome", "failed"}, {"platform", kPlatformTag}, {"operation", operation}}},
      {"exception", {{"values", json::array({std::move(exception)})}}}};
}

Result<ReportSettings> ReportSettingsIn(std::string_view config_json, std::string_view name) {
  // Parsing without exceptions turns invalid JSON into a discarded value. That value fails
  // is_object and is reported as an unknown environment.
  const json config = json::parse(config_json, nullptr, false);
  const json* profile = config.is_object() ? Member(config, std::string(name).c_str()) : nullptr;
  if (!profile || !profile->is_object()) return Errorf("unknown Tavolenda environment %q", name);
  const json* telemetry = Member(*profile, "telemetry");
  ReportSettings out;
  // A missing telemetry section leaves both fields empty, which the checks below then report.
  if (telemetry) {
    out.endpoint = TextMember(*telemetry, "sentryNativeDsn");
    out.ingest_hosts = TextMember(*telemetry, "nativeReportIngestHosts");
  }
  if (out.endpoint.empty()) return Errorf("environment %q: no native report endpoint", name);
  if (out.ingest_hosts.empty()) return Errorf("environment %q: no report ingest hosts", name);
  return out;
}

// Any failure yields default settings, with empty fields, rather than an error.
ReportSettings BuildReportSettings() {
  auto settings = ReportSettingsIn(environment::EmbeddedConfig(), environment::BuildEnvironment());
  if (!settings.ok()) return ReportSettings{};
#ifdef TAV_REPORT_EXTRA_CA_FILE
  // The extra CA file is set only when the build defines it.
  settings->extra_ca_file = TAV_REPORT_EXTRA_CA_FILE;
#endif
  return *settings;
}

}  // namespace tav::telemetry
