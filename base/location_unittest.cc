/*
 * Tests that `FROM_HERE` used as a default argument records the caller rather than the callee.
 * Locations without names print their program counter, and ordering and equality follow the
 * program counter alone.
 */
#include "base/location.h"

#include <cstdio>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// The default argument is evaluated at each call site, so the returned location names the caller's
// function, file and line.
Location WhereAmI(const Location& from = FROM_HERE) { return from; }

std::string PcText(const void* pc) {
  char buffer[32];
  snprintf(buffer, sizeof(buffer), "pc:%p", pc);
  return buffer;
}

TEST(LocationTest, CurrentNamesTheCallSite) {
  // The location is taken on the next line, hence the +1.
  const int line = __LINE__ + 1;
  const Location here = WhereAmI();
  EXPECT_STREQ("base/location_unittest.cc", here.file_name());
  EXPECT_EQ(line, here.line_number());
  EXPECT_STREQ("TestBody", here.function_name());
  EXPECT_NE(nullptr, here.program_counter());
  EXPECT_EQ("TestBody@base/location_unittest.cc:" + std::to_string(line),
            here.ToString());
}

TEST(LocationTest, TextWithoutNamesIsTheProgramCounter) {
  const Location empty = Location::ConstructEmpty();
  EXPECT_EQ(nullptr, empty.function_name());
  EXPECT_EQ(-1, empty.line_number());
  EXPECT_EQ(PcText(nullptr), empty.ToString());

  const Location no_function = Location::CurrentWithoutFunction();
  EXPECT_STREQ("base/location_unittest.cc", no_function.file_name());
  EXPECT_EQ(PcText(no_function.program_counter()), no_function.ToString());
  EXPECT_EQ(no_function.ToString(),
            Location::CopyConstruct(no_function).ToString());
}

// Kept out of line, so every call returns a location with the same return address inside this
// function, and the two locations compare equal.
__attribute__((noinline)) Location OneCallSite() { return FROM_HERE; }

TEST(LocationTest, OrderedByProgramCounter) {
  const Location a = OneCallSite();
  const Location b = OneCallSite();
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(a == b);

  // Two separate FROM_HERE sites in one function; the test expects the later site to have the
  // higher address.
  const Location first = FROM_HERE;
  const Location second = FROM_HERE;
  EXPECT_TRUE(first < second);
  EXPECT_FALSE(second < first);
}

// Records each Add as "key=value;" so the test can check both the order and the content of what
// WriteAsTraceValue writes.
struct FakeDictionary {
  void Add(const char* key, const char* value) {
    text += key, text += '=', text += value, text += ';';
  }
  void Add(const char* key, int value) {
    text += key, text += '=', text += std::to_string(value), text += ';';
  }
  std::string text;
};

TEST(LocationTest, WritesTraceValue) {
  const int line = __LINE__ + 1;
  const Location here = FROM_HERE;
  FakeDictionary dict;
  here.WriteAsTraceValue(dict);
  EXPECT_EQ(
      "function_name=TestBody;file_name=base/location_unittest.cc;"
      "line_number=" +
          std::to_string(line) + ";",
      dict.text);
}

}  // namespace
}  // namespace base
