/*
 * Checks the lenient parser through Recorder traces in table-driven suites. Accepted inputs must
 * produce an exact trace under the given option bits. Rejected inputs must report an exact
 * message, line and column. Further tests cover the depth limit, the optional error output, and
 * plain strings reaching callbacks as views of the input.
 */
#include "compat/lenient_json/lenient_json.h"

#include <string>
#include <string_view>

#include "compat/lenient_json/lenient_json_test_util.h"
#include "gtest/gtest.h"

namespace lenient_json::test {
namespace {

using namespace std::string_literals;

struct Accepted {
  std::string json;
  // Bit set from the test util enum, turned into ParseOptions by MakeOptions.
  int options;
  std::string trace;
};

// gtest prints parameters with this; quoting keeps binary input readable as \xHH.
void PrintTo(const Accepted& c, std::ostream* os) {
  *os << Recorder::Quote(c.json) << " options " << c.options;
}

class LenientJsonAcceptTest : public testing::TestWithParam<Accepted> {};

TEST_P(LenientJsonAcceptTest, ProducesExactCallbacks) {
  const Accepted& c = GetParam();
  Recorder recorder;
  ParseError error;
  // On failure, shows the message and where the parser stopped.
  ASSERT_TRUE(recorder.Parse(c.json, MakeOptions(c.options), &error))
      << error.message << " at " << error.line << ":" << error.column;
  EXPECT_EQ(recorder.trace(), c.trace);
}

// Integers in int32 range reach the int callback, and one step outside, as 2147483648, goes to the
// double callback. 9007199254740993 is 2^53+1 and rounds to 2^53. A zero mantissa with a huge
// exponent still gives 0 rather than a range error. "-0" is int 0, but "-0.0" keeps its sign as a
// double.
INSTANTIATE_TEST_SUITE_P(
    Scalars, LenientJsonAcceptTest,
    testing::Values(Accepted{"null", 0, "#0+none"},
                    Accepted{" \t\r\ntrue \n", 0, "#0+bool:true"},
                    Accepted{"false", 0, "#0+bool:false"},
                    Accepted{"0", 0, "#0+int:0"}, Accepted{"-0", 0, "#0+int:0"},
                    Accepted{"2147483647", 0, "#0+int:2147483647"},
                    Accepted{"-2147483648", 0, "#0+int:-2147483648"},
                    Accepted{"2147483648", 0, "#0+double:2147483648"},
                    Accepted{"-2147483649", 0, "#0+double:-2147483649"},
                    Accepted{"999999999999999999", 0, "#0+double:1e+18"},
                    Accepted{"9007199254740993", 0,
                             "#0+double:9007199254740992"},
                    Accepted{"123456789012345678901234567890", 0,
                             "#0+double:1.2345678901234568e+29"},
                    Accepted{"1.0", 0, "#0+double:1"},
                    Accepted{"-0.0", 0, "#0+double:-0"},
                    Accepted{"0.1", 0, "#0+double:0.1"},
                    Accepted{"1e2", 0, "#0+double:100"},
                    Accepted{"1E+2", 0, "#0+double:100"},
                    Accepted{"-1.5e-3", 0, "#0+double:-0.0015"},
                    Accepted{"1.7976931348623157e308", 0,
                             "#0+double:1.7976931348623157e+308"},
                    Accepted{"4.9e-324", 0, "#0+double:5e-324"},
                    // Too small for a double: the nearest double is zero.
                    Accepted{"1e-400", 0, "#0+double:0"},
                    Accepted{"-1e-400", 0, "#0+double:-0"},
                    Accepted{"0.0000000000e999999999999", 0, "#0+double:0"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, LenientJsonAcceptTest,
    testing::Values(
        Accepted{R"("")", 0, R"(#0+string:"")"},
        Accepted{R"("abc")", 0, R"(#0+string:"abc")"},
        Accepted{R"("\"\\\/\b\f\n\r\t")", 0,
                 R"(#0+string:"\x22\x5C/\x08\x0C\x0A\x0D\x09")"},
        Accepted{R"("\u0041\u00e9\u20AC")", 0,
                 R"(#0+string:"A\xC3\xA9\xE2\x82\xAC")"},
        Accepted{R"("\ud83d\ude00")", 0, R"(#0+string:"\xF0\x9F\x98\x80")"},
        Accepted{R"("a\u0000b")", 0, R"(#0+string:"a\x00b")"},
        Accepted{"\"\xC3\xA9\xF4\x8F\xBF\xBF\x7F\"", 0,
                 R"(#0+string:"\xC3\xA9\xF4\x8F\xBF\xBF\x7F")"},
        // Noncharacters are valid code points.
        Accepted{"\"\xEF\xBF\xBF\"", 0, R"(#0+string:"\xEF\xBF\xBF")"},
        Accepted{"\"a\nb\r\"", kNewlines, R"(#0+string:"a\x0Ab\x0D")"},
        Accepted{R"("\v")", kVerticalTab, R"(#0+string:"\x0B")"},
        Accepted{R"("\x41\xe9\x00")", kHexBytes,
                 R"(#0+string:"A\xC3\xA9\x00")"},
        // Replacement: one U+FFFD per maximal ill-formed subpart.
        Accepted{"\"a\xFF"
                 "b\"",
                 kReplaceInvalid, R"(#0+string:"a\xEF\xBF\xBDb")"},
        Accepted{"\"\xE0\x80\"", kReplaceInvalid,
                 R"(#0+string:"\xEF\xBF\xBD\xEF\xBF\xBD")"},
        Accepted{"\"\xF0\x9F\x98\"", kReplaceInvalid,
                 R"(#0+string:"\xEF\xBF\xBD")"},
        Accepted{"\"\xED\xA0\x80\"", kReplaceInvalid,
                 R"(#0+string:"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")"},
        Accepted{"\"\xC0\xAF\"", kReplaceInvalid,
                 R"(#0+string:"\xEF\xBF\xBD\xEF\xBF\xBD")"},
        Accepted{R"("\ud800")", kReplaceInvalid, R"(#0+string:"\xEF\xBF\xBD")"},
        Accepted{R"("\udc00x")", kReplaceInvalid,
                 R"(#0+string:"\xEF\xBF\xBDx")"},
        Accepted{R"("\ud800\u0041")", kReplaceInvalid,
                 R"(#0+string:"\xEF\xBF\xBDA")"},
        Accepted{R"("\ud800\ud800\udc00")", kReplaceInvalid,
                 R"(#0+string:"\xEF\xBF\xBD\xF0\x90\x80\x80")"},
        Accepted{R"("\ud800\n")", kReplaceInvalid,
                 R"(#0+string:"\xEF\xBF\xBD\x0A")"}));

// Containers are numbered in opening order across all levels, so the dict after list #3 is #4.
// Comments may sit between any two tokens, even between a key and its colon or before a trailing
// bracket.
INSTANTIATE_TEST_SUITE_P(
    Containers, LenientJsonAcceptTest,
    testing::Values(
        Accepted{"[]", 0, "#0+list#1"}, Accepted{"{}", 0, "#0+dict#1"},
        Accepted{R"([1,[2,[]],{},"s"])", 0,
                 R"(#0+list#1 #1+int:1 #1+list#2 #2+int:2 #2+list#3 )"
                 R"(#1+dict#4 #1+string:"s")"},
        Accepted{R"({"a":null,"b":[true],"c":{"d":1.5}})", 0,
                 R"(#0+dict#1 #1."a"=none #1."b"=list#2 #2+bool:true )"
                 R"(#1."c"=dict#3 #3."d"=double:1.5)"},
        // The parser reports both; keeping the last is the reader's job.
        Accepted{R"({"a":1,"a":2})", 0,
                 R"(#0+dict#1 #1."a"=int:1 #1."a"=int:2)"},
        // Decoded keys and values live in separate buffers.
        Accepted{R"({"k\n":"v\t","\u0041":{"b\r":"c\""}})", 0,
                 R"(#0+dict#1 #1."k\x0A"=string:"v\x09" #1."A"=dict#2 )"
                 R"(#2."b\x0D"=string:"c\x22")"},
        Accepted{" [ 1 , { \"a\" : [ ] } ] ", 0,
                 R"(#0+list#1 #1+int:1 #1+dict#2 #2."a"=list#3)"},
        Accepted{"[1,]", kTrailingCommas, "#0+list#1 #1+int:1"},
        Accepted{R"({"a":1,})", kTrailingCommas, R"(#0+dict#1 #1."a"=int:1)"},
        Accepted{"[[],\n]", kTrailingCommas, "#0+list#1 #1+list#2"},
        Accepted{"/*a*/[1/*b*/,//c\n2]//end", kComments,
                 "#0+list#1 #1+int:1 #1+int:2"},
        Accepted{"// only\r1/**/", kComments, "#0+int:1"},
        Accepted{"{/*x*/\"a\"/**/:/***/1}", kComments,
                 R"(#0+dict#1 #1."a"=int:1)"},
        Accepted{"[1, /* c */ ]", kTrailingCommas | kComments,
                 "#0+list#1 #1+int:1"}));

