/*
 * Checks the encoder and the decoders against literal inputs and expected outputs, including every
 * printable ASCII character through EscapeForUrl and each UnescapeUrlText rule bit alone.
 */
#include "base/escape.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(EscapeTest, EscapeForUrl) {
  EXPECT_EQ("a%20b%26c/d~", EscapeForUrl("a b&c/d~"));
  EXPECT_EQ("%C3%A9", EscapeForUrl("\xC3\xA9"));
  // The '%' itself is escaped, so an already escaped text gains a second layer.
  EXPECT_EQ("%2541", EscapeForUrl("%41"));
  // A string_view with an explicit length is needed so that the NUL byte is part of the input.
  EXPECT_EQ(std::string("%00"), EscapeForUrl(std::string_view("\0", 1)));

  // Every printable ASCII character, so that the table is checked whole.
  std::string printable;
  // Runs from 0x20 to 0x7E; DEL is checked separately below.
  for (char c = 0x20; c < 0x7F; ++c) printable.push_back(c);
  EXPECT_EQ(
      "%20!%22%23%24%25%26%27()*%2B,-./0123456789:%3B%3C%3D%3E%3F%40"
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60"
      "abcdefghijklmnopqrstuvwxyz%7B%7C%7D~",
      EscapeForUrl(printable));
  EXPECT_EQ("%7F%FF", EscapeForUrl("\x7F\xFF"));
}

TEST(EscapeTest, UnescapeUrlComponent) {
  const struct {
    const char* input;
    std::string expected;
  } kCases[] = {
      {"a%20b%2Fc%3D", "a b/c="},
      {"%0A", "%0A"},
      {"%7f", "\x7F"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9x", "\xC3\xA9x"},
      {"%E2%80%8B", "%E2%80%8B"},        // zero-width space
      {"%EF%BB%BF", "%EF%BB%BF"},        // byte order mark
      {"%C2%A0", "%C2%A0"},              // no-break space
      {"%F3%A0%80%81", "%F3%A0%80%81"},  // tag character
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%C3", "\xC3"},
      {"%C3%41",
       "\xC3"
       "A"},
      {"%80", "\x80"},
      {"%C0%80", "\xC0\x80"},
      {"%zz", "%zz"},
      {"a%4", "a%4"},
      {"%", "%"},
      {"+", "+"},
  };
  // "%C3%41" gives a raw 0xC3 and then 'A' because 0x41 is not a continuation byte, and "%C0%80"
  // gives both raw bytes because 0xC0 is outside the accepted lead range.
  for (const auto& c : kCases) {
    EXPECT_EQ(c.expected, UnescapeUrlComponent(c.input)) << c.input;
  }
}

TEST(EscapeTest, UnescapeUrlBytes) {
  EXPECT_EQ(std::string("a\0b", 3), UnescapeUrlBytes("a%00b"));
  EXPECT_EQ("abc", UnescapeUrlBytes("abc"));
  // "%g1" has a non-hex digit and the trailing '%' has nothing after it, so both are copied.
  EXPECT_EQ("\xFF%g1%", UnescapeUrlBytes("%ff%g1%"));

  // Starts non-empty to show that a refused text leaves the output cleared.
  std::string out = "stale";
  EXPECT_FALSE(UnescapeUrlBytesSafe("x%0Dy", &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(UnescapeUrlBytesSafe("x%2Fy", &out));
  EXPECT_EQ("x/y", out);
  // An escaped '%' followed by text that only looks like an escape after
  // decoding is not a control character.
  EXPECT_TRUE(UnescapeUrlBytesSafe("%250A", &out));
  EXPECT_EQ("%0A", out);
}

TEST(UnescapeUrlTextTest, EachRuleUnlocksItsCharacters) {
  struct Case {
    const char* text;
    uint32_t rules;
    const char* expected;
  };
  // Rules 14 is kUnescapeSpaces | kUnescapePathSeparators | kUnescapeSpecialChars. In "%4%g1%%41"
  // only the final "%41" has two hex digits after its '%', so only it becomes 'A'.
  const Case kCases[] = {
      {"a%41%2d%7E", kUnescapeNone, "aA-~"},
      {"%20%2F%5C%26%3D", kUnescapeNone, "%20%2F%5C%26%3D"},
      {"%20%2F%5C%26%3D", kUnescapeSpaces, " %2F%5C%26%3D"},
      {"%20%2F%5C%26%3D", kUnescapePathSeparators, "%20/\\%26%3D"},
      {"%20%2F%5C%26%3D", kUnescapeSpecialChars, "%20%2F%5C&="},
      {"%00%0a%1F%7f", 14, "%00%0a%1F%7f"},
      {"a+b%2B%", 14, "a+b+%"},
      {"%4%g1%%41", 14, "%4%g1%A"},
      {"%c3%a9", 14, "\xC3\xA9"},
      {"%EF%BB%BF%e2%80%ae", 14, "%EF%BB%BF%e2%80%ae"},
      {"%F0%9F%98%80", 14, "\xF0\x9F\x98\x80"},
      {"%F0%9F%98", 14, "%F0%9F%98"},
      {"%C0%AF", 14, "%C0%AF"},  // An overlong "/".
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(UnescapeUrlText(c.text, c.rules), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace base
