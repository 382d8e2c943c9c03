/*
 * Checks the digest code against known SHA-256 outputs and each DigestKind's length and digest
 * prefix. It also shows that feeding a message in pieces gives the same digest as feeding it
 * whole, and that misuse kills the process.
 */
#include "crypto/hash.h"

#include <string>
#include <vector>

#include "base/string_number_conversions.h"
#include "gtest/gtest.h"

namespace crypto {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(HashTest, Sha256OfKnownInputs) {
  EXPECT_EQ(base::BytesToLowerHex(Sha256OfString("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::BytesToLowerHex(Sha256OfSpan({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashTest, EveryKindDigestsPiecesAsTheWhole) {
  struct Case {
    DigestKind kind;
    size_t length;
    std::string abc_prefix;  // first bytes of the digest of "abc"
  };
  const Case cases[] = {
      {DigestKind::kSha1, 20, "a9993e36"},
      {DigestKind::kSha256, 32, "ba7816bf"},
      {DigestKind::kSha384, 48, "cb00753f"},
      {DigestKind::kSha512, 64, "ddaf35a1"},
  };
  std::string message(10000, '\0');
  // Each byte is its index times 7, narrowed to char, so the message is not uniform and every
  // piece below differs.
  for (size_t i = 0; i < message.size(); ++i) message[i] = char(i * 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    ASSERT_EQ(DigestLength(c.kind), c.length);

    DigestContext abc(c.kind);
    abc.Update(Bytes("abc"));
    std::vector<uint8_t> digest(c.length);
    abc.Finish(digest);
    EXPECT_EQ(base::BytesToLowerHex(digest).substr(0, 8), c.abc_prefix);

    DigestContext whole(c.kind);
    whole.Update(Bytes(message));
    std::vector<uint8_t> expected(c.length);
    whole.Finish(expected);
    DigestContext pieces(c.kind);
    // With 777-byte pieces, twelve full pieces cover 9324 bytes and the last takes the remaining
    // 676. Because 777 is not a multiple of 64 or 128, the piece boundaries fall inside digest
    // blocks.
    for (size_t at = 0; at < message.size(); at += 777) {
      pieces.Update(Bytes(message).subspan(
          at, std::min<size_t>(777, message.size() - at)));
    }
    std::vector<uint8_t> got(c.length);
    pieces.Finish(got);
    EXPECT_EQ(got, expected);
  }
}

TEST(HashDeathTest, MisuseStopsTheProcess) {
  // 4 is one past kSha512, so the constructor reaches the CHECK in DigestOf. The second case hands
  // Finish 31 bytes where SHA-256 needs 32.
  EXPECT_DEATH(DigestContext(static_cast<DigestKind>(4)), "");
  EXPECT_DEATH(
      {
        DigestContext context(DigestKind::kSha256);
        uint8_t short_output[31];
        context.Finish(short_output);
      },
      "");
}

}  // namespace
}  // namespace crypto
