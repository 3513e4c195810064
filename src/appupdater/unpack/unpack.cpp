/*
 * Unpacks a gzip tar update archive into a new hidden, randomly named folder inside the versions
 * folder, then installs it by renaming it to its version and repointing the current link.
 * UnpackToIncoming runs Extract, which refuses unsafe entries, enforces entry and byte limits and
 * notes each file's size and SHA-256. It then verifies the install record taken from the archive
 * against the request's key and expectation, and matches its file list against what was written.
 * Only after that does FinishDirs widen folder modes and flush them; on any failure the incoming
 * folder is removed. InstallIncoming takes the returned folder name, and SwitchCurrent replaces
 * the current link through a temporary link renamed over it. All path steps go through descriptors
 * opened with O_NOFOLLOW.
 */
#include "appupdater/unpack/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/privatefs/privatefs.h"

namespace tav::appupdater {
namespace {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The self check keeps Reset from closing the descriptor about to be taken.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // -1 means empty; moves leave the source at -1, so one descriptor is closed at most once.
  int fd_ = -1;
};

Error Unsafe(const std::string& what) { return Errorf("unsafe update archive: %s", what); }
// Reads errno when it runs, so it must be called straight after the failing system call.
Error Sys(std::string_view what, const std::string& name) {
  return Errorf("%s %s: %s", what, name, std::strerror(errno));
}

Fd OpenDir(int dirfd, const char* name) {
  // O_NOFOLLOW makes a link in the final component fail instead of being followed, and O_DIRECTORY
  // refuses anything that is not a folder.
  return Fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<std::string> RandomName(std::string_view prefix) {
  // Eight random bytes give 16 hex digits after the prefix.
  auto bytes = crypto::RandomBytes(8);
  if (!bytes.ok()) return bytes.error();
  return std::string(prefix) + crypto::HexEncode(*bytes);
}

// The components of an archive name; "a/b/" and "a//b" give {"a","b"}.
std::vector<std::string> Components(std::string_view name) {
  // Trace for "a//b": start 0 gives "a"; start 2 finds a slash at 2 and adds nothing; start 3 runs
  // to the end and gives "b"; start 5 ends the loop. An empty name gives an empty list.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start) out.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Joins comps[first, last) with '/'; the result is empty when first >= last.
std::string JoinFrom(const std::vector<std::string>& comps, std::size_t first, std::size_t last) {
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (!out.empty()) out += '/';
    out += comps[i];
  }
  return out;
}

// Opens (creating with 0700 when `create`) the folder comps[first, last) below `base`; never
// follows a symbolic link.
Result<Fd> WalkDirs(int base, const std::vector<std::string>& comps, std::size_t first, std::size_t last, bool create) {
  // Works on a duplicate, so the caller's `base` stays open and the result is owned even when no
  // component is walked.
  Fd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!current.ok()) return Sys("dup", "folder");
  for (std::size_t i = first; i < last; ++i) {
    const char* name = comps[i].c_str();
    // EEXIST is tolerated so folders made by earlier entries are reused; an existing non-folder or
    // link with that name then fails at OpenDir.
    if (create && ::mkdirat(current.Get(), name, 0700) != 0 && errno != EEXIST) {
      return Sys("mkdir", JoinFrom(comps, first, i + 1));
    }
    Fd next = OpenDir(current.Get(), name);
    if (!next.ok()) return Sys("open folder", JoinFrom(comps, first, i + 1));
    current = std::move(next);
  }
  return current;
}

Error WriteAll(int fd, const char* data, std::size_t n, const std::string& name) {
  // Loops over short writes and retries on EINTR until all n bytes are written.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Sys("write", name);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return Error();
}

struct ArchiveCloser {
  // Lets unique_ptr call archive_read_free on every return path of Extract.
  void operator()(archive* a) const { archive_read_free(a); }
};

Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Errorf("reading update archive: %s", text != nullptr ? text : "unknown error");
}

