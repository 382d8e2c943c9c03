/*
 * Tests SignatureVerifier against signatures made at run time with freshly generated keys. A table
 * test pairs each algorithm with matching and mismatched signing digests, PSS salt lengths and key
 * types. For each pair it checks whether VerifyInit accepts the key, whether VerifyFinal accepts
 * the signature, and that the OpenSSL error queue is empty after both calls. Further tests cover
 * feeding the message in pieces, restarting one verifier with another algorithm after VerifyFinal,
 * refusing a second VerifyInit while one is running, and refusing a key followed by extra bytes.
 */
#include "crypto/signature_verifier.h"

#include <openssl/err.h>

#include <string>
#include <vector>

#include "crypto/test/test_keys.h"
#include "gtest/gtest.h"

namespace crypto {
namespace {

using test::TestDigest;
using test::TestKeyPair;
using test::TestKeyType;

// Views the text's bytes without copying them, so the span is valid only while the text is alive;
// every caller here passes a constant or a local that outlives the call.
std::span<const uint8_t> VerifierBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A function-local static: the key pair is generated on the first call and shared by every later
// call in the process.
const TestKeyPair& Rsa() {
  static const TestKeyPair key = TestKeyPair::Generate(TestKeyType::kRsa2048);
  return key;
}
const TestKeyPair& Ec() {
  static const TestKeyPair key = TestKeyPair::Generate(TestKeyType::kEcP256);
  return key;
}

constexpr std::string_view kMessage = "the bytes that were signed";

TEST(SignatureVerifierTest, AlgorithmsKeysAndPadding) {
  // X25519 is a key-agreement key type. It is never used to sign here, only as a verifier key that
  // no algorithm accepts.
  const TestKeyPair x25519 = TestKeyPair::Generate(TestKeyType::kX25519);
  struct Case {
    const char* name;
    SignatureAlgorithm algorithm;
    const TestKeyPair* signer;
    TestDigest digest;
    // Passed to Sign as is: -1 means PKCS#1 v1.5 or the key's only scheme, and a value of 0 or
    // more means PSS with that salt length.
    int pss_salt;
    const TestKeyPair* verifier_key;
    // Separate flags are needed because a digest, salt or padding mismatch still lets VerifyInit
    // succeed and fails only at VerifyFinal. A key-type mismatch fails at VerifyInit.
    bool init;
    bool verifies;
  };
  const Case cases[] = {
      {"pkcs1 sha1", SignatureAlgorithm::kRsaPkcs1Sha1, &Rsa(),
       TestDigest::kSha1, -1, &Rsa(), true, true},
      {"pkcs1 sha256", SignatureAlgorithm::kRsaPkcs1Sha256, &Rsa(),
       TestDigest::kSha256, -1, &Rsa(), true, true},
      {"pkcs1 digest mismatch", SignatureAlgorithm::kRsaPkcs1Sha256, &Rsa(),
       TestDigest::kSha1, -1, &Rsa(), true, false},
      {"ecdsa", SignatureAlgorithm::kEcdsaSha256, &Ec(), TestDigest::kSha256,
       -1, &Ec(), true, true},
      {"pss salt 32", SignatureAlgorithm::kRsaPssSha256, &Rsa(),
       TestDigest::kSha256, 32, &Rsa(), true, true},
      {"pss salt 20", SignatureAlgorithm::kRsaPssSha256, &Rsa(),
       TestDigest::kSha256, 20, &Rsa(), true, false},
      {"pkcs1 under pss", SignatureAlgorithm::kRsaPssSha256, &Rsa(),
       TestDigest::kSha256, -1, &Rsa(), true, false},
      {"ecdsa with rsa key", SignatureAlgorithm::kEcdsaSha256, &Ec(),
       TestDigest::kSha256, -1, &Rsa(), false, false},
      {"rsa with ec key", SignatureAlgorithm::kRsaPkcs1Sha256, &Rsa(),
       TestDigest::kSha256, -1, &Ec(), false, false},
      {"x25519 fits nothing", SignatureAlgorithm::kRsaPkcs1Sha256, &Rsa(),
       TestDigest::kSha256, -1, &x25519, false, false},
      {"x25519 fits no ecdsa", SignatureAlgorithm::kEcdsaSha256, &Ec(),
       TestDigest::kSha256, -1, &x25519, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> signature =
        c.signer->Sign(c.digest, kMessage, c.pss_salt);
    SignatureVerifier verifier;
    ASSERT_EQ(
        verifier.VerifyInit(c.algorithm, signature, c.verifier_key->spki()),
        c.init);
    // The queue must be empty even after a refused start, which shows that the library errors
    // raised during the failed parse or type check were cleared.
    EXPECT_EQ(ERR_peek_error(), 0u);
    // A refused start leaves nothing to finish, so those rows stop here.
    if (!c.init) continue;
    verifier.VerifyUpdate(VerifierBytes(kMessage));
    EXPECT_EQ(verifier.VerifyFinal(), c.verifies);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(SignatureVerifierTest, PiecesVerifyAsTheWholeAndContentMatters) {
  const std::string message(5000, 'm');
  std::vector<uint8_t> signature = Ec().Sign(TestDigest::kSha256, message);

  SignatureVerifier verifier;
  ASSERT_TRUE(verifier.VerifyInit(SignatureAlgorithm::kEcdsaSha256, signature,
                                  Ec().spki()));
  // With 5000 bytes in 999-byte steps, the pieces start at 0, 999, 1998, 2997, 3996 and 4995. The
  // last piece is 5000 - 4995 = 5 bytes, and the min keeps subspan inside the message.
  for (size_t at = 0; at < message.size(); at += 999) {
    verifier.VerifyUpdate(VerifierBytes(message).subspan(
        at, std::min<size_t>(999, message.size() - at)));
  }
  EXPECT_TRUE(verifier.VerifyFinal());

  // Same length, other content.
  std::vector<uint8_t> rsa = Rsa().Sign(TestDigest::kSha256, message);
  // Flips the lowest bit of the middle byte of the RSA signature, so the signature keeps its
  // 256-byte length but no longer matches.
  rsa[rsa.size() / 2] ^= 1;
  // The same verifier is reused after VerifyFinal, this time with another algorithm and key type,
  // which checks that the reset restores the idle state completely.
  ASSERT_TRUE(verifier.VerifyInit(SignatureAlgorithm::kRsaPkcs1Sha256, rsa,
                                  Rsa().spki()));
  verifier.VerifyUpdate(VerifierBytes(message));
  EXPECT_FALSE(verifier.VerifyFinal());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SignatureVerifierTest, OneVerificationAtATime) {
  const std::vector<uint8_t> signature =
      Ec().Sign(TestDigest::kSha256, kMessage);
  SignatureVerifier verifier;
  ASSERT_TRUE(verifier.VerifyInit(SignatureAlgorithm::kEcdsaSha256, signature,
                                  Ec().spki()));
  // Refused because the first verification still holds a context, not because anything is wrong
  // with the arguments.
  EXPECT_FALSE(verifier.VerifyInit(SignatureAlgorithm::kEcdsaSha256, signature,
                                   Ec().spki()));
  // The refused second start left the first one running.
  verifier.VerifyUpdate(VerifierBytes(kMessage));
  EXPECT_TRUE(verifier.VerifyFinal());
  // After VerifyFinal the verifier is idle again, so a new start must succeed.
  ASSERT_TRUE(verifier.VerifyInit(SignatureAlgorithm::kEcdsaSha256, signature,
                                  Ec().spki()));
  verifier.VerifyUpdate(VerifierBytes(kMessage));
  EXPECT_TRUE(verifier.VerifyFinal());
}

TEST(SignatureVerifierTest, KeyWithTrailingBytesIsRefused) {
  std::vector<uint8_t> spki = Ec().spki();
  // One zero byte after otherwise valid DER makes the key info more than one SubjectPublicKeyInfo,
  // which the verifier must refuse.
  spki.push_back(0);
  SignatureVerifier verifier;
  EXPECT_FALSE(verifier.VerifyInit(SignatureAlgorithm::kEcdsaSha256,
                                   Ec().Sign(TestDigest::kSha256, kMessage),
                                   spki));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace crypto
