/*
 * Tests the JSON writer's compact and pretty layouts, number formatting, string escaping, binary
 * values and depth limits, plus the string serializer built on the writer. Most checks go through
 * `Write`, which also expects the write to succeed. Cases that expect failure therefore call
 * `WriteJsonWithOptions`, `WriteValueAsJson` or `ValueToJson` directly.
 */
#include "base/json/json_writer.h"

#include <string>

#include "base/json/json_string_value_serializer.h"
#include "base/json/string_escape.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Fails the test whenever writing fails, so it suits only inputs that must be written; the
// returned string is then the complete output.
std::string Write(const Value& value, int options = 0) {
  std::string json;
  EXPECT_TRUE(WriteJsonWithOptions(value.AsView(), options, &json));
  return json;
}

// Inserts "b" before "a", yet the expected texts list "a" first, so those checks depend on output
// in key order, not insertion order.
ValueDict SampleDict() {
  ValueList list;
  list.AppendBool(true);
  list.Append(Value());
  return ValueDict().WithInt("b", 1).WithValue("a", Value(std::move(list)));
}

TEST(JsonWriterTest, CompactAndPretty) {
  const Value dict(SampleDict());
  EXPECT_EQ(Write(dict), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(Write(dict, PrettyPrint),
            "{\r\n   \"a\": [ true, null ],\r\n   \"b\": 1\r\n}\r\n");
  EXPECT_EQ(Write(Value(ValueDict()), PrettyPrint), "{\r\n}\r\n");
  // An empty list in pretty mode keeps the two spaces that surround list items, while compact mode
  // gives "[]".
  EXPECT_EQ(Write(Value(ValueList()), PrettyPrint), "[  ]\r\n");
  EXPECT_EQ(Write(Value(ValueList())), "[]");

  // A dictionary inside a list indents by the list's own depth.
  ValueList outer;
  outer.AppendDict(ValueDict().WithInt("x", 1));
  EXPECT_EQ(Write(Value(ValueDict().WithValue("l", Value(std::move(outer)))),
                  PrettyPrint),
            "{\r\n   \"l\": [ {\r\n      \"x\": 1\r\n   } ]\r\n}\r\n");
}

TEST(JsonWriterTest, Numbers) {
  // 1e18 fits in the signed 64-bit range and is written as digits, while 1e20 does not and keeps
  // exponent form even with IntegralDoublesAsIntegers. Non-integral values such as 0.1 ignore the
  // option.
  const struct {
    double value;
    int options;
    const char* json;
  } kCases[] = {
      {2.0, 0, "2.0"},
      {2.0, IntegralDoublesAsIntegers, "2"},
      {1e18, IntegralDoublesAsIntegers, "1000000000000000000"},
      {1e20, IntegralDoublesAsIntegers, "1e+20"},
      {1e21, 0, "1e+21"},
      {0.1, 0, "0.1"},
      {0.1, IntegralDoublesAsIntegers, "0.1"},
      {0.5, 0, "0.5"},
      {-0.5, 0, "-0.5"},
      {-3.0, IntegralDoublesAsIntegers, "-3"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Write(Value(c.value), c.options), c.json) << c.value;
  }
  // Spelled as an expression because the literal 2147483648 does not fit in int.
  EXPECT_EQ(Write(Value(-2147483647 - 1)), "-2147483648");
}

TEST(JsonWriterTest, EscapesStrings) {
  std::string out;
  EXPECT_TRUE(EscapeJsonString("<\xE2\x80\xA8\x01\xC3\xA9/>\"\\\b\f\n\r\t\x7F",
                               true, &out));
  EXPECT_EQ(out,
            "\"\\u003C\\u2028\\u0001\xC3\xA9/>\\\"\\\\\\b\\f\\n\\r\\t\x7F\"");

  out.clear();
  // The literal is split because a hex escape consumes every following hex digit, so "\xFFb" would
  // read 'b' as part of the escape. The invalid byte makes the result false, but the rest of the
  // text is still written around U+FFFD.
  EXPECT_FALSE(
      EscapeJsonString("a\xFF"
                       "b",
                       false, &out));
  EXPECT_EQ(out,
            "a\xEF\xBF\xBD"
            "b");

  // A bad string does not fail the write.
  EXPECT_EQ(Write(Value("\xFF")), "\"\xEF\xBF\xBD\"");
}

TEST(JsonWriterTest, BinaryValues) {
  ValueDict dict;
  dict.SetInt("a", 1);
  dict.SetValue("b", Value(ValueBlob{1, 2}));
  dict.SetInt("c", 3);
  std::string json;
  // Without SkipBinaryValues the blob fails the whole write; with it, entry "b" and its key are
  // dropped and its neighbours stay.
  EXPECT_FALSE(WriteJsonWithOptions(Value(dict.Clone()).AsView(), 0, &json));
  EXPECT_EQ(Write(Value(std::move(dict)), SkipBinaryValues),
            R"({"a":1,"c":3})");
}

// Wraps the integer 1 in `dicts` nested single-key dictionaries, so `Nested(n)` has n levels of
// containers.
Value Nested(int dicts) {
  Value value(1);
  for (int i = 0; i < dicts; ++i) {
    value = Value(ValueDict().WithValue("k", std::move(value)));
  }
  return value;
}

TEST(JsonWriterTest, DepthLimit) {
  std::string json;
  // 199 levels pass under the default limit of 200 while 200 fail, so nesting that reaches the
  // limit is rejected. With a limit of 3, Nested(3) fails and Nested(2) is written.
  EXPECT_TRUE(WriteValueAsJson(Nested(199).AsView(), &json));
  EXPECT_FALSE(WriteValueAsJson(Nested(200).AsView(), &json));
  EXPECT_FALSE(ValueToJson(Nested(3).AsView(), 3));
  EXPECT_EQ(ValueToJson(Nested(2).AsView(), 3), R"({"k":{"k":1}})");
}

TEST(JsonWriterDeathTest, DepthAboveTheLimitEndsTheProcess) {
  std::string json;
  // A limit of 201 exceeds kJsonMaxDepth and ends the process, even for a plain integer.
  EXPECT_DEATH(WriteValueAsJson(Value(1).AsView(), &json, 201), "");
}

TEST(JsonWriterTest, StringSerializer) {
  std::string json;
  // The serializer keeps the output pointer and replaces the string on each call, as the second
  // result shows; pretty printing can be switched between calls, and a null output makes Serialize
  // return false.
  JsonStringSerializer serializer(&json);
  EXPECT_TRUE(serializer.Serialize(Value(SampleDict())));
  EXPECT_EQ(json, R"({"a":[true,null],"b":1})");
  serializer.set_pretty_print(true);
  EXPECT_TRUE(serializer.Serialize(ValueList()));
  EXPECT_EQ(json, "[  ]\r\n");
  EXPECT_FALSE(JsonStringSerializer(nullptr).Serialize(ValueList()));
}

}  // namespace
}  // namespace base
