/*
 * Exercises cookie reading at two levels: CookiesForURL on rows built in memory, and the SQLite
 * reader on real stores written into a fresh temporary folder. The store tests write the engine's
 * table with sqlite3, read it through NewSqliteStoreReader, and then check the cookies or the
 * error prefix. They also check that no working copy or side file remains, and that the live
 * store's bytes and modification time are unchanged. Fixed Unix seconds give a now with one expiry
 * after it and one before it.
 */
#include "cookies/cookies.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tav::cookies {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// All expiries are compared with this: kFuture lies after it, so such rows are live, and kPast
// lies before it, so CookiesForURL skips them.
const WallTime kNow = WallTime(seconds(1'800'000'000));
const std::int64_t kFuture = 1'900'000'000;
const std::int64_t kPast = 1'700'000'000;

// A fresh private folder (mkdtemp: 0700) holding the engine's data folder and the working copy.
class Folder {
 public:
  // The data folder is made owner-only so that the reader's ownership and write checks accept it
  // whatever the umask; tests that want a refused folder change it afterwards.
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "tav-cookies-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directory(Data());
    fs::permissions(Data(), fs::perms::owner_all);
  }
  // Removes the whole tree, including any link or stale copy a test planted inside it.
  ~Folder() { fs::remove_all(root_); }
  fs::path Data() const { return root_ / "webview"; }
  fs::path store() const { return Data() / platform::kCookieStoreFile; }
  fs::path Copy() const { return root_ / "copy.db"; }
  const fs::path& Root() const { return root_; }

 private:
  fs::path root_;
};

// A store in the engine's schema with the given rows (SQL value lists).
void WriteStore(const fs::path& file, const std::vector<std::string>& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The columns stand in a different order from the reader's SELECT and include some it never
  // reads, so a row only comes back right when columns are picked by name.
  std::string sql =
      "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path TEXT, expiry "
      "INTEGER, lastAccessed INTEGER, isSecure INTEGER, isHttpOnly INTEGER, sameSite INTEGER);";
  for (const auto& r : rows) {
    sql += "INSERT INTO moz_cookies (name, value, host, path, expiry, isSecure, isHttpOnly) VALUES (" + r + ");";
  }
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
  // Owner read and write only, so the store passes the reader's refusal of files that others may
  // write.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// symlink_status makes a dangling link at the copy's name count as present, so a link left behind
// fails this check too.
bool CopyGone(const Folder& f) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (fs::exists(fs::symlink_status(f.Copy().string() + suffix))) return false;
  }
  return true;
}

std::vector<std::string> Names(const std::vector<http::Cookie>& cookies) {
  std::vector<std::string> out;
  for (const auto& c : cookies) out.push_back(c.name);
  return out;
}

TEST(CookiesForURLTest, DomainMatchOnTheHostName) {
  StoreRows rows;
  // Unless given, every row has value "v", path "/" and expiry kFuture, with Secure and HttpOnly
  // set.
  auto row = [&](std::string host, std::string name, std::string value = "v", std::int64_t expiry = kFuture) {
    rows.rows.push_back(StoredCookie{std::move(host), std::move(name), std::move(value), "/", expiry, true, true});
  };
  row(".example.org", "parent");
  row("lpis.example.org", "host_only");
  row(".LPIS.Example.ORG", "any_case");
  row(".lpis.example.org", "session", "v", 0);
  row("other.org", "other");
  row(".notexample.org", "look_alike");
  // ".ample.org" fails because "lpis.example.org" ends with "xample.org" but not with
  // ".ample.org"; ".notexample.org" fails the same way.
  row(".ample.org", "suffix_only");
  row(".lpis.example.org.evil.test", "prefix");
  row("example.org", "parent_host_only");
  row("sub.lpis.example.org", "child");
  // The empty value and the kPast expiry are skipped for every URL, although their hosts match.
  row(".lpis.example.org", "empty", "");
  row(".lpis.example.org", "expired", "v", kPast);

  struct Case {
    std::string url;
    std::vector<std::string> want;
  };
  // For lpis.example.org, ".example.org" matches as a domain suffix, the host-only row and the
  // lower-cased "any_case" match exactly, and the row with expiry 0 is kept; "child" and
  // "parent_host_only" are host-only rows of other names.
  const std::vector<std::string> lpis = {"parent", "host_only", "any_case", "session"};
  // A host in the query string, a missing scheme, a javascript scheme and the empty string all
  // give no cookies: only the parsed host of an http or https URL counts.
  const Case cases[] = {
      {"https://lpis.example.org/kdcs/SP", lpis},
      {"https://LPIS.example.org:8443/", lpis},  // any case, the port does not count
      {"http://lpis.example.org", lpis},
      {"https://example.org/", {"parent", "parent_host_only"}},
      {"https://evil.test/?lpis.example.org", {}},
      {"lpis.example.org", {}},
      {"javascript:lpis.example.org", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Names(CookiesForURL(rows, c.url, kNow)), c.want);
  }

  // Row order is kept, so kept[0] is "parent": its domain has lost the leading dot, and kept[2]
  // shows a domain lower-cased from ".LPIS.Example.ORG".
  auto kept = CookiesForURL(rows, "https://lpis.example.org/", kNow);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].domain, "example.org");
  EXPECT_FALSE(kept[0].host_only);
  EXPECT_EQ(kept[0].expires, WallTime(seconds(kFuture)));
  EXPECT_TRUE(kept[0].secure && kept[0].http_only);
  EXPECT_TRUE(kept[1].host_only);
  EXPECT_EQ(kept[2].domain, "lpis.example.org");
  EXPECT_FALSE(kept[3].expires.has_value()) << "expiry below 1 is a session cookie";
}

