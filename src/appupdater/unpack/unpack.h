// Installs a release archive (gzip-compressed tar) into the per-user layout: unpacks it from an
// open descriptor into <root>/versions/.incoming-<random>, refuses anything but folders and
// regular files under one top folder named after the release version, checks the signed install
// record against what was unpacked, sets the modes, flushes, renames the folder to
// versions/X.Y.Z and switches <root>/current by renaming a new symbolic link over it.
//
// Refused with "unsafe update archive: <what>": absolute names, "." or ".." components, links,
// devices, FIFOs and sockets, setuid/setgid/sticky bits, duplicate names, more than kMaxEntries
// entries, a file over kMaxFileBytes, over kMaxTotalBytes in all (declared or read), a name
// outside the top folder.
// Every step works relative to open folder descriptors and never follows a symbolic link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "appupdater/appupdater.h"
#include "base/errors/errors.h"

namespace tav::appupdater {

inline constexpr int kMaxEntries = 256;
inline constexpr std::int64_t kMaxFileBytes = std::int64_t{512} << 20;
inline constexpr std::int64_t kMaxTotalBytes = std::int64_t{1} << 30;

struct UnpackLimits {
  int entries = kMaxEntries;
  std::int64_t file_bytes = kMaxFileBytes;
  std::int64_t total_bytes = kMaxTotalBytes;
};

struct UnpackRequest {
  std::string public_key;  // raw 32 bytes
  RecordExpectation want;  // environment, version, executable
  UnpackLimits limits;     // the defaults unless a test needs small ones
};

struct Unpacked {
  std::string incoming;            // the folder's name inside `versions_dir` (".incoming-<hex>")
  std::vector<std::string> files;  // relative paths of the regular files, the record included, sorted
};

// Unpacks the archive read from `archive_fd` (from its start) into a new folder
// ".incoming-<random>" in `versions_dir`: the content of the archive's top folder, directories
// 0755, the executable and files carrying an execute bit 0755, other files 0644, every file and
// folder flushed to stable storage. On any failure the new folder is removed again.
Result<Unpacked> UnpackToIncoming(int archive_fd, const std::filesystem::path& versions_dir,
                                  const UnpackRequest& request);

// Renames versions/<incoming> to versions/<version> (which must not exist yet), then points
// <root>/current at it (see SwitchCurrent). The incoming folder is removed when the rename fails.
Error InstallIncoming(const std::filesystem::path& root, const std::string& incoming, const std::string& version);

// Makes <root>/current a symbolic link with the text "versions/<version>" by renaming a freshly
// made link over it, and flushes <root>.
Error SwitchCurrent(const std::filesystem::path& root, const std::string& version);

}  // namespace tav::appupdater