struct Rejected {
  std::string json;
  int options;
  std::string message;
  // Line and column are 1-based. An end-of-input error points one past the last byte, so "   "
  // gives column 4.
  uint64_t line;
  uint64_t column;
};

void PrintTo(const Rejected& c, std::ostream* os) {
  *os << Recorder::Quote(c.json) << " options " << c.options;
}

class LenientJsonRejectTest : public testing::TestWithParam<Rejected> {};

TEST_P(LenientJsonRejectTest, ReportsFirstErrorWithPosition) {
  const Rejected& c = GetParam();
  Recorder recorder;
  ParseError error;
  // On an unexpected success, prints the trace so far.
  ASSERT_FALSE(recorder.Parse(c.json, MakeOptions(c.options), &error))
      << recorder.trace();
  EXPECT_EQ(error.message, c.message);
  EXPECT_EQ(error.line, c.line);
  EXPECT_EQ(error.column, c.column);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, LenientJsonRejectTest,
    testing::Values(
        Rejected{"", 0, "Unexpected end of input.", 1, 1},
        Rejected{"   ", 0, "Unexpected end of input.", 1, 4},
        Rejected{"[1,]", 0, "Trailing comma not allowed.", 1, 4},
        Rejected{R"({"a":1,})", 0, "Trailing comma not allowed.", 1, 8},
        Rejected{"[,]", kTrailingCommas, "Unexpected character.", 1, 2},
        Rejected{"[1,,]", kTrailingCommas, "Unexpected character.", 1, 4},
        Rejected{"{,}", kTrailingCommas, "Expected a string as object key.", 1,
                 2},
        Rejected{"[1 2]", 0, "Expected ',' or ']'.", 1, 4},
        Rejected{R"({"a":1 "b":2})", 0, "Expected ',' or '}'.", 1, 8},
        Rejected{R"({"a" 1})", 0, "Expected ':' after object key.", 1, 6},
        Rejected{"{1:2}", 0, "Expected a string as object key.", 1, 2},
        Rejected{"{'a':2}", 0, "Expected a string as object key.", 1, 2},
        Rejected{"[1}", 0, "Expected ',' or ']'.", 1, 3},
        Rejected{"[1", 0, "Unexpected end of input.", 1, 3},
        Rejected{R"({"a":)", 0, "Unexpected end of input.", 1, 6},
        Rejected{"[1]x", 0, "Unexpected data after the root value.", 1, 4},
        Rejected{"1 2", 0, "Unexpected data after the root value.", 1, 3},
        Rejected{"]", 0, "Unexpected character.", 1, 1},
        Rejected{"nul", 0, "Unexpected end of input.", 1, 4},
        Rejected{"nulx", 0, "Invalid literal.", 1, 4},
        Rejected{"tRue", 0, "Invalid literal.", 1, 2},
        Rejected{"NaN", 0, "Unexpected character.", 1, 1},
        Rejected{"Infinity", 0, "Unexpected character.", 1, 1},
        // The reader strips a byte-order mark; the parser does not.
        Rejected{"\xEF\xBB\xBF"
                 "1",
                 0, "Unexpected character.", 1, 1},
        Rejected{"[1,\0]"s, 0, "Unexpected character.", 1, 4},
        Rejected{"/*x*/1", 0, "Comments not allowed.", 1, 1},
        Rejected{"[1//x\n]", 0, "Comments not allowed.", 1, 3},
        Rejected{"[1/]", kComments, "Unexpected character.", 1, 3},
        Rejected{"1 /", kComments, "Unexpected character.", 1, 3},
        Rejected{"1 /* open", kComments, "Unterminated comment.", 1, 10},
        Rejected{"{\n  \"a\": 1,\n  \"b\" 2\n}", 0,
                 "Expected ':' after object key.", 3, 7},
        Rejected{"[\r\n1,\r\n]", 0, "Trailing comma not allowed.", 3, 1},
        Rejected{"[\n/* a\nb */ x]", kComments, "Unexpected character.", 3,
                 6}));

