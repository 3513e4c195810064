/*
 * Checks the crypto primitives against published vectors (RFC 8032 Ed25519, FIPS SHA-256, the GCM
 * test case, RFC 4648 base64, RFC 4122 name-based UUIDs) and by round trips. Each group also feeds
 * altered or malformed input and expects it to be refused: tampered signatures and ciphertexts,
 * bad base64 and hex, and malformed UUID text. The AES-GCM tests tell authentication failures
 * apart from other errors by matching the error against ErrAuthFailed() with Is(). Random output
 * is checked only for size, range, inequality between draws and coverage of a small range.
 */
#include "base/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tav::crypto {
namespace {

// Decodes a hex fixture. On bad hex it records a test failure and returns an empty string, so
// later assertions fail instead of dereferencing an error.
std::string Hex(std::string_view hex) {
  auto r = HexDecode(hex);
  EXPECT_TRUE(r.ok()) << hex;
  return r.ok() ? *r : std::string();
}

// RFC 8032 section 7.1, test 1 (empty message).
const std::string kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";

// Deriving, signing and verifying all match one fixed vector, so the key, signature and verify
// paths are each pinned.
TEST(Ed25519Test, Rfc8032Vector1) {
  auto pub = Ed25519PublicKey(Hex(kRfcSeed));
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  EXPECT_EQ(HexEncode(*pub), kRfcPublic);
  auto sig = Ed25519Sign(Hex(kRfcSeed), "");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(HexEncode(*sig), kRfcSignature);
  EXPECT_TRUE(Ed25519Verify(Hex(kRfcPublic), "", Hex(kRfcSignature)));
}

// Each case changes one input from a valid triple. Length errors are refused before OpenSSL, and
// the rest by the signature check itself.
TEST(Ed25519Test, RejectsEveryAlteration) {
  const std::string pub = Hex(kRfcPublic);
  const std::string msg = "minimum version 0.3.9\n";
  auto sig = Ed25519Sign(Hex(kRfcSeed), msg);
  ASSERT_TRUE(sig.ok());
  ASSERT_TRUE(Ed25519Verify(pub, msg, *sig));

  std::string bad_sig = *sig;
  bad_sig[10] ^= 0x01;
  std::string bad_pub = pub;
  bad_pub[0] ^= 0x01;
  struct Case {
    const char* name;
    std::string pub, msg, sig;
  } cases[] = {
      {"flipped signature bit", pub, msg, bad_sig},
      {"other message", pub, msg + "x", *sig},
      {"other key", bad_pub, msg, *sig},
      {"short signature", pub, msg, sig->substr(0, 63)},
      {"long signature", pub, msg, *sig + "0"},
      {"short key", pub.substr(0, 31), msg, *sig},
      {"empty everything", "", "", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(Ed25519Verify(c.pub, c.msg, c.sig)) << c.name;
  // A seed of the wrong length must make signing fail rather than produce a signature.
  EXPECT_FALSE(Ed25519Sign("short", msg).ok());
}

TEST(Sha256Test, FipsVectors) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex) << c.in.size();
    EXPECT_EQ(Sha256(c.in), Hex(c.hex));
  }
  // Incremental hashing in uneven pieces gives the same digest, and Final resets.
  Sha256Hasher h;
  const std::string million(1000000, 'a');
  // 777 does not divide 1,000,000: 1,287 full pieces cover 999,999 bytes and a final 1-byte piece
  // remains, so uneven boundaries are exercised.
  for (std::size_t pos = 0; pos < million.size(); pos += 777) h.Update(std::string_view(million).substr(pos, 777));
  EXPECT_EQ(HexEncode(h.Final()), cases[3].hex);
  // After Final has reset the hasher, "abc" alone must give its own vector, with nothing carried
  // over from the million bytes.
  h.Update("abc");
  EXPECT_EQ(HexEncode(h.Final()), cases[1].hex);
}

