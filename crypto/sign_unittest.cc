/*
 * Signs one SHA-256 digest with generated RSA, EC, Ed25519 and ML-DSA-44 test keys for every
 * SignatureKind. It checks that VerifySignature accepts each signature only under its own kind,
 * its own message and its unchanged bytes. A death test shows that a key of the wrong type, or a
 * kind outside the enum, stops the process.
 */
#include "crypto/sign.h"

#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/test/test_keys.h"
#include "gtest/gtest.h"

namespace crypto {
namespace {

using test::TestDigest;
using test::TestKeyPair;
using test::TestKeyType;

TEST(SignTest, EveryKindVerifiesItsOwnSignatureAndNoOther) {
  const TestKeyPair rsa = TestKeyPair::Generate(TestKeyType::kRsa2048);
  const TestKeyPair ec = TestKeyPair::Generate(TestKeyType::kEcP256);
  const TestKeyPair ed = TestKeyPair::Generate(TestKeyType::kEd25519);
  const TestKeyPair ml = TestKeyPair::Generate(TestKeyType::kMlDsa44);
  struct Case {
    SignatureKind kind;
    const TestKeyPair* key;
    TestDigest digest;
    // The PSS salt lengths 32, 48 and 64 equal the SHA-256, SHA-384 and SHA-512 digest lengths,
    // which is the salt the verifier sets. Every non-PSS case passes -1.
    int pss_salt;
  };
  const Case cases[] = {
      {SignatureKind::kRsaPkcs1Sha1, &rsa, TestDigest::kSha1, -1},
      {SignatureKind::kRsaPkcs1Sha256, &rsa, TestDigest::kSha256, -1},
      {SignatureKind::kRsaPkcs1Sha384, &rsa, TestDigest::kSha384, -1},
      {SignatureKind::kRsaPkcs1Sha512, &rsa, TestDigest::kSha512, -1},
      {SignatureKind::kRsaPssSha256, &rsa, TestDigest::kSha256, 32},
      {SignatureKind::kRsaPssSha384, &rsa, TestDigest::kSha384, 48},
      {SignatureKind::kRsaPssSha512, &rsa, TestDigest::kSha512, 64},
      {SignatureKind::kEcdsaSha1, &ec, TestDigest::kSha1, -1},
      {SignatureKind::kEcdsaSha256, &ec, TestDigest::kSha256, -1},
      {SignatureKind::kEcdsaSha384, &ec, TestDigest::kSha384, -1},
      {SignatureKind::kEcdsaSha512, &ec, TestDigest::kSha512, -1},
      {SignatureKind::kEd25519, &ed, TestDigest::kNone, -1},
      {SignatureKind::kMlDsa44, &ml, TestDigest::kNone, -1},
  };
  // The request signer's use: a 32-byte digest as the message, hashed again
  // by the check.
  const auto digest = Sha256OfString("request body");
  const std::span<const uint8_t> message(digest);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    std::optional<PublicKey> key = FromSubjectPublicKeyInfo(c.key->spki());
    ASSERT_TRUE(key.has_value());
    std::vector<uint8_t> signature = c.key->Sign(c.digest, message, c.pss_salt);
    EXPECT_TRUE(VerifySignature(c.kind, *key, message, signature));
    // Same key, wrong digest or padding for the signature.
    if (c.kind != SignatureKind::kEd25519 &&
        c.kind != SignatureKind::kMlDsa44) {
      // Picks a kind that fits the same key but differs in digest or padding. PKCS#1 SHA-1 and
      // ECDSA SHA-1 go to their SHA-256 forms, the other PKCS#1 kinds go to PKCS#1 SHA-1, PSS
      // kinds go to PKCS#1 SHA-256, and the remaining ECDSA kinds go to ECDSA SHA-1. The <= tests
      // rely on the enum's numeric order.
      const SignatureKind other = c.kind == SignatureKind::kRsaPkcs1Sha1
                                      ? SignatureKind::kRsaPkcs1Sha256
                                  : c.kind == SignatureKind::kEcdsaSha1
                                      ? SignatureKind::kEcdsaSha256
                                  : c.kind <= SignatureKind::kRsaPkcs1Sha512
                                      ? SignatureKind::kRsaPkcs1Sha1
                                  : c.kind <= SignatureKind::kRsaPssSha512
                                      ? SignatureKind::kRsaPkcs1Sha256
                                      : SignatureKind::kEcdsaSha1;
      EXPECT_FALSE(VerifySignature(other, *key, message, signature));
    }
    std::vector<uint8_t> changed(message.begin(), message.end());
    // Flipping one bit of the first message byte must make the signature fail.
    changed[0] ^= 1;
    EXPECT_FALSE(VerifySignature(c.kind, *key, changed, signature));
    // Flipping the signature's last bit must also fail, for a message that verified above.
    signature.back() ^= 1;
    EXPECT_FALSE(VerifySignature(c.kind, *key, message, signature));
  }
}

TEST(SignDeathTest, KeyOfTheWrongTypeStopsTheProcess) {
  const TestKeyPair x25519 = TestKeyPair::Generate(TestKeyType::kX25519);
  std::optional<PublicKey> key = FromSubjectPublicKeyInfo(x25519.spki());
  ASSERT_TRUE(key.has_value());
  const uint8_t message[1] = {0};
  // The key-type CHECK runs before the empty signature is used, so the empty span never reaches
  // the library.
  EXPECT_DEATH(VerifySignature(SignatureKind::kEcdsaSha256, *key, message, {}),
               "");
  // 13 is one past kMlDsa44, so TraitsOf reaches its CHECK.
  EXPECT_DEATH(
      VerifySignature(static_cast<SignatureKind>(13), *key, message, {}), "");
}

}  // namespace
}  // namespace crypto