// Filled by Extract; UnpackToIncoming verifies `record`, matches `present` against it, passes
// `dirs` to FinishDirs and returns `files`.
struct Extraction {
  FileList present;                // regular files except the record
  std::vector<std::string> files;  // every regular file, the record included
  std::set<std::string> dirs;      // every folder below the top one (relative)
  std::string record;              // the record's bytes (up to kMaxRecordBytes + 1)
};

// Unpacks every entry into the folder `top` (the incoming folder).
Error Extract(int archive_fd, int top, const UnpackRequest& req, Extraction* out) {
  // Rewinds because the descriptor may already have been read to its end; the archive descriptor
  // must be seekable.
  if (::lseek(archive_fd, 0, SEEK_SET) < 0) return Sys("seek", "update archive");
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return Error::New("reading update archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), archive_fd, 65536) != ARCHIVE_OK) return ArchiveError(a.get());

  const std::string& version = req.want.version;
  const UnpackLimits& lim = req.limits;
  // declared_total sums header sizes before any data is read, while total counts the bytes
  // actually read, so a header that understates its size still meets the limit.
  std::int64_t declared_total = 0;
  std::set<std::string> seen;
  int entries = 0;
  std::int64_t total = 0;
  std::string buf(65536, '\0');
  crypto::Sha256Hasher hasher;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return ArchiveError(a.get());
    // Counted before any other check, so folders and refused entries count toward the limit too.
    if (++entries > lim.entries) return Unsafe(Sprintf("more than %d entries", lim.entries));
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr || *raw_name == '\0') return Unsafe("an entry without a name");
    const std::string name = raw_name;
    // Checked before splitting, since Components would drop the leading slash.
    if (name.front() == '/') return Unsafe(Sprintf("absolute name %q", name));
    const std::vector<std::string> comps = Components(name);
    for (const std::string& c : comps) {
      // Checked per component, so both "a/./b" and "../x" are caught; empty components are already
      // dropped.
      if (c == "." || c == "..") return Unsafe(Sprintf("%q has a \".\" or \"..\" component", name));
    }
    // A hard link entry may report a regular-file type, so link targets are checked separately
    // from the type.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        archive_entry_filetype(entry) == AE_IFLNK) {
      return Unsafe(Sprintf("link %q", name));
    }
    const unsigned type = archive_entry_filetype(entry);
    if (type != AE_IFDIR && type != AE_IFREG) return Unsafe(Sprintf("special file %q", name));
    const unsigned perm = static_cast<unsigned>(archive_entry_perm(entry));
    // 07000 covers the setuid, setgid and sticky bits.
    if ((perm & 07000U) != 0) return Unsafe(Sprintf("setuid, setgid or sticky bit on %q", name));
    // Every entry must sit under a top folder named exactly the wanted version, e.g.
    // "1.2.5/tavolenda" for 1.2.5; that component is then dropped and the rest is placed below
    // `top`.
    if (comps.empty() || comps[0] != version) {
      return Unsafe(Sprintf("%q is outside the top folder %q", name, version));
    }
    const std::string key = JoinFrom(comps, 0, comps.size());
    // The key is the normalized name, so "1.2.5/a" followed by "1.2.5//a/" counts as a duplicate
    // and is refused.
    if (!seen.insert(key).second) return Unsafe(Sprintf("duplicate name %q", name));
    const std::string rel = JoinFrom(comps, 1, comps.size());

    if (type == AE_IFDIR) {
      // The top folder maps onto `top`, which already exists.
      if (comps.size() == 1) continue;  // the top folder itself
      auto dir = WalkDirs(top, comps, 1, comps.size(), true);
      if (!dir.ok()) return dir.error();
      // Records each prefix: comps {"1.2.5","a","b"} adds "a" and "a/b".
      for (std::size_t i = 2; i <= comps.size(); ++i) out->dirs.insert(JoinFrom(comps, 1, i));
      continue;
    }
    // A regular file named just the version would not land inside the incoming folder.
    if (comps.size() == 1) return Unsafe(Sprintf("%q is outside the top folder %q", name, version));
    // An oversized declared size is refused before any data is read; when no size is set, only the
    // counts taken while reading apply.
    if (archive_entry_size_is_set(entry) != 0) {
      const std::int64_t declared = archive_entry_size(entry);
      if (declared > lim.file_bytes) return Unsafe(Sprintf("%q is larger than %d bytes", name, lim.file_bytes));
      declared_total += declared;
      if (declared_total > lim.total_bytes) return Unsafe(Sprintf("more than %d bytes in all", lim.total_bytes));
    }
    // Parent folders are created even when no folder entry named them, with mode 0700 until
    // FinishDirs.
    auto parent = WalkDirs(top, comps, 1, comps.size() - 1, true);
    if (!parent.ok()) return parent.error();
    for (std::size_t i = 2; i < comps.size(); ++i) out->dirs.insert(JoinFrom(comps, 1, i));
    // O_EXCL with O_NOFOLLOW refuses any existing name, links included, so no file is written
    // twice or through a link; 0600 holds until the fchmod below.
    Fd file(::openat(parent->Get(), comps.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.ok()) return Sys("create", rel);
    // The record is the file whose path below the top folder equals kRecordFileName.
    const bool is_record = rel == kRecordFileName;
    std::int64_t size = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return ArchiveError(a.get());
      if (n == 0) break;
      size += n;
      total += n;
      // Both limits are checked after each chunk, so reading stops within one 64 KiB buffer of
      // either.
      if (size > lim.file_bytes) return Unsafe(Sprintf("%q is larger than %d bytes", name, lim.file_bytes));
      if (total > lim.total_bytes) return Unsafe(Sprintf("more than %d bytes in all", lim.total_bytes));
      const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      hasher.Update(chunk);
      // At most kMaxRecordBytes + 1 bytes are kept, so an oversized record stays longer than the
      // limit instead of becoming a cut copy that fits.
      if (is_record && out->record.size() <= kMaxRecordBytes) {
        out->record.append(chunk.substr(0, kMaxRecordBytes + 1 - out->record.size()));
      }
      if (Error e = WriteAll(file.Get(), chunk.data(), chunk.size(), rel)) return e;
    }
    const std::string digest = crypto::HexEncode(hasher.Final());
    // The requested executable always gets 0755 whatever its archive bits; any other file with an
    // execute bit gets 0755, all else 0644.
    const mode_t mode = (rel == req.want.executable || (perm & 0111U) != 0) ? 0755 : 0644;
    if (::fchmod(file.Get(), mode) != 0) return Sys("chmod", rel);
    // Each file is flushed before the record checks, so its content is on disk before the folder
    // can be renamed into place.
    if (::fsync(file.Get()) != 0) return Sys("sync", rel);
    out->files.push_back(rel);
    // The record is kept out of the list it is compared against.
    if (!is_record) out->present.push_back(RecordFile{rel, size, digest});
  }
  // An archive that reads cleanly but holds no entries is still refused.
  if (entries == 0) return Unsafe("no entries");
  return Error();
}