TEST(AesGcmTest, KnownVectorOpens) {
  // The GCM paper's (McGrew/Viega) test case 16: AES-256, 60-byte plaintext, 20-byte AAD.
  const std::string key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string nonce = Hex("cafebabefacedbaddecaf888");
  const std::string aad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string plain = Hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  const std::string ct_tag = Hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
      "0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b");
  auto opened = AesGcmOpenWithNonce(key, nonce, ct_tag, aad);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(*opened, plain);
  // Prepending the nonce gives exactly the layout that AesGcmOpen expects.
  EXPECT_TRUE(AesGcmOpen(key, nonce + ct_tag, aad).ok()) << "sealed layout is nonce || ciphertext || tag";
  // Dropping the AAD leaves setup intact, so the failure must be the authentication error and not
  // an OpenSSL setup error.
  EXPECT_TRUE(AesGcmOpenWithNonce(key, nonce, ct_tag, "").error().Is(ErrAuthFailed()));
}

TEST(AesGcmTest, SealOpenRoundTripAndTampering) {
  auto key = RandomBytes(kAesKeySize);
  ASSERT_TRUE(key.ok());
  const std::string plain = "session cookie value \x01\x02";
  auto sealed = AesGcmSeal(*key, plain, "aad");
  ASSERT_TRUE(sealed.ok());
  // The plaintext is 23 bytes here, so the sealed size is 12 + 23 + 16 = 51.
  EXPECT_EQ(sealed->size(), kGcmNonceSize + plain.size() + kGcmTagSize);
  auto again = AesGcmSeal(*key, plain, "aad");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(sealed->substr(0, kGcmNonceSize), again->substr(0, kGcmNonceSize)) << "fresh nonce each time";

  auto opened = AesGcmOpen(*key, *sealed, "aad");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plain);

  // Any single flipped bit (nonce, ciphertext or tag), a wrong AAD or a wrong key is refused.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string t = *sealed;
    t[i] ^= 0x40;
    EXPECT_TRUE(AesGcmOpen(*key, t, "aad").error().Is(ErrAuthFailed())) << "byte " << i;
  }
  EXPECT_TRUE(AesGcmOpen(*key, *sealed, "other").error().Is(ErrAuthFailed()));
  std::string other_key = *key;
  other_key[0] ^= 1;
  EXPECT_TRUE(AesGcmOpen(other_key, *sealed, "aad").error().Is(ErrAuthFailed()));

  // 27 bytes is one short of the 28-byte minimum of nonce plus tag.
  EXPECT_FALSE(AesGcmOpen(*key, sealed->substr(0, 27), "aad").ok()) << "shorter than nonce + tag";
  EXPECT_FALSE(AesGcmSeal("short key", plain).ok());
  // An empty plaintext seals to just a nonce and a tag (28 bytes) and opens back to an empty
  // string.
  auto empty = AesGcmSeal(*key, "");
  ASSERT_TRUE(empty.ok());
  auto empty_open = AesGcmOpen(*key, *empty);
  ASSERT_TRUE(empty_open.ok());
  EXPECT_EQ(*empty_open, "");
}

TEST(Base64Test, Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(Base64Encode(raw), text);
    auto d = Base64Decode(text);
    ASSERT_TRUE(d.ok()) << text;
    EXPECT_EQ(*d, raw);
  }
  // The URL form swaps '+' and '/' for '-' and '_' and drops the padding.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff\xfe"), "-__-");
  EXPECT_EQ(Base64UrlEncode("f"), "Zg");
  auto u = Base64UrlDecode("-__-");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, "\xfb\xff\xfe");
  // "Zm8" has length 3, so one '=' is appended before standard decoding.
  auto u2 = Base64UrlDecode("Zm8");
  ASSERT_TRUE(u2.ok());
  EXPECT_EQ(*u2, "fo");
  // Binary round trip over every byte value and a length that is no multiple of 3.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  all += "xy";
  auto rt = Base64Decode(Base64Encode(all));
  ASSERT_TRUE(rt.ok());
  EXPECT_EQ(*rt, all);
  auto urt = Base64UrlDecode(Base64UrlEncode(all));
  ASSERT_TRUE(urt.ok());
  EXPECT_EQ(*urt, all);
}

