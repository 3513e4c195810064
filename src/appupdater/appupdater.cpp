/*
 * Checks the Linux self-updater's signed data and files on disk. The release feed and the install
 * record both arrive as JSON envelopes whose payload is verified with Ed25519 over a domain line
 * plus the payload before any field is read. VerifyRelease and VerifyInstallRecord share
 * DecodeEnvelope, SignatureValid and the TextOf and IntegerOf readers, while the encoders and
 * SignEnvelope produce the matching texts. Downloaded archives and the running image are compared
 * against signed sizes and checksums through HashDescriptor, and CheckLayout checks folder
 * ownership and the `current` link.
 */
#include "appupdater/appupdater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/url/url.h"

namespace tav::appupdater {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

Error InvalidVersion() { return Error::New("invalid version"); }
Error Untrusted() { return Error::New("untrusted update URL"); }
Error RecordMismatch() { return Error::New("install record mismatch"); }

// Turns the library's parse exception into an Error, so callers can branch on ok() instead of
// catching.
Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
}

// The member `key` as text; absent or null leaves `out` empty; another type is an error.
Error TextOf(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string()) return Errorf("%s: want a string, got %s", key, it->type_name());
  *out = it->get<std::string>();
  return Error();
}

// Like TextOf, but for integers. An unsigned value above the signed maximum (e.g. 2^63) is
// refused, since reading it as int64 would not keep its value; a float such as 1.0 is not an
// integer here.
Error IntegerOf(const Json& j, const char* key, std::int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_number_integer()) return Errorf("%s: want an integer, got %s", key, it->type_name());
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Errorf("%s: overflows a 64-bit integer", key);
  }
  *out = it->get<std::int64_t>();
  return Error();
}

// An envelope {"payload": text, "signature": base64}: the payload once the signature over
// domain_line + payload verified under `public_key` (32 bytes, checked by the caller).
struct Envelope {
  std::string payload;
  std::string signature;
};
// An absent or null payload or signature leaves its field empty, and a non-string one fails;
// nothing is verified here.
Result<Envelope> DecodeEnvelope(std::string_view text) {
  auto j = ParseJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error::New("envelope: want an object");
  Envelope e;
  if (Error err = TextOf(*j, "payload", &e.payload)) return err;
  if (Error err = TextOf(*j, "signature", &e.signature)) return err;
  return e;
}

// The signed message is domain_line followed by the payload bytes. Because the release and record
// lines differ, a signature made for one kind of envelope does not verify as the other. Bad base64
// counts as an invalid signature.
bool SignatureValid(const Envelope& e, std::string_view domain_line, std::string_view public_key) {
  auto signature = crypto::Base64Decode(e.signature);
  if (!signature.ok()) return false;
  std::string message(domain_line);
  message += e.payload;
  return crypto::Ed25519Verify(public_key, message, *signature);
}

bool IsHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Case folding covers ASCII only; bytes outside A–Z compare as they are.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Leading zeros are dropped, so "0443" and "443" compare equal, but one digit is always kept
// ("000" gives "0"). An unwritten port becomes the scheme's default, and other schemes give an
// empty string.
std::string EffectivePort(const url::URL& u) {
  if (!u.port.empty()) {
    std::string_view p = u.port;
    while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
    return std::string(p);
  }
  if (u.scheme == "https") return "443";
  if (u.scheme == "http") return "80";
  return "";
}

// Splits on every slash, including the empty segments before a leading slash and after a trailing
// one; the condition start <= size makes the loop check the last segment. "/updates/../x" yields
// "", "updates", ".." and returns true.
bool HasDotSegment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

// lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR check.
Error CheckOwnedFolder(const std::filesystem::path& dir, uid_t uid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Errorf("layout: %s: %s", dir.string(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("layout: %s is not a folder", dir.string());
  if (st.st_uid != uid) return Errorf("layout: %s belongs to another user", dir.string());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Errorf("layout: %s may be written by group or others", dir.string());
  }
  return Error();
}

}  // namespace

