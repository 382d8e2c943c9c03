/*
 * Checks that the bounded routines stop at the capacity, leave buffers in the documented state on
 * failure, and fold only A to Z.
 */
#include "updater/win/installer/string.h"

#include <cstring>

#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(InstallerStringTest, BoundedCopiesNeverOverrun) {
  wchar_t buffer[6] = L"zzzzz";
  EXPECT_EQ(SafeStrLen(nullptr, 10), 0u);
  EXPECT_EQ(SafeStrLen(L"abc", 1), 0u);
  EXPECT_EQ(SafeStrLen(L"abcdef", 4), 3u);

  EXPECT_TRUE(SafeStrCopy(buffer, 6, L"abcde"));
  EXPECT_STREQ(buffer, L"abcde");
  // Six characters need seven slots, so the copy fails and leaves the buffer empty.
  EXPECT_FALSE(SafeStrCopy(buffer, 6, L"abcdef"));
  EXPECT_STREQ(buffer, L"");
  EXPECT_FALSE(SafeStrCopy(nullptr, 6, L"a"));

  EXPECT_TRUE(SafeStrCopy(buffer, 6, L"ab"));
  EXPECT_TRUE(SafeStrCat(buffer, 6, L"cd"));
  EXPECT_STREQ(buffer, L"abcd");
  // "abcd" has used 4 of 6 slots, leaving room for one character and the NUL. "ef" is refused, and
  // the failed copy rewrites the NUL at slot 4.
  EXPECT_FALSE(SafeStrCat(buffer, 6, L"ef"));
  EXPECT_STREQ(buffer, L"abcd");
  EXPECT_TRUE(SafeStrCat(buffer, 6, L"e"));
  EXPECT_STREQ(buffer, L"abcde");
}

TEST(InstallerStringTest, PrefixIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(StrStartsWithIgnoreAsciiCase(L"UPDATER.PACKED.7Z", L"updater"));
  EXPECT_TRUE(StrStartsWithIgnoreAsciiCase(L"x", L""));
  EXPECT_FALSE(StrStartsWithIgnoreAsciiCase(L"UPDATE", L"updater"));
  // Accented letters are outside A to Z, so their case is not folded.
  EXPECT_FALSE(StrStartsWithIgnoreAsciiCase(L"\u00C9x", L"\u00E9"));
  EXPECT_FALSE(StrStartsWithIgnoreAsciiCase(nullptr, L"a"));
  EXPECT_FALSE(StrStartsWithIgnoreAsciiCase(L"a", nullptr));
}

}  // namespace
}  // namespace updater
