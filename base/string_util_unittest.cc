/*
 * Unit tests that pin the string helpers and the splitting functions from base/string_split.h at
 * their edge cases. These cover empty input, empty sets or separators, non-ASCII units that must
 * not fold or trim, an input that views its own output, and truncation.
 */
#include "base/string_util.h"

#include <string>
#include <vector>

#include "base/string_split.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringUtilTest, CaseMapping) {
  EXPECT_EQ("abc\xC3\x89", ToLowerAscii("AbC\xC3\x89"));
  EXPECT_EQ("ABC1", ToUpperAscii("aBc1"));
  EXPECT_EQ(L"abc\u0141", ToLowerAsciiWide(L"ABC\u0141"));
}

TEST(StringUtilTest, PrefixAndSuffix) {
  EXPECT_TRUE(
      WideStartsWith(L"C:\\Program", L"c:\\", CaseMode::InsensitiveAscii));
  EXPECT_FALSE(WideStartsWith(L"C:\\Program", L"c:\\"));
  // Folding reaches only ASCII, so non-ASCII units must match exactly and never equal an ASCII
  // letter.
  EXPECT_FALSE(WideStartsWith(L"\u0141", L"A", CaseMode::InsensitiveAscii));
  EXPECT_FALSE(
      WideStartsWith(L"\u0141", L"\u0142", CaseMode::InsensitiveAscii));
  // An empty prefix matches anything, and a prefix longer than the text never matches.
  EXPECT_TRUE(StringStartsWith("abc", ""));
  EXPECT_FALSE(StringStartsWith("ab", "abc"));
  EXPECT_TRUE(StringEndsWith("file.EXE", ".exe", CaseMode::InsensitiveAscii));
  EXPECT_FALSE(StringEndsWith("file.EXE", ".exe"));
  EXPECT_TRUE(WideEndsWith(L"a.TXT", L".txt", CaseMode::InsensitiveAscii));
}

TEST(StringUtilTest, Trimming) {
  EXPECT_EQ("", TrimAsciiWhitespace(" \t\r\n", TrimPositions::All));
  // A byte outside kWhitespaceAscii stays, even at the edge.
  EXPECT_EQ("\xA0x", TrimAsciiWhitespace("\xA0x", TrimPositions::All));
  EXPECT_EQ("a ", TrimAsciiWhitespace(" a ", TrimPositions::Leading));
  EXPECT_EQ(" a", TrimAsciiWhitespace(" a ", TrimPositions::Trailing));
  EXPECT_EQ(L"x", TrimWhitespaceWide(L"\u00A0x\u3000", TrimPositions::All));
  EXPECT_EQ("b", TrimChars("aba", "a", TrimPositions::All));
  // An empty set trims nothing.
  EXPECT_EQ("aba", TrimChars("aba", "", TrimPositions::All));
  EXPECT_EQ(L"b", TrimCharsWide(L"/b/", L"/", TrimPositions::All));
}

TEST(StringUtilTest, CollapseWhitespace) {
  const std::wstring input = L"  a  b \r\n c  ";
  // The middle run holds a line break, so with trimming it vanishes and "b" meets "c"; without
  // trimming it becomes one space.
  EXPECT_EQ(L"a bc", CollapseWhitespaceWide(input, true));
  EXPECT_EQ(L"a b c", CollapseWhitespaceWide(input, false));
  EXPECT_EQ(L"ab", CollapseWhitespaceWide(L"a \n b", true));
  // Input that is only whitespace collapses to nothing.
  EXPECT_EQ(L"", CollapseWhitespaceWide(L" \n ", true));
}