// Syntax errors in numbers point at the offending byte, such as the second digit of "01". Range
// errors point at the number's first byte. "0x10" parses 0 and then fails on x as trailing data. A
// 1 followed by 400 zeros is out of double range, like 1e400.
INSTANTIATE_TEST_SUITE_P(
    Numbers, LenientJsonRejectTest,
    testing::Values(Rejected{"01", 0, "Invalid number.", 1, 2},
                    Rejected{"-01", 0, "Invalid number.", 1, 3},
                    Rejected{"-", 0, "Unexpected end of input.", 1, 2},
                    Rejected{"-a", 0, "Invalid number.", 1, 2},
                    Rejected{"1.", 0, "Unexpected end of input.", 1, 3},
                    Rejected{"1.e5", 0, "Invalid number.", 1, 3},
                    Rejected{"1e", 0, "Unexpected end of input.", 1, 3},
                    Rejected{"1e+", 0, "Unexpected end of input.", 1, 4},
                    Rejected{"1ex", 0, "Invalid number.", 1, 3},
                    Rejected{"+1", 0, "Unexpected character.", 1, 1},
                    Rejected{".5", 0, "Unexpected character.", 1, 1},
                    Rejected{"0x10", 0, "Unexpected data after the root value.",
                             1, 2},
                    Rejected{"[1e400]", 0, "Number out of range.", 1, 2},
                    Rejected{"-1.8e308", 0, "Number out of range.", 1, 1},
                    Rejected{Cat({"1", std::string(400, '0')}), 0,
                             "Number out of range.", 1, 1}));

