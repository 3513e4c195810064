#include "base/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/diag/diag.h"
#include "base/token/token.h"

namespace tav::atomicfile {

const Error& ErrNotExist() {
  static const Error kErr = Error::New("file does not exist");
  return kErr;
}

const Error& ErrExist() {
  static const Error kErr = Error::New("file already exists");
  return kErr;
}

const Error& ErrTooLarge() {
  static const Error kErr = Error::New("file too large");
  return kErr;
}

const Error& ErrNotRegular() {
  static const Error kErr = Error::New("not a regular file");
  return kErr;
}

namespace {

// "<op> <path>: <strerror>", of kind ErrNotExist/ErrExist where the errno says so.
Error SysError(std::string_view op, const std::string& path, int err) {
  char buf[256];
  // GNU strerror_r returns the message (possibly not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg = Sprintf("%s %s: %s", op, path, text);
  if (err == ENOENT) return Wrap(ErrNotExist(), std::move(msg));
  if (err == EEXIST) return Wrap(ErrExist(), std::move(msg));
  return Error::New(std::move(msg));
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> RandomSuffix() {
  unsigned char raw[8];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("getrandom", "", errno);
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : raw) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0xF];
  }
  return s;
}

Result<std::string> TempPattern(const std::string& path, const std::string& pattern) {
  if (pattern.empty()) {
    // Keep the name well below the usual 255-byte limit whatever the target's name is.
    return "." + BaseName(path).substr(0, 200) + "-*.tmp";
  }
  auto star = pattern.find('*');
  if (star == std::string::npos || pattern.find('*', star + 1) != std::string::npos ||
      pattern.find('/') != std::string::npos || !IsTempName(pattern)) {
    return Errorf("invalid temporary file pattern %q: needs one '*', no '/' and the suffix \".tmp\"", pattern);
  }
  return pattern;
}

}  // namespace

std::string_view StepName(Step step) {
  switch (step) {
    case Step::kCreate:
      return "create";
    case Step::kWrite:
      return "write";
    case Step::kFlush:
      return "flush";
    case Step::kClose:
      return "close";
    case Step::kRename:
      return "rename";
    case Step::kFolderFlush:
      return "folder flush";
  }
  return "unknown";
}

bool IsTempName(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".tmp";
  return file_name.size() >= kSuffix.size() && file_name.substr(file_name.size() - kSuffix.size()) == kSuffix;
}

// ---- POSIX ----

Result<int> PosixFileSystem::CreateExclusive(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (fd < 0) return SysError("open", path, errno);
  // The umask may have removed bits the caller asked for; set the mode exactly.
  if (::fchmod(fd, mode & 07777) != 0) {
    Error e = SysError("chmod", path, errno);
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  return fd;
}

Error PosixFileSystem::WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    if (n == 0) return SysError("write", path, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error PosixFileSystem::Sync(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return SysError("fsync", path, errno);
  }
  return {};
}

Error PosixFileSystem::Close(int fd, const std::string& path) {
  // On Linux the descriptor is released even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return SysError("close", path, errno);
  return {};
}

Error PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename " + from, to, errno);
  return {};
}

Error PosixFileSystem::SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", folder, errno);
  Error result;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot flush a folder at all; there is nothing more to make durable.
    if (errno != EINVAL && errno != ENOTSUP) result = SysError("fsync", folder, errno);
    break;
  }
  ::close(fd);
  return result;
}

Error PosixFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return {};
}

FileSystem& DefaultFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

// ---- replacement ----

