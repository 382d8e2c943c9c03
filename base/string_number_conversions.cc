/*
 * Formats integers by writing digits backwards into a stack buffer, and formats doubles through
 * one shared double-conversion converter. Integers are parsed by a single template that tests for
 * overflow before each step and saturates. Hex encoding maps each byte to two digits from a table.
 * Hex decoding goes two characters at a time through HexPairToByte, writing as it goes, so earlier
 * bytes survive a later failure.
 */
#include "base/string_number_conversions.h"

#include <double-conversion/double-to-string.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/check.h"

namespace base {
namespace {

template <typename String, typename Int>
String IntToText(Int value) {
  using Unsigned = std::make_unsigned_t<Int>;
  // At most 20 digits and a sign.
  typename String::value_type buffer[21];
  auto* end = buffer + std::size(buffer);
  auto* p = end;
  const bool negative = value < 0;
  Unsigned magnitude = static_cast<Unsigned>(value);
  // Negating in the unsigned type avoids signed overflow: INT32_MIN casts to 2147483648, and 0
  // minus that wraps back to 2147483648, the magnitude wanted.
  if (negative) magnitude = static_cast<Unsigned>(Unsigned{0} - magnitude);
  do {
    *--p = static_cast<typename String::value_type>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  return String(p, end);
}

bool IsAsciiWhitespace(char c) {
  return c == '\t' || c == '\v' || c == '\f' || c == ' ' || c == '\n' ||
         c == '\r';
}

// Returns -1 for anything not a digit of `base`; letters count only in base 16, in either case.
int DigitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16) {
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  }
  return -1;
}

// The shared parser. Accumulates towards the negative side after '-' so the
// most negative value is reachable; stops at overflow with the saturated
// value stored.
template <typename Int, int kBase>
bool ParseInteger(std::string_view input, Int* output) {
  constexpr bool kSigned = std::is_signed_v<Int>;
  constexpr Int kMax = std::numeric_limits<Int>::max();
  constexpr Int kMin = std::numeric_limits<Int>::min();
  size_t i = 0;
  bool valid = true;
  // Leading whitespace is skipped and parsing goes on, but the result can no longer be true: "
  // 123" stores 123 and returns false.
  while (i < input.size() && IsAsciiWhitespace(input[i])) {
    valid = false;
    ++i;
  }
  *output = 0;
  if (i == input.size()) return false;
  bool negative = false;
  if (input[i] == '+') {
    ++i;
  } else if (input[i] == '-') {
    // Unsigned types refuse a minus sign at once, so "-0" stores 0 and returns false.
    if (!kSigned) return false;
    negative = true;
    ++i;
  }
  if (i == input.size()) return false;
  // The prefix is taken only when a digit could follow it, so "0x" alone parses as 0 followed by
  // the bad character x.
  if (kBase == 16 && input.size() - i >= 3 && input[i] == '0' &&
      (input[i + 1] == 'x' || input[i + 1] == 'X')) {
    i += 2;
  }

  Int value = 0;
  for (; i < input.size(); ++i) {
    const int digit = DigitValue(input[i], kBase);
    // Stops at the first non-digit with the digits so far stored: "12a" leaves 12.
    if (digit < 0) {
      *output = value;
      return false;
    }
    if (!negative) {
      // For int32 in base 10, kMax / 10 is 214748364 and kMax % 10 is 7, so 214748364 may take
      // digits 0 to 7 and 2147483648 saturates to kMax.
      if (value > kMax / kBase ||
          (value == kMax / kBase && digit > static_cast<int>(kMax % kBase))) {
        *output = kMax;
        return false;
      }
      value = static_cast<Int>(value * kBase + digit);
    } else {
      // C++ division truncates towards zero: kMin / kBase is the last value
      // that can take another digit, and -(kMin % kBase) the largest digit
      // it can take.
      if (value < kMin / kBase ||
          (value == kMin / kBase && digit > -static_cast<int>(kMin % kBase))) {
        *output = kMin;
        return false;
      }
      // Subtracting each digit keeps value at or below zero, so -2147483648 is built without ever
      // holding +2147483648.
      value = static_cast<Int>(value * kBase - digit);
    }
  }
  *output = value;
  return valid;
}

// The digit table is a template argument, so each table gets its own instantiation with no choice
// made at run time.
template <const char* kDigits>
std::string BytesToHex(std::span<const uint8_t> bytes) {
  std::string result;
  result.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first: 0xAB gives A then B.
    result.push_back(kDigits[b >> 4]);
    result.push_back(kDigits[b & 0xF]);
  }
  return result;
}

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Combines two hex characters high first: 'b' and 'e' give 11 << 4 | 14, which is 0xBE. Returns
// false if either character is not a hex digit.
bool HexPairToByte(char high, char low, uint8_t* out) {
  const int h = DigitValue(high, 16);
  const int l = DigitValue(low, 16);
  if (h < 0 || l < 0) return false;
  *out = static_cast<uint8_t>(h << 4 | l);
  return true;
}

