// The Linux self-updater's rules that need no network and no process: the signed release feed
// ("latest.json"), the asset address rule, versions, the signed install record carried inside
// every release archive, and the per-user installation layout.
//
// Feed envelope: {"payload": the release description as JSON text, "signature": base64 of the
// Ed25519 signature over kReleaseDomainLine + payload}, at most kMaxFeedBytes. The install record
// ("install-record.json" in the version folder) is the same kind of envelope over
// kRecordDomainLine + payload.
//
// Layout (per user): <root>/versions/X.Y.Z/<Executable>, <root>/current a relative symbolic link
// whose text is "versions/X.Y.Z"; launchers start <root>/current/<Executable>.
//
// sound: an asset address with a "." or ".." path segment (written or percent-encoded) is refused.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace tav::appupdater {

inline constexpr std::string_view kReleaseDomainLine = "tavolenda.linux-release.v1\n";
inline constexpr std::string_view kRecordDomainLine = "tavolenda.install-record.v1\n";
inline constexpr std::string_view kPlatform = "linux/amd64";
// Appended to the profile's site origin.
inline constexpr std::string_view kFeedPath = "/updates/linux/latest.json";
// Every asset address's path starts with this and ends with kAssetSuffix.
inline constexpr std::string_view kAssetPathPrefix = "/updates/linux/";
inline constexpr std::string_view kAssetSuffix = ".tar.gz";
inline constexpr std::size_t kMaxFeedBytes = 16384;
// The archive's size: 1 to this many bytes.
inline constexpr std::int64_t kMaxArchiveBytes = 536870912;
inline constexpr std::string_view kRecordFileName = "install-record.json";
// The record itself is read up to this many bytes; a larger one does not match.
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;
inline constexpr std::string_view kVersionsDir = "versions";
inline constexpr std::string_view kCurrentLink = "current";

// ---- versions ----

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};
// Exactly three dot-separated parts, each ASCII digits without a leading zero (unless "0") and at
// most 4,294,967,295; otherwise "invalid version".
Result<Version> ParseVersion(std::string_view text);
// True only when `candidate` is strictly greater than `current`.
bool NewerVersion(const Version& candidate, const Version& current);

// ---- the release feed ----

// The release description, the feed's payload.
struct Release {
  std::string environment;
  std::string platform;
  std::string version;
  std::string url;
  std::int64_t size = 0;
  std::string sha256;
  friend bool operator==(const Release&, const Release&) = default;
};

// site_origin + kFeedPath.
std::string FeedURL(std::string_view site_origin);

// The asset address rule: scheme https; the site origin's host (any letter case) and port (the
// scheme's default when not written); no user information, no query (a bare "?" counts), no
// fragment; no "." or ".." segment; the path starts with kAssetPathPrefix and ends with
// kAssetSuffix. Otherwise "untrusted update URL".
Error CheckAssetURL(std::string_view url, std::string_view site_origin);

// Checks a feed answer in this order: "update manifest too large" (over kMaxFeedBytes), "invalid
// update key" (public_key not 32 bytes), "invalid update manifest: ..." (the envelope does not
// decode), "invalid update signature", "invalid update manifest: ..." (the payload does not
// decode), "update environment/platform mismatch", "invalid version", "untrusted update URL",
// "invalid installer metadata" (sha256 not 64 hex digits of either case, size outside 1 to
// kMaxArchiveBytes).
Result<Release> VerifyRelease(std::string_view envelope, std::string_view public_key, std::string_view environment,
                              std::string_view site_origin);

// The payload text of a release (compact JSON).
std::string EncodeRelease(const Release& release);

// ---- envelopes (signing, shared by the release tool and the test doubles) ----

// {"payload": payload, "signature": base64(Ed25519(seed, domain_line + payload))}; a payload that
// is not UTF-8 text is an error.
Result<std::string> SignEnvelope(std::string_view domain_line, std::string_view payload, std::string_view seed);

// ---- the install record ----

struct RecordFile {
  std::string path;  // relative to the version folder, "/"-separated
  std::int64_t size = 0;
  std::string sha256;  // lower-case hex
  friend bool operator==(const RecordFile&, const RecordFile&) = default;
};
struct InstallRecord {
  std::string environment;
  std::string platform;
  std::string version;
  std::string executable;  // the executable's file name inside the version folder
  std::vector<RecordFile> files;
  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

// What the record must name.
struct RecordExpectation {
  std::string environment;
  std::string version;
  std::string executable;
};

// Verifies the record's signature, decodes it and checks environment, platform, version and
// executable against `want`; every failure is "install record mismatch".
Result<InstallRecord> VerifyInstallRecord(std::string_view envelope, std::string_view public_key,
                                          const RecordExpectation& want);
// The payload text of a record (compact JSON).
std::string EncodeInstallRecord(const InstallRecord& record);

// What a version folder holds besides the record: relative path, size and lower-case SHA-256.
using FileList = std::vector<RecordFile>;
// "install record mismatch" unless the record lists exactly `present` (any order; no duplicates)
// with equal sizes and checksums, and the executable is one of them at the top of the folder.
Error MatchRecordFiles(const InstallRecord& record, const FileList& present);

// ---- downloaded and installed files ----

// The size and lower-case SHA-256 of what `fd` reads from its current position, reading at most
// `limit` bytes (the size then says limit).
struct Digest {
  std::int64_t size = 0;
  std::string sha256;
};
Result<Digest> HashDescriptor(int fd, std::int64_t limit);

// The downloaded archive in `fd` (read from its start, at most kMaxArchiveBytes + 1 bytes) has
// exactly `release.size` bytes and the lower-case hex SHA-256 equals `release.sha256` as written
// (an upper-case checksum never matches); otherwise "installer checksum/size mismatch".
Error VerifyArchive(int fd, const Release& release);

// The start-up self-check: "install-record.json" in `version_dir` verifies and matches `want`,
// and the running image `image_fd` (from its start) has the size and SHA-256 that the record lists
// for the executable. Errors: "install record mismatch", "reading install record: ...",
// "executable size/checksum mismatch".
Error SelfCheck(const std::filesystem::path& version_dir, int image_fd, std::string_view public_key,
                const RecordExpectation& want);

// ---- the layout ----

struct Layout {
  std::filesystem::path root;
  std::string version;
};

// `exe` (the running image's real path) must be <root>/versions/<version>/<executable>, with
// <root>/current a symbolic link whose text is "versions/<version>", and <root> and
// <root>/versions real folders owned by `uid` that neither group nor others may write.
// Errors say which rule failed ("layout: ...").
Result<Layout> CheckLayout(const std::filesystem::path& exe, std::string_view version, std::string_view executable,
                           uid_t uid);

// The text of <root>/current ("versions/X.Y.Z"), or an error when it is not a symbolic link.
Result<std::string> ReadCurrent(const std::filesystem::path& root);

}  // namespace tav::appupdater