Result<Version> ParseVersion(std::string_view text) {
  Version v;
  std::uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    // More than 10 digits cannot fit 32 bits and is refused before converting, so the 64-bit
    // accumulator never overflows; "1.02.3" fails on the leading zero.
    if (n == 0 || n > 10 || (n > 1 && text[0] == '0')) return InvalidVersion();
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < n; ++k) value = value * 10 + static_cast<std::uint64_t>(text[k] - '0');
    // 4294967296 has only 10 digits and is caught here.
    if (value > std::numeric_limits<std::uint32_t>::max()) return InvalidVersion();
    *parts[i] = static_cast<std::uint32_t>(value);
    text.remove_prefix(n);
    if (i < 2) {
      if (text.empty() || text.front() != '.') return InvalidVersion();
      text.remove_prefix(1);
    }
  }
  // Trailing text such as "1.2.3-rc" makes the version invalid.
  if (!text.empty()) return InvalidVersion();
  return v;
}

// Uses the defaulted <=>, which compares major, then minor, then patch.
bool NewerVersion(const Version& candidate, const Version& current) { return candidate > current; }

std::string FeedURL(std::string_view site_origin) { return std::string(site_origin) + std::string(kFeedPath); }

Error CheckAssetURL(std::string_view text, std::string_view site_origin) {
  auto u = url::Parse(text);
  auto origin = url::Parse(site_origin);
  if (!u.ok() || !origin.ok()) return Untrusted();
  if (u->scheme != "https" || !u->has_authority || u->has_user || u->has_query || u->has_fragment) return Untrusted();
  if (u->host.empty() || !EqualFold(u->host, origin->host) || EffectivePort(*u) != EffectivePort(*origin)) {
    return Untrusted();
  }
  const std::string& raw = u->raw_path;
  // The raw path is checked first and then the percent-decoded one, because an encoded segment
  // like %2e%2e becomes ".." only after unescaping; the decoded path must also still start with
  // the prefix.
  if (!raw.starts_with(kAssetPathPrefix) || !raw.ends_with(kAssetSuffix) || HasDotSegment(raw)) return Untrusted();
  auto decoded = url::Unescape(raw);
  if (!decoded.ok() || HasDotSegment(*decoded) || !decoded->starts_with(kAssetPathPrefix)) return Untrusted();
  return Error();
}

// The cheap checks (size, key length) come before parsing, and the signature is verified before
// any payload field is read, so unsigned text is never interpreted.
Result<Release> VerifyRelease(std::string_view envelope, std::string_view public_key, std::string_view environment,
                              std::string_view site_origin) {
  if (envelope.size() > kMaxFeedBytes) return Error::New("update manifest too large");
  if (public_key.size() != crypto::kEd25519PublicKeySize) return Error::New("invalid update key");
  auto env = DecodeEnvelope(envelope);
  if (!env.ok()) return Errorf("invalid update manifest: %w", env.error());
  if (!SignatureValid(*env, kReleaseDomainLine, public_key)) return Error::New("invalid update signature");
  auto j = ParseJson(env->payload);
  if (!j.ok()) return Errorf("invalid update manifest: %w", j.error());
  if (!j->is_object()) return Error::New("invalid update manifest: want an object");
  Release r;
  // Each pair binds a member name to the field it fills. An absent or null member leaves the field
  // empty and is judged by the comparisons below; a member of the wrong type fails here.
  for (auto [key, out] : {std::pair{"environment", &r.environment}, std::pair{"platform", &r.platform},
                          std::pair{"version", &r.version}, std::pair{"url", &r.url}, std::pair{"sha256", &r.sha256}}) {
    if (Error e = TextOf(*j, key, out)) return Errorf("invalid update manifest: %w", e);
  }
  if (Error e = IntegerOf(*j, "size", &r.size)) return Errorf("invalid update manifest: %w", e);
  if (r.environment != environment || r.platform != kPlatform) {
    return Error::New("update environment/platform mismatch");
  }
  // Parsed only to validate it; the Release keeps the version as received text.
  if (auto v = ParseVersion(r.version); !v.ok()) return v.error();
  if (Error e = CheckAssetURL(r.url, site_origin)) return e;
  if (!IsHex64(r.sha256) || r.size < 1 || r.size > kMaxArchiveBytes) {
    return Error::New("invalid installer metadata");
  }
  return r;
}

