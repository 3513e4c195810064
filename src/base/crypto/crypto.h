// Cryptographic primitives over OpenSSL 3: Ed25519 signatures, SHA-256, AES-256-GCM, standard
// and URL-safe base64, hexadecimal text, a secure random source and RFC 4122 UUIDs (name-based
// version 5 and random version 4).
//
// Byte strings are carried in std::string / std::string_view (binary-safe, any byte value).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace tav::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// ---- Ed25519 (plain, no pre-hash, no context) ----

// True only when `signature` (64 bytes) is a valid signature of `message` under the raw 32-byte
// `public_key`. Keys or signatures of another length are simply invalid.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);
// The raw public key that belongs to a 32-byte private seed.
Result<std::string> Ed25519PublicKey(std::string_view seed);
// Signs `message` with a 32-byte private seed; the 64-byte signature.
Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message);

// ---- SHA-256 ----

// The 32-byte digest.
std::string Sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces (large files).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  // The 32-byte digest of everything given; the hasher is then reset for new data.
  std::string Final();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// ---- AES-256-GCM ----

// Encrypts with a 32-byte key and a fresh random 12-byte nonce. Layout of the result:
// nonce (12) || ciphertext || tag (16). `aad` is authenticated but not encrypted.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view plaintext, std::string_view aad = {});
// Opens what AesGcmSeal produced; fails when the key, the data or `aad` does not match.
Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed, std::string_view aad = {});
// Opens a ciphertext whose nonce is kept apart; `ciphertext_and_tag` ends with the 16-byte tag.
Result<std::string> AesGcmOpenWithNonce(std::string_view key, std::string_view nonce,
                                        std::string_view ciphertext_and_tag, std::string_view aad = {});
// Returned (wrapped) when authentication fails: wrong key, tampered data or wrong `aad`.
const Error& ErrAuthFailed();  // "cipher: message authentication failed"

// ---- base64 and hexadecimal ----

// Standard alphabet with padding (RFC 4648 section 4).
std::string Base64Encode(std::string_view data);
// Strict: standard alphabet, length a multiple of 4, at most two '=' and only at the end, no
// white space, unused bits of the last character zero. Anything else is an error.
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding (RFC 4648 section 5), as used by PKCE.
std::string Base64UrlEncode(std::string_view data);
// Strict URL-safe decoding without padding.
Result<std::string> Base64UrlDecode(std::string_view text);

// Lower-case hexadecimal digits.
std::string HexEncode(std::string_view data);
// Accepts upper and lower case; an odd length or another character is an error.
Result<std::string> HexDecode(std::string_view text);

// ---- secure random source ----

// `n` bytes from the operating system's cryptographic random source (through OpenSSL's DRBG).
Result<std::string> RandomBytes(std::size_t n);
// A uniformly distributed integer in [lo, hi) (lo < hi), without modulo bias.
Result<std::uint64_t> RandomUniform(std::uint64_t lo, std::uint64_t hi);

// ---- UUID (RFC 4122) ----

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Canonical 36-character lower-case text, e.g. "2ed6657d-e927-568b-95e1-2665a8aea6a2".
  std::string String() const;
  // Parses the 36-character hyphenated form (hex digits in either case); nothing else.
  static Result<Uuid> Parse(std::string_view text);
  int Version() const { return bytes[6] >> 4; }
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// The predefined name spaces of RFC 4122 appendix C.
const Uuid& NamespaceDns();  // 6ba7b810-9dad-11d1-80b4-00c04fd430c8
const Uuid& NamespaceUrl();  // 6ba7b811-9dad-11d1-80b4-00c04fd430c8

// Name-based UUID, version 5 (SHA-1) over the name space's bytes followed by `name`.
Uuid NewUuidV5(const Uuid& name_space, std::string_view name);
// Random UUID, version 4.
Result<Uuid> NewUuidV4();

}  // namespace tav::crypto
