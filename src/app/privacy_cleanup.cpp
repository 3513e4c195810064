// The local data reset: when a student signs out for good or deletes their account, everything of
// theirs on this computer goes (armed plan, portal login and cookies, catalog and its cache,
// secure values, debug dumps, the cookie working copy, their run journal). What cannot go while
// the web engine runs (its data folder) is scheduled for the next start. A marker names the
// student until every step has succeeded, so that a crash or a failed step resumes the same
// student's reset and no other student's reset starts meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/atomicfile/atomicfile.h"
#include "base/diag/diag.h"
#include "base/privatefs/privatefs.h"
#include "base/text/text.h"

namespace tav::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxCleanupUser = 256;
constexpr Duration kBrowserShutdownLimit = std::chrono::seconds(3);

// Removes the temporary files "cleanup-*.tmp" that interrupted marker writes left in `dir`.
void RemoveCleanupLeftovers(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("cleanup-", 0) != 0 || name.size() < 12 || name.substr(name.size() - 4) != ".tmp") continue;
    std::error_code rm;
    if (!fs::remove(it->path(), rm) && rm) diag::Line("RESET", "remove " + it->path().string() + ": " + rm.message());
  }
}

}  // namespace

Error SavePendingLocalCleanup(const fs::path& path, std::string_view user_id) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Errorf("create %s: %s", dir.string(), ec.message());
    fs::permissions(dir, fs::perms::owner_all, ec);
    if (ec) return Errorf("create %s: %s", dir.string(), ec.message());
  }
  std::string temp = (dir / "cleanup-XXXXXX.tmp").string();
  const int fd = ::mkstemps(temp.data(), 4);
  if (fd < 0) return Errorf("create temporary file in %s: %s", dir.string(), std::strerror(errno));
  std::vector<Error> errs;
  std::size_t done = 0;
  while (done < user_id.size()) {
    const ssize_t n = ::write(fd, user_id.data() + done, user_id.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errs.push_back(Errorf("write %s: %s", temp, std::strerror(errno)));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (errs.empty() && ::fsync(fd) != 0) errs.push_back(Errorf("flush %s: %s", temp, std::strerror(errno)));
  if (::close(fd) != 0) errs.push_back(Errorf("close %s: %s", temp, std::strerror(errno)));
  if (errs.empty() && ::rename(temp.c_str(), path.c_str()) != 0) {
    errs.push_back(Errorf("rename %s onto %s: %s", temp, path.string(), std::strerror(errno)));
  }
  // Gone after a rename; removed on every failure.
  ::unlink(temp.c_str());
  if (errs.empty()) {
    // The marker's folder entry survives a power loss.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
  }
  return Join(std::move(errs));
}

Result<fs::path> App::PendingLocalCleanupPath() const { return environment::PendingAccountCleanupFile(profile_, env_); }

Result<fs::path> App::WebViewUserDataPath() const { return environment::WebViewDataDir(profile_, env_); }

void App::BeforeResetStep(int step) {
  if (before_reset_step_) before_reset_step_(step);
}

Error App::ClearCourseCatalog() {
  CancelCourseCatalogRefresh();
  // The start lock once a catalog read has ended, then the catalog's own lock.
  auto start = LockCampusStart();
  std::lock_guard<std::mutex> g(catalog_mu_);
  course_catalog_ = lvcatalog::CatalogResult{};
  std::string dir = catalog_cache_dir_ ? *catalog_cache_dir_ : "";
  if (dir.empty()) {
    auto fallback = environment::CatalogCacheDir(profile_, env_);
    if (!fallback.ok()) return fallback.error();
    dir = fallback->string();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Errorf("remove %s: %s", dir, ec.message());
  return {};
}

Error App::RemoveCookieCopy() {
  std::string copy = cookie_copy_file_ ? *cookie_copy_file_ : "";
  if (copy.empty()) {
    auto path = environment::CookieCopyFile(profile_, env_);
    if (!path.ok()) return path.error();
    copy = path->string();
  }
  // An extraction in progress finishes first.
  std::lock_guard<std::mutex> g(cookie_mu_);
  std::vector<Error> errs;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = copy + suffix;
    Result<privatefs::Removal> removed = privatefs::RemoveOwned(file);
    if (!removed.ok()) {
      errs.push_back(removed.error());
    } else if (*removed == privatefs::Removal::kNotOurs) {
      diag::Line("RESET", file + " belongs to another user; left in place");
    }
  }
  return Join(std::move(errs));
}

void App::ClearWebEngineCookies() {
  std::function<void(std::function<void(Error)>)> clear;
  {
    std::lock_guard<std::mutex> g(ctx_mu_);
    if (ctx_) clear = ctx_->clear_web_cookies;
  }
  if (!clear) return;
  // The main window shares the engine's cookies; its next pages see none. Not awaited: the data
  // folder itself goes at the next start.
  clear([](Error err) {
    if (err) {
      diag::Line("RESET", "clear web view cookies: " + err.Message());
    } else {
      diag::Line("RESET", "web view cookies cleared");
    }
  });
}

Error App::ClearLocalTraces(const std::string& user_id) {
  std::lock_guard<std::mutex> cleanup(cleanup_mu_);

  // 1. The marker: a reset in progress is resumed with its student; a new one is recorded first.
  BeforeResetStep(1);
  Result<fs::path> marker = PendingLocalCleanupPath();
  if (!marker.ok()) return marker.error();
  std::string user = user_id;
  Result<std::string> pending = atomicfile::ReadRegularFile(marker->string(), kMaxCleanupUser);
  if (!pending.ok() && pending.error().Is(atomicfile::ErrNotExist())) {
    if (user.empty()) return {};
    if (text::TrimSpace(user) != user || user.size() > kMaxCleanupUser) {
      return Error::New("invalid account cleanup user");
    }
    if (Error e = SavePendingLocalCleanup(*marker, user)) return Errorf("persist account cleanup: %w", e);
  } else if (!pending.ok() && !pending.error().Is(atomicfile::ErrTooLarge())) {
    return pending.error();
  } else {
    if (!pending.ok() || text::TrimSpace(*pending).empty()) return Error::New("invalid pending account cleanup");
    if (!user.empty() && user != *pending) return Error::New("another account cleanup is pending");
    user = *pending;
  }

  std::vector<Error> errs;

  // 2. Calendar account connections: none are made by this build.
  BeforeResetStep(2);

  // 3. The armed or running plan leaves the state, and the portal cookies of the HTTP client go.
  BeforeResetStep(3);
  std::shared_ptr<EnrollmentRun> run = plans.TakeActive();
  if (http_client) http_client->ClearCookies();

  // 4. Its end is taken here, so none of its own endings runs: no entry, no event.
  BeforeResetStep(4);
  if (run) run->Finish([&run] { run->Cancel(); });

  // 5. The background portal browser, then the running engine's cookies.
  BeforeResetStep(5);
  if (lpis) lpis->ShutdownAndWait(kBrowserShutdownLimit);
  ClearWebEngineCookies();

  // 6. The catalog in memory and its cache.
  BeforeResetStep(6);
  if (Error e = ClearCourseCatalog()) errs.push_back(Errorf("clear course catalog: %w", e));

  // 7. The secure values.
  BeforeResetStep(7);
  {
    std::lock_guard<std::mutex> g(calendar_store_mu);
    if (Error e = secure_store->Clear()) errs.push_back(std::move(e));
  }

  // 8. Debug dumps.
  BeforeResetStep(8);
  if (Error e = enroll::ClearDebugDumps(profile_, env_)) errs.push_back(std::move(e));

  // 9. The cookie store's working copy and its side files.
  BeforeResetStep(9);
  if (Error e = RemoveCookieCopy()) errs.push_back(Errorf("remove cookie database copy: %w", e));

  // 10. The web views' data folder goes at the next start.
  BeforeResetStep(10);
  {
    Error err;
    Result<fs::path> reset = environment::WebViewResetMarkerFile(profile_, env_);
    if (!reset.ok()) {
      err = reset.error();
    } else {
      std::error_code ec;
      fs::create_directories(reset->parent_path(), ec);
      atomicfile::Options options;
      options.mode = 0600;
      err = atomicfile::Replace(reset->string(), "pending\n", options);
    }
    if (err) errs.push_back(Errorf("schedule WebView profile reset: %w", err));
  }

  // 11. The student's run journal.
  BeforeResetStep(11);
  if (!user.empty()) {
    if (Error e = journal->ClearForUser(user)) errs.push_back(Errorf("clear enrollment journal: %w", e));
  }

  // 12. Done only when everything succeeded; otherwise the marker stays for the next call.
  BeforeResetStep(12);
  if (!errs.empty()) return Join(std::move(errs));
  std::error_code ec;
  if (!fs::remove(*marker, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("finish account cleanup: %w", Error::New(ec.message()));
  }
  RemoveCleanupLeftovers(marker->parent_path());
  return {};
}

// ---- Start-up removal of the web views' data folder -------------------------------------------

namespace {

// Opens (creating it owner-only) the lock file; -1 with errno on failure.
int OpenLockFile(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  return ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The marker is the user's own regular file (never through a link).
bool OwnMarker(const fs::path& marker) {
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    diag::Line("RESET", marker.string() + " is not the user's own regular file; ignored");
    return false;
  }
  return true;
}

}  // namespace

void CleanupPendingWebViewProfile(const environment::Profile& profile, const environment::EnvReader& env) {
  Result<fs::path> marker = environment::WebViewResetMarkerFile(profile, env);
  Result<fs::path> folder = environment::WebViewDataDir(profile, env);
  Result<fs::path> base = environment::WebViewBaseDir(env);
  Result<fs::path> lock_file = environment::WebViewLockFile(profile, env);
  if (!marker.ok() || !folder.ok() || !base.ok() || !lock_file.ok()) return;
  if (!OwnMarker(*marker)) return;

  // Only the folder the profile names, directly in its base folder.
  const fs::path clean_folder = folder->lexically_normal();
  if (clean_folder.parent_path() != base->lexically_normal() ||
      clean_folder.filename() != profile.TempName("tavolenda-webview-auth")) {
    diag::Line("RESET", "web view data folder " + folder->string() + " is not where it belongs; left");
    return;
  }

  // Files that a running instance has open would only lose their names: delete only while no
  // other instance uses the folder.
  const int lock = OpenLockFile(*lock_file);
  if (lock < 0) {
    diag::Line("RESET", "open " + lock_file->string() + ": " + std::strerror(errno) + "; web view data kept");
    return;
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    diag::Line("RESET", "another instance uses the web view data; its removal waits for a later start");
    ::close(lock);
    return;
  }
  Result<privatefs::Removal> removed =
      privatefs::RemoveOwnedTree(clean_folder.parent_path(), clean_folder.filename().string());
  ::close(lock);
  if (!removed.ok()) {
    diag::Line("RESET", "web view data not removed: " + removed.error().Message());
    return;
  }
  std::error_code ec;
  fs::remove(*marker, ec);
  if (ec) {
    diag::Line("RESET", "remove " + marker->string() + ": " + ec.message());
    return;
  }
  diag::Line("RESET", "web view data removed");
}

Result<std::unique_ptr<WebViewLock>> WebViewLock::Hold(const environment::Profile& profile,
                                                       const environment::EnvReader& env) {
  Result<fs::path> file = environment::WebViewLockFile(profile, env);
  if (!file.ok()) return file.error();
  const int fd = OpenLockFile(*file);
  if (fd < 0) return Errorf("open %s: %s", file->string(), std::strerror(errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return Errorf("lock %s: %s", file->string(), std::strerror(err));
  }
  return std::unique_ptr<WebViewLock>(new WebViewLock(fd));
}

WebViewLock::~WebViewLock() { ::close(fd_); }

}  // namespace tav::app
