// HTML debug dumps of the enrollment run: written only when TAVOLENDA_DEBUG_DUMPS is exactly
// "1", into the temporary directory, readable and writable by the owner only.
#include <system_error>

#include "base/privatefs/privatefs.h"
#include "enroll/enroll.h"

namespace tav::enroll {

std::filesystem::path DebugDumpPath(const environment::Profile& profile, std::string_view name,
                                    const environment::EnvReader& env) {
  auto path = environment::DebugDumpFile(profile, name, env ? env : environment::ProcessEnv());
  return path.ok() ? *path : std::filesystem::path();
}

std::filesystem::path DebugDumpPath(std::string_view name) {
  return DebugDumpPath(environment::BuildProfile(), name, environment::ProcessEnv());
}

std::pair<std::filesystem::path, bool> WriteDebugDump(const environment::Profile& profile, std::string_view name,
                                                      std::string_view bytes, const environment::EnvReader& env) {
  const environment::EnvReader& read = env ? env : environment::ProcessEnv();
  if (read(kDebugDumpSwitch) != "1") return {std::filesystem::path(), false};
  std::filesystem::path path = DebugDumpPath(profile, name, read);
  if (path.empty()) return {path, false};
  // The temporary directory is shared: never through a link, never another user's file.
  const bool written = !privatefs::WritePrivateFile(path, bytes);
  return {path, written};
}

std::pair<std::filesystem::path, bool> WriteDebugDump(std::string_view name, std::string_view bytes) {
  return WriteDebugDump(environment::BuildProfile(), name, bytes, environment::ProcessEnv());
}

Error ClearDebugDumps(const environment::Profile& profile, const environment::EnvReader& env) {
  std::vector<Error> errs;
  for (std::string_view name : {kDumpPage, kDumpSubmitSource, kDumpSubmitResult}) {
    const std::filesystem::path path = DebugDumpPath(profile, name, env);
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
