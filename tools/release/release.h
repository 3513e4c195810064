// The vendor's release tooling (tavolenda-release): Ed25519 key pairs for the update signatures,
// release archives with their signed install record and feed answer, and signed minimum-version
// manifests. The test doubles sign with the same code.
//
// Key folder: "signing.seed" (the 32-byte private seed, 0600) and "public.b64" (the public key,
// 44 characters of standard base64 and a line feed), in a folder only its owner can reach.
// Archive: "<Executable>-X.Y.Z-linux-amd64.tar.gz" with one top folder "X.Y.Z/" holding the
// executable (0755), further files and "install-record.json".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "appupdater/appupdater.h"
#include "base/errors/errors.h"
#include "updatecheck/updatecheck.h"

namespace tav::release {

inline constexpr char kSeedFile[] = "signing.seed";
inline constexpr char kPublicFile[] = "public.b64";

struct KeyPair {
  std::string seed;        // 32 bytes
  std::string public_b64;  // 44 characters
};
// A fresh key pair from the secure random source.
Result<KeyPair> GenerateKey();
// Writes the pair into `dir` (created 0700 when missing); refuses to replace an existing seed.
Error WriteKey(const std::filesystem::path& dir, const KeyPair& key);
// The seed in `file`: exactly 32 bytes.
Result<std::string> ReadSeed(const std::filesystem::path& file);

// Another file of the release, stored as `path` (relative, "/"-separated) in the version folder.
struct ExtraFile {
  std::filesystem::path source;
  std::string path;
};

struct PackRequest {
  std::filesystem::path executable;  // the built executable; its file name is the profile's Executable
  std::vector<ExtraFile> extra;
  std::string environment;
  std::string version;  // X.Y.Z
  std::string seed;     // 32 bytes
  std::string site_origin;
  std::filesystem::path out_dir;  // receives the archive and "latest.json"
};
struct Packed {
  std::filesystem::path archive;
  std::filesystem::path feed;  // "latest.json"
  appupdater::Release release;
};
// The archive name for an executable and version.
std::string ArchiveName(const std::string& executable, const std::string& version);
// Builds the archive (with a signed install record listing every file) and the signed feed
// answer whose URL is site_origin + "/updates/linux/" + the archive's name.
Result<Packed> Pack(const PackRequest& request);

// The archive's bytes for `entries` (name, content, mode; a name ending in "/" is a folder) as a
// gzip-compressed pax archive.
struct ArchiveEntry {
  std::string name;
  std::string content;
  unsigned mode = 0644;
};
Result<std::string> BuildArchive(const std::vector<ArchiveEntry>& entries);

// The minimum-version manifest envelope: {"payload": base64 of the manifest's JSON, "signature":
// base64 of the signature over the gate's domain line and the payload}.
Result<std::string> SignManifest(const updatecheck::Manifest& manifest, const std::string& seed);

}  // namespace tav::release
