/*
 * Checks the id functions against worked values: a SHA-256 id, a hash that repeats each nibble,
 * mixed-case and non-hex input, empty input, the length and letter range of valid ids, and a short
 * hash that stops the process.
 */
#include "components/crx_file/id_util.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace crx_file::id_util {
namespace {

TEST(IdUtilTest, IdsFromKeysHashesAndHex) {
  // SHA-256("abc") starts ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(GenerateCrxId("abc"), "lkhibglpipabmpokebebeanofnkocccd");
  std::vector<uint8_t> hash(16);
  // i * 17 makes byte i hold the same digit twice (3 * 17 = 0x33), so each letter from 'a' to 'p'
  // appears twice in a row.
  for (int i = 0; i < 16; ++i) hash[i] = uint8_t(i * 17);
  EXPECT_EQ(GenerateCrxIdFromHash(hash), "aabbccddeeffgghhiijjkkllmmnnoopp");
  EXPECT_EQ(GenerateCrxIdFromHex("0fA9"), "apkj");
  // 'g' is no hex digit, so like '0' it maps to 'a'.
  EXPECT_EQ(GenerateCrxIdFromHex("0g"), "aa");
  EXPECT_EQ(GenerateCrxIdFromHex(""), "");
}

TEST(IdUtilTest, ValidIds) {
  EXPECT_TRUE(IsValidCrxId("aabbccddeeffgghhiijjkkllmmnnoopp"));
  EXPECT_TRUE(IsValidCrxId("AABBCCDDEEFFGGHHIIJJKKLLMMNNOOPP"));
  EXPECT_FALSE(IsValidCrxId("aabbccddeeffgghhiijjkkllmmnnoopq"));
  EXPECT_FALSE(IsValidCrxId("aabbccddeeffgghhiijjkkllmmnnoop"));
  EXPECT_FALSE(IsValidCrxId("aabbccddeeffgghhiijjkkllmmnnooppa"));
  EXPECT_FALSE(IsValidCrxId(""));
}

TEST(IdUtilDeathTest, ShortHashStopsTheProcess) {
  EXPECT_DEATH(GenerateCrxIdFromHash(std::vector<uint8_t>(15)), "");
}

}  // namespace
}  // namespace crx_file::id_util
