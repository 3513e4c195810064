/*
 * Produces the release files: Ed25519 key folders, seeds read back, gzip pax archives built in
 * memory, and signed feed and manifest envelopes. Pack validates the request, reads the executable
 * and extra files, and builds a signed install record listing each stored file. It adds that
 * record to the archive, then signs a feed answer over the finished archive's size and hash.
 * Nothing is written until every check and signature has succeeded. Files go through WriteFile,
 * which never follows a final symbolic link, and key files are created exclusively so an existing
 * seed is never replaced.
 */
#include "release.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/crypto/crypto.h"
#include "base/privatefs/privatefs.h"

namespace tav::release {
namespace {

// Open failure and a read error give the same message; the bad bit after copying catches a read
// that failed midway.
Result<std::string> ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Errorf("cannot read %q", file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("cannot read %q", file.string());
  return ss.str();
}

// Writes `bytes` to a new or truncated regular file (never through a symbolic link).
Error WriteFile(const std::filesystem::path& file, std::string_view bytes, mode_t mode, bool exclusive) {
  // O_EXCL makes creation fail when the file exists; otherwise an existing file is truncated. The
  // mode applies only when open creates the file.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(file.c_str(), flags, mode);
  if (fd < 0) return Errorf("create %q: %s", file.string(), std::strerror(errno));
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes at `done` until all bytes are out,
  // retrying calls a signal interrupted.
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      Error e = Errorf("write %q: %s", file.string(), std::strerror(errno));
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Errorf("write %q: %s", file.string(), std::strerror(errno));
  return Error();
}

// The libarchive write callback: each compressed block is appended to the std::string passed as
// client data, and returning the full length tells libarchive the whole block was taken.
la_ssize_t AppendToString(archive* /*a*/, void* client, const void* buffer, size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

}  // namespace

Result<KeyPair> GenerateKey() {
  auto seed = crypto::RandomBytes(crypto::kEd25519SeedSize);
  if (!seed.ok()) return seed.error();
  auto pub = crypto::Ed25519PublicKey(*seed);
  if (!pub.ok()) return pub.error();
  return KeyPair{*seed, crypto::Base64Encode(*pub)};
}

Error WriteKey(const std::filesystem::path& dir, const KeyPair& key) {
  if (Error e = privatefs::EnsurePrivateDir(dir)) return e;
  // The seed is created first and exclusively, so a folder that already holds a seed fails here
  // before the public key file is touched.
  if (Error e = WriteFile(dir / kSeedFile, key.seed, 0600, true)) return e;
  return WriteFile(dir / kPublicFile, key.public_b64 + "\n", 0644, true);
}

Result<std::string> ReadSeed(const std::filesystem::path& file) {
  auto seed = ReadFile(file);
  if (!seed.ok()) return seed.error();
  // For example a public.b64 file holds 45 bytes (44 characters and a line feed) and is refused.
  if (seed->size() != crypto::kEd25519SeedSize) {
    return Errorf("%q holds %d bytes, not a 32-byte signing seed", file.string(), seed->size());
  }
  return seed;
}

std::string ArchiveName(const std::string& executable, const std::string& version) {
  // For example "tavolenda" and "0.3.10" give "tavolenda-0.3.10-linux-amd64.tar.gz".
  return executable + "-" + version + "-linux-amd64.tar.gz";
}

Result<std::string> BuildArchive(const std::vector<ArchiveEntry>& entries) {
  std::unique_ptr<archive, WriterFree> a(archive_write_new());
  if (!a) return Error::New("archive: out of memory");
  std::string out;
  // No padding after the compressed stream.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // Filter and format must be set before open2; `out` is the client data that AppendToString
  // fills.
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &out, nullptr, AppendToString, nullptr, nullptr) != ARCHIVE_OK) {
    return Errorf("archive: %s", archive_error_string(a.get()));
  }
  for (const ArchiveEntry& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    // A trailing "/" marks a folder, written with size 0 and no data.
    const bool dir = !e.name.empty() && e.name.back() == '/';
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), e.mode);
    archive_entry_set_size(entry.get(), dir ? 0 : static_cast<la_int64_t>(e.content.size()));
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      return Errorf("archive: %s: %s", e.name, archive_error_string(a.get()));
    }
    // Empty files get only a header; a short write counts as a failure.
    if (!dir && !e.content.empty() &&
        archive_write_data(a.get(), e.content.data(), e.content.size()) != static_cast<la_ssize_t>(e.content.size())) {
      return Errorf("archive: %s: %s", e.name, archive_error_string(a.get()));
    }
  }
  // Closing flushes the gzip trailer into `out`, so the bytes are complete only after this call.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Errorf("archive: %s", archive_error_string(a.get()));
  return out;
}

