// The portal's cookies, HttpOnly ones included, read out of the web views' own cookie store so
// that the application's HTTP client can act within the student's portal session.
//
// The web engine (WebKitGTK over libsoup) keeps its cookies in platform::kCookieStoreFile in the
// shared web view data folder: an SQLite database with the table `moz_cookies`, values in clear,
// `expiry` in Unix seconds, a `host` with a leading dot for a domain cookie and without one for a
// host-only cookie. The engine writes only cookies that carry an expiry: session cookies live in
// its memory alone and never reach the file, so they cannot be read here.
//
// The live file is never opened for writing and never queried: it is copied into a private
// working copy (created exclusively, owner-only, never through a link, removed on every path),
// and the copy is opened read-only. A data folder or store file that is a symbolic link, belongs
// to another user or may be written by others is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/http/http.h"

namespace tav::cookies {

// One row of the engine's store, as written there.
struct StoredCookie {
  std::string host;  // ".example.org" (domain cookie) or "example.org" (host-only)
  std::string name;
  std::string value;
  std::string path;
  std::int64_t expiry = 0;  // Unix seconds; below 1: a session cookie
  bool secure = false;
  bool http_only = false;
};

// Every row of a store, and the number of rows that could not be read.
struct StoreRows {
  std::vector<StoredCookie> rows;
  int failed = 0;
};

// Reads the rows of the web views' cookie store.
class StoreReader {
 public:
  virtual ~StoreReader() = default;
  virtual Result<StoreRows> ReadAll() = 0;
};

struct SqliteStoreOptions {
  // The web views' shared data folder, which holds platform::kCookieStoreFile.
  std::filesystem::path data_dir;
  // The working copy (environment::CookieCopyFile); its folder must exist.
  std::filesystem::path copy_file;
  // Called with the working copy's path once it is complete, before it is queried (tests).
  std::function<void(const std::filesystem::path&)> on_copied;
};

// The engine's SQLite store, read through the working copy. Errors: "opening cookie database:
// %w" (also for a refused folder or file), "creating temp copy: %w", "copying cookie database:
// %w", "opening sqlite copy: %w", "querying cookies table: %w". One reader serialises its reads.
std::unique_ptr<StoreReader> NewSqliteStoreReader(SqliteStoreOptions options);

// The cookies of `rows` that the host of `target_url` domain-matches (RFC 6265: the same host,
// or for a domain cookie a host ending in "." + domain; any letter case; the port does not
// count), in row order. Rows with an empty value and rows whose expiry has passed at `now` are
// skipped. None for a URL without an http or https host.
std::vector<http::Cookie> CookiesForURL(const StoreRows& rows, const std::string& target_url, WallTime now);

// The cookies for `target_url` (CookiesForURL of one ReadAll) and the number of failed rows.
struct Extraction {
  std::vector<http::Cookie> cookies;
  int failed = 0;
};
Result<Extraction> ExtractForDomain(StoreReader& reader, const std::string& target_url, WallTime now);

}  // namespace tav::cookies
