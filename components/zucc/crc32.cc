#include "components/zucc/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace zucc {

uint32_t CalculateCrc32(ByteView bytes) {
  // zlib's CRC works on several words at once, some five times the speed of
  // a byte-wise table; it takes at most 4 GiB a call, so larger images go in
  // pieces.
  constexpr size_t kMaxPiece = std::numeric_limits<uInt>::max();
  uLong crc = crc32(0, nullptr, 0);
  const uint8_t* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const size_t piece = std::min(left, kMaxPiece);
    crc = crc32(crc, data, static_cast<uInt>(piece));
    data += piece;
    left -= piece;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace zucc
