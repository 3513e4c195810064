// OpenSSL does the cryptography and the base64 conversion; only the strict validation of base64
// text (OpenSSL's decoder is lenient) and the UUID layout are written here.
#include "base/crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>

namespace tav::crypto {

namespace {

// Reinterprets byte strings as the unsigned char pointers that OpenSSL takes. The second overload
// yields a writable pointer into the string's own buffer, so OpenSSL can fill a pre-sized
// std::string in place.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The most recent OpenSSL error as text (or `fallback`), clearing the queue.
std::string SslError(std::string_view fallback) {
  // Takes the first queued error code and then clears the whole queue, so leftover entries from
  // this failure cannot show up in a later, unrelated message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  // ERR_error_string_n truncates the text to fit the 256-byte buffer and terminates it, so the
  // return below copies a C string.
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// These deleters let unique_ptr free OpenSSL objects on every early return in the functions below.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Checks the length before OpenSSL sees the seed, so a wrong size gets a message naming both sizes
// instead of a generic OpenSSL error.
Result<PkeyPtr> PrivateKeyFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) {
    return Errorf("ed25519: private seed must be %d bytes, got %d", kEd25519SeedSize, seed.size());
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size()));
  if (!key) return Errorf("ed25519: load private key: %s", SslError("failed"));
  return key;
}

// OpenSSL's cipher update calls take int lengths, so inputs above INT_MAX are refused before any
// cast to int.
bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// ---- Ed25519 ----

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Wrong lengths are refused without touching OpenSSL. Every failure, including a failed key load
  // or context allocation, collapses into false.
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(public_key), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 is verified in one shot with no digest given (the null md argument), so the whole
  // message goes to EVP_DigestVerify at once.
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), U(signature), signature.size(), U(message), message.size()) == 1;
  // A rejected signature leaves entries in OpenSSL's error queue. Clearing them keeps them out of
  // the next SslError call.
  ERR_clear_error();
  return ok;
}

Result<std::string> Ed25519PublicKey(std::string_view seed) {
  auto key = PrivateKeyFromSeed(seed);
  if (!key.ok()) return key.error();
  std::string out(kEd25519PublicKeySize, '\0');
  std::size_t len = out.size();
  // len is in/out: it holds the buffer size on entry and the number of bytes written on return.
  // Anything other than 32 is treated as failure.
  if (EVP_PKEY_get_raw_public_key(key->get(), U(out), &len) != 1 || len != kEd25519PublicKeySize) {
    return Errorf("ed25519: derive public key: %s", SslError("failed"));
  }
  return out;
}

Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  auto key = PrivateKeyFromSeed(seed);
  if (!key.ok()) return key.error();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string sig(kEd25519SignatureSize, '\0');
  std::size_t len = sig.size();
  // Short-circuiting stops at the first failing step, and SslError then reports the error that
  // step queued.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), U(sig), &len, U(message), message.size()) != 1 || len != kEd25519SignatureSize) {
    return Errorf("ed25519: sign: %s", SslError("failed"));
  }
  return sig;
}

