/*
 * Checks the conversions against exact texts and stored values. The cases cover integer limits,
 * the plain-versus-exponent thresholds of DoubleToString, the partial and saturated values left by
 * failing parsers, and hex decoding that stops midway. The Base64 tests cover padding, the URL
 * alphabet without padding, strict rejection and round trips of every byte value.
 */
#include "base/string_number_conversions.h"

#include <cstdlib>
#include <limits>

#include "base/base64.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringNumberConversionsTest, IntegersToText) {
  EXPECT_EQ("-2147483648", SignedIntToDecimalString(INT32_MIN));
  EXPECT_EQ("0", SignedIntToDecimalString(0));
  EXPECT_EQ("4294967295", UnsignedIntToDecimalString(UINT32_MAX));
  EXPECT_EQ("-9223372036854775808", Int64ToDecimalString(INT64_MIN));
  EXPECT_EQ("18446744073709551615", Uint64ToDecimalString(UINT64_MAX));
  EXPECT_EQ(L"-42", IntToWideString(-42));
  EXPECT_EQ(L"7", UintToWideString(7));
  EXPECT_EQ(L"-9223372036854775808", Int64ToWideString(INT64_MIN));
  EXPECT_EQ(L"18446744073709551615", Uint64ToWideString(UINT64_MAX));
  EXPECT_EQ("true", BoolToString(true));
  EXPECT_EQ("false", BoolToString(false));

  // Each text comes from strdup and is released with free().
  char* text = IntToAllocatedCString(-5);
  EXPECT_STREQ("-5", text);
  free(text);
  text = Uint64ToAllocatedCString(UINT64_MAX);
  EXPECT_STREQ("18446744073709551615", text);
  free(text);
  text = UintToAllocatedCString(3);
  EXPECT_STREQ("3", text);
  free(text);
}

TEST(StringNumberConversionsTest, DoubleToString) {
  const double inf = std::numeric_limits<double>::infinity();
  // 1e11 and 1e12 bracket the upper switch to exponent form, and 0.000001 and 0.0000001 the lower
  // one; infinities and NaN give empty text.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},
      {1e21, "1e+21"},
      {1e11, "100000000000"},
      {1e12, "1e+12"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {inf, ""},
      {-inf, ""},
      {std::numeric_limits<double>::quiet_NaN(), ""},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.text, DoubleToString(c.value)) << c.text;
}

template <typename Int>
struct ParseCase {
  const char* input;
  Int value;
  bool ok;
};

TEST(StringNumberConversionsTest, ParseDecimalInt) {
  const ParseCase<int32_t> cases[] = {
      {"123", 123, true},
      {" 123", 123, false},
      {"123 ", 123, false},
      {"+5", 5, true},
      {"-", 0, false},
      {"", 0, false},
      {"  ", 0, false},
      {"12a", 12, false},
      {"2147483647", INT32_MAX, true},
      {"2147483648", INT32_MAX, false},
      {"-2147483648", INT32_MIN, true},
      {"-2147483649", INT32_MIN, false},
      {"99999999999", INT32_MAX, false},
  };
  for (const auto& c : cases) {
    // Starting from -1 shows that every case, failing ones included, stores a value: 0 for empty
    // input, the digits before a bad character, or the saturated limit.
    int32_t value = -1;
    EXPECT_EQ(c.ok, ParseDecimalInt(c.input, &value)) << c.input;
    EXPECT_EQ(c.value, value) << c.input;
  }
}

TEST(StringNumberConversionsTest, ParseOtherWidths) {
  uint32_t u = 9;
  // The sign is rejected before any digit for an unsigned type, yet 0 is still stored over the 9.
  EXPECT_FALSE(ParseDecimalUint("-0", &u));
  EXPECT_EQ(0u, u);
  EXPECT_TRUE(ParseDecimalUint("4294967295", &u));
  EXPECT_EQ(UINT32_MAX, u);
  EXPECT_FALSE(ParseDecimalUint("4294967296", &u));
  EXPECT_EQ(UINT32_MAX, u);

  int64_t i = 0;
  EXPECT_TRUE(ParseDecimalInt64("-9223372036854775808", &i));
  EXPECT_EQ(INT64_MIN, i);
  // One past each int64 limit saturates to that limit.
  EXPECT_FALSE(ParseDecimalInt64("9223372036854775808", &i));
  EXPECT_EQ(INT64_MAX, i);
  EXPECT_FALSE(ParseDecimalInt64("-9223372036854775809", &i));
  EXPECT_EQ(INT64_MIN, i);

  uint64_t v = 0;
  EXPECT_TRUE(ParseDecimalUint64("18446744073709551615", &v));
  EXPECT_EQ(UINT64_MAX, v);
  EXPECT_FALSE(ParseDecimalUint64("18446744073709551616", &v));
  EXPECT_EQ(UINT64_MAX, v);
}