TEST(StringUtilTest, ReplaceChars) {
  struct Case {
    const char* input;
    const char* chars;
    const char* replacement;
    const char* expected;
    bool replaced;
  } cases[] = {
      {"a+b/c", "+/", "-", "a-b-c", true},
      {"a+b/c", "+/", "", "abc", true},
      {"a+b/c", "+/", "%2B", "a%2Bb%2Bc", true},
      {"abc", "x", "yy", "abc", false},
      {"abc", "", "yy", "abc", false},
      {"+++", "+", "ab", "ababab", true},
  };
  // Each case writes into a fresh string, so the no-match cases still show out receiving a copy of
  // input.
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(c.replaced, ReplaceChars(c.input, c.chars, c.replacement, &out));
    EXPECT_EQ(c.expected, out);
  }
  // In place, with room for the growth (the move-the-tail path).
  std::string s = "x/y/z";
  s.reserve(64);
  // s is both input and output, and the reserved room sends it down the in-place path.
  EXPECT_TRUE(ReplaceChars(s, "/", "::", &s));
  EXPECT_EQ("x::y::z", s);
  std::wstring w;
  EXPECT_TRUE(RemoveCharsWide(L"a\"b\"", L"\"", &w));
  EXPECT_EQ(L"ab", w);
  // w still holds "ab" from the call above; this call replaces it with the input before
  // substituting.
  EXPECT_TRUE(ReplaceCharsWide(L"a/b", L"/", L"\\\\", &w));
  EXPECT_EQ(L"a\\\\b", w);
}

TEST(StringUtilTest, JoinConcatAppend) {
  EXPECT_EQ("", JoinStrings({}, ","));
  EXPECT_EQ("a", JoinStrings({"a"}, ","));
  // An empty last part still gets a separator before it.
  EXPECT_EQ("a, b, ", JoinStrings({"a", "b", ""}, ", "));
  EXPECT_EQ("a-b", JoinStringViews({"a", "b"}, "-"));
  EXPECT_EQ(L"a;b", JoinWideStrings({L"a", L"b"}, L";"));
  EXPECT_EQ(u"a;b", JoinUtf16Strings({u"a", u"b"}, u";"));
  EXPECT_EQ("abc", ConcatStrings({"a", "", "bc"}));
  EXPECT_EQ(L"ab", ConcatWideStrings({L"a", L"b"}));
  std::string s = "x";
  AppendStrings(&s, {"y", "z"});
  EXPECT_EQ("xyz", s);
  std::wstring w = L"x";
  AppendWideStrings(&w, {L"y"});
  EXPECT_EQ(L"xy", w);
}

TEST(StringUtilTest, ReplacePlaceholders) {
  std::vector<size_t> offsets;
  // $1 becomes "tea" at offset 0 and "$$5" loses one '$'. $9 has no substitution but is recorded
  // at offset 17, and the final lone '$' is dropped.
  EXPECT_EQ(u"tea costs $5 and ",
            ReplacePlaceholders(u"$1 costs $$5 and $9$", {u"tea"}, &offsets));
  EXPECT_EQ((std::vector<size_t>{0, 17}), offsets);
  offsets.clear();
  EXPECT_EQ(u"b-a-b", ReplacePlaceholders(u"$2-$1-$2", {u"a", u"b"}, &offsets));
  // Offsets come ordered by placeholder index, not by position.
  EXPECT_EQ((std::vector<size_t>{2, 0, 4}), offsets);
  // A run of three '$' leaves two, and "$z" drops both of its units.
  EXPECT_EQ(u"$$x", ReplacePlaceholders(u"$$$x$z", {}, nullptr));
}

TEST(StringUtilTest, CopyTruncated) {
  char buf[4] = {'?', '?', '?', '?'};
  // The return of 6, not 3, shows the copy was cut.
  EXPECT_EQ(6u, CopyStringTruncated(buf, "abcdef", 4));
  EXPECT_STREQ("abc", buf);
  buf[0] = '?';
  // Size 0 writes nothing.
  EXPECT_EQ(6u, CopyStringTruncated(buf, "abcdef", 0));
  EXPECT_EQ('?', buf[0]);
  wchar_t wbuf[8];
  EXPECT_EQ(2u, CopyWideStringTruncated(wbuf, L"ab", 8));
  EXPECT_STREQ(L"ab", wbuf);
}

TEST(StringUtilTest, ResizeForWriteAndSharedEmpty) {
  std::wstring s;
  wchar_t* p = ResizeForWrite(&s, 4);
  EXPECT_EQ(3u, s.size());
  p[0] = L'a';
  EXPECT_EQ(L'a', s[0]);
  EXPECT_TRUE(SharedEmptyString().empty());
  EXPECT_EQ(&SharedEmptyString(), &SharedEmptyString());
}

