// HTML debug dumps of the enrollment run: written only when TAVOLENDA_DEBUG_DUMPS is exactly
// "1", into the temporary directory, readable and writable by the owner only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "enroll/enroll.h"

namespace tav::enroll {

namespace {

// Writes bytes into an owner-only regular file. The temporary directory is shared, so the file
// is never reached through a symbolic link and never one that belongs to someone else.
bool WriteOwnerOnly(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::fchmod(fd, 0600) == 0 &&
            ::ftruncate(fd, 0) == 0;
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

std::filesystem::path debugDumpPath(const environment::Profile& profile, std::string_view name,
                                    const environment::EnvReader& env) {
  auto path = environment::DebugDumpFile(profile, name, env ? env : environment::ProcessEnv());
  return path.ok() ? *path : std::filesystem::path();
}

std::filesystem::path debugDumpPath(std::string_view name) {
  return debugDumpPath(environment::BuildProfile(), name, environment::ProcessEnv());
}

std::pair<std::filesystem::path, bool> writeDebugDump(const environment::Profile& profile, std::string_view name,
                                                      std::string_view bytes, const environment::EnvReader& env) {
  const environment::EnvReader& read = env ? env : environment::ProcessEnv();
  if (read(kDebugDumpSwitch) != "1") return {std::filesystem::path(), false};
  std::filesystem::path path = debugDumpPath(profile, name, read);
  if (path.empty()) return {path, false};
  const bool written = WriteOwnerOnly(path, bytes);
  return {path, written};
}

std::pair<std::filesystem::path, bool> writeDebugDump(std::string_view name, std::string_view bytes) {
  return writeDebugDump(environment::BuildProfile(), name, bytes, environment::ProcessEnv());
}

Error ClearDebugDumps(const environment::Profile& profile, const environment::EnvReader& env) {
  std::vector<Error> errs;
  for (std::string_view name : {kDumpPage, kDumpSubmitSource, kDumpSubmitResult}) {
    const std::filesystem::path path = debugDumpPath(profile, name, env);
    if (path.empty()) continue;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      errs.push_back(Errorf("remove debug dump %s: %w", path.string(), Error::New(ec.message())));
    }
  }
  return Join(std::move(errs));
}

Error ClearDebugDumps() { return ClearDebugDumps(environment::BuildProfile(), environment::ProcessEnv()); }

}  // namespace tav::enroll
