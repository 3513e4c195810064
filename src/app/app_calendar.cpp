// The enrollment calendar file: saved where the student chooses, or handed to the desktop's
// calendar application through a per-user cache folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "calendaraccount/calendaraccount.h"

namespace tav::app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSaveTitle = "Tavolenda · Kalender / Calendar";
constexpr const char* kOpenFolder = "calendar-open";
constexpr const char* kOpenPrefix = "tavolenda-calendar-";
constexpr const char* kOpenSuffix = ".ics";
constexpr auto kOpenFileLifetime = std::chrono::hours(24);

// An absolute path whose extension (from the last dot after the last slash or backslash) is
// ".ics" in any letter case.
bool IcsPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  const std::size_t sep = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return false;
  const std::string ext = path.substr(dot);
  if (ext.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(ext[i])) != ".ics"[i]) return false;
  }
  return true;
}

// Creates `dir` and its missing parents with mode 0700 (an existing folder is taken as it is).
Error MakeFolders(const fs::path& dir) {
  fs::path p;
  for (const auto& part : dir) {
    p /= part;
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("create folder %q: %s", p.string(), std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Errorf("create folder %q: not a folder", dir.string());
  return Error();
}

// Removes the calendar files of earlier opens that are more than a day old (regular files only,
// links are not followed); what cannot be removed stays.
void RemoveOldOpenFiles(const fs::path& dir, WallTime now) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kOpenPrefix) || !name.ends_with(kOpenSuffix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const WallTime modified = WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified < now - kOpenFileLifetime) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// A new file "tavolenda-calendar-XXXXXX.ics" in `dir` holding `text`; removed again on failure.
Result<std::string> WriteOpenFile(const fs::path& dir, const std::string& text) {
  std::string name = (dir / (std::string(kOpenPrefix) + "XXXXXX" + kOpenSuffix)).string();
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  const int fd = ::mkstemps(buf.data(), 4);
  if (fd < 0) return Errorf("create calendar file in %q: %s", dir.string(), std::strerror(errno));
  const std::string path(buf.data());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Errorf("write %q: %s", path, std::strerror(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(path.c_str());
    return Errorf("close %q: %s", path, std::strerror(saved));
  }
  return path;
}

}  // namespace

std::shared_ptr<ShellContext> App::ShellContextNow() {
  std::lock_guard<std::mutex> g(ctx_mu_);
  return ctx_;
}

Result<App::CalendarSaveResult> App::SaveEnrollmentCalendar(const std::string& ics, const std::string& file_name) {
  std::shared_ptr<ShellContext> ctx = ShellContextNow();
  if (!ctx || !ctx->dialogs) return Error::New("calendar save unavailable");
  if (Error e = calendaraccount::ValidateEnrollmentCalendar(ics, clock_.Now().wall)) return e;
  platform::SaveFileOptions options;
  options.title = kSaveTitle;
  options.default_filename =
      calendaraccount::IsSuggestedFileName(file_name) ? file_name : calendaraccount::kDefaultFileName;
  options.filters = {{"iCalendar (*.ics)", {"*.ics"}}};
  options.create_folders = true;
  options.show_hidden = false;
  auto chosen = ctx->dialogs->SaveFile(options);
  if (!chosen.ok()) return Error::New("calendar save dialog failed");
  if (!chosen->has_value() || (*chosen)->empty()) return CalendarSaveResult{false, true};
  const std::string path = **chosen;
  if (!IcsPath(path)) return Error::New("choose an .ics calendar file");
  // Time passed while the dialog was open.
  if (Error e = calendaraccount::ValidateEnrollmentCalendar(ics, clock_.Now().wall)) return e;
  atomicfile::Options write;
  write.mode = 0644;
  write.temp_pattern = ".tavolenda-calendar-*.tmp";
  write.clock = &clock_;
  if (Error e = atomicfile::Replace(path, ics, write)) return Error::New("calendar file could not be saved");
  return CalendarSaveResult{true, false};
}

Result<bool> App::OpenEnrollmentCalendar(const std::string& ics, const std::string& /*file_name*/,
                                         const std::string& destination) {
  if (!ShellContextNow()) return Error::New("calendar_native_required");
  if (destination != "default" && destination != "apple" && destination != "outlook") {
    return Error::New("calendar_destination_invalid");
  }
  const WallTime now = clock_.Now().wall;
  if (Error e = calendaraccount::ValidateEnrollmentCalendar(ics, now)) return e;
  auto cache = environment::UserCacheDir(env_);
  if (!cache.ok()) return Error::New("calendar_cache_unavailable");
  const fs::path dir = *cache / profile_.data_directory / kOpenFolder;
  if (Error e = MakeFolders(dir)) return e;
  RemoveOldOpenFiles(dir, now);
  // Neither has a launcher on this system: no file is written for them.
  if (destination == "apple") return Error::New("calendar_apple_requires_macos");
  if (destination == "outlook") return Error::New("calendar_app_unavailable");
  auto path = WriteOpenFile(dir, ics);
  if (!path.ok()) return path.error();
  if (Error e = desktop->OpenFile(*path)) {
    ::unlink(path->c_str());
    return Error::New("calendar_app_unavailable");
  }
  return true;
}

}  // namespace tav::app