Result<Packed> Pack(const PackRequest& req) {
  // Validation comes before any file is read: an unparsable version such as "0.3" fails here.
  if (auto v = appupdater::ParseVersion(req.version); !v.ok()) return Errorf("version %q: %w", req.version, v.error());
  const std::string exe_name = req.executable.filename().string();
  // The executable may not take the install record's name, since both sit in the same version
  // folder.
  if (exe_name.empty() || exe_name == std::string(appupdater::kRecordFileName)) {
    return Errorf("executable %q: not a usable file name", req.executable.string());
  }
  auto exe = ReadFile(req.executable);
  if (!exe.ok()) return exe.error();

  const std::string top = req.version + "/";
  std::vector<ArchiveEntry> entries = {{top, "", 0755}, {top + exe_name, *exe, 0755}};
  appupdater::InstallRecord record{req.environment, std::string(appupdater::kPlatform), req.version, exe_name, {}};
  record.files.push_back({exe_name, static_cast<std::int64_t>(exe->size()), crypto::Sha256Hex(*exe)});
  // Names already used in the version folder; insert fails on a repeat, so an extra file cannot
  // reuse the executable's name, the record's name or an earlier extra path.
  std::set<std::string> names = {exe_name, std::string(appupdater::kRecordFileName)};
  for (const ExtraFile& f : req.extra) {
    bool bad = f.path.empty() || f.path.front() == '/' || f.path.back() == '/' || !names.insert(f.path).second;
    // Each path component is checked, so "a/./b" is refused for its "." part.
    for (const auto& part : std::filesystem::path(f.path)) bad = bad || part == "." || part == "..";
    if (bad) return Errorf("file %q: want a new relative name without \".\" or \"..\"", f.path);
    auto content = ReadFile(f.source);
    if (!content.ok()) return content.error();
    struct stat st {};
    // The archive mode follows the source: any execute bit gives 0755, otherwise (or when stat
    // fails) 0644.
    const bool executable = ::stat(f.source.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
    entries.push_back({top + f.path, *content, executable ? 0755U : 0644U});
    record.files.push_back({f.path, static_cast<std::int64_t>(content->size()), crypto::Sha256Hex(*content)});
  }
  // The record is signed after every file was added, so it lists each stored file but not itself,
  // and it goes into the archive last.
  auto record_text =
      appupdater::SignEnvelope(appupdater::kRecordDomainLine, appupdater::EncodeInstallRecord(record), req.seed);
  if (!record_text.ok()) return record_text.error();
  entries.push_back({top + std::string(appupdater::kRecordFileName), *record_text, 0644});
  auto bytes = BuildArchive(entries);
  if (!bytes.ok()) return bytes.error();

  Packed p;
  p.archive = req.out_dir / ArchiveName(exe_name, req.version);
  p.feed = req.out_dir / "latest.json";
  // The size and hash are of the compressed archive bytes, the same bytes written below.
  p.release =
      appupdater::Release{req.environment,
                          std::string(appupdater::kPlatform),
                          req.version,
                          req.site_origin + std::string(appupdater::kAssetPathPrefix) + p.archive.filename().string(),
                          static_cast<std::int64_t>(bytes->size()),
                          crypto::Sha256Hex(*bytes)};
  // The assembled URL is checked against the origin; the tests show an http origin refused here.
  if (Error e = appupdater::CheckAssetURL(p.release.url, req.site_origin)) {
    return Errorf("site origin %q: %w", req.site_origin, e);
  }
  auto feed = appupdater::SignEnvelope(appupdater::kReleaseDomainLine, appupdater::EncodeRelease(p.release), req.seed);
  if (!feed.ok()) return feed.error();
  if (feed->size() > appupdater::kMaxFeedBytes) return Error::New("latest.json would exceed 16,384 bytes");
  // The archive is written before the feed, so a failed archive write leaves no new feed.
  if (Error e = WriteFile(p.archive, *bytes, 0644, false)) return e;
  if (Error e = WriteFile(p.feed, *feed, 0644, false)) return e;
  return p;
}

Result<std::string> SignManifest(const updatecheck::Manifest& manifest, const std::string& seed) {
  std::string payload;
  try {
    payload = updatecheck::ManifestToJSON(manifest).dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    return Errorf("manifest: %s", e.what());  // a text that is not UTF-8
  }
  // The domain line is signed together with the payload but not stored in the envelope; a verifier
  // has to prepend the same line.
  auto signature = crypto::Ed25519Sign(seed, std::string(updatecheck::kDomainLine) + payload);
  if (!signature.ok()) return signature.error();
  nlohmann::ordered_json j = {{"payload", crypto::Base64Encode(payload)},
                              {"signature", crypto::Base64Encode(*signature)}};
  return j.dump();
}

}  // namespace tav::release
