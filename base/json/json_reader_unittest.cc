/*
 * Tests the JSON reader against its documented contract: the Int or Double choice for numbers,
 * each parse option in isolation, key sorting and de-duplication, the byte-order mark, the depth
 * limit, and error reporting. Further tests feed truncated, mutated, random and huge inputs. For
 * each input, `CheckReadsSafely` requires that the read either fails or yields a value that writes
 * and reads back to an equal value.
 */
#include "base/json/json_reader.h"

#include <random>
#include <string>
#include <vector>

#include "base/json/json_string_value_serializer.h"
#include "base/json/json_writer.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Every extension bit, so a test can switch off exactly one of them.
constexpr int kAllOptions = AllowTrailingCommas | ReplaceInvalidCharacters |
                            AllowComments | AllowVerticalTabEscape |
                            AllowHexByteEscapes | AllowNewlinesInStrings;

TEST(JsonReaderTest, NumbersPickIntOrDouble) {
  const struct {
    const char* json;
    ValueKind kind;
  } kCases[] = {
      {"2147483647", ValueKind::Int},
      {"-2147483648", ValueKind::Int},
      {"2147483648", ValueKind::Double},
      {"-2147483649", ValueKind::Double},
      {"1.0", ValueKind::Double},
      {"1e2", ValueKind::Double},
      {"99999999999999999999999", ValueKind::Double},
  };
  for (const auto& c : kCases) {
    std::optional<Value> value = ReadJson(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(value->kind(), c.kind) << c.json;
  }
  EXPECT_EQ(ReadJson("2147483648")->GetDouble(), 2147483648.0);
  // Numbers beyond the double range fail instead of becoming infinity.
  EXPECT_FALSE(ReadJson("1e400"));
  EXPECT_FALSE(ReadJson("-1e400"));
}

TEST(JsonReaderTest, OptionsTurnOnExactlyTheirExtension) {
  const struct {
    const char* json;
    int option;
  } kCases[] = {
      {"[1,]", AllowTrailingCommas},
      {R"({"a":1,})", AllowTrailingCommas},
      {"[1, /* c */ 2] // end", AllowComments},
      {"\"a\\vb\"", AllowVerticalTabEscape},
      {"\"\\x41\\xe9\"", AllowHexByteEscapes},
      {"\"a\nb\rc\"", AllowNewlinesInStrings},
      {"\"\xFF\"", ReplaceInvalidCharacters},
      {"\"\\ud800\"", ReplaceInvalidCharacters},
  };
  for (const auto& c : kCases) {
    // Each case must fail with no options and with every option except its own, so no other bit
    // enables it.
    EXPECT_FALSE(ReadJson(c.json, 0)) << c.json;
    EXPECT_FALSE(ReadJson(c.json, kAllOptions & ~c.option)) << c.json;
    EXPECT_TRUE(ReadJson(c.json, c.option)) << c.json;
  }
  // The trailing comma adds no element.
  EXPECT_EQ(ReadJson("[1,]", AllowTrailingCommas)->GetList().size(), 1u);
  // Hex escapes name code points up to U+00FF, stored as UTF-8, so the second escape takes two
  // bytes.
  EXPECT_EQ(ReadJson("\"\\x41\\xe9\"", AllowHexByteEscapes)->GetString(),
            "A\xC3\xA9");
  // An invalid byte becomes U+FFFD, which is three bytes in UTF-8.
  EXPECT_EQ(ReadJson("\"\xFF\"", ReplaceInvalidCharacters)->GetString(),
            "\xEF\xBF\xBD");
  // Other control characters stay errors even with newlines allowed.
  EXPECT_FALSE(ReadJson("\"a\tb\"", kAllOptions));
}

TEST(JsonReaderTest, DictionariesSortAndKeepTheLastOfRepeatedKeys) {
  std::optional<Value> value = ReadJson(R"({"a":1,"a":2})");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->GetDict().FindInt("a"), 2);
  EXPECT_EQ(value->GetDict().size(), 1u);

  value = ReadJson(
      R"({"z":{"y":1,"x":[{"b":1,"a":2,"b":3}]},"m":null,"z2":true,"m":4})");
  ASSERT_TRUE(value);
  // The writer walks entries in stored order, so sorted keys and the later "m" and inner "b"
  // values show up directly in the text.
  EXPECT_EQ(*ValueToJson(value->AsView()),
            R"({"m":4,"z":{"x":[{"a":2,"b":3}],"y":1},"z2":true})");
  // The result holds the same as a dictionary built with the set calls.
  ValueDict expected;
  expected.SetInt("m", 4);
  expected.SetByDottedPath("z.y", Value(1));
  ValueList x;
  x.AppendDict(ValueDict().WithInt("a", 2).WithInt("b", 3));
  expected.SetByDottedPath("z.x", Value(std::move(x)));
  expected.SetBool("z2", true);
  EXPECT_EQ(value->GetDict(), expected);
}

