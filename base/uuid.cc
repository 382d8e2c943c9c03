/*
 * Makes version-4 UUID text from 16 random bytes, and checks and lower-cases UUID text supplied by
 * callers.
 */
#include "base/uuid.h"

#include <stdint.h>

#include <array>

#include "absl/strings/str_format.h"
#include "base/rand_util.h"

namespace base {

namespace {

// Byte 0 is the least significant, so bytes 01 02 … 08 read as 0x0807060504030201.
uint64_t ReadLittleEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

}  // namespace

std::string GenerateRandomUuid() {
  std::array<uint8_t, 16> bytes;
  RandomBytes(bytes);
  const uint64_t a = ReadLittleEndian64(bytes.data());
  const uint64_t b = ReadLittleEndian64(bytes.data() + 8);
  // Of the 128 random bits, 122 reach the text: bits 12-15 of `a` give way to the version digit 4,
  // and bits 62-63 of `b` give way to the variant bits 10.
  return absl::StrFormat(
      "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
      static_cast<unsigned>((a >> 16) & 0xFFFF),
      static_cast<unsigned>((a & 0x0FFF) | 0x4000),
      static_cast<unsigned>(((b >> 48) & 0x3FFF) | 0x8000),
      static_cast<unsigned long long>(b & 0x0000FFFFFFFFFFFFULL));
}

// Hyphens must sit at indexes 8, 13, 18 and 23, with hex digits everywhere else; the copy is
// lower-cased in place, and any bad character discards it.
std::string ParseUuid(std::string_view text) {
  if (text.size() != 36) return std::string();
  std::string result(text);
  for (size_t i = 0; i < result.size(); ++i) {
    char& c = result[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::string();
      continue;
    }
    if (!IsHexDigit(c)) return std::string();
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

}  // namespace base
