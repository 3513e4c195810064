/*
 * Tests the release tooling end to end. A key pair is written once and never replaced, and a
 * packed release verifies against the feed verifier and installs through the unpacker. Bad pack
 * requests are refused, and a signed manifest round-trips through updatecheck::Verify.
 */
#include "release.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "appupdater/appupdater.h"
#include "appupdater/unpack/unpack.h"
#include "base/crypto/crypto.h"
#include "base/testsupport/testsupport.h"
#include "updatecheck/updatecheck.h"

namespace tav::release {
namespace {

namespace fs = std::filesystem;

// Ignores read errors and returns whatever was read, possibly nothing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat reports a link itself rather than its target; the mask keeps permission and special bits,
// so 0100755 becomes 0755.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Release, KeygenWritesOnce) {
  testsupport::TempDir tmp("tavolenda-release");
  const fs::path dir = fs::path(tmp.Path()) / "key";
  auto key = GenerateKey();
  ASSERT_TRUE(key.ok());
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(WriteKey(dir, *key));
  EXPECT_EQ(ModeOf(dir), 0700U);
  EXPECT_EQ(ModeOf(dir / kSeedFile), 0600U);
  EXPECT_EQ(ReadSeed(dir / kSeedFile).value(), key->seed);
  EXPECT_EQ(Slurp(dir / kPublicFile), key->public_b64 + "\n");
  EXPECT_EQ(crypto::Base64Encode(crypto::Ed25519PublicKey(key->seed).value()), key->public_b64);
  auto other = GenerateKey();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->seed, key->seed);
  // The second write fails on the existing seed, and the next check shows the first seed is
  // unchanged.
  EXPECT_TRUE(WriteKey(dir, *other));  // never replaces a seed
  EXPECT_EQ(ReadSeed(dir / kSeedFile).value(), key->seed);
  // The public file holds 45 bytes, so ReadSeed refuses it.
  EXPECT_FALSE(ReadSeed(dir / kPublicFile).ok());  // not 32 bytes
}

TEST(Release, PackedReleaseVerifiesAndInstalls) {
  testsupport::TempDir tmp("tavolenda-release");
  const fs::path base(tmp.Path());
  // A fixed seed keeps the signatures independent of the random source.
  const std::string seed(32, '\x51');
  const std::string key = crypto::Ed25519PublicKey(seed).value();
  // The temporary stream closes at the end of the statement, so the content is on disk before Pack
  // reads it.
  std::ofstream(base / "tavolenda") << "#!/bin/sh\necho 0.3.10\n";
  std::ofstream(base / "notes.txt") << "notes";
  fs::create_directories(base / "out");
  PackRequest req{base / "tavolenda",
                  {{base / "notes.txt", "doc/notes.txt"}},
                  "production",
                  "0.3.10",
                  seed,
                  "https://127.0.0.1:18470",
                  base / "out"};
  auto packed = Pack(req);
  ASSERT_TRUE(packed.ok()) << packed.error().Message();
  EXPECT_EQ(packed->archive.filename(), "tavolenda-0.3.10-linux-amd64.tar.gz");

  // The feed must verify under the public key for this environment and origin, and its size and
  // hash must match the archive on disk.
  auto release = appupdater::VerifyRelease(Slurp(packed->feed), key, "production", "https://127.0.0.1:18470");
  ASSERT_TRUE(release.ok()) << release.error().Message();
  EXPECT_EQ(release->url, "https://127.0.0.1:18470/updates/linux/tavolenda-0.3.10-linux-amd64.tar.gz");
  const std::string archive = Slurp(packed->archive);
  EXPECT_EQ(release->size, static_cast<std::int64_t>(archive.size()));
  EXPECT_EQ(release->sha256, crypto::Sha256Hex(archive));

  // The archive installs under the unpacker's rules.
  const fs::path root = base / "app";
  fs::create_directories(root / "versions");
  const int fd = ::open(packed->archive.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto unpacked = appupdater::UnpackToIncoming(
      fd, root / "versions", appupdater::UnpackRequest{key, {"production", "0.3.10", "tavolenda"}, {}});
  ::close(fd);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().Message();
  // The expected list is in name order, not the order Pack stored the entries (executable, notes,
  // record).
  EXPECT_EQ(unpacked->files, (std::vector<std::string>{"doc/notes.txt", "install-record.json", "tavolenda"}));
  ASSERT_FALSE(appupdater::InstallIncoming(root, unpacked->incoming, "0.3.10"));
  // The executable's 0755 mode survives packing, unpacking and installing.
  EXPECT_EQ(ModeOf(root / "current" / "tavolenda"), 0755U);

  // Refused requests.
  PackRequest bad = req;
  bad.version = "0.3";
  EXPECT_FALSE(Pack(bad).ok());
  bad = req;
  bad.site_origin = "http://127.0.0.1:18470";
  EXPECT_FALSE(Pack(bad).ok());
  // "../x" and "a/./b" fail the component check, "/abs" fails the leading slash, and the other two
  // collide with the record's and the executable's names.
  for (const char* path : {"../x", "/abs", "install-record.json", "tavolenda", "a/./b"}) {
    bad = req;
    bad.extra = {{base / "notes.txt", path}};
    EXPECT_FALSE(Pack(bad).ok()) << path;
  }
}

TEST(Release, SignedManifestVerifies) {
  const std::string seed(32, '\x52');
  updatecheck::Manifest m;
  m.minimum_supported_version = "0.3.10";
  m.sequence = 3;
  m.reason = "Bitte aktualisieren.";
  m.issued_at = timeutil::ParseRFC3339WithOffset("2027-01-15T07:00:00+01:00").value();
  m.latest.version = "0.3.10";
  auto envelope = SignManifest(m, seed);
  ASSERT_TRUE(envelope.ok());
  auto verified = updatecheck::Verify(*envelope, crypto::Ed25519PublicKey(seed).value());
  ASSERT_TRUE(verified.ok()) << verified.error().Message();
  // Comparing whole manifests checks that every field set above, including the time with its
  // offset, survives signing and verification.
  EXPECT_EQ(verified->manifest, m);
}

}  // namespace
}  // namespace tav::release