TEST(JsonReaderTest, ByteOrderMarkIsSkipped) {
  std::optional<Value> value = ReadJson("\xEF\xBB\xBF{\"a\":[1]}");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, *ReadJson("{\"a\":[1]}"));
  // An incomplete mark is not skipped, and the bytes alone are not JSON.
  EXPECT_FALSE(ReadJson("\xEF\xBB"));
}

TEST(JsonReaderTest, DepthLimit) {
  // Counting the root as level 1, n brackets nest to level n. Under the default limit of 200, 199
  // parse and 200 do not; with a limit of 4, 3 parse and 4 do not.
  const auto arrays = [](int n) {
    return std::string(n, '[') + std::string(n, ']');
  };
  EXPECT_TRUE(ReadJson(arrays(199)));
  EXPECT_FALSE(ReadJson(arrays(200)));
  EXPECT_TRUE(ReadJson(arrays(3), 0, 4));
  EXPECT_FALSE(ReadJson(arrays(4), 0, 4));

  // An empty object at the limit still parses; one with a member does not.
  const auto objects = [](int n, const char* inner) {
    std::string json;
    for (int i = 1; i < n; ++i) json += "{\"k\":";
    json += inner;
    // n - 1 wrapping objects, so `inner` sits at level n.
    json += std::string(n - 1, '}');
    return json;
  };
  EXPECT_TRUE(ReadJson(objects(200, "{}")));
  EXPECT_FALSE(ReadJson(objects(200, "{\"k\":1}")));
  EXPECT_TRUE(ReadJson(objects(199, "{\"k\":1}")));
}

TEST(JsonReaderTest, ErrorsCarryMessageLineAndColumn) {
  JsonReadResult result = ReadJsonWithError("{\n  \"a\": tru\n}");
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().message.empty());
  // The bad literal is on the second line of the text.
  EXPECT_EQ(result.error().line, 2);
  EXPECT_GT(result.error().column, 1);

  // Content after the root and empty input are both errors.
  EXPECT_FALSE(ReadJson("1 2"));
  EXPECT_FALSE(ReadJson(""));
  EXPECT_FALSE(ReadJsonDict("[1]"));
  EXPECT_EQ(ReadJsonDict(R"({"a":1})")->FindInt("a"), 1);

  int code = 0;
  std::string message;
  EXPECT_EQ(JsonStringDeserializer("[", 0).Deserialize(&code, &message),
            nullptr);
  EXPECT_EQ(code, JsonInvalidFormat);
  EXPECT_FALSE(message.empty());
  std::unique_ptr<Value> value =
      JsonStringDeserializer("[1,]", AllowTrailingCommas)
          .Deserialize(nullptr, nullptr);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->GetList().size(), 1u);
}

// ---- Hostile input: whatever comes in, the reader answers with a value or
// an error, and every value it gives writes back to text that reads as the
// same value.

void CheckReadsSafely(std::string_view json) {
  // Each input is tried strictly and with every extension on.
  for (int options : {0, kAllOptions}) {
    std::optional<Value> value = ReadJson(json, options);
    if (!value) continue;
    std::string written;
    // Writing can fail, for example at the depth limit; such values are not checked further.
    if (!WriteValueAsJson(value->AsView(), &written)) continue;
    // The re-read is strict, since the writer must emit plain JSON whatever options the first read
    // used.
    std::optional<Value> again = ReadJson(written, 0);
    ASSERT_TRUE(again) << written;
    EXPECT_EQ(*again, *value) << written;
  }
}

const char kSample[] =
    "{\"request\":{\"protocol\":\"3.1\",\"apps\":[{\"appid\":\"{8A69}\","
    "\"version\":\"1.2.3.4\",\"ping\":{\"r\":-2,\"rd\":6000},\"cohort\":"
    "\"1:2:\",\"enabled\":true,\"data\":null,\"updatecheck\":{},\"events\":"
    "[1.5e-3,-0.0,2147483648,\"\\u00e9\\ud83d\\ude00\\n\"]}],\"x\":[]}}";

