/*
 * Generates test keys and checks that FromSubjectPublicKeyInfo accepts each of the five supported
 * types. It also checks that trailing-byte, truncated, unsupported, garbage and empty input are
 * refused with no library error left queued, and that moving a PublicKey empties the source.
 */
#include "crypto/keypair.h"

#include <openssl/err.h>

#include <vector>

#include "crypto/test/test_keys.h"
#include "gtest/gtest.h"

namespace crypto {
namespace {

using test::TestKeyPair;
using test::TestKeyType;

TEST(KeypairTest, AcceptsTheFiveKeyTypes) {
  struct Case {
    TestKeyType type;
    // Pointer to the one type test that must be true for this case.
    bool (PublicKey::*is)() const;
  };
  const Case cases[] = {
      {TestKeyType::kRsa2048, &PublicKey::IsRsa},
      {TestKeyType::kEcP256, &PublicKey::IsEc},
      {TestKeyType::kX25519, &PublicKey::IsX25519},
      {TestKeyType::kEd25519, &PublicKey::IsEd25519},
      {TestKeyType::kMlDsa44, &PublicKey::IsMlDsa44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const TestKeyPair pair = TestKeyPair::Generate(c.type);
    std::optional<PublicKey> key = FromSubjectPublicKeyInfo(pair.spki());
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(((*key).*c.is)());
    // Also checks that IsEc is true only for the EC case, so the type tests do not overlap there.
    EXPECT_EQ(key->IsEc(), c.type == TestKeyType::kEcP256);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(KeypairTest, RefusesMalformedAndUnsupportedKeys) {
  const TestKeyPair ec = TestKeyPair::Generate(TestKeyType::kEcP256);
  std::vector<uint8_t> trailing = ec.spki();
  trailing.push_back(0);
  std::vector<uint8_t> truncated = ec.spki();
  truncated.pop_back();
  // X448 is not among the five accepted types, so its well-formed SPKI must still be refused.
  const std::vector<uint8_t> unsupported =
      TestKeyPair::Generate(TestKeyType::kX448).spki();
  const std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x00};

  for (const auto& der :
       {trailing, truncated, unsupported, garbage, std::vector<uint8_t>()}) {
    EXPECT_FALSE(FromSubjectPublicKeyInfo(der).has_value());
    // Every refusal leaves the thread's error queue clean.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(KeypairTest, MovingTransfersTheKey) {
  const TestKeyPair pair = TestKeyPair::Generate(TestKeyType::kEd25519);
  std::optional<PublicKey> key = FromSubjectPublicKeyInfo(pair.spki());
  ASSERT_TRUE(key.has_value());
  PublicKey moved = std::move(*key);
  EXPECT_TRUE(moved.IsEd25519());
  // The move nulls the source pointer, so every type test on it returns false.
  EXPECT_FALSE(key->IsEd25519());
}

}  // namespace
}  // namespace crypto
