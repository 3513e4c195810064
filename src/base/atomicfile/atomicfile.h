// Atomic file replacement and size-limited reading.
//
// Replace() writes the new content to a temporary file in the target's folder, flushes it to
// stable storage (fsync), closes it, renames it over the target and then flushes the folder so
// that the new name is durable. A reader therefore sees either the previous complete file or the
// new complete file, never a mix. On any failure before the rename the temporary file is removed
// and the previous file is untouched. Once the rename succeeded the replacement is done: a folder
// flush that still fails after its retries is written as a "[FILE]" diagnostic line, not returned,
// because the caller's content is already what every reader sees.
//
// Temporary names: the pattern's single '*' is replaced by 16 random lower-case hexadecimal
// digits, so concurrent writers of one target never share a temporary file. Every pattern must
// end in ".tmp" and the default pattern is ".<target name>-*.tmp" (a leading '.' hides it from
// ordinary listings); readers that scan a folder skip names for which IsTempName() is true.
//
// All file-system calls go through the FileSystem seam, so tests can make any step fail.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/errors/errors.h"

namespace tav::atomicfile {

// The steps of a replacement, in order. Only the steps up to kRename can fail a replacement.
enum class Step { kCreate, kWrite, kFlush, kClose, kRename, kFolderFlush };

// "create", "write", "flush", "close", "rename", "folder flush".
std::string_view StepName(Step step);

// The file-system operations a replacement uses. Every operation returns a system error in the
// form "<operation> <path>: <strerror>" (for example "open /d/.x-1f.tmp: Permission denied").
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates `path` exclusively (fails if it exists) for writing with exactly `mode` (the process
  // umask does not apply); returns the descriptor. An existing file gives an error of kind
  // ErrExist().
  virtual Result<int> CreateExclusive(const std::string& path, mode_t mode) = 0;
  // Writes all of `data` (retrying short writes and interruptions).
  virtual Error WriteAll(int fd, std::string_view data, const std::string& path) = 0;
  // Flushes file data and metadata to stable storage.
  virtual Error Sync(int fd, const std::string& path) = 0;
  // Closes the descriptor; it is released even when an error is returned.
  virtual Error Close(int fd, const std::string& path) = 0;
  // Renames `from` onto `to`, replacing `to` atomically.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Flushes the folder itself, making created, renamed and removed names durable.
  virtual Error SyncFolder(const std::string& folder) = 0;
  // Removes a file.
  virtual Error Remove(const std::string& path) = 0;
};

// The real POSIX implementation. Tests derive from it to make single steps fail.
class PosixFileSystem : public FileSystem {
 public:
  Result<int> CreateExclusive(const std::string& path, mode_t mode) override;
  Error WriteAll(int fd, std::string_view data, const std::string& path) override;
  Error Sync(int fd, const std::string& path) override;
  Error Close(int fd, const std::string& path) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error SyncFolder(const std::string& folder) override;
  Error Remove(const std::string& path) override;
};

// A shared, stateless PosixFileSystem.
FileSystem& DefaultFileSystem();

struct Options {
  // Permission bits of the new file, applied exactly.
  mode_t mode = 0600;
  // Temporary-file name pattern: exactly one '*', no '/', ending in ".tmp". Empty: the default
  // ".<target name>-*.tmp".
  std::string temp_pattern;
  // Rename attempts in all (at least 1); between attempts the writer sleeps `rename_retry_delay`
  // on `clock`.
  int rename_attempts = 1;
  Duration rename_retry_delay = std::chrono::milliseconds(10);
  // Folder flush attempts in all (at least 1), made one after the other once the rename is done.
  int folder_flush_attempts = 3;
  Clock* clock = nullptr;    // nullptr: the system clock
  FileSystem* fs = nullptr;  // nullptr: DefaultFileSystem()
};

// What went wrong in a failed replacement, for callers that word each step's failure themselves.
struct Failure {
  Step step = Step::kCreate;
  // The system error of that step (the last one for repeated renames).
  Error cause;
  // Removing the temporary file failed as well (rare); no error otherwise.
  Error cleanup;
};

// Replaces the file at `path` with `data` atomically. The folder must exist. On failure the
// error wraps the cause and reads "create temporary file for <path>: <cause>" (likewise "write",
// "flush" and "close") or "rename temporary file onto <path>: <cause>"; `failure` (when given)
// receives the details.
//
// The folder flush comes after the rename: the target then already holds the new content, so a
// flush that fails every attempt does not fail the call (reporting failure would make the caller
// believe the previous content is still in place). It is written as the diagnostic line
// "---> [FILE] flush folder of <path>: <cause> (the new content is in place; it may not survive a
// power loss)".
Error Replace(const std::string& path, std::string_view data, const Options& options = {}, Failure* failure = nullptr);

// True when `file_name` (a name, not a path) is a temporary file of a replacement in progress or
// interrupted by a crash: it ends in ".tmp".
bool IsTempName(std::string_view file_name);

// Reads the whole file at `path` if it holds at most `max_bytes` bytes; a larger file gives an
// error of kind ErrTooLarge() (after reading no more than max_bytes + 1 bytes). A missing file
// gives an error of kind ErrNotExist().
Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes);

// As ReadFile, but only a regular file that `path` names itself: a symbolic link (even one to a
// regular file), a folder, a FIFO, a device or a socket gives an error of kind ErrNotRegular()
// without the link being followed, and without blocking on a FIFO.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes);

const Error& ErrNotExist();    // "file does not exist"
const Error& ErrExist();       // "file already exists"
const Error& ErrTooLarge();    // "file too large"
const Error& ErrNotRegular();  // "not a regular file"

}  // namespace tav::atomicfile