// ---- SHA-256 ----

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // EVP_Digest with SHA-256 only fails on allocation failure, which is not recoverable here.
  if (EVP_Digest(data.data(), data.size(), U(out), &len, EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

// ctx_ is owned by this object. Copying is deleted in the header, so only one destructor ever
// frees it.
Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::Update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
}

std::string Sha256Hasher::Final() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // Re-initializing right after finishing leaves the hasher ready for a new, independent message,
  // and a following Update starts from an empty state.
  if (EVP_DigestFinal_ex(ctx, U(out), &len) != 1 || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

// ---- AES-256-GCM ----

const Error& ErrAuthFailed() {
  // A function-local static is built once on first use, so every authentication failure returns
  // the same object that callers match with Is().
  static const Error kErr = Error::New("cipher: message authentication failed");
  return kErr;
}

namespace {

// A default-constructed Error stands for success, which is why callers can test the result in an
// if-declaration.
Error CheckKey(std::string_view key) {
  if (key.size() != kAesKeySize) return Errorf("aes-gcm: key must be %d bytes, got %d", kAesKeySize, key.size());
  return {};
}

}  // namespace

Result<std::string> AesGcmSeal(std::string_view key, std::string_view plaintext, std::string_view aad) {
  if (Error e = CheckKey(key)) return e;
  if (!FitsInt(plaintext.size()) || !FitsInt(aad.size())) return Error::New("aes-gcm: input too large");
  // Each call draws a fresh random nonce. It is stored at the front of the output so that
  // AesGcmOpen can recover it.
  auto nonce = RandomBytes(kGcmNonceSize);
  if (!nonce.ok()) return nonce.error();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The output begins as a copy of the nonce and is then grown to nonce + ciphertext + tag, e.g.
  // 23 bytes of plaintext give 12 + 23 + 16 = 51. ct is taken only after the resize, because
  // resizing may move the buffer.
  std::string out = *nonce;
  out.resize(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  unsigned char* ct = U(out) + kGcmNonceSize;
  int len = 0;
  int total = 0;
  // The nonce length is set before the key and nonce are given. The AAD is fed with a null output
  // pointer, which makes it authenticated-only data; empty AAD skips that call.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(*nonce)) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) == 1) &&
            EVP_EncryptUpdate(ctx.get(), ct, &len, U(plaintext), static_cast<int>(plaintext.size())) == 1;
  if (ok) {
    total = len;
    // GCM has no padding, so the final call adds nothing to the plaintext-length output and total
    // stays at the plaintext length.
    ok = EVP_EncryptFinal_ex(ctx.get(), ct + total, &len) == 1;
    total += len;
  }
  // The length check guarantees that ct + total is exactly the last 16 bytes of out, where the tag
  // is written.
  ok = ok && static_cast<std::size_t>(total) == plaintext.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), ct + total) == 1;
  if (!ok) return Errorf("aes-gcm: seal: %s", SslError("failed"));
  return out;
}

Result<std::string> AesGcmOpenWithNonce(std::string_view key, std::string_view nonce,
                                        std::string_view ciphertext_and_tag, std::string_view aad) {
  if (Error e = CheckKey(key)) return e;
  if (nonce.size() != kGcmNonceSize)
    return Errorf("aes-gcm: nonce must be %d bytes, got %d", kGcmNonceSize, nonce.size());
  // Every input ends with the 16-byte tag, so anything shorter cannot be split. A tag alone is
  // allowed and opens to an empty string.
  if (ciphertext_and_tag.size() < kGcmTagSize) return Error::New("aes-gcm: ciphertext too short");
  if (!FitsInt(ciphertext_and_tag.size()) || !FitsInt(aad.size())) return Error::New("aes-gcm: input too large");
  std::string_view ct = ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - kGcmTagSize);
  // The tag is copied into a mutable string because it is passed to EVP_CIPHER_CTX_ctrl through a
  // non-const pointer.
  std::string tag(ciphertext_and_tag.substr(ct.size()));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(ct.size(), '\0');
  int len = 0;
  // The tag must be set before EVP_DecryptFinal_ex, which is where GCM compares it. Failures in
  // this setup chain are reported with OpenSSL's text, not as authentication failures.
  bool setup =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(ctx.get(), U(out), &len, U(ct), static_cast<int>(ct.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) == 1;
  if (!setup) return Errorf("aes-gcm: open: %s", SslError("failed"));
  int total = len;
  // Only the final tag check maps to ErrAuthFailed, and a wrong key, nonce, AAD, ciphertext or tag
  // all end up here. The queue is cleared so its text does not reach a later SslError.
  if (EVP_DecryptFinal_ex(ctx.get(), U(out) + total, &len) != 1) {
    ERR_clear_error();
    return ErrAuthFailed();
  }
  total += len;
  // For GCM, total equals ct.size(); the resize keeps out exact.
  out.resize(static_cast<std::size_t>(total));
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed, std::string_view aad) {
  // Sealed data needs at least 12 + 16 = 28 bytes. The first 12 bytes are the nonce, and the rest
  // is ciphertext plus tag.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return Error::New("aes-gcm: sealed data too short");
  return AesGcmOpenWithNonce(key, sealed.substr(0, kGcmNonceSize), sealed.substr(kGcmNonceSize), aad);
}

// ---- base64 and hexadecimal ----

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Four characters are produced for each started three-byte group, e.g. 5 bytes need (5 + 2) / 3
  // * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  // EVP_EncodeBlock takes an int length: encode in chunks of a multiple of 3 bytes.
  constexpr std::size_t kChunk = 3 * 1024 * 1024;
  // Every full chunk is a multiple of 3 bytes, so '=' padding can only come from the last chunk
  // and the pieces join into one valid encoding.
  for (std::size_t pos = 0; pos < data.size(); pos += kChunk) {
    std::string_view part = data.substr(pos, kChunk);
    // The extra byte holds the NUL that EVP_EncodeBlock writes after the text; the returned n
    // excludes it.
    std::string buf((part.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(U(buf), U(part), static_cast<int>(part.size()));
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Maps one character to its 6-bit value: A–Z → 0–25, a–z → 26–51, 0–9 → 52–61, then '+' and '/'
// (or '-' and '_' when url) → 62 and 63. Anything else, '=' included, gives -1.
int Base64Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Validates padded standard base64 strictly; returns the number of padding characters or -1.
int ValidateStd(std::string_view text) {
  if (text.size() % 4 != 0) return -1;
  int pad = 0;
  // Only the last two characters are looked at for '='. Any earlier '=' falls in the body and
  // fails Base64Value, e.g. "Zm9v====" gets pad 2 and then fails on its third '='.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t body = text.size() - static_cast<std::size_t>(pad);
  for (std::size_t i = 0; i < body; ++i) {
    if (Base64Value(text[i], false) < 0) return -1;
  }
  if (pad > 0) {
    // The last data character may carry no bits beyond the encoded bytes.
    int last = Base64Value(text[body - 1], false);
    // With one '=', three data characters carry 18 bits for 2 bytes, so the low 2 bits of the last
    // one must be zero. With two '=', 12 bits carry 1 byte, so the low 4 bits must be zero.
    if ((pad == 1 && (last & 0x3) != 0) || (pad == 2 && (last & 0xF) != 0)) return -1;
  }
  return pad;
}

}  // namespace

Result<std::string> Base64Decode(std::string_view text) {
  // Validation runs first because OpenSSL's decoder would accept forms that this function refuses.
  int pad = ValidateStd(text);
  if (pad < 0) return Error::New("illegal base64 data");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  constexpr std::size_t kChunk = 4 * 1024 * 1024;  // a multiple of 4
  // Chunks are multiples of 4, so each piece is made of whole groups. Padding, which validation
  // allows only at the very end, stays in the last piece.
  for (std::size_t pos = 0; pos < text.size(); pos += kChunk) {
    std::string_view part = text.substr(pos, kChunk);
    std::string buf(part.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(U(buf), U(part), static_cast<int>(part.size()));
    if (n < 0) return Error::New("illegal base64 data");
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(out.size() - static_cast<std::size_t>(pad));
  return out;
}

std::string Base64UrlEncode(std::string_view data) {
  // Builds the standard encoding, then drops the trailing '=' and swaps '+' and '/' for '-' and
  // '_', e.g. "f" → "Zg==" → "Zg".
  std::string s = Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // A single leftover character holds only 6 bits, less than a byte, so a length with remainder 1
  // can never be valid. Lengths with remainder 2 or 3 get two or one '=' appended below.
  if (text.size() % 4 == 1) return Error::New("illegal base64 data");
  std::string std_text;
  std_text.reserve(text.size() + 2);
  for (char c : text) {
    // Checking against the URL alphabet refuses '+', '/' and '=' here, so padded URL input is
    // rejected. The standard decoder then applies the spare-bit check.
    if (Base64Value(c, true) < 0) return Error::New("illegal base64 data");
    std_text += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (std_text.size() % 4 != 0) std_text += '=';
  return Base64Decode(std_text);
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    // The high nibble comes first, e.g. 0xAB → 'a' then 'b'.
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error::New("invalid hex data: odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Error::New("invalid hex data: invalid character");
    // Each byte is built from two digits, e.g. "aB" → 10 << 4 | 11 = 0xAB.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// ---- secure random source ----

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t pos = 0; pos < n;) {
    // Pieces of at most 1 MiB keep each RAND_bytes length within int. When n == 0 the loop is
    // skipped and an empty string is returned.
    std::size_t part = std::min<std::size_t>(n - pos, 1 << 20);
    if (RAND_bytes(U(out) + pos, static_cast<int>(part)) != 1) {
      return Errorf("secure random source failed: %s", SslError("RAND_bytes failed"));
    }
    pos += part;
  }
  return out;
}

Result<std::uint64_t> RandomUniform(std::uint64_t lo, std::uint64_t hi) {
  // lo >= hi is an empty range and is refused instead of returning lo.
  if (lo >= hi) return Errorf("random range [%d, %d) is empty", lo, hi);
  std::uint64_t span = hi - lo;
  // Reject the top partial block of the 64-bit range so every value is equally likely.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % span;
  // Example: span = 3 gives limit = 2^64 − 1, since (2^64 − 1) % 3 == 0. Only v = 2^64 − 1 is
  // redrawn, which leaves 2^64 − 1 accepted values, a multiple of 3.
  for (;;) {
    auto b = RandomBytes(8);
    if (!b.ok()) return b.error();
    std::uint64_t v = 0;
    // The eight random bytes are assembled big-endian into one 64-bit value.
    for (char c : *b) v = v << 8 | static_cast<unsigned char>(c);
    if (v < limit) return lo + v % span;
  }
}

// ---- UUID ----

std::string Uuid::String() const {
  // The 32 hex digits are split 8-4-4-4-12 with hyphens between the groups.
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

Result<Uuid> Uuid::Parse(std::string_view text) {
  // Hyphens must sit exactly at positions 8, 13, 18 and 23. Any other non-hex character lands in
  // hex and makes HexDecode fail, so a successful parse yields 16 bytes.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return Errorf("invalid UUID %q", text);
  }
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23) hex += text[i];
  }
  auto raw = HexDecode(hex);
  if (!raw.ok()) return Errorf("invalid UUID %q", text);
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>((*raw)[i]);
  return u;
}

namespace {
// Aborts on text that does not parse. It is used only for the fixed name-space literals below.
Uuid Must(std::string_view text) {
  auto u = Uuid::Parse(text);
  if (!u.ok()) std::abort();
  return *u;
}
void SetVersion(Uuid& u, int version) {
  // Keeps the low nibble of byte 6 and puts the version in the high nibble (0xE7 with version 5 →
  // 0x57). Byte 8 keeps its low 6 bits and gets the top bits 10 (0xD5 → 0x95).
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | (version << 4));
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
}
}  // namespace

const Uuid& NamespaceDns() {
  // The value is built once on the first call, so callers can hold on to the returned reference.
  static const Uuid kUuid = Must("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  return kUuid;
}

const Uuid& NamespaceUrl() {
  static const Uuid kUuid = Must("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  return kUuid;
}

Uuid NewUuidV5(const Uuid& name_space, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(name_space.bytes.data()), name_space.bytes.size());
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-1 gives 20 bytes. Only the first 16 become the UUID, and SetVersion then overwrites 6 of
  // their bits.
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len < 16) std::abort();
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = digest[i];
  SetVersion(u, 5);
  return u;
}

Result<Uuid> NewUuidV4() {
  auto raw = RandomBytes(16);
  if (!raw.ok()) return raw.error();
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>((*raw)[i]);
  // The 16 random bytes lose 6 bits to version and variant, leaving 122 random bits.
  SetVersion(u, 4);
  return u;
}

}  // namespace tav::crypto
