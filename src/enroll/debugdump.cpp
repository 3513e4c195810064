// HTML debug dumps of the enrollment run: written only when TAVOLENDA_DEBUG_DUMPS is exactly
// "1", into the temporary directory, readable and writable by the owner only.
#include <system_error>
#include <vector>

#include "base/diag/diag.h"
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
    // The temporary directory is shared: a link is removed, never followed, and another user's
    // file of that name is not ours (reported, never an error that would block a reset forever).
    Result<privatefs::Removal> removed = privatefs::RemoveOwned(path);
    if (!removed.ok()) {
      errs.push_back(Errorf("remove debug dump %s: %w", path.string(), removed.error()));
    } else if (*removed == privatefs::Removal::kNotOurs) {
      diag::Line("RESET", "debug dump " + path.string() + " belongs to another user; left in place");
    }
  }
  return Join(std::move(errs));
}
Error ClearDebugDumps() { return ClearDebugDumps(environment::BuildProfile(), environment::ProcessEnv()); }

}  // namespace tav::enroll
