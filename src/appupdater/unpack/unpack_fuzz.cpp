// Feeds arbitrary bytes to the release archive unpacker (from a descriptor, into a scratch folder)
// and checks that nothing is left behind, inside or outside the folder; and, signed with a fixed
// key so that decoding past the signature is reached, as a release description and as an install
// record.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "appupdater/appupdater.h"
#include "appupdater/unpack/unpack.h"
#include "base/crypto/crypto.h"

namespace {

namespace fs = std::filesystem;
namespace au = tav::appupdater;

const std::string& Seed() {
  static const std::string kSeed(32, '\x6b');
  return kSeed;
}

// A private scratch folder (0700, made by mkdtemp) holding only "versions", made once per process
// and removed when it ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* env = std::getenv("TMPDIR");
    std::string pattern = std::string(env != nullptr && env[0] == '/' ? env : "/tmp") + "/tavolenda-unpack-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    fs::create_directory(path_ / "versions");
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& Scratch() {
  static const ScratchFolder kFolder;
  return kFolder.Path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const std::string kKey = tav::crypto::Ed25519PublicKey(Seed()).value();

  auto feed = au::SignEnvelope(au::kReleaseDomainLine, bytes, Seed());
  if (feed.ok()) (void)au::VerifyRelease(*feed, kKey, "production", "https://tavolenda.app");
  auto record = au::SignEnvelope(au::kRecordDomainLine, bytes, Seed());
  if (record.ok()) (void)au::VerifyInstallRecord(*record, kKey, {"production", "1.2.5", "tavolenda"});

  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  auto unpacked = au::UnpackToIncoming(fd, Scratch() / "versions", {kKey, {"production", "1.2.5", "tavolenda"}, {}});
  ::close(fd);
  // Without a record signed by the key nothing can pass, and a refusal leaves nothing behind.
  if (unpacked.ok()) std::abort();
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(Scratch())) {
    if (e.path().filename() != "versions") std::abort();
    ++entries;
  }
  if (entries != 1 || !fs::is_empty(Scratch() / "versions")) std::abort();
  return 0;
}
