// The catalog's disk cache: one JSON file per student and term ("<scope>.json"), replaced
// atomically, used for 24 hours.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/atomicfile/atomicfile.h"
#include "base/crypto/crypto.h"
#include "base/url/url.h"
#include "lvcatalog/internal.h"
#include "lvcatalog/lvcatalog.h"

namespace tav::lvcatalog {

namespace {

using json = nlohmann::json;

// ReadCache treats any file whose "version" is not exactly this integer as a miss, so changing it
// makes every existing file unreadable without deleting it.
constexpr int kCacheVersion = 1;

// Scopes are SHA-256 digests; nothing else ever names a file in the cache folder.
bool ValidScope(std::string_view scope) {
  // Only 64 lowercase hex characters pass. For example "../" plus 61 characters has the right
  // length but fails on '.' and '/', so CacheFile only ever names a file directly inside dir.
  if (scope.size() != 64) return false;
  for (char c : scope) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ReadCache requires this of every stored course number: "1234" passes, while "12345" and "12a4"
// fail.
bool FourDigits(const std::string& s) {
  if (s.size() != 4) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Read and write both build the path here, so they always agree on the file for a scope.
std::string CacheFile(const std::string& dir, const std::string& scope) {
  return (std::filesystem::path(dir) / (scope + ".json")).string();
}

// Creates `dir` and its missing parents with mode 0700.
Error MakeDirs(const std::string& dir) {
  // Walks the path one component at a time, creating each prefix. The root "/" and the empty part
  // left by a trailing slash are skipped. EEXIST is accepted only when stat confirms a directory,
  // so a plain file with that name is an error. Folders that already exist keep their mode.
  std::filesystem::path target(dir);
  std::filesystem::path current;
  for (const auto& part : target) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Errorf("create catalog cache folder %s: %s", current.string(), std::strerror(err));
  }
  return Error();
}

// The machine's UTC offset at t.
std::chrono::seconds LocalOffset(WallTime t) {
  // The offset comes from localtime_r's tm_gmtoff. If localtime_r fails, the offset is 0 and
  // saved_at is written in UTC. That is harmless because ReadCache parses saved_at back to the
  // same instant whatever offset it carries.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

// Field readers: a missing or null key keeps the default; a value of another type fails.
bool ReadString(const json& obj, const char* key, std::string* out) {
  // Returns false only when the value has the wrong type. A missing key leaves *out at the Course
  // default.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Accepts only JSON integers. Both "5" (text) and 5.0 (a float) fail, and one such field rejects
// the whole file.
bool ReadInt(const json& obj, const char* key, long long* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    *out = it->get<long long>();
    return true;
  }
  return false;
}

// Every field is optional, but one wrongly typed field rejects the course, and ReadCache then
// rejects the whole file.
std::optional<Course> CourseFromJSON(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Course c;
  if (!ReadString(j, "number", &c.number) || !ReadString(j, "type", &c.type) || !ReadString(j, "title", &c.title) ||
      !ReadString(j, "semester", &c.semester) || !ReadString(j, "status", &c.status) ||
      !ReadString(j, "opens_at", &c.opens_at) || !ReadString(j, "closes_at", &c.closes_at) ||
      !ReadInt(j, "free_seats", &c.free_seats) || !ReadInt(j, "total_seats", &c.total_seats) ||
      !ReadString(j, "target_url", &c.target_url)) {
    return std::nullopt;
  }
  // Any JSON number is accepted here, because ToJSON writes whole ECTS values as integers (4.0 is
  // written as 4).
  if (auto it = j.find("ects"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    c.ects = it->get<double>();
  }
  return c;
}

std::optional<Route> RouteFromJSON(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Route r;
  if (!ReadString(j, "plan", &r.plan) || !ReadString(j, "endpoint", &r.endpoint) ||
      !ReadString(j, "params", &r.params)) {
    return std::nullopt;
  }
  return r;
}

// Writes no whitespace and keeps UTF-8 as is, replacing invalid sequences instead of throwing. The
// same string serves as the file body and as the input to the route hash, so that hash depends on
// ToJSON's key order.
std::string CompactJSON(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::optional<CatalogResult> ReadCache(const std::string& dir, const std::string& scope, const std::string& portal_url,
                                       WallTime now) {
  // An empty folder or a malformed scope is a miss before any disk access.
  if (dir.empty() || !ValidScope(scope)) return std::nullopt;
  // A file larger than kCacheMaxBytes, a missing file or a failed read all count as a miss, not an
  // error.
  auto data = atomicfile::ReadFile(CacheFile(dir, scope), kCacheMaxBytes);
  if (!data.ok()) return std::nullopt;
  // With exceptions off, malformed JSON yields a discarded value, which fails the is_object check
  // below.
  json doc = json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto version = doc.find("version");
  auto saved_scope = doc.find("scope");
  auto saved_at = doc.find("saved_at");
  auto entries = doc.find("courses");
  if (version == doc.end() || !version->is_number_integer() || version->get<long long>() != kCacheVersion) {
    return std::nullopt;
  }
  if (saved_scope == doc.end() || !saved_scope->is_string() || saved_scope->get<std::string>() != scope) {
    return std::nullopt;
  }
  if (entries == doc.end() || !entries->is_array() || entries->empty()) return std::nullopt;
  if (saved_at == doc.end() || !saved_at->is_string()) return std::nullopt;
  auto saved = timeutil::ParseRFC3339(saved_at->get<std::string>());
  // The save time must not lie in the future, and an age of exactly kCacheMaxAge still counts
  // because the comparison is strict. The tests show +24h is a hit, +25h a miss and −1h a miss.
  if (!saved.ok() || *saved > now || now - *saved > kCacheMaxAge) return std::nullopt;

  auto portal = url::Parse(portal_url);
  if (!portal.ok() || portal->host.empty()) return std::nullopt;
  url::URL root = *portal;
  root.raw_path = "/";
  root.has_query = false;
  root.raw_query.clear();
  root.has_fragment = false;
  root.fragment.clear();
  const std::string synthetic_base = root.String() + "?tavolenda_catalog=";

  CatalogResult result;
  result.cached = true;
  // Reports the save instant in Vienna time. pages_scanned is 0 because nothing was fetched.
  result.refreshed_at = timeutil::ViennaRFC3339(*saved);
  result.pages_scanned = 0;
  result.scope = scope;
  // All or nothing: one bad entry makes the whole file a miss rather than being skipped.
  for (const auto& entry : *entries) {
    if (!entry.is_object() || !entry.contains("course") || !entry.contains("route")) return std::nullopt;
    auto course = CourseFromJSON(entry["course"]);
    auto route = RouteFromJSON(entry["route"]);
    if (!course || !route || route->endpoint != "DLVO" || !FourDigits(course->number)) return std::nullopt;
    // The stored target_url was blanked on write, so it is rebuilt from a hash of the route.
    // Courses sharing a route get the same URL and share one routes entry.
    course->target_url = synthetic_base + crypto::Sha256Hex(CompactJSON(ToJSON(*route)));
    course->study_plan = route->plan;
    result.routes[course->target_url] = *route;
    result.courses.push_back(std::move(*course));
  }
  return result;
}

Error WriteCache(const std::string& dir, const std::string& scope, WallTime now, const CatalogResult& result) {
  // These cases write nothing and return an empty Error, which is success: a partial result, no
  // courses, or no folder or scope.
  if (dir.empty() || scope.empty() || result.partial || result.courses.empty()) return Error();
  // A non-empty scope that is not a digest, such as "../escape", is reported as an error.
  if (!ValidScope(scope)) return Errorf("invalid catalog cache scope %q", scope);
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& c : result.courses) {
    auto r = result.routes.find(c.target_url);
    // Only courses whose target_url maps to a DLVO route are kept, which is the same check
    // ReadCache applies. Study-plan courses and courses without a route are dropped.
    if (r == result.routes.end() || r->second.endpoint != "DLVO") continue;
    Course saved = c;
    // The page URL is not stored, because ReadCache replaces it with a synthetic one.
    saved.target_url.clear();
    nlohmann::ordered_json entry;
    entry["course"] = ToJSON(saved);
    entry["route"] = ToJSON(r->second);
    entries.push_back(std::move(entry));
  }
  // When no listing course remains, nothing is written, and the folder is not created either,
  // since MakeDirs runs later.
  if (entries.empty()) return Error();

  nlohmann::ordered_json doc;
  doc["version"] = kCacheVersion;
  doc["scope"] = scope;
  // Written with nanoseconds, so ReadCache gets back exactly `now`, fraction included.
  doc["saved_at"] = timeutil::FormatRFC3339Nano(now, LocalOffset(now));
  doc["courses"] = std::move(entries);

  if (Error err = MakeDirs(dir)) return err;
  atomicfile::Options options;
  // Owner-only file mode. The rewrite test finds only the cache file in the folder afterwards, so
  // no temporary file stays behind.
  options.mode = 0600;
  options.temp_pattern = "catalog-*.tmp";
  return atomicfile::Replace(CacheFile(dir, scope), CompactJSON(doc), options);
}

}  // namespace tav::lvcatalog