TEST(JsonReaderFuzzTest, EveryTruncationAndByteFlip) {
  const std::string sample(kSample);
  ASSERT_TRUE(ReadJson(sample));
  // Every proper prefix of the sample, from the empty string upward.
  for (size_t length = 0; length < sample.size(); ++length) {
    CheckReadsSafely(std::string_view(sample).substr(0, length));
  }
  // A fixed seed keeps the mutations the same on every run.
  std::mt19937 random(1234);
  for (int round = 0; round < 3000; ++round) {
    std::string mutated = sample;
    // One to four bytes are overwritten with random values per round.
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < flips; ++f) {
      mutated[random() % mutated.size()] = static_cast<char>(random() & 0xFF);
    }
    CheckReadsSafely(mutated);
  }
}

TEST(JsonReaderFuzzTest, RandomBytesAndTokens) {
  std::mt19937 random(99);
  const char* kTokens[] = {
      "{",  "}",      "[",     "]",    ",",  ":",        "\"k\"",
      "1",  "-0.5e9", "true",  "null", " ",  "/*",       "*/",
      "//", "\n",     "\"\\u", "d800", "\\", "\xF0\x9F", "\xC0\xAF"};
  for (int round = 0; round < 3000; ++round) {
    std::string json;
    const size_t length = random() % 64;
    // Odd rounds use raw bytes; even rounds join tokens chosen to form near-valid JSON, comments,
    // escapes and broken UTF-8. Both run up to 63 pieces.
    if (round % 2) {
      for (size_t i = 0; i < length; ++i) {
        json.push_back(static_cast<char>(random() & 0xFF));
      }
    } else {
      for (size_t i = 0; i < length; ++i) {
        json += kTokens[random() % std::size(kTokens)];
      }
    }
    CheckReadsSafely(json);
  }
}

TEST(JsonReaderFuzzTest, HugeNumbersStringsAndNesting) {
  const std::string kCases[] = {
      std::string(100000, '9'),
      "-" + std::string(100000, '9'),
      "0." + std::string(100000, '0') + "1",
      "1e" + std::string(1000, '9'),
      "1e-" + std::string(1000, '9'),
      "[" + std::string(100000, '1') + ".5]",
      "\"" + std::string(1 << 20, 'a') + "\"",
      std::string(1 << 20, '['),
      std::string(1 << 20, '{'),
      [] {
        std::string json;
        for (int i = 0; i < 100000; ++i) json += "{\"a\":[";
        return json;
      }(),
      "\"\\udc00\\ud800\"",
      "\"\\ud800\\u0041\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xC0\x80\"",
  };
  for (const std::string& json : kCases) {
    CheckReadsSafely(json);
  }
  // A million open brackets are rejected by the depth limit rather than exhausting the stack.
  EXPECT_FALSE(ReadJson(std::string(1 << 20, '['), 0, 200));
  EXPECT_FALSE(ReadJson("\"\\ud800\"", 0));
  // With replacement on, only the unpaired high surrogate becomes U+FFFD, and the escape after it
  // is kept.
  EXPECT_EQ(
      ReadJson("\"\\ud800\\u0041\"", ReplaceInvalidCharacters)->GetString(),
      "\xEF\xBF\xBD"
      "A");
}

TEST(JsonReaderFuzzTest, ManyKeysOutOfOrder) {
  // Keys in falling order, all repeated once: sorted and de-duplicated.
  std::string json = "{";
  for (int round = 0; round < 2; ++round) {
    for (int i = 20000; i > 0; --i) {
      // 40000 members with descending keys force the sort path; the second round's values are all
      // 1.
      json += "\"k" + std::to_string(i) + "\":" + std::to_string(round) + ",";
    }
  }
  json.back() = '}';
  std::optional<Value> value = ReadJson(json);
  ASSERT_TRUE(value);
  const ValueDict& dict = value->GetDict();
  EXPECT_EQ(dict.size(), 20000u);
  // The later duplicate wins, so each key holds 1.
  EXPECT_EQ(dict.FindInt("k1"), 1);
  EXPECT_EQ(dict.FindInt("k20000"), 1);
  std::string previous;
  // Iteration must give strictly increasing keys.
  for (const auto& [key, item] : dict) {
    EXPECT_LT(previous, key);
    previous = key;
  }
}

}  // namespace
}  // namespace base
