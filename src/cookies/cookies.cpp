#include "cookies/cookies.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "base/text/text.h"
#include "base/url/url.h"
#include "platform/platform.h"

namespace tav::cookies {
namespace {

namespace fs = std::filesystem;

constexpr const char* kQuery = "SELECT host, name, path, value, expiry, isSecure, isHttpOnly FROM moz_cookies";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

Error Errno(std::string_view what) { return Errorf("%s: %s", what, std::string(std::strerror(errno))); }

// Why an entry that the engine alone should control is not acceptable; "" when it is.
std::string Untrusted(const struct stat& st, mode_t kind) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if ((st.st_mode & S_IFMT) != kind) return kind == S_IFDIR ? "it is not a folder" : "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write to it";
  return "";
}

// Removes the working copy and the side files SQLite may leave beside it.
void RemoveCopy(const fs::path& copy) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((copy.string() + suffix).c_str());
}

// Identity and state of the live file, to see whether it changed while it was copied.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
Stamp StampOf(const struct stat& st) { return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

// Copies the whole of `from` (from its start) over the whole of `to`.
Error CopyAll(int from, int to) {
  if (::lseek(from, 0, SEEK_SET) < 0 || ::lseek(to, 0, SEEK_SET) < 0 || ::ftruncate(to, 0) != 0) {
    return Errno("rewind");
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read");
    if (n == 0) return Error();
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Errno("write");
      done += w;
    }
  }
}

std::string ColumnText(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t != nullptr
             ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
             : std::string();
}

// A flag column: an integer, or NULL for false.
bool FlagColumn(sqlite3_stmt* st, int i, bool* out) {
  const int type = sqlite3_column_type(st, i);
  if (type == SQLITE_NULL) {
    *out = false;
    return true;
  }
  if (type != SQLITE_INTEGER) return false;
  *out = sqlite3_column_int64(st, i) != 0;
  return true;
}

// One row of the query; false when its columns do not have the store's types.
bool ReadRow(sqlite3_stmt* st, StoredCookie* c) {
  for (int i : {0, 1}) {
    if (sqlite3_column_type(st, i) != SQLITE_TEXT) return false;  // host, name
  }
  const int path = sqlite3_column_type(st, 2);
  const int value = sqlite3_column_type(st, 3);
  if ((path != SQLITE_TEXT && path != SQLITE_NULL) || (value != SQLITE_TEXT && value != SQLITE_NULL)) return false;
  const int expiry = sqlite3_column_type(st, 4);
  if (expiry != SQLITE_INTEGER && expiry != SQLITE_NULL) return false;
  c->host = ColumnText(st, 0);
  c->name = ColumnText(st, 1);
  c->path = ColumnText(st, 2);
  c->value = ColumnText(st, 3);
  c->expiry = expiry == SQLITE_NULL ? 0 : sqlite3_column_int64(st, 4);
  return FlagColumn(st, 5, &c->secure) && FlagColumn(st, 6, &c->http_only) && !c->host.empty() && !c->name.empty();
}

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

class SqliteStoreReader final : public StoreReader {
 public:
  explicit SqliteStoreReader(SqliteStoreOptions options) : o_(std::move(options)) {}

  Result<StoreRows> ReadAll() override {
    // The working copy has one name: one read at a time.
    std::lock_guard<std::mutex> g(mu_);
    struct Cleanup {
      fs::path copy;
      ~Cleanup() { RemoveCopy(copy); }
    } cleanup{o_.copy_file};
    if (Error e = MakeCopy()) return e;
    if (o_.on_copied) o_.on_copied(o_.copy_file);
    return Query();
  }

