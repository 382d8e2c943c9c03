/*
 * Checks the text conversions against fixed inputs and their expected outputs. It covers repair of
 * ill-formed UTF-8 and UTF-16 with U+FFFD, and round trips over long inputs that reach the bulk
 * paths. It also covers ASCII detection at shifted alignments, UTF-8 validation, single code point
 * reads and appends, Windows code pages, ICU named encodings, stream output, and the process
 * ending on a null pointer with a length. Where it matters, the result string holds stale text
 * first, to show that the `Into` forms replace their output rather than append to it.
 */
#include "base/utf_string_conversions.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// One UTF-8 input, the wide text it must convert to, and whether the conversion must report it as
// well formed.
struct Utf8Case {
  const char* utf8;
  std::wstring wide;
  bool ok;
};

TEST(UtfStringConversionsTest, Utf8ToWideRepairsEachIllFormedSubpart) {
  // A truncated but otherwise valid sequence must give one U+FFFD, while bytes that can neither
  // start nor continue a valid sequence give one each, so a four-byte input may yield four
  // replacements.
  const Utf8Case cases[] = {
      {"", L"", true},
      {"abc", L"abc", true},
      {"h\xC3\xA9", L"h\u00E9", true},
      {"\xF0\x9F\x98\x80", L"\xD83D\xDE00", true},
      {"\xE0\x80\x80", L"\xFFFD\xFFFD\xFFFD", false},
      {"\xE2\x82", L"\xFFFD", false},
      {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD", false},
      {"\xC0\xAF", L"\xFFFD\xFFFD", false},
      {"\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD", false},
      {"\xF0\x9F\x98", L"\xFFFD", false},
      {"a\xFF"
       "b",
       L"a\xFFFD"
       L"b",
       false},
      {"\xE4\xB8\xAD\xE6\x96\x87 text", L"\u4E2D\u6587 text", true},
  };
  for (const auto& c : cases) {
    // The stale content shows that `Utf8ToWideInto` replaces `output` instead of appending to it.
    std::wstring out = L"previous";
    // `strlen` gives the right length only because no case holds a NUL byte.
    EXPECT_EQ(c.ok, Utf8ToWideInto(c.utf8, strlen(c.utf8), &out)) << c.utf8;
    EXPECT_EQ(c.wide, out) << c.utf8;
  }
}

TEST(UtfStringConversionsTest, LongMixedTextRoundTrips) {
  // Long enough to go through the sixteen-at-a-time paths both ways, with
  // every kind of sequence at every alignment.
  std::string utf8;
  // Prefixes of 0 to 18 ASCII bytes shift the following multi-byte sequences through many offsets,
  // so each kind of sequence starts at many positions relative to a 16-element block.
  for (int i = 0; i < 300; ++i) {
    utf8 += std::string(i % 19, 'x');
    utf8 += "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD";
  }
  std::wstring wide;
  ASSERT_TRUE(Utf8ToWideInto(utf8.data(), utf8.size(), &wide));
  std::string back;
  EXPECT_TRUE(WideToUtf8Into(wide.data(), wide.size(), &back));
  EXPECT_EQ(utf8, back);
  // 65001 is the Windows UTF-8 code page, so the system conversion must agree with the
  // hand-written one on well-formed input.
  EXPECT_EQ(CodePageToWide(utf8, 65001), wide);
}

TEST(UtfStringConversionsTest, LongIllFormedTextIsRepaired) {
  // Long inputs are sized by counting first; ill-formed ones must still be
  // repaired completely, even where they yield more units than counted.
  const std::string trails(3000, '\x80');
  std::wstring wide;
  EXPECT_FALSE(Utf8ToWideInto(trails.data(), trails.size(), &wide));
  EXPECT_EQ(std::wstring(3000, L'\xFFFD'), wide);

  // The 2000 ASCII bytes reach the bulk path before the error; after them, a complete three-byte
  // sequence, a stray byte and a final "b" must give one character, one U+FFFD and "b".
  std::string mixed = std::string(2000, 'a') + "\xE4\xB8\xAD\xC0" + "b";
  EXPECT_FALSE(Utf8ToWideInto(mixed.data(), mixed.size(), &wide));
  EXPECT_EQ(std::wstring(2000, L'a') +
                L"\u4E2D\xFFFD"
                L"b",
            wide);

  // Each of the 3000 unpaired trailing surrogates becomes the three-byte UTF-8 form of U+FFFD, so
  // the output grows to 9000 bytes.
  const std::wstring lone(3000, wchar_t{0xDC00});
  std::string utf8;
  EXPECT_FALSE(WideToUtf8Into(lone.data(), lone.size(), &utf8));
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += "\xEF\xBF\xBD";
  EXPECT_EQ(expected, utf8);
}

TEST(UtfStringConversionsTest, WideToUtf8ReplacesUnpairedSurrogates) {
  std::string out;
  // A leading surrogate followed by a non-surrogate is unpaired and is replaced, and the 'A' after
  // it is still converted.
  const wchar_t lead_then_a[] = {0xD800, 0x41};
  EXPECT_FALSE(WideToUtf8Into(lead_then_a, 2, &out));
  EXPECT_EQ(
      "\xEF\xBF\xBD"
      "A",
      out);
  const wchar_t lone_trail[] = {0x41, 0xDC00};
  EXPECT_FALSE(WideToUtf8Into(lone_trail, 2, &out));
  EXPECT_EQ("A\xEF\xBF\xBD", out);
  EXPECT_TRUE(WideToUtf8Into(L"\xD83D\xDE00\u00E9", 3, &out));
  EXPECT_EQ("\xF0\x9F\x98\x80\xC3\xA9", out);
  EXPECT_EQ("\xF0\x9F\x98\x80", Utf16ToUtf8(u"\xD83D\xDE00"));
}

TEST(UtfStringConversionsTest, AsciiTests) {
  std::string text(1000, 'a');
  // A high bit at every position, including inside the 128-byte blocks and
  // the unaligned head and tail.
  for (size_t offset : {0u, 1u, 3u}) {
    std::string_view view(text.data() + offset, text.size() - offset);
    EXPECT_TRUE(StringIsAllAscii(view));
    // Each probe sets one byte and restores it at once, so only that position differs from
    // all-ASCII text.
    for (size_t i = 0; i < view.size(); i += 7) {
      text[offset + i] = '\x80';
      EXPECT_FALSE(StringIsAllAscii(view)) << i;
      text[offset + i] = 'a';
    }
  }
  std::wstring wide(300, L'a');
  EXPECT_TRUE(WideIsAllAscii(wide));
  // A unit above 0xFF whose low byte has no high bit must still count as non-ASCII, so the whole
  // unit is checked, here past the first 256 units.
  wide[257] = 0x100;
  EXPECT_FALSE(WideIsAllAscii(wide));
  EXPECT_TRUE(StringIsAllAscii(""));
}

TEST(UtfStringConversionsTest, StringIsUtf8RefusesNoncharacters) {
  EXPECT_TRUE(StringIsUtf8(""));
  // Besides ill-formed input, well-formed encodings of noncharacters must be refused, while U+FFFD
  // itself and an emoji are accepted.
  EXPECT_TRUE(StringIsUtf8("\xEF\xBF\xBD"));
  EXPECT_FALSE(StringIsUtf8("\xEF\xBF\xBE"));
  EXPECT_FALSE(StringIsUtf8("\xEF\xB7\x90"));
  EXPECT_FALSE(StringIsUtf8("\xF0\x9F\xBF\xBF"));
  EXPECT_TRUE(StringIsUtf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(StringIsUtf8("\xC0\xAF"));
}

TEST(UtfStringConversionsTest, ReadCodePoints) {
  // Reading starts at index 1, past the 'a', and must leave the position on the last byte of the
  // three-byte sequence, index 3.
  size_t pos = 1;
  uint32_t cp = 0;
  EXPECT_TRUE(ReadUtf8CodePoint("a\xE4\xB8\xAD", &pos, &cp));
  EXPECT_EQ(0x4E2Du, cp);
  EXPECT_EQ(3u, pos);
  pos = 0;
  // A truncated sequence yields 0xFFFFFFFF as the code point and leaves the position at index 1,
  // the byte after the lead byte.
  EXPECT_FALSE(ReadUtf8CodePoint("\xE2\x82", &pos, &cp));
  EXPECT_EQ(0xFFFFFFFFu, cp);
  EXPECT_EQ(1u, pos);
  pos = 5;
  // A start position past the end of the text is refused.
  EXPECT_FALSE(ReadUtf8CodePoint("ab", &pos, &cp));

  pos = 0;
  // A surrogate pair combines into one code point, and the position ends on the trailing unit.
  EXPECT_TRUE(ReadUtf16CodePoint(u"\xD83D\xDE00", &pos, &cp));
  EXPECT_EQ(0x1F600u, cp);
  EXPECT_EQ(1u, pos);
  pos = 0;
  // Presetting `cp` shows that an unpaired leading surrogate leaves both the code point and the
  // position unchanged.
  cp = 7;
  EXPECT_FALSE(
      ReadUtf16CodePoint(u"\xD83D"
                         u"a",
                         &pos, &cp));
  EXPECT_EQ(7u, cp);
  EXPECT_EQ(0u, pos);

  std::string out;
  // The counts of 1 to 4 follow the UTF-8 lengths for code points below 0x80, below 0x800, below
  // 0x10000 and above.
  EXPECT_EQ(1u, AppendUtf8CodePoint(0x41, &out));
  EXPECT_EQ(2u, AppendUtf8CodePoint(0xE9, &out));
  EXPECT_EQ(3u, AppendUtf8CodePoint(0x4E2D, &out));
  EXPECT_EQ(4u, AppendUtf8CodePoint(0x1F600, &out));
  EXPECT_EQ("A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", out);
}

TEST(UtfStringConversionsTest, CodePages) {
  EXPECT_EQ("", WideToCodePage(L"", 1252));
  EXPECT_EQ("caf\xE9", WideToCodePage(L"caf\u00E9", 1252));
  EXPECT_EQ(L"caf\u00E9", CodePageToWide("caf\xE9", 1252));
  EXPECT_EQ("\xC3\xA9", WideToUtf8Sys(L"\u00E9"));
  EXPECT_EQ(L"\u00E9", Utf8ToWideSys("\xC3\xA9"));
  // A code page number the system rejects gives an empty result, not an error.
  EXPECT_EQ(L"", CodePageToWide("abc", 12345678));
}

TEST(UtfStringConversionsTest, NamedEncodings) {
  // "old" must be replaced on success and cleared on each failure.
  std::wstring out = L"old";
  EXPECT_TRUE(NamedEncodingToWide("\x82\xA0", "Shift_JIS",
                                  EncodingErrorMode::Fail, &out));
  EXPECT_EQ(L"\u3042", out);
  // An unknown encoding name fails even in `Substitute` mode, and `output` is cleared.
  EXPECT_FALSE(NamedEncodingToWide("abc", "no-such-encoding",
                                   EncodingErrorMode::Substitute, &out));
  EXPECT_EQ(L"", out);
  // 0xFF is not a valid byte in Shift_JIS.
  EXPECT_FALSE(
      NamedEncodingToWide("a\xFF"
                          "b",
                          "Shift_JIS", EncodingErrorMode::Fail, &out));
  EXPECT_EQ(L"", out);
  // In `Skip` mode the bad byte is dropped and the conversion reports success.
  EXPECT_TRUE(
      NamedEncodingToWide("a\xFF"
                          "b",
                          "Shift_JIS", EncodingErrorMode::Skip, &out));
  EXPECT_EQ(L"ab", out);
  EXPECT_TRUE(
      NamedEncodingToWide("a\xFF"
                          "b",
                          "Shift_JIS", EncodingErrorMode::Substitute, &out));
  EXPECT_EQ(
      L"a\xFFFD"
      L"b",
      out);
  // Longer than the stack buffer.
  EXPECT_TRUE(NamedEncodingToWide(std::string(500, 'z'), "windows-1252",
                                  EncodingErrorMode::Fail, &out));
  // 500 single-byte characters must yield all 500 units, even though the result outgrows the stack
  // buffer.
  EXPECT_EQ(std::wstring(500, L'z'), out);
}

TEST(UtfStringConversionsTest, Streams) {
  std::ostringstream out;
  // The null C string writes nothing, so the stream holds only the three later writes, in order.
  WriteWideCStringToStream(out, nullptr);
  WriteWideCStringToStream(out, L"\u00E9");
  WriteWideStringToStream(out, L"a");
  WriteUtf16StringToStream(out, u"b");
  EXPECT_EQ(
      "\xC3\xA9"
      "ab",
      out.str());
}

TEST(UtfStringConversionsDeathTest, NullPointerWithLength) {
  std::wstring out;
  // The empty pattern matches any death message; only the process ending is required.
  EXPECT_DEATH(Utf8ToWideInto(nullptr, 3, &out), "");
}

}  // namespace
}  // namespace base
