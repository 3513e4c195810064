// Feeds arbitrary bytes as a manifest payload that carries a valid signature, so that decoding and
// the acceptance rules past the signature check see them, and as the accepted state's file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto/crypto.h"
#include "updatecheck/updatecheck.h"

namespace {

const std::string& Seed() {
  static const std::string kSeed(32, '\x5a');
  return kSeed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace uc = tav::updatecheck;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  static const std::string kKey = tav::crypto::Ed25519PublicKey(Seed()).value();
  auto signature = tav::crypto::Ed25519Sign(Seed(), std::string(uc::kDomainLine) + std::string(payload));
  if (!signature.ok()) return 0;
  const std::string body = std::string(R"({"payload":")") + tav::crypto::Base64Encode(payload) + R"(","signature":")" +
                           tav::crypto::Base64Encode(*signature) + "\"}";
  const tav::WallTime now{std::chrono::seconds(1'800'000'000)};
  uc::Verdict first = uc::VerifyAndEvaluate(body, kKey, std::nullopt, now);
  if (first.accepted) {
    (void)uc::EncodeAccepted(*first.accepted);
    (void)uc::VerifyAndEvaluate(body, kKey, first.accepted, now);
  }
  uc::Accepted previous;
  previous.manifest.sequence = 5;
  previous.raw_payload = "{}";
  (void)uc::VerifyAndEvaluate(body, kKey, previous, now);
  (void)uc::DecodeAccepted(payload);
  return 0;
}
