#ifndef PUFFDIFF_SRC_PUFF_DATA_H_
#define PUFFDIFF_SRC_PUFF_DATA_H_

#include <cstddef>
#include <cstdint>

#include "puffdiff/src/common.h"

namespace puffdiff {

// One element of a puff, the byte form of a deflate stream.
struct PuffData {
  enum class Type {
    kLiteral = 0,
    kLiteralRun = 1,
    kLengthDistance = 2,
    kBlockMetadata = 3,
    kEndOfBlock = 4,
  };

  Type type = Type::kLiteral;
  // The literal of a `kLiteral`.
  uint8_t byte = 0;
  // The first `length` bytes are the header of a `kBlockMetadata`.
  uint8_t block_metadata[339] = {};
  // Bytes of a run or of block metadata, or a back-reference's length.
  size_t length = 0;
  size_t distance = 0;
  // Delivers a `kLiteralRun`'s bytes; over-asking fails.
  ReadFn read_fn;
};

}  // namespace puffdiff

#endif  // PUFFDIFF_SRC_PUFF_DATA_H_
