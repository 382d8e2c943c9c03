/*
 * Checks that random bytes fill a whole buffer, that generated UUIDs have the version-4 shape and
 * parse back unchanged, and that parsing accepts either case and rejects malformed text. It also
 * checks how `RandomToken` values are created and written as text.
 */
#include "base/uuid.h"

#include <array>
#include <set>

#include "base/rand_util.h"
#include "base/random_token.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(RandomBytesTest, FillsTheWholeSpan) {
  // 64 zero bytes surviving a fill would happen once in 2^512 runs.
  std::array<uint8_t, 64> bytes = {};
  RandomBytes(bytes);
  EXPECT_NE(bytes, (std::array<uint8_t, 64>{}));
  RandomBytes({});  // An empty span is passed through as well.
}

TEST(UuidTest, GeneratedUuidsAreVersion4Text) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string uuid = GenerateRandomUuid();
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');
    // The first digit of the fourth group carries the variant bits 10, so it must be 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    EXPECT_EQ(ParseUuid(uuid), uuid);
    seen.insert(uuid);
  }
  // All 100 draws must differ; with 122 random bits per UUID a collision is practically
  // impossible.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, Parse) {
  EXPECT_EQ(ParseUuid("0F8FAD5B-D9CB-469F-A165-70867728950E"),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Version and variant are not examined.
  EXPECT_EQ(ParseUuid("00000000-0000-0000-0000-000000000000"),
            "00000000-0000-0000-0000-000000000000");
  // Each invalid text breaks one rule: the length, the hyphen positions, a non-hex digit or a
  // wrong separator.
  const char* const invalid[] = {
      "",
      "0f8fad5bd9cb469fa16570867728950e",
      "0f8fad5b0-d9c-469f-a165-70867728950e",
      "0f8fad5g-d9cb-469f-a165-70867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950e0",
      "0f8fad5b-d9cb-469f-a165-70867728950",
      "{f8fad5b-d9cb-469f-a165-70867728950}",
      "0f8fad5b-d9cb-469f-a165+70867728950e",
  };
  for (const char* text : invalid) EXPECT_EQ(ParseUuid(text), "") << text;
}

TEST(RandomTokenTest, CreateAndText) {
  const RandomToken a = RandomToken::Create();
  const RandomToken b = RandomToken::Create();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.high() != 0 || a.low() != 0);
  EXPECT_EQ(a.ToString().size(), 32u);

  EXPECT_FALSE(RandomToken::FromHalves(0, 0).has_value());
  const std::optional<RandomToken> token = RandomToken::FromHalves(1, 255);
  ASSERT_TRUE(token.has_value());
  // `ToString` writes the high half and then the low half, each as 16 upper-case hex digits.
  EXPECT_EQ(token->ToString(), "000000000000000100000000000000FF");
  EXPECT_EQ(RandomToken::FromHalves(0, 1)->ToString(),
            "00000000000000000000000000000001");
}

}  // namespace
}  // namespace base