 private:
  Error MakeCopy() {
    Result<int> live = OpenLive();
    if (!live.ok()) return Errorf("opening cookie database: %w", live.error());
    Fd from(*live);

    // A copy left by an ended process goes first; then the name is taken exclusively, so that a
    // file or link planted meanwhile makes the creation fail instead of being used.
    RemoveCopy(o_.copy_file);
    Fd to(::open(o_.copy_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.ok()) return Errorf("creating temp copy: %w", Errno(o_.copy_file.string()));
    if (::fchmod(to.Get(), 0600) != 0) return Errorf("creating temp copy: %w", Errno(o_.copy_file.string()));

    // A copy made while the engine wrote may be torn: when the live file changed meanwhile it is
    // copied once more (a second change is taken as it is; SQLite then reports what it finds).
    for (int attempt = 0; attempt < 2; ++attempt) {
      struct stat before {};
      if (::fstat(from.Get(), &before) != 0) return Errorf("copying cookie database: %w", Errno("stat"));
      if (Error e = CopyAll(from.Get(), to.Get())) return Errorf("copying cookie database: %w", e);
      struct stat after {};
      if (::fstat(from.Get(), &after) != 0) return Errorf("copying cookie database: %w", Errno("stat"));
      if (StampOf(before) == StampOf(after)) break;
    }
    if (!to.Close()) return Errorf("copying cookie database: %w", Errno("close"));
    return Error();
  }

  // The live store, opened for reading only, when its folder and itself are the user's own.
  Result<int> OpenLive() {
    struct stat dir {};
    if (::lstat(o_.data_dir.c_str(), &dir) != 0) return Errno(o_.data_dir.string());
    if (std::string why = Untrusted(dir, S_IFDIR); !why.empty()) {
      return Errorf("refusing folder %q: %s", o_.data_dir.string(), why);
    }
    const fs::path store = o_.data_dir / platform::kCookieStoreFile;
    struct stat st {};
    if (::lstat(store.c_str(), &st) != 0) return Errno(store.string());
    if (std::string why = Untrusted(st, S_IFREG); !why.empty()) {
      return Errorf("refusing file %q: %s", store.string(), why);
    }
    // O_NOFOLLOW and the same file as checked: a swap after the check is caught here.
    int fd = ::open(store.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Errno(store.string());
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        !Untrusted(opened, S_IFREG).empty()) {
      ::close(fd);
      return Errorf("refusing file %q: it changed while it was opened", store.string());
    }
    return fd;
  }

  Result<StoreRows> Query() {
    // Read-only and immutable: SQLite creates no journal or lock files beside the copy.
    const std::string uri = "file:" + o_.copy_file.string() + "?immutable=1";
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
    std::unique_ptr<sqlite3, DbClose> db(raw);
    if (rc != SQLITE_OK) {
      return Errorf("opening sqlite copy: %s", std::string(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    sqlite3_stmt* raw_stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), kQuery, -1, &raw_stmt, nullptr) != SQLITE_OK) {
      return Errorf("querying cookies table: %s", std::string(sqlite3_errmsg(db.get())));
    }
    std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(raw_stmt);
    StoreRows out;
    for (;;) {
      const int step = sqlite3_step(stmt.get());
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) return Errorf("querying cookies table: %s", std::string(sqlite3_errmsg(db.get())));
      StoredCookie c;
      if (ReadRow(stmt.get(), &c)) {
        out.rows.push_back(std::move(c));
      } else {
        ++out.failed;
      }
    }
    return out;
  }

  const SqliteStoreOptions o_;
  std::mutex mu_;
};

// An IPv4 or IPv6 address: such hosts match only themselves.
bool IsAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

std::unique_ptr<StoreReader> NewSqliteStoreReader(SqliteStoreOptions options) {
  return std::make_unique<SqliteStoreReader>(std::move(options));
}

std::vector<http::Cookie> CookiesForURL(const StoreRows& rows, const std::string& target_url, WallTime now) {
  std::vector<http::Cookie> out;
  auto target = url::Parse(text::TrimSpace(target_url));
  if (!target.ok() || (target->scheme != "http" && target->scheme != "https") || target->host.empty()) return out;
  const std::string host = text::Lower(target->host);
  const std::int64_t now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const StoredCookie& row : rows.rows) {
    if (row.value.empty()) continue;
    if (row.expiry >= 1 && row.expiry <= now_seconds) continue;  // the engine drops these as well
    const bool host_only = row.host.front() != '.';
    const std::string domain = text::Lower(host_only ? row.host : row.host.substr(1));
    if (domain.empty()) continue;
    // RFC 6265, 5.1.3: the same host, or a host name (not an address) ending in "." + domain.
    const bool matches = host == domain || (!host_only && !IsAddress(host) && host.size() > domain.size() &&
                                            host.ends_with("." + domain));
    if (!matches) continue;
    http::Cookie c;
    c.name = row.name;
    c.value = row.value;
    c.domain = domain;
    c.path = row.path.empty() ? "/" : row.path;
    if (row.expiry >= 1) c.expires = WallTime(std::chrono::seconds(row.expiry));
    c.secure = row.secure;
    c.http_only = row.http_only;
    c.host_only = host_only;
    out.push_back(std::move(c));
  }
  return out;
}

Result<Extraction> ExtractForDomain(StoreReader& reader, const std::string& target_url, WallTime now) {
  auto rows = reader.ReadAll();
  if (!rows.ok()) return rows.error();
  return Extraction{CookiesForURL(*rows, target_url, now), rows->failed};
}

}  // namespace tav::cookies
