/*
 * Creates private folders and files, and removes the current user's entries, in folders that other
 * users may share. Each operation opens the parent folder once and does every later check and
 * change on that descriptor, with *at calls on the last name, so all steps act on the same folder.
 * EnsurePrivateDir and WritePrivateFile split the path, test the parent with FolderProblem, then
 * test the entry they opened with EntryProblem. RemoveOwnedTree opens base and the named folder
 * without following links, and EmptyFolderAt walks subfolders by descriptor, collecting errors
 * instead of stopping at the first. Fd closes each descriptor when its scope ends.
 */
#include "base/privatefs/privatefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace tav::privatefs {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor, where -1 means none. Reset and the destructor close the old one, and Fd
// cannot be copied, so each descriptor is closed once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(-1); }
  int Get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports whether the close succeeded (a late write error shows here).
  bool Close() {
    // fd_ is cleared before close, so the destructor never closes the number a second time, even
    // when close fails.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Prints the permission bits, including setuid, setgid and sticky, as four octal digits. For
// example, a folder with mode S_IFDIR|01777 prints "1777".
std::string ModeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// An absolute or relative path taken apart into its folder and its last name.
struct Parts {
  fs::path folder;
  std::string name;
};

// Works on the text only, without touching the disk. For example, "/tmp/x/" has no filename after
// normalising, so it becomes "/tmp/x", giving folder "/tmp" and name "x". "/" and ".." are refused
// because their name is empty or "..".
Result<Parts> Split(const fs::path& path, std::string_view what) {
  fs::path normal = path.lexically_normal();
  if (!normal.empty() && !normal.has_filename()) normal = normal.parent_path();  // "a/b/" is "a/b"
  std::string name = normal.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return Errorf("refusing %s %q: it does not name an entry of its own", what, path.string());
  }
  fs::path folder = normal.parent_path();
  // A bare name such as "x" has an empty parent, so it is looked up in the current directory.
  if (folder.empty()) folder = ".";
  return Parts{std::move(folder), std::move(name)};
}

Error Refuse(std::string_view what, const fs::path& path, const std::string& reason) {
  return Errorf("refusing %s %q: %s", what, path.string(), reason);
}

// The checks every accepted entry passes: the expected kind, owned by the current user. Returns
// the reason for a refusal, or "".
std::string EntryProblem(const struct stat& st, mode_t kind) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if ((st.st_mode & S_IFMT) != kind) return kind == S_IFDIR ? "it is not a folder" : "it is not a regular file";
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return Sprintf("it belongs to user %d, not to user %d", static_cast<std::int64_t>(st.st_uid),
                   static_cast<std::int64_t>(me));
  }
  return "";
}

// Other users must not be able to rename, remove or replace entries of the folder that holds
// ours: it belongs to the current user or root, and if group or others may write to it, the
// sticky bit keeps them off entries that are not theirs.
std::string FolderProblem(int folder_fd, const fs::path& folder) {
  struct stat st {};
  if (::fstat(folder_fd, &st) != 0) return Sprintf("stat %q: %s", folder.string(), std::strerror(errno));
  // Root-owned shared parents such as the temporary directory are accepted.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Sprintf("its parent folder %q belongs to user %d", folder.string(), static_cast<std::int64_t>(st.st_uid));
  }
  // For example, mode 01777 passes thanks to the sticky bit, but 0777 without it is refused with
  // "(mode 0777)".
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Sprintf("other users may replace entries of its parent folder %q (mode %s)", folder.string(),
                   ModeText(st.st_mode));
  }
  return "";
}

// Builds "<action> <path>: <op>: <strerror>", with the quoting done by Errorf.
Error SysError(std::string_view action, const fs::path& path, std::string_view op, int err) {
  return Errorf("%s %q: %s: %s", action, path.string(), op, std::strerror(err));
}

}  // namespace