Error Replace(const std::string& path, std::string_view data, const Options& options, Failure* failure) {
  FileSystem& fs = options.fs ? *options.fs : DefaultFileSystem();
  const std::string folder = FolderOf(path);

  Failure f;
  std::string temp;
  auto fail = [&](Step step, Error cause, bool remove_temp) {
    f.step = step;
    f.cause = cause;
    if (remove_temp) f.cleanup = fs.Remove(temp);
    std::string msg;
    switch (step) {
      case Step::kRename:
        msg = Sprintf("rename temporary file onto %s: %s", path, cause.Message());
        break;
      default:
        msg = Sprintf("%s temporary file for %s: %s", StepName(step), path, cause.Message());
    }
    if (failure) *failure = f;
    return Wrap(cause, std::move(msg));
  };

  if (BaseName(path).empty()) return fail(Step::kCreate, Errorf("invalid target path %q", path), false);
  auto pattern = TempPattern(path, options.temp_pattern);
  if (!pattern.ok()) return fail(Step::kCreate, pattern.error(), false);

  // Create: a fresh random name; a name that exists already (practically never) is redrawn.
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    auto suffix = RandomSuffix();
    if (!suffix.ok()) return fail(Step::kCreate, suffix.error(), false);
    std::string name = *pattern;
    name.replace(name.find('*'), 1, *suffix);
    temp = folder == "/" ? "/" + name : folder + "/" + name;
    auto created = fs.CreateExclusive(temp, options.mode);
    if (created.ok()) {
      fd = *created;
      break;
    }
    if (!created.error().Is(ErrExist()) || attempt >= 100) return fail(Step::kCreate, created.error(), false);
  }

  if (Error e = fs.WriteAll(fd, data, temp)) {
    (void)fs.Close(fd, temp);
    return fail(Step::kWrite, e, true);
  }
  if (Error e = fs.Sync(fd, temp)) {
    (void)fs.Close(fd, temp);
    return fail(Step::kFlush, e, true);
  }
  if (Error e = fs.Close(fd, temp)) return fail(Step::kClose, e, true);

  const int attempts = options.rename_attempts < 1 ? 1 : options.rename_attempts;
  Error rename_err;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) {
      Clock& clock = options.clock ? *options.clock : SystemClock();
      (void)Sleep(Token::Background(clock), options.rename_retry_delay);
    }
    rename_err = fs.Rename(temp, path);
    if (!rename_err) break;
  }
  if (rename_err) return fail(Step::kRename, rename_err, true);

  // From here on the new content is in place whatever happens: a failed flush of the folder only
  // leaves the new name's durability across a power loss open, so it is retried and then noted.
  const int flushes = options.folder_flush_attempts < 1 ? 1 : options.folder_flush_attempts;
  Error flush_err;
  for (int i = 0; i < flushes; ++i) {
    flush_err = fs.SyncFolder(folder);
    if (!flush_err) break;
  }
  if (flush_err) {
    diag::Line("FILE", Sprintf("flush folder of %s: %s (the new content is in place; it may not survive a power loss)",
                               path, flush_err.Message()));
  }
  return {};
}

// ---- reading ----

namespace {

// Reads from `fd` (closing it) at most max_bytes bytes; more is ErrTooLarge().
Result<std::string> ReadOpened(int fd, const std::string& path, std::size_t max_bytes) {
  // Read one byte more than allowed at most, to tell "exactly max_bytes" from "larger".
  const std::size_t limit = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  std::string out;
  Error err;
  char buf[64 * 1024];
  for (;;) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError("read", path, errno);
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) {
      err = Wrap(ErrTooLarge(), Sprintf("read %s: file too large (more than %d bytes)", path, max_bytes));
      break;
    }
  }
  ::close(fd);
  if (err) return err;
  return out;
}

Error NotRegular(const std::string& path) {
  return Wrap(ErrNotRegular(), Sprintf("open %s: not a regular file", path));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  return ReadOpened(fd, path, max_bytes);
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  // O_NOFOLLOW: a link as the last component fails with ELOOP instead of being followed.
  // O_NONBLOCK: opening a FIFO does not wait for a writer (regular files ignore the flag).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return NotRegular(path);
    return SysError("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return SysError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotRegular(path);
  }
  return ReadOpened(fd, path, max_bytes);
}

}  // namespace tav::atomicfile