// ordered_json keeps the members in the order written. Indent -1 gives compact output, and the
// replace handler substitutes invalid UTF-8 instead of throwing.
std::string EncodeRelease(const Release& r) {
  OrderedJson j = {{"environment", r.environment},
                   {"platform", r.platform},
                   {"version", r.version},
                   {"url", r.url},
                   {"size", r.size},
                   {"sha256", r.sha256}};
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// dump() here uses the default strict handler, which throws on invalid UTF-8; the catch turns that
// into an error.
Result<std::string> SignEnvelope(std::string_view domain_line, std::string_view payload, std::string_view seed) {
  std::string message(domain_line);
  message += payload;
  auto signature = crypto::Ed25519Sign(seed, message);
  if (!signature.ok()) return signature.error();
  OrderedJson j = {{"payload", std::string(payload)}, {"signature", crypto::Base64Encode(*signature)}};
  try {
    return j.dump();
  } catch (const OrderedJson::exception& e) {
    return Errorf("envelope: %s", e.what());  // a payload that is not UTF-8 text
  }
}

// Every failure, including an oversized envelope, a bad signature or malformed JSON, returns the
// same error, so the caller learns only that the record does not match.
Result<InstallRecord> VerifyInstallRecord(std::string_view envelope, std::string_view public_key,
                                          const RecordExpectation& want) {
  if (public_key.size() != crypto::kEd25519PublicKeySize || envelope.size() > kMaxRecordBytes) {
    return RecordMismatch();
  }
  auto env = DecodeEnvelope(envelope);
  if (!env.ok() || !SignatureValid(*env, kRecordDomainLine, public_key)) return RecordMismatch();
  auto j = ParseJson(env->payload);
  if (!j.ok() || !j->is_object()) return RecordMismatch();
  InstallRecord r;
  for (auto [key, out] : {std::pair{"environment", &r.environment}, std::pair{"platform", &r.platform},
                          std::pair{"version", &r.version}, std::pair{"executable", &r.executable}}) {
    if (TextOf(*j, key, out)) return RecordMismatch();
  }
  auto files = j->find("files");
  // Unlike the text members, the files list is required; an empty array passes here.
  if (files == j->end() || !files->is_array()) return RecordMismatch();
  for (const Json& f : *files) {
    if (!f.is_object()) return RecordMismatch();
    RecordFile rf;
    if (TextOf(f, "path", &rf.path) || IntegerOf(f, "size", &rf.size) || TextOf(f, "sha256", &rf.sha256)) {
      return RecordMismatch();
    }
    r.files.push_back(std::move(rf));
  }
  // Absent text members stay empty and so fail unless the expectation is empty too; an empty
  // expected executable is refused on its own.
  if (r.environment != want.environment || r.platform != kPlatform || r.version != want.version ||
      r.executable != want.executable || want.executable.empty()) {
    return RecordMismatch();
  }
  return r;
}

std::string EncodeInstallRecord(const InstallRecord& r) {
  OrderedJson files = OrderedJson::array();
  for (const RecordFile& f : r.files) files.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
  OrderedJson j = {{"environment", r.environment},
                   {"platform", r.platform},
                   {"version", r.version},
                   {"executable", r.executable},
                   {"files", std::move(files)}};
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Duplicate paths in the record fail first. Then the counts must agree, the executable must be
// listed, and each present file must appear in the record with the same size and the exact
// checksum string. Paths are compared as plain strings, so "a/b" and "./a/b" differ.
Error MatchRecordFiles(const InstallRecord& record, const FileList& present) {
  std::set<std::string> listed;
  for (const RecordFile& f : record.files) {
    if (!listed.insert(f.path).second) return RecordMismatch();
  }
  if (listed.size() != present.size() || !listed.contains(record.executable)) return RecordMismatch();
  for (const RecordFile& have : present) {
    auto it = std::find_if(record.files.begin(), record.files.end(),
                           [&](const RecordFile& f) { return f.path == have.path; });
    if (it == record.files.end() || it->size != have.size || it->sha256 != have.sha256) return RecordMismatch();
  }
  return Error();
}

// Reads 64 KiB chunks from the current position until `limit` bytes or end of file, retrying on
// EINTR. Callers pass one byte more than they expect, so a longer file shows as a size mismatch:
// expecting 10 bytes with limit 11, a 12-byte file reads 11 and fails.
Result<Digest> HashDescriptor(int fd, std::int64_t limit) {
  crypto::Sha256Hasher hasher;
  std::string buf(65536, '\0');
  Digest d;
  while (d.size < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(limit - d.size, std::ssize(buf)));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read: %s", std::strerror(errno));
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    d.size += n;
  }
  d.sha256 = crypto::HexEncode(hasher.Final());
  return d;
}

Error VerifyArchive(int fd, const Release& release) {
  const Error mismatch = Error::New("installer checksum/size mismatch");
  // Hashing starts at the file's beginning whatever the descriptor's position; every failure gives
  // the same message.
  if (::lseek(fd, 0, SEEK_SET) < 0) return mismatch;
  auto d = HashDescriptor(fd, kMaxArchiveBytes + 1);
  if (!d.ok() || d->size != release.size || d->sha256 != release.sha256) return mismatch;
  return Error();
}

Error SelfCheck(const std::filesystem::path& version_dir, int image_fd, std::string_view public_key,
                const RecordExpectation& want) {
  const std::filesystem::path file = version_dir / kRecordFileName;
  // O_NOFOLLOW makes open fail when the record file is a symbolic link.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errorf("reading install record: %s: %s", file.string(), std::strerror(errno));
  // The buffer holds one byte past the limit, so an oversized record keeps that extra byte and
  // VerifyInstallRecord refuses it.
  std::string text(kMaxRecordBytes + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  auto record = VerifyInstallRecord(text, public_key, want);
  if (!record.ok()) return record.error();
  auto entry = std::find_if(record->files.begin(), record->files.end(),
                            [&](const RecordFile& f) { return f.path == record->executable; });
  if (entry == record->files.end()) return RecordMismatch();
  const Error mismatch = Error::New("executable size/checksum mismatch");
  // The listed size is bounded before hashing, so entry->size + 1 cannot overflow and the read
  // stays within the archive limit.
  if (entry->size < 0 || entry->size > kMaxArchiveBytes || ::lseek(image_fd, 0, SEEK_SET) < 0) return mismatch;
  auto d = HashDescriptor(image_fd, entry->size + 1);
  if (!d.ok() || d->size != entry->size || d->sha256 != entry->sha256) return mismatch;
  return Error();
}

Result<Layout> CheckLayout(const std::filesystem::path& exe, std::string_view version, std::string_view executable,
                           uid_t uid) {
  // Comparing with lexically_normal rejects "." and ".." components and doubled slashes, so the
  // parent walk below works on text alone.
  if (!exe.is_absolute() || exe.lexically_normal() != exe)
    return Errorf("layout: %q is not a clean absolute path", exe.string());
  const std::filesystem::path version_dir = exe.parent_path();
  const std::filesystem::path versions = version_dir.parent_path();
  const std::filesystem::path root = versions.parent_path();
  if (executable.empty() || exe.filename() != executable || version_dir.filename() != version ||
      versions.filename() != kVersionsDir || root == versions) {
    return Errorf("layout: %q is not <root>/versions/%s/%s", exe.string(), version, executable);
  }
  if (Error e = CheckOwnedFolder(root, uid)) return e;
  if (Error e = CheckOwnedFolder(versions, uid)) return e;
  struct stat st {};
  // Unlike root and versions, the version folder has no owner or permission check; it only has to
  // be a real folder, not a link.
  if (::lstat(version_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("layout: %s is not a folder", version_dir.string());
  }
  auto current = ReadCurrent(root);
  if (!current.ok()) return current.error();
  const std::string want = std::string(kVersionsDir) + "/" + std::string(version);
  // The link text is compared exactly, so an absolute target or "versions/1.2.3/" with a trailing
  // slash does not match.
  if (*current != want) return Errorf("layout: current points to %q, not %q", *current, want);
  return Layout{root, std::string(version)};
}

Result<std::string> ReadCurrent(const std::filesystem::path& root) {
  const std::filesystem::path link = root / kCurrentLink;
  std::string buf(4096, '\0');
  // readlink adds no terminating byte and returns the length instead; a result that fills the
  // whole buffer may be cut short, so it is refused.
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Errorf("layout: %s is not a symbolic link: %s", link.string(), std::strerror(errno));
  if (static_cast<std::size_t>(n) >= buf.size()) return Errorf("layout: %s: link text too long", link.string());
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace tav::appupdater
