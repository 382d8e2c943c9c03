#include "components/zucc/crc32.h"

#include <array>

namespace zucc {

namespace {

using Crc32Table = std::array<uint32_t, 256>;

Crc32Table MakeTable() {
  Crc32Table table;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

}  // namespace

uint32_t CalculateCrc32(ByteView bytes) {
  // A function-local static is built once, under the compiler's thread-safe
  // guard.
  static const Crc32Table table = MakeTable();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace zucc