Error EnsurePrivateDir(const fs::path& dir) {
  constexpr std::string_view kWhat = "folder";
  Result<Parts> parts = Split(dir, kWhat);
  if (!parts.ok()) return parts.error();
  std::error_code ec;
  fs::create_directories(parts->folder, ec);  // the parents: ordinary modes
  if (ec) return Errorf("create folder %q: %s", dir.string(), ec.message());
  Fd folder(::open(parts->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return SysError("create folder", dir, "open parent", errno);
  // Checking the opened parent, not the path, ties the check to the same folder the later mkdirat
  // and openat use.
  if (std::string p = FolderProblem(folder.Get(), parts->folder); !p.empty()) return Refuse(kWhat, dir, p);

  const char* name = parts->name.c_str();
  // EEXIST accepts an entry that already exists and checks it like a new one. created records
  // whether this call made it, because only then is its mode corrected.
  const bool created = ::mkdirat(folder.Get(), name, 0700) == 0;
  if (!created && errno != EEXIST) return SysError("create folder", dir, "mkdir", errno);
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a link planted at the name show up as a link, not as its target.
  if (::fstatat(folder.Get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return SysError("create folder", dir, "stat", errno);
  if (std::string p = EntryProblem(st, S_IFDIR); !p.empty()) return Refuse(kWhat, dir, p);
  // Checked again on the opened folder itself, in case the name was swapped in between.
  Fd fd(::openat(folder.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW makes a link swapped in after the stat fail here with ELOOP.
  if (!fd.ok()) return SysError("create folder", dir, "open", errno);
  if (::fstat(fd.Get(), &st) != 0) return SysError("create folder", dir, "stat", errno);
  if (std::string p = EntryProblem(st, S_IFDIR); !p.empty()) return Refuse(kWhat, dir, p);
  // An existing folder is never chmod'ed. Its mode is only judged below.
  if (created && (st.st_mode & 07777) != 0700) {
    // The umask may have taken the owner's own bits.
    if (::fchmod(fd.Get(), 0700) != 0) return SysError("create folder", dir, "chmod", errno);
    // The local copy is updated so the check below sees the corrected mode. For example, umask
    // 0277 yields 0500, which is raised to 0700 and then passes.
    st.st_mode = (st.st_mode & ~07777) | 0700;
  }
  // An existing folder with mode 0750 is refused here.
  if ((st.st_mode & 077) != 0) {
    return Refuse(kWhat, dir, Sprintf("group or others have access (mode %s)", ModeText(st.st_mode)));
  }
  return {};
}

Error WritePrivateFile(const fs::path& file, std::string_view bytes) {
  constexpr std::string_view kWhat = "file";
  Result<Parts> parts = Split(file, kWhat);
  if (!parts.ok()) return parts.error();
  Fd folder(::open(parts->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return SysError("write file", file, "open parent", errno);
  if (std::string p = FolderProblem(folder.Get(), parts->folder); !p.empty()) return Refuse(kWhat, file, p);

  const char* name = parts->name.c_str();
  // O_NONBLOCK: a planted FIFO must not block the open; it is refused below as no regular file.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // O_CREAT without O_EXCL reuses an existing file. 0600 applies only to a newly created one,
  // minus the umask. O_NOFOLLOW turns a link at the name into ELOOP.
  Fd fd(::openat(folder.Get(), name, kFlags, 0600));
  if (!fd.ok()) {
    if (errno == ELOOP) return Refuse(kWhat, file, "it is a symbolic link");
    // A folder, or a FIFO or socket nobody reads.
    if (errno == EISDIR || errno == ENXIO) return Refuse(kWhat, file, "it is not a regular file");
    return SysError("write file", file, "open", errno);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return SysError("write file", file, "stat", errno);
  // fstat checks the object actually opened, so a name swapped after the open cannot pass the
  // check in its place.
  if (std::string p = EntryProblem(st, S_IFREG); !p.empty()) return Refuse(kWhat, file, p);
  // A further name would let the content appear elsewhere (or overwrite a file linked here).
  if (st.st_nlink != 1) return Refuse(kWhat, file, "it has further names (hard links)");
  if ((st.st_mode & 077) != 0) {
    // Others may have opened it while they had access: a new file takes the name.
    fd.Reset(-1);
    if (::unlinkat(folder.Get(), name, 0) != 0) return SysError("write file", file, "remove", errno);
    // O_EXCL makes the open fail if some other entry took the name after the unlink, instead of
    // using it.
    fd.Reset(::openat(folder.Get(), name, kFlags | O_EXCL, 0600));
    if (!fd.ok()) return SysError("write file", file, "open", errno);
  }
  // Sets 0600 on reused files and on new ones that the umask reduced.
  if (::fchmod(fd.Get(), 0600) != 0) return SysError("write file", file, "chmod", errno);
  // Truncation happens only after every check passed, so a refused file keeps its content. This is
  // why the open has no O_TRUNC.
  if (::ftruncate(fd.Get(), 0) != 0) return SysError("write file", file, "truncate", errno);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // write may write fewer bytes than asked, so the loop continues from where it stopped. EINTR
  // retries the same chunk.
  while (left > 0) {
    const ssize_t n = ::write(fd.Get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write file", file, "write", errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (!fd.Close()) return SysError("write file", file, "close", errno);
  return {};
}

Result<Removal> RemoveOwned(const fs::path& path) {
  struct stat st {};
  // lstat examines the entry itself, so a link is judged by its own owner and never by its target.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Removal::kMissing;
    return Errorf("remove %q: %s", path.string(), std::strerror(errno));
  }
  // Ownership is checked before type, so another user's folder is kNotOurs, not an error.
  if (st.st_uid != ::geteuid()) return Removal::kNotOurs;
  if (S_ISDIR(st.st_mode)) return Errorf("remove %q: it is a folder", path.string());
  if (::unlink(path.c_str()) != 0) {
    // An entry that vanished between the lstat and the unlink counts as missing.
    if (errno == ENOENT) return Removal::kMissing;
    return Errorf("remove %q: %s", path.string(), std::strerror(errno));
  }
  return Removal::kRemoved;
}

namespace {

// Folders nested deeper than this are not descended into (each level holds a descriptor).
constexpr int kMaxTreeDepth = 64;

// Empties the open folder `dir` (on device `dev`); `shown` names it in errors.
Error EmptyFolderAt(int dir, dev_t dev, const fs::path& shown, int depth) {
  // RemoveOwnedTree starts at depth 0, so at most 65 levels, the top one included, are opened.
  if (depth > kMaxTreeDepth) return Errorf("remove %q: folders nested too deeply", shown.string());
  // fdopendir takes over the descriptor it gets, and closedir closes it. The dup keeps dir itself
  // open for the *at calls below.
  const int list_fd = ::dup(dir);
  if (list_fd < 0) return Errorf("remove %q: %s", shown.string(), std::strerror(errno));
  DIR* list = ::fdopendir(list_fd);
  if (list == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return Errorf("remove %q: %s", shown.string(), std::strerror(err));
  }
  std::vector<Error> errs;
  // All names are read before anything is deleted, so removals do not disturb the readdir
  // iteration.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure. Clearing errno first lets a failure be
  // told apart.
  errno = 0;
  while (const dirent* entry = ::readdir(list)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) errs.push_back(Errorf("read folder %q: %s", shown.string(), std::strerror(errno)));
  ::closedir(list);
  for (const std::string& name : names) {
    const fs::path child = shown / name;
    struct stat st {};
    // An entry that is already gone is skipped without an error.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) errs.push_back(Errorf("remove %q: %s", child.string(), std::strerror(errno)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // A folder on another device is a mount point. It is neither entered nor removed.
      if (st.st_dev != dev) {
        errs.push_back(Errorf("remove %q: another file system is mounted there", child.string()));
        continue;
      }
      Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.ok()) {
        if (errno != ENOENT) errs.push_back(Errorf("remove %q: %s", child.string(), std::strerror(errno)));
        continue;
      }
      struct stat opened {};
      // Comparing device and inode with the earlier fstatat detects a folder swapped in between,
      // so only the entry that was checked is emptied.
      if (::fstat(sub.Get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        errs.push_back(Errorf("remove %q: it changed while being removed", child.string()));
        continue;
      }
      // A subfolder left non-empty is not removed, but its siblings are still processed.
      if (Error e = EmptyFolderAt(sub.Get(), dev, child, depth + 1)) {
        errs.push_back(std::move(e));
        continue;
      }
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        errs.push_back(Errorf("remove %q: %s", child.string(), std::strerror(errno)));
      }
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      errs.push_back(Errorf("remove %q: %s", child.string(), std::strerror(errno)));
    }
  }
  // Every collected error, not only the first, is returned through Join.
  return Join(std::move(errs));
}

}  // namespace

Result<Removal> RemoveOwnedTree(const fs::path& base, std::string_view name) {
  const fs::path shown = base / std::string(name);
  // name must be one path component. For example, "a/b" is refused before anything is opened.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Refuse("folder", shown, "it does not name an entry of its own");
  }
  // O_NOFOLLOW makes base fail with ELOOP when its last component is a symbolic link.
  Fd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent.ok()) {
    if (errno == ELOOP || errno == ENOTDIR) return Refuse("folder", base, "it is not a folder of its own");
    // A missing base means the folder cannot exist either.
    if (errno == ENOENT) return Removal::kMissing;
    return SysError("remove", base, "open", errno);
  }
  struct stat pst {};
  if (::fstat(parent.Get(), &pst) != 0) return SysError("remove", base, "stat", errno);
  if (pst.st_uid != ::geteuid()) {
    return Refuse("folder", base,
                  "it belongs to user " + std::to_string(pst.st_uid) + ", not to user " + std::to_string(::geteuid()));
  }
  const std::string entry(name);
  Fd dir(::openat(parent.Get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) {
    if (errno == ENOENT) return Removal::kMissing;
    if (errno == ELOOP) return Refuse("folder", shown, "it is a symbolic link");
    if (errno == ENOTDIR) return Refuse("folder", shown, "it is not a folder");
    return SysError("remove", shown, "open", errno);
  }
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) return SysError("remove", shown, "stat", errno);
  if (st.st_uid != ::geteuid()) {
    return Refuse("folder", shown,
                  "it belongs to user " + std::to_string(st.st_uid) + ", not to user " + std::to_string(::geteuid()));
  }
  // A file system mounted at the folder itself is refused before anything inside is touched.
  if (st.st_dev != pst.st_dev) return Refuse("folder", shown, "another file system is mounted there");
  // If emptying fails, the folder and what remains in it stay in place for a later call.
  if (Error e = EmptyFolderAt(dir.Get(), st.st_dev, shown, 0)) return e;
  dir.Reset(-1);
  // ENOENT here means the folder was removed by someone else after it was emptied, which counts as
  // missing.
  if (::unlinkat(parent.Get(), entry.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOENT) return Removal::kMissing;
    return SysError("remove", shown, "unlinkat", errno);
  }
  return Removal::kRemoved;
}

}  // namespace tav::privatefs