// Escape errors point at the backslash, and UTF-8 errors at the first byte of the bad sequence.
// "\"\\n\xE2\x82\"" reports column 4 because the escape before it takes two columns. A raw tab or
// NUL fails even with every option on. Without kReplaceInvalid, two high surrogates in a row fail
// at the first one.
INSTANTIATE_TEST_SUITE_P(
    Strings, LenientJsonRejectTest,
    testing::Values(
        Rejected{R"("abc)", 0, "Unterminated string.", 1, 5},
        Rejected{R"("ab\)", 0, "Unterminated string.", 1, 5},
        Rejected{"\"a\x01\"", 0, "Control character in string.", 1, 3},
        Rejected{"\"a\tb\"", kAllOptions, "Control character in string.", 1, 3},
        Rejected{"\"\\n\x1F\"", 0, "Control character in string.", 1, 4},
        Rejected{"\"a\nb\"", 0, "Control character in string.", 1, 3},
        Rejected{"\"a\0\""s, kAllOptions, "Control character in string.", 1, 3},
        Rejected{R"("\v")", 0, "Invalid escape sequence.", 1, 2},
        Rejected{R"("\x41")", 0, "Invalid escape sequence.", 1, 2},
        Rejected{R"("a\x4")", kHexBytes, "Invalid escape sequence.", 1, 3},
        Rejected{R"("\xG1")", kHexBytes, "Invalid escape sequence.", 1, 2},
        Rejected{R"("\u12")", 0, "Invalid escape sequence.", 1, 2},
        Rejected{R"("\u12G4")", 0, "Invalid escape sequence.", 1, 2},
        Rejected{R"("\q")", kAllOptions, "Invalid escape sequence.", 1, 2},
        Rejected{R"("\')", kAllOptions, "Invalid escape sequence.", 1, 2},
        Rejected{R"("\ud800")", 0, "Unpaired surrogate in \\u escape.", 1, 2},
        Rejected{R"("a\udc00")", 0, "Unpaired surrogate in \\u escape.", 1, 3},
        Rejected{R"("\ud800\u0041")", 0, "Unpaired surrogate in \\u escape.", 1,
                 2},
        Rejected{R"("\udbff\udbff\udc00")", 0,
                 "Unpaired surrogate in \\u escape.", 1, 2},
        Rejected{"\"a\xFF\"", 0, "Invalid UTF-8 in string.", 1, 3},
        Rejected{"\"\xC0\xAF\"", 0, "Invalid UTF-8 in string.", 1, 2},
        Rejected{"\"\xED\xA0\x80\"", 0, "Invalid UTF-8 in string.", 1, 2},
        Rejected{"\"\xF4\x90\x80\x80\"", 0, "Invalid UTF-8 in string.", 1, 2},
        Rejected{"\"\xE2\x82\"", 0, "Invalid UTF-8 in string.", 1, 2},
        Rejected{"\"\\n\xE2\x82\"", 0, "Invalid UTF-8 in string.", 1, 4},
        // Outside strings, replacement does not apply.
        Rejected{"[\xFF]", kAllOptions, "Unexpected character.", 1, 2}));

// A list, or a member of an object, at nesting level k parses only while k < max_depth; an object
// with no members passes at the limit. With a limit of 3, "[[[]]]" fails at column 3 on the third
// bracket, and "[[{"a":1}]]" at column 4 on the key. The comma in "[[{ , }]]" hits the depth error
// before any syntax error.
TEST(LenientJsonDepthTest, ArraysAndObjectsAtTheLimit) {
  struct Case {
    std::string json;
    size_t max_depth;
    bool ok;
    uint64_t column;
  } cases[] = {
      {"[[]]", 3, true, 0},
      {"[[[]]]", 3, false, 3},
      // An empty object at the limit parses; a member there fails.
      {"[[{}]]", 3, true, 0},
      {R"([[{"a":1}]])", 3, false, 4},
      {R"([[{ , }]])", 3, false, 5},
      {"[{\"a\":[]}]", 3, false, 7},
      {"[{\"a\":{}}]", 3, true, 0},
      {"1", 0, true, 0},
      {"{}", 1, true, 0},
      {"{}", 0, true, 0},
      {"[]", 1, false, 1},
      {"[]", 0, false, 1},
      {R"({"a":1})", 1, false, 2},
  };
  for (const Case& c : cases) {
    // Names the failing case, since all cases share one test.
    SCOPED_TRACE(Cat({c.json, " max depth ", std::to_string(c.max_depth)}));
    Recorder recorder;
    ParseError error;
    bool ok = recorder.Parse(c.json, MakeOptions(0, c.max_depth), &error);
    EXPECT_EQ(ok, c.ok);
    // Position is checked only for the cases expected to fail.
    if (!c.ok) {
      EXPECT_EQ(error.message, "Nesting too deep.");
      EXPECT_EQ(error.line, 1u);
      EXPECT_EQ(error.column, c.column);
    }
  }
}

TEST(LenientJsonDepthTest, DefaultLimitTakes199Levels) {
  Recorder recorder;
  ParseError error;
  // 199 nested lists stay below the default limit of 200; the 200th bracket, at column 200, fails.
  std::string ok = std::string(199, '[') + std::string(199, ']');
  EXPECT_TRUE(recorder.Parse(ok, MakeOptions(0), &error));
  std::string too_deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_FALSE(recorder.Parse(too_deep, MakeOptions(0), &error));
  EXPECT_EQ(error.message, "Nesting too deep.");
  EXPECT_EQ(error.column, 200u);
}

TEST(LenientJsonTest, ErrorIsOptionalAndLeftAloneOnSuccess) {
  Recorder recorder;
  // A null error pointer is accepted, and an empty view fails with column 1.
  EXPECT_FALSE(recorder.Parse("[", MakeOptions(0), nullptr));
  ParseError empty;
  EXPECT_FALSE(recorder.Parse(std::string_view(), MakeOptions(0), &empty));
  EXPECT_EQ(empty.column, 1u);
  // Success must not write to the error, so these prefilled values must survive.
  ParseError error{"untouched", 7, 8};
  EXPECT_TRUE(recorder.Parse("1", MakeOptions(0), &error));
  EXPECT_EQ(error.message, "untouched");
  EXPECT_EQ(error.line, 7u);
}

// Strings without escapes reach the callback as views of the input.
TEST(LenientJsonTest, PlainStringsAreNotCopied) {
  // The lambdas capture nothing, so the observed pointer is kept in a static, reset for each run.
  static const char* seen;
  seen = nullptr;
  // Value-initialised, so only the two callbacks set below are filled, and this input needs no
  // others. The list opener returns the root context unchanged.
  Callbacks callbacks{};
  callbacks.list_append_list = [](void* list) { return list; };
  callbacks.list_append_string = [](void*, std::string_view value) {
    seen = value.data();
  };
  const std::string json = "[\"plain \xC3\xA9 text\"]";
  ASSERT_TRUE(Parse(json, MakeOptions(0), callbacks, nullptr, nullptr));
  // Offset 2 skips the '[' and the opening quote, so the view starts inside the input even though
  // the string holds valid multibyte UTF-8.
  EXPECT_EQ(seen, json.data() + 2);
}

}  // namespace
}  // namespace lenient_json::test
