#include "base/escape.h"

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(UnescapeUrlTextTest, EachRuleUnlocksItsCharacters) {
  struct Case {
    const char* text;
    uint32_t rules;
    const char* expected;
  };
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