TEST(StringNumberConversionsTest, ParseHexInt) {
  // "-0x10" shows the sign comes before the prefix. "0x" alone fails with 0 because the prefix
  // needs a digit after it. "80000000" is one past INT32_MAX.
  const ParseCase<int32_t> cases[] = {
      {"0x1A", 26, true},
      {"-0x10", -16, true},
      {"0x", 0, false},
      {"ff ", 255, false},
      {"7fffffff", INT32_MAX, true},
      {"-80000000", INT32_MIN, true},
      {"80000000", INT32_MAX, false},
      {"-80000001", INT32_MIN, false},
      {"0XaB", 0xAB, true},
      {"g", 0, false},
  };
  for (const auto& c : cases) {
    int32_t value = -1;
    EXPECT_EQ(c.ok, ParseHexInt(c.input, &value)) << c.input;
    EXPECT_EQ(c.value, value) << c.input;
  }
  EXPECT_EQ(11, HexDigitValue('b'));
  EXPECT_EQ(15, HexDigitValue('F'));
}

TEST(StringNumberConversionsTest, Hex) {
  const uint8_t bytes[] = {0x01, 0xAB};
  EXPECT_EQ("01AB", BytesToUpperHex(bytes));
  EXPECT_EQ("01ab", BytesToLowerHex(bytes));

  std::vector<uint8_t> out;
  EXPECT_TRUE(HexToBytes("0aFF", &out));
  EXPECT_EQ((std::vector<uint8_t>{0x0A, 0xFF}), out);
  // Cleared so the failing cases below can show what they leave behind.
  out.clear();
  EXPECT_FALSE(HexToBytes("abc", &out));
  EXPECT_FALSE(HexToBytes("0g12", &out));
  EXPECT_FALSE(HexToBytes("", &out));
  EXPECT_TRUE(out.empty());
  // The valid first pair stays appended when the second pair is bad.
  EXPECT_FALSE(HexToBytes("12zz", &out));
  EXPECT_EQ(std::vector<uint8_t>{0x12}, out);

  uint8_t span[2] = {};
  EXPECT_TRUE(HexToByteSpan("beef", span));
  EXPECT_EQ(0xBE, span[0]);
  EXPECT_EQ(0xEF, span[1]);
  // Two hex digits for a two-byte span fail on length before anything is written.
  EXPECT_FALSE(HexToByteSpan("be", span));
  EXPECT_FALSE(HexToByteSpan("00zz", span));
  // The first byte was overwritten with 00 before zz failed.
  EXPECT_EQ(0x00, span[0]);
}

TEST(Base64Test, Encode) {
  EXPECT_EQ("", EncodeBase64(std::string_view()));
  EXPECT_EQ("Zg==", EncodeBase64("f"));
  EXPECT_EQ("Zm8=", EncodeBase64("fo"));
  EXPECT_EQ("Zm9v", EncodeBase64("foo"));
  EXPECT_EQ("Zm9vYmFy", EncodeBase64("foobar"));
  const uint8_t url[] = {0xFB, 0xFF};
  EXPECT_EQ("+/8=", EncodeBase64(url));
  // URL encoding swaps + and / for - and _ and drops the padding.
  EXPECT_EQ("-_8", EncodeBase64Url(url));
}

TEST(Base64Test, DecodeIsStrict) {
  auto as_string = [](const std::optional<std::vector<uint8_t>>& v) {
    return std::string(v->begin(), v->end());
  };
  EXPECT_EQ("f", as_string(DecodeBase64("Zg==")));
  EXPECT_EQ("fo", as_string(DecodeBase64("Zm8=")));
  EXPECT_EQ("foobar", as_string(DecodeBase64("Zm9vYmFy")));
  // Nonzero leftover bits in the last character are accepted, so h and g decode to the same byte.
  EXPECT_EQ("f", as_string(DecodeBase64("Zh==")));
  EXPECT_EQ("", as_string(DecodeBase64("")));
  // Each of these is rejected: missing padding, a space, excess or leading padding, data after
  // padding, a newline, URL-alphabet characters, padding alone and a non-ASCII byte.
  for (const char* bad : {"Zg", "Zm9v YmE", "Z===", "Zg=a", "=Zg=", "Zm9\n",
                          "Zm-_", "====", "Zg=\x80"}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
  // Every byte value survives a round trip.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // Lengths 254, 255 and 256 leave remainders 2, 0 and 1 modulo 3, covering each padding case.
  for (size_t len : {254u, 255u, 256u}) {
    std::span<const uint8_t> in(all.data(), len);
    auto decoded = DecodeBase64(EncodeBase64(in));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.end()), *decoded);
  }
}

}  // namespace
}  // namespace base
