#ifndef ZIP_GZIP_H_
#define ZIP_GZIP_H_

// One-shot decompression of a gzip member held in memory, sized from the
// member's own trailer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zip {

// True when `input` is one complete gzip member that inflates into exactly
// the size its trailer announces. After a failure `output` holds bytes of
// no meaning.
bool DecompressGzip(std::span<const uint8_t> input, std::string* output);

// The member's ISIZE: the last 4 bytes, little-endian; 0 for fewer.
uint32_t GzipTrailerSize(std::span<const uint8_t> input);

// Inflates a gzip member (and nothing else) in one call into `dest`, whose
// capacity `*dest_length` gives and which receives the length written. A
// zlib result code; Z_OK on success.
int InflateGzipBuffer(uint8_t* dest, size_t* dest_length, const uint8_t* source,
                      size_t source_length);

}  // namespace zip

#endif  // ZIP_GZIP_H_