const double_conversion::DoubleToStringConverter& ShortestConverter() {
  // Built on first use and never deleted. Null infinity and NaN symbols make ToShortest fail for
  // those values. Values from 1e-6 up to below 1e12 print in plain decimal, while 1e-7 and 1e12
  // take exponents.
  static const auto* const converter =
      new double_conversion::DoubleToStringConverter(
          double_conversion::DoubleToStringConverter::
              EMIT_POSITIVE_EXPONENT_SIGN,
          /*infinity_symbol=*/nullptr, /*nan_symbol=*/nullptr,
          /*exponent_character=*/'e', /*decimal_in_shortest_low=*/-6,
          /*decimal_in_shortest_high=*/12,
          /*max_leading_padding_zeroes_in_precision_mode=*/0,
          /*max_trailing_padding_zeroes_in_precision_mode=*/0,
          /*min_exponent_width=*/0);
  return *converter;
}

char* DuplicateFormatted(const char* format, auto value) {
  // 50 characters exceed the longest text formatted here, the 20 digits of UINT64_MAX.
  char buffer[50];
  snprintf(buffer, sizeof(buffer), format, value);
  return strdup(buffer);
}

}  // namespace

std::string SignedIntToDecimalString(int32_t value) {
  return IntToText<std::string>(value);
}
std::string UnsignedIntToDecimalString(uint32_t value) {
  return IntToText<std::string>(value);
}
std::string Int64ToDecimalString(int64_t value) {
  return IntToText<std::string>(value);
}
std::string Uint64ToDecimalString(uint64_t value) {
  return IntToText<std::string>(value);
}
std::wstring IntToWideString(int32_t value) {
  return IntToText<std::wstring>(value);
}
std::wstring UintToWideString(uint32_t value) {
  return IntToText<std::wstring>(value);
}
std::wstring Int64ToWideString(int64_t value) {
  return IntToText<std::wstring>(value);
}
std::wstring Uint64ToWideString(uint64_t value) {
  return IntToText<std::wstring>(value);
}

std::string DoubleToString(double value) {
  char buffer[32];
  double_conversion::StringBuilder builder(buffer, sizeof(buffer));
  if (!ShortestConverter().ToShortest(value, &builder)) return std::string();
  // The length is read before Finalize, which closes the builder.
  const int length = builder.position();
  builder.Finalize();
  return std::string(buffer, static_cast<size_t>(length));
}

std::string BoolToString(bool value) { return value ? "true" : "false"; }

char* IntToAllocatedCString(int32_t value) {
  return DuplicateFormatted("%d", value);
}
char* UintToAllocatedCString(uint32_t value) {
  return DuplicateFormatted("%u", value);
}
char* Uint64ToAllocatedCString(uint64_t value) {
  return DuplicateFormatted("%llu", static_cast<unsigned long long>(value));
}

bool ParseDecimalInt(std::string_view input, int32_t* output) {
  return ParseInteger<int32_t, 10>(input, output);
}
bool ParseDecimalUint(std::string_view input, uint32_t* output) {
  return ParseInteger<uint32_t, 10>(input, output);
}
bool ParseDecimalInt64(std::string_view input, int64_t* output) {
  return ParseInteger<int64_t, 10>(input, output);
}
bool ParseDecimalUint64(std::string_view input, uint64_t* output) {
  return ParseInteger<uint64_t, 10>(input, output);
}
bool ParseHexInt(std::string_view input, int32_t* output) {
  return ParseInteger<int32_t, 16>(input, output);
}

// CHECK ends the process for a character that is not a hex digit.
int HexDigitValue(char c) {
  const int value = DigitValue(c, 16);
  CHECK(value >= 0);
  return value;
}

std::string BytesToUpperHex(std::span<const uint8_t> bytes) {
  return BytesToHex<kUpperHexDigits>(bytes);
}

std::string BytesToLowerHex(std::span<const uint8_t> bytes) {
  return BytesToHex<kLowerHexDigits>(bytes);
}

bool HexToBytes(std::string_view input, std::vector<uint8_t>* output) {
  // Length is checked first, so odd input appends nothing: "abc" leaves the vector unchanged.
  if (input.empty() || input.size() % 2 != 0) return false;
  for (size_t i = 0; i < input.size(); i += 2) {
    uint8_t byte;
    if (!HexPairToByte(input[i], input[i + 1], &byte)) return false;
    output->push_back(byte);
  }
  return true;
}

bool HexToByteSpan(std::string_view input, std::span<uint8_t> output) {
  // A size mismatch is refused before any write, but a bad pair stops partway with earlier bytes
  // already written: "00zz" sets output[0] to 0 and returns false.
  if (input.empty() || input.size() % 2 != 0 ||
      input.size() / 2 != output.size())
    return false;
  for (size_t i = 0; i < output.size(); ++i) {
    if (!HexPairToByte(input[2 * i], input[2 * i + 1], &output[i]))
      return false;
  }
  return true;
}

}  // namespace base