// Gives every folder below `top` and `top` itself mode 0755 and flushes them, deepest first.
Error FinishDirs(int top, const std::set<std::string>& dirs) {
  // Sorting by slash count, most first, handles each child before its parent; the stable sort
  // keeps the set's lexical order among equal depths.
  std::vector<std::string> order(dirs.begin(), dirs.end());
  std::stable_sort(order.begin(), order.end(), [](const std::string& x, const std::string& y) {
    return std::count(x.begin(), x.end(), '/') > std::count(y.begin(), y.end(), '/');
  });
  for (const std::string& rel : order) {
    const std::vector<std::string> comps = Components(rel);
    // create is false, so a folder missing at this point is an error.
    auto dir = WalkDirs(top, comps, 0, comps.size(), false);
    if (!dir.ok()) return dir.error();
    if (::fchmod(dir->Get(), 0755) != 0) return Sys("chmod", rel);
    if (::fsync(dir->Get()) != 0) return Sys("sync", rel);
  }
  if (::fchmod(top, 0755) != 0) return Sys("chmod", "incoming folder");
  if (::fsync(top) != 0) return Sys("sync", "incoming folder");
  return Error();
}

}  // namespace

Result<Unpacked> UnpackToIncoming(int archive_fd, const std::filesystem::path& versions_dir,
                                  const UnpackRequest& request) {
  // The version is validated before it is trusted as the name of the top folder in the archive.
  if (auto v = ParseVersion(request.want.version); !v.ok()) return v.error();
  Fd versions(::open(versions_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!versions.ok()) return Sys("open folder", versions_dir.string());
  auto name = RandomName(".incoming-");
  if (!name.ok()) return name.error();
  // Private 0700 while unpacking; only FinishDirs widens it, after verification.
  if (::mkdirat(versions.Get(), name->c_str(), 0700) != 0) return Sys("mkdir", *name);

  Extraction ex;
  Error err;
  {
    // Scoped so `top` is closed before the folder is removed or the call returns.
    Fd top = OpenDir(versions.Get(), name->c_str());
    if (!top.ok()) {
      err = Sys("open folder", *name);
    } else if (!(err = Extract(archive_fd, top.Get(), request, &ex))) {
      auto record = VerifyInstallRecord(ex.record, request.public_key, request.want);
      if (!record.ok()) {
        err = record.error();
      } else if (!(err = MatchRecordFiles(*record, ex.present))) {
        err = FinishDirs(top.Get(), ex.dirs);
        // Flushes the versions folder so the new incoming entry is durable.
        if (!err && ::fsync(versions.Get()) != 0) err = Sys("sync", versions_dir.string());
      }
    }
  }
  if (err) {
    // The folder is ours and new; what is left after a failed removal is found by name later.
    IgnoreError(privatefs::RemoveOwnedTree(versions_dir, *name).error());
    return err;
  }
  // Sorted for a stable result order; the record file is included.
  std::sort(ex.files.begin(), ex.files.end());
  return Unpacked{*name, std::move(ex.files)};
}

Error InstallIncoming(const std::filesystem::path& root, const std::string& incoming, const std::string& version) {
  if (auto v = ParseVersion(version); !v.ok()) return v.error();
  const std::filesystem::path versions_dir = root / kVersionsDir;
  Fd versions(::open(versions_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!versions.ok()) return Sys("open folder", versions_dir.string());
  // RENAME_NOREPLACE means an existing version folder is never overwritten; on failure the
  // incoming folder is removed.
  if (::renameat2(versions.Get(), incoming.c_str(), versions.Get(), version.c_str(), RENAME_NOREPLACE) != 0) {
    Error e = Sys("rename to", (versions_dir / version).string());
    IgnoreError(privatefs::RemoveOwnedTree(versions_dir, incoming).error());
    return e;
  }
  if (::fsync(versions.Get()) != 0) return Sys("sync", versions_dir.string());
  // Points current at the new version only after the rename is flushed.
  return SwitchCurrent(root, version);
}

Error SwitchCurrent(const std::filesystem::path& root, const std::string& version) {
  if (auto v = ParseVersion(version); !v.ok()) return v.error();
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd.ok()) return Sys("open folder", root.string());
  // The link text is relative to root, kVersionsDir/version, matching the relative link
  // CheckLayout expects; an absolute target is refused in the layout test.
  const std::string target = std::string(kVersionsDir) + "/" + version;
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW means a link with the version's name does not count as a folder.
  if (::fstatat(root_fd.Get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("switch current: %s is not a folder", target);
  }
  auto tmp = RandomName(".current-");
  if (!tmp.ok()) return tmp.error();
  // The new link gets a random name and is then renamed over current; the rename replaces the old
  // link in one step, so current names either the old target or the new one.
  if (::symlinkat(target.c_str(), root_fd.Get(), tmp->c_str()) != 0) return Sys("symlink", *tmp);
  if (::renameat(root_fd.Get(), tmp->c_str(), root_fd.Get(), std::string(kCurrentLink).c_str()) != 0) {
    Error e = Sys("rename over", std::string(kCurrentLink));
    ::unlinkat(root_fd.Get(), tmp->c_str(), 0);
    return e;
  }
  // Flushes root so the new current link survives a crash.
  if (::fsync(root_fd.Get()) != 0) return Sys("sync", root.string());
  return Error();
}

}  // namespace tav::appupdater