TEST(Base64Test, DecodeRejectsInvalidInput) {
  // The cases cover a length that is not a multiple of 4, white space, padding that is misplaced
  // or too long, URL-safe characters, a character outside both alphabets, and non-zero spare bits.
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm9v====", "Zg==Zg==", "Z===", "Zm-v", "Zm_v", "Zm9*",
                          "Zh==" /* non-zero unused bits */, "Zm9=" /* non-zero unused bits */, "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << Quote(bad);
  }
  // The URL decoder refuses a length with remainder 1, the standard-alphabet '+' and '/', any '=',
  // and non-zero spare bits after the implied padding.
  for (const char* bad : {"Z", "Zm+v", "Zm/v", "Zg==", "Zh"}) {
    EXPECT_FALSE(Base64UrlDecode(bad).ok()) << Quote(bad);
  }
}

TEST(HexTest, RoundTripAndRejects) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  auto d = HexDecode("00ABff");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
}

TEST(RandomTest, BytesAndUniformRange) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws are practically never equal, so inequality shows fresh output.
  EXPECT_NE(*a, *b);
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  for (int i = 0; i < 200; ++i) {
    // A span of 9×10^12 checks that results stay inside wide bounds.
    auto v = RandomUniform(1'000'000'000'000ULL, 10'000'000'000'000ULL);
    ASSERT_TRUE(v.ok());
    EXPECT_GE(*v, 1'000'000'000'000ULL);
    EXPECT_LT(*v, 10'000'000'000'000ULL);
  }
  std::set<std::uint64_t> seen;
  // With three possible values and 300 draws, each value is all but certain to appear, so the set
  // shows the whole range [5, 8) and nothing outside it.
  for (int i = 0; i < 300; ++i) {
    auto v = RandomUniform(5, 8);
    ASSERT_TRUE(v.ok());
    seen.insert(*v);
  }
  EXPECT_EQ(seen, (std::set<std::uint64_t>{5, 6, 7}));
  EXPECT_FALSE(RandomUniform(3, 3).ok());
}

TEST(UuidTest, NameBasedVersion5) {
  struct Case {
    const Uuid& ns;
    std::string name, want;
  } cases[] = {
      {NamespaceDns(), "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {NamespaceUrl(), "https://example.org/a", "77980eae-c343-5b01-9823-eb6ac1da021f"},
  };
  for (const auto& c : cases) {
    // Version 5 UUIDs are deterministic, so the same name space and name must give the expected
    // text every time.
    Uuid u = NewUuidV5(c.ns, c.name);
    EXPECT_EQ(u.String(), c.want);
    EXPECT_EQ(u.Version(), 5);
  }
  // The name-space constants must print back as the literals they were parsed from.
  EXPECT_EQ(NamespaceDns().String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NamespaceUrl().String(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
}

TEST(UuidTest, RandomVersion4AndParse) {
  auto a = NewUuidV4();
  auto b = NewUuidV4();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->Version(), 4);
  // The top two bits of byte 8 must be 10.
  EXPECT_EQ(a->bytes[8] & 0xC0, 0x80) << "RFC 4122 variant";
  auto parsed = Uuid::Parse(a->String());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, *a);

  // Upper-case input parses, and String prints it back in lower case.
  auto upper = Uuid::Parse("2ED6657D-E927-568B-95E1-2665A8AEA6A2");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  // The rejected forms are: empty, no hyphens, braces, too short, a wrong separator, and a non-hex
  // digit.
  for (const char* bad : {"", "2ed6657de927568b95e12665a8aea6a2", "{2ed6657d-e927-568b-95e1-2665a8aea6a2}",
                          "2ed6657d-e927-568b-95e1-2665a8aea6a", "2ed6657d-e927-568b-95e1_2665a8aea6a2",
                          "2ed6657g-e927-568b-95e1-2665a8aea6a2"}) {
    EXPECT_FALSE(Uuid::Parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tav::crypto