TEST(StringSplitTest, SplitByChars) {
  using V = std::vector<std::string>;
  // Empty input yields no pieces here.
  EXPECT_EQ(V(), SplitStringByChars("", ",", WhitespaceMode::Keep,
                                    SplitResultMode::WantAll));
  EXPECT_EQ((V{"a", "", "b", ""}),
            SplitStringByChars("a,,b,", ",", WhitespaceMode::Keep,
                               SplitResultMode::WantAll));
  EXPECT_EQ((V{"a", "b"}),
            SplitStringByChars("a,,b,", ",", WhitespaceMode::Keep,
                               SplitResultMode::WantNonEmpty));
  EXPECT_EQ((V{"a", "b"}),
            SplitStringByChars(" a ; b", ",;", WhitespaceMode::Trim,
                               SplitResultMode::WantAll));
  EXPECT_EQ((V{"a,b"}), SplitStringByChars("a,b", "", WhitespaceMode::Keep,
                                           SplitResultMode::WantAll));
  const auto wide = SplitWidePiecesByChars(
      L"a\u3000|b", L"|", WhitespaceMode::Trim, SplitResultMode::WantAll);
  ASSERT_EQ(2u, wide.size());
  EXPECT_EQ(L"a", wide[0]);
  const auto pieces = SplitStringPiecesByChars("x y", " ", WhitespaceMode::Keep,
                                               SplitResultMode::WantAll);
  ASSERT_EQ(2u, pieces.size());
  EXPECT_EQ("y", pieces[1]);
}

TEST(StringSplitTest, SplitBySubstring) {
  using V = std::vector<std::string_view>;
  // Unlike SplitStringByChars on empty input, this returns one empty piece under WantAll.
  EXPECT_EQ(V{""}, SplitStringPiecesBySubstring("", "--", WhitespaceMode::Keep,
                                                SplitResultMode::WantAll));
  EXPECT_EQ(V(), SplitStringPiecesBySubstring("", "--", WhitespaceMode::Keep,
                                              SplitResultMode::WantNonEmpty));
  EXPECT_EQ(V{"a--b"},
            SplitStringPiecesBySubstring("a--b", "", WhitespaceMode::Keep,
                                         SplitResultMode::WantNonEmpty));
  // After "a" and "b", the third '-' of the run is left as its own piece.
  EXPECT_EQ((V{"a", "b", "-"}),
            SplitStringPiecesBySubstring("a--b---", "--", WhitespaceMode::Keep,
                                         SplitResultMode::WantAll));
}

TEST(StringSplitTest, SplitOnce) {
  auto r = SplitOnceByChars("key=va=lue", "=");
  ASSERT_TRUE(r);
  EXPECT_EQ("key", r->first);
  EXPECT_EQ("va=lue", r->second);
  // No pair comes back for empty input, an empty separator set, or a missing separator.
  EXPECT_FALSE(SplitOnceByChars("", "="));
  EXPECT_FALSE(SplitOnceByChars("abc", ""));
  EXPECT_FALSE(SplitOnceByChars("abc", "="));
}

TEST(StringSplitTest, KeyValuePairs) {
  StringPairs pairs = {{"stale", "entry"}};
  // Stale entries are cleared first. A malformed pair makes the result false but is still
  // recorded, here "c" as two empty strings.
  EXPECT_FALSE(SplitKeyValuePairs("a=1, b==2 ,c, =d", '=', ',', &pairs));
  EXPECT_EQ((StringPairs{{"a", "1"}, {"b", "2"}, {"", ""}, {"", "d"}}), pairs);
  // An empty value also counts as failure.
  EXPECT_FALSE(SplitKeyValuePairs("k=", '=', ',', &pairs));
  EXPECT_EQ((StringPairs{{"k", ""}}), pairs);
  EXPECT_TRUE(SplitKeyValuePairs("", '=', ',', &pairs));
  EXPECT_TRUE(pairs.empty());
}

}  // namespace
}  // namespace base
