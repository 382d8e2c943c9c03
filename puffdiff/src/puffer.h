#ifndef PUFFDIFF_SRC_PUFFER_H_
#define PUFFDIFF_SRC_PUFFER_H_

#include "puffdiff/src/bit_reader.h"
#include "puffdiff/src/huffman_table.h"
#include "puffdiff/src/puff_writer.h"

namespace puffdiff {

// Turns deflate bits into their puff form. Not thread-safe: one user at a
// time, the tables being rebuilt per block.
class Puffer {
 public:
  Puffer();
  Puffer(const Puffer&) = delete;
  Puffer& operator=(const Puffer&) = delete;
  ~Puffer();

  // Puffs every block that `br` holds (blocks are read while 8 bits are
  // left, so the reader should span exactly one deflate stream, its leading
  // bits already consumed) into `pw`, then flushes `pw`.
  bool PuffDeflate(BitReader* br, PuffWriter* pw);

 private:
  HuffmanTable dyn_ht_;
  HuffmanTable fix_ht_;
};

}  // namespace puffdiff

#endif  // PUFFDIFF_SRC_PUFFER_H_
