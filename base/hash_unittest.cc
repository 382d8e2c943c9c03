/*
 * Pins HashBytesSuperFast to fixed values covering empty input, each tail length from 1 to 3, and
 * bytes with the high bit set. It checks each multiplier of HashTwoInts64 by setting one 32-bit
 * half to 1 at a time.
 */
#include "base/hash.h"

#include <string_view>

#include "gtest/gtest.h"

namespace base {
namespace {

// Views the characters as raw bytes without copying, and the terminating NUL is not included.
uint32_t Hash(std::string_view text) {
  return HashBytesSuperFast(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// These values are stored in usage statistics: they must never change.
TEST(HashTest, SuperFastHashValuesAreStable) {
  struct Case {
    std::string_view text;
    uint32_t hash;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 0x115ea782},
      {"ab", 0x516b8b44},
      {"abc", 0xd2be198a},
      {"abcd", 0xdad8b8db},
      {"hello world", 0xa68c6882},
      {"\x80\x81\xfe", 0x48ccfc29},  // signed tail byte
      {"\xff", 0},
      {"browser.last_update_check", 0x6bf75a7d},
  };
  for (const Case& c : cases) EXPECT_EQ(Hash(c.text), c.hash) << c.text;
}

TEST(HashTest, HashTwoInts64) {
  EXPECT_EQ(HashTwoInts64(0, 0), 0u);
  EXPECT_EQ(HashTwoInts64(1, 0), 842304669u);
  // Shifting 1 left by 32 sets only the high half of a, which isolates that half's multiplier.
  EXPECT_EQ(HashTwoInts64(uint64_t{1} << 32, 0), 619063811u);
  EXPECT_EQ(HashTwoInts64(0, 1), 937041849u);
  EXPECT_EQ(HashTwoInts64(0, uint64_t{1} << 32), 3309708029u);
  // Wraps around in 64 bits.
  EXPECT_EQ(HashTwoInts64(~uint64_t{0}, ~uint64_t{0}),
            uint64_t{0xFFFFFFFF} *
                (842304669ull + 619063811ull + 937041849ull + 3309708029ull));
}

}  // namespace
}  // namespace base
