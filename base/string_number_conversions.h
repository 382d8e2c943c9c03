#ifndef BASE_STRING_NUMBER_CONVERSIONS_H_
#define BASE_STRING_NUMBER_CONVERSIONS_H_

// Conversions between numbers and text: decimal text of integers, the
// shortest round-trip text of a double, strict decimal and hexadecimal
// parsers and hexadecimal encoding of bytes.
//
// The parsers always store a value (0, the digits read so far, or the
// saturated value on overflow) and return true only when the whole input was
// a number with no leading whitespace.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string SignedIntToDecimalString(int32_t value);
std::string UnsignedIntToDecimalString(uint32_t value);
std::string Int64ToDecimalString(int64_t value);
std::string Uint64ToDecimalString(uint64_t value);
std::wstring IntToWideString(int32_t value);
std::wstring UintToWideString(uint32_t value);
std::wstring Int64ToWideString(int64_t value);
std::wstring Uint64ToWideString(uint64_t value);

// The shortest text that reads back as `value`; empty for infinities and NaN.
std::string DoubleToString(double value);

std::string BoolToString(bool value);

// Heap texts that the caller frees with free(); used by check messages.
char* IntToAllocatedCString(int32_t value);
char* UintToAllocatedCString(uint32_t value);
char* Uint64ToAllocatedCString(uint64_t value);

bool ParseDecimalInt(std::string_view input, int32_t* output);
bool ParseDecimalUint(std::string_view input, uint32_t* output);
bool ParseDecimalInt64(std::string_view input, int64_t* output);
bool ParseDecimalUint64(std::string_view input, uint64_t* output);

// Hexadecimal with an optional sign and "0x" prefix.
bool ParseHexInt(std::string_view input, int32_t* output);

// The value of a character known to be a hexadecimal digit.
int HexDigitValue(char c);

std::string BytesToUpperHex(std::span<const uint8_t> bytes);
std::string BytesToLowerHex(std::span<const uint8_t> bytes);

// Appends the decoded bytes to `*output` (not cleared first). False on an
// empty or odd-length input, or at the first bad pair, whose predecessors
// stay appended.
bool HexToBytes(std::string_view input, std::vector<uint8_t>* output);
// Decodes exactly `output.size()` bytes.
bool HexToByteSpan(std::string_view input, std::span<uint8_t> output);

}  // namespace base

#endif  // BASE_STRING_NUMBER_CONVERSIONS_H_
