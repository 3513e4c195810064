// The signed minimum-version gate: the vendor's manifest (an Ed25519-signed envelope), the rules
// that accept it (signature, no rollback, no equivocation, freshness), the last accepted manifest
// kept on disk, and the comparison of the running version with the manifest's minimum.
//
// Envelope (the server's answer): {"payload": base64 of the manifest bytes, "signature": base64
// of the 64-byte signature}. The signature covers kDomainLine followed by the payload bytes.
// Accepted state: "update-manifest.json" in the state folder, {"manifest": ..., "raw_payload":
// base64 of the exact signed payload}, indented with two spaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomicfile/atomicfile.h"
#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/http/http.h"
#include "base/timeutil/timeutil.h"
#include "base/token/token.h"

namespace tav::updatecheck {

// The domain-separation line in front of the payload in the signed message (29 bytes).
inline constexpr std::string_view kDomainLine = "tavolenda.minimum-version.v1\n";
// At most this many bytes of the server's answer are read.
inline constexpr std::size_t kMaxEnvelopeBytes = 65536;
// The accepted state's file name in the state folder.
inline constexpr std::string_view kStateFileName = "update-manifest.json";
// The freshness window: an "issued_at" at most this long before now, or at most kFutureSkew after.
inline constexpr Duration kFreshnessWindow = std::chrono::hours(720);
inline constexpr Duration kFutureSkew = std::chrono::hours(24);
// The version that development builds carry; they are never gated.
inline constexpr std::string_view kDevVersion = "0.0.0-dev";

struct ReleaseNote {
  std::string title;
  std::string description;
  std::string icon;
  friend bool operator==(const ReleaseNote&, const ReleaseNote&) = default;
};

struct ReleaseNotes {
  std::string title;
  std::vector<ReleaseNote> items;
  friend bool operator==(const ReleaseNotes&, const ReleaseNotes&) = default;
};

// The newest build. size_bytes, sha256 and signer are carried, not used by the gate.
struct LatestBuild {
  std::map<std::string, ReleaseNotes> notes;  // language code -> notes; "notes" may be absent
  std::string version;
  std::string url;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string signer;
  friend bool operator==(const LatestBuild&, const LatestBuild&) = default;
};

// The decoded payload.
struct Manifest {
  std::string minimum_supported_version;
  std::string reason;
  std::int64_t sequence = 0;
  // Absent or null: none. Kept with the offset it was written with.
  std::optional<timeutil::ParsedTime> issued_at;
  LatestBuild latest;
  friend bool operator==(const Manifest& a, const Manifest& b) {
    const bool same_time =
        a.issued_at.has_value() == b.issued_at.has_value() &&
        (!a.issued_at || (a.issued_at->time == b.issued_at->time && a.issued_at->offset == b.issued_at->offset));
    return same_time && a.minimum_supported_version == b.minimum_supported_version && a.reason == b.reason &&
           a.sequence == b.sequence && a.latest == b.latest;
  }
};

// The last manifest that passed every check, with the exact payload bytes that were signed.
struct Accepted {
  Manifest manifest;
  std::string raw_payload;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};

// What the gate tells the front end and plan control. JSON keys: "notes" (left out when empty),
// "blocked", "reason", "currentVersion", "minimumVersion", "latestVersion", "downloadUrl".
struct UpdateStatus {
  std::map<std::string, ReleaseNotes> notes;
  bool blocked = false;
  std::string reason;
  std::string current_version;
  std::string minimum_version;
  std::string latest_version;
  std::string download_url;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};
nlohmann::json ToJSON(const UpdateStatus& status);

// JSON forms of the manifest (as the payload carries it) and of the accepted state.
nlohmann::ordered_json ManifestToJSON(const Manifest& manifest);
// Decodes a manifest; a member of the wrong type or an "issued_at" that is not RFC 3339 is an error.
Result<Manifest> ManifestFromJSON(std::string_view text);

// A manifest whose signature verified, with its raw payload.
struct Verified {
  Manifest manifest;
  std::string raw_payload;
};
// Checks the key length, decodes the envelope, verifies the signature over kDomainLine + payload,
// decodes the manifest and checks its minimum version (strict X.Y.Z) and sequence (above zero).
// Errors are the rejection texts ("updatecheck: signature verification failed", ...).
Result<Verified> Verify(std::string_view body, std::string_view public_key);

// The state in force after a manifest was looked at, or the reason it was refused (the previous
// state then stays in force).
struct Verdict {
  std::optional<Accepted> accepted;  // set when the manifest was accepted (new or unchanged)
  std::string rejection;             // empty when accepted
};

// The acceptance rules for a verified manifest against the accepted state: rollback, equivocation
// and (for a new sequence) freshness; "issued_at" may lie exactly kFreshnessWindow before or
// kFutureSkew after `now`.
Verdict Evaluate(const std::optional<Accepted>& accepted, std::string_view raw_payload, WallTime now,
                 const Manifest& manifest);

// Verify, then Evaluate.
Verdict VerifyAndEvaluate(std::string_view body, std::string_view public_key, const std::optional<Accepted>& accepted,
                          WallTime now);

// Both versions must be strict X.Y.Z (ASCII digits, numbers of any length); true when `current`
// is strictly lower. Errors: "parsing current version: updatecheck: \"v1\" is not a strict X.Y.Z
// version" (or "parsing minimum_supported_version: ...").
Result<bool> VersionBelowMinimum(std::string_view current, std::string_view minimum);
// True for a strict X.Y.Z version.
bool StrictVersion(std::string_view version);

// The accepted state decoded from the file's text (not verified again); error when it does not decode.
Result<Accepted> DecodeAccepted(std::string_view text);
// The file's text: two-space indented JSON.
std::string EncodeAccepted(const Accepted& accepted);

// The accepted state in `dir`; none when the file is missing, unreadable or does not decode.
std::optional<Accepted> Load(const std::string& dir);
// Writes the accepted state into `dir` (created 0700 when missing) by atomic replacement through
// `fs` (nullptr: the real file system). Errors name the step: "create updatecheck directory: %w",
// "encode accepted manifest: %w", "create temp manifest file: %w", "write temp manifest file: %w",
// "sync temp manifest file: %w", "close temp manifest file: %w", "rename manifest file into place:
// %w"; the temporary file "update-manifest-*.tmp" is removed on each failure.
Error Save(const std::string& dir, const Accepted* accepted, atomicfile::FileSystem* fs = nullptr);

// Where the state is kept and what the refresh reads.
struct RefreshOptions {
  std::string state_dir;
  Clock* clock = nullptr;                // "now" of the freshness check; nullptr: the system clock
  atomicfile::FileSystem* fs = nullptr;  // nullptr: the real file system
};
struct Refreshed {
  std::optional<Accepted> accepted;  // the state in force afterwards (possibly the old one)
  Error error;
};
// Loads the accepted state, GETs `url` (no redirects followed, at most kMaxEnvelopeBytes read),
// verifies and evaluates the answer and saves the state. Every failure returns the previously
// accepted state with the error "updatecheck: ..." (fetch errors wrapped, rejections as text);
// a save failure returns the new state with "updatecheck: persisting accepted manifest: %w".
Refreshed Refresh(const Token& token, const http::Client& client, const std::string& url, std::string_view public_key,
                  const RefreshOptions& options);

}  // namespace tav::updatecheck
