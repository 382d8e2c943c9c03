#ifndef PUFFDIFF_SRC_BROTLI_UTIL_H_
#define PUFFDIFF_SRC_BROTLI_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "puffdiff/src/byte_stream.h"

namespace puffdiff {

// Decodes one complete Brotli stream of `input_size` bytes into `output`,
// which is written from its start and grows as needed. False on a null
// output, a corrupt stream or one that ends early.
bool BrotliDecode(const uint8_t* input, size_t input_size,
                  std::vector<uint8_t>* output);

// The same into any writable stream, which is released when the call ends.
bool BrotliDecode(const uint8_t* input, size_t input_size,
                  std::unique_ptr<ByteStream> output);

}  // namespace puffdiff

#endif  // PUFFDIFF_SRC_BROTLI_UTIL_H_