TEST(CookiesForURLTest, AnAddressMatchesOnlyItself) {
  StoreRows rows;
  rows.rows.push_back(StoredCookie{"127.0.0.1", "own", "v", "/", kFuture, false, true});
  rows.rows.push_back(StoredCookie{".0.0.1", "suffix", "v", "/", kFuture, false, true});
  EXPECT_EQ(Names(CookiesForURL(rows, "http://127.0.0.1:18480/", kNow)), std::vector<std::string>{"own"});
}

TEST(SqliteStoreTest, ReadsThroughAPrivateCopyThatIsGoneAfterwards) {
  Folder f;
  // "broken" fails for its NULL host and "typed" for a text expiry, which the INTEGER column keeps
  // as text, so failed is 2; "other" is read but does not match.
  WriteStore(f.store(), {
                            "'LPIS_SID', 's3cret', 'lpis.example.org', '/', " + std::to_string(kFuture) + ", 1, 1",
                            "'wu_idp', 'idp', '.example.org', '/idp', " + std::to_string(kFuture) + ", 1, 1",
                            "'broken', 'v', NULL, '/', 0, 0, 0",                    // no host: a failed row
                            "'typed', 'v', 'lpis.example.org', '/', 'soon', 0, 0",  // expiry not a number
                            "'other', 'v', 'other.org', '/', 0, 0, 0",
                        });
  const std::string before = Bytes(f.store());
  const auto stamp = fs::last_write_time(f.store());

  std::optional<unsigned> mode;
  // on_copied runs before the query, while the copy still exists, so its permission bits can be
  // seen here.
  SqliteStoreOptions o{f.Data(), f.Copy(), [&](const fs::path& copy) {
                         struct stat st {};
                         ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
                         mode = st.st_mode & 07777;
                       }};
  auto reader = NewSqliteStoreReader(o);
  auto got = ExtractForDomain(*reader, "https://lpis.example.org/kdcs/SP", kNow);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Names(got->cookies), (std::vector<std::string>{"LPIS_SID", "wu_idp"}));
  EXPECT_EQ(got->cookies[0].value, "s3cret");
  EXPECT_EQ(got->cookies[1].path, "/idp");
  EXPECT_EQ(got->failed, 2) << "bad rows are counted, the others survive";
  EXPECT_EQ(mode, 0600u);
  EXPECT_TRUE(CopyGone(f));
  EXPECT_EQ(Bytes(f.store()), before) << "the live file is never written";
  EXPECT_EQ(fs::last_write_time(f.store()), stamp);

  // A copy left behind by an ended process does not stop the next read.
  std::ofstream(f.Copy()) << "stale";
  // RemoveCopy unlinks the stale file before the exclusive creation, so the leftover does not make
  // O_EXCL fail.
  EXPECT_TRUE(reader->ReadAll().ok());
  EXPECT_TRUE(CopyGone(f));
}

