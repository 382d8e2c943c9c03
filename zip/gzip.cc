#include "zip/gzip.h"

#include <zlib.h>

#include <limits>

namespace zip {
namespace {

// Window bits 15 with only the gzip wrapper accepted.
constexpr int kGzipWindowBits = 15 + 16;
// Deflate cannot expand data by more than about 1032 to 1; the headroom
// covers the gzip header and trailer.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kRatioHeadroom = 1024;

}  // namespace

uint32_t GzipTrailerSize(std::span<const uint8_t> input) {
  if (input.size() < 4) return 0;
  const uint8_t* p = input.data() + input.size() - 4;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

int InflateGzipBuffer(uint8_t* dest, size_t* dest_length, const uint8_t* source,
                      size_t source_length) {
  if (*dest_length > std::numeric_limits<uInt>::max() ||
      source_length > std::numeric_limits<uInt>::max()) {
    return Z_BUF_ERROR;
  }
  z_stream stream = {};
  stream.next_in = const_cast<Bytef*>(source);
  stream.avail_in = static_cast<uInt>(source_length);
  stream.next_out = dest;
  stream.avail_out = static_cast<uInt>(*dest_length);
  int result = inflateInit2(&stream, kGzipWindowBits);
  if (result != Z_OK) return result;

  result = inflate(&stream, Z_FINISH);
  if (result == Z_STREAM_END) {
    *dest_length = stream.total_out;
    return inflateEnd(&stream);
  }
  const bool input_used_up = stream.avail_in == 0;
  inflateEnd(&stream);
  if (result == Z_NEED_DICT || (result == Z_BUF_ERROR && input_used_up))
    return Z_DATA_ERROR;
  return result;
}

bool DecompressGzip(std::span<const uint8_t> input, std::string* output) {
  const uint32_t size = GzipTrailerSize(input);
  // The trailer is outside input: a size no deflate stream of this length
  // could reach is refused before it is allocated.
  if (size > uint64_t{input.size()} * kMaxInflateRatio + kRatioHeadroom) {
    output->clear();
    return false;
  }
  output->assign(size, '\0');
  size_t length = size;
  return InflateGzipBuffer(reinterpret_cast<uint8_t*>(output->data()), &length,
                           input.data(), input.size()) == Z_OK;
}

}  // namespace zip