TEST(SqliteStoreTest, BadStoresAreClearErrorsAndLeaveNoCopy) {
  struct Case {
    std::string what;
    std::function<void(const Folder&)> make;
    std::string prefix;  // the error begins with it
  };
  const Case cases[] = {
      {"missing", [](const Folder&) {}, "opening cookie database: "},
      {"damaged",
       [](const Folder& f) {
         // Plain text bytes copy fine and the immutable open succeeds, so SQLite first complains
         // when the query is prepared.
         std::ofstream(f.store()) << std::string(4096, 'x');
         fs::permissions(f.store(), fs::perms::owner_read | fs::perms::owner_write);
       },
       "querying cookies table: file is not a database"},
      {"another table",
       [](const Folder& f) {
         sqlite3* db = nullptr;
         sqlite3_open(f.store().c_str(), &db);
         // A valid database without moz_cookies fails at prepare, not at open.
         sqlite3_exec(db, "CREATE TABLE cookies (host_key TEXT);", nullptr, nullptr, nullptr);
         sqlite3_close(db);
         fs::permissions(f.store(), fs::perms::owner_read | fs::perms::owner_write);
       },
       "querying cookies table: no such table: moz_cookies"},
      {"store is a link",
       [](const Folder& f) {
         WriteStore(f.Root() / "planted.sqlite", {"'a', 'v', 'lpis.example.org', '/', 0, 0, 0"});
         // lstat of the store name sees the link itself, so it is refused before anything is
         // opened.
         fs::create_symlink(f.Root() / "planted.sqlite", f.store());
       },
       "opening cookie database: refusing file "},
      {"store writable by others",
       [](const Folder& f) {
         WriteStore(f.store(), {});
         fs::permissions(f.store(), fs::perms::group_write, fs::perm_options::add);
       },
       "opening cookie database: refusing file "},
      {"folder is a link",
       [](const Folder& f) {
         fs::create_directory(f.Root() / "elsewhere");
         fs::permissions(f.Root() / "elsewhere", fs::perms::owner_all);
         WriteStore(f.Root() / "elsewhere" / platform::kCookieStoreFile, {});
         fs::remove(f.Data());
         // The data folder's name becomes a link to a folder that would pass every check; lstat
         // still refuses the link.
         fs::create_directory_symlink(f.Root() / "elsewhere", f.Data());
       },
       "opening cookie database: refusing folder "},
      {"folder writable by others",
       [](const Folder& f) {
         WriteStore(f.store(), {});
         fs::permissions(f.Data(), fs::perms::others_write, fs::perm_options::add);
       },
       "opening cookie database: refusing folder "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    c.make(f);
    auto reader = NewSqliteStoreReader({f.Data(), f.Copy(), nullptr});
    auto got = reader->ReadAll();
    ASSERT_FALSE(got.ok());
    // rfind from position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(got.error().Message().rfind(c.prefix, 0), 0u) << got.error().Message();
    // This also holds for failures after the copy exists, such as "damaged", because ReadAll's
    // cleanup runs on every return.
    EXPECT_TRUE(CopyGone(f));
  }
}

TEST(SqliteStoreTest, AStoreOfAnotherUserIsRefused) {
  // Handing a file to another owner needs root, so elsewhere the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a file to another user";
  Folder f;
  WriteStore(f.store(), {"'a', 'v', 'lpis.example.org', '/', 0, 0, 0"});
  ASSERT_EQ(::chown(f.store().c_str(), 4242, 4242), 0);
  auto got = NewSqliteStoreReader({f.Data(), f.Copy(), nullptr})->ReadAll();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("it belongs to another user"), std::string::npos) << got.error().Message();
}

TEST(SqliteStoreTest, APlantedCopyIsNeverWrittenThrough) {
  Folder f;
  WriteStore(f.store(), {"'a', 'v', 'lpis.example.org', '/', 0, 0, 0"});
  const fs::path victim = f.Root() / "victim";
  std::ofstream(victim) << "keep";
  // A link at the copy's name points to an outside file: RemoveCopy unlinks the link, and O_EXCL
  // with O_NOFOLLOW then creates a new file, so the victim keeps "keep".
  fs::create_symlink(victim, f.Copy());
  auto got = NewSqliteStoreReader({f.Data(), f.Copy(), nullptr})->ReadAll();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Bytes(victim), "keep");
  EXPECT_TRUE(CopyGone(f));
}

}  // namespace
}  // namespace tav::cookies
