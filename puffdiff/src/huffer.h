#ifndef PUFFDIFF_SRC_HUFFER_H_
#define PUFFDIFF_SRC_HUFFER_H_

#include "puffdiff/src/bit_writer.h"
#include "puffdiff/src/huffman_table.h"
#include "puffdiff/src/puff_reader.h"

namespace puffdiff {

// Turns a puff back into the deflate bits it was made from. Not
// thread-safe: one user at a time.
class Huffer {
 public:
  Huffer();
  Huffer(const Huffer&) = delete;
  Huffer& operator=(const Huffer&) = delete;
  ~Huffer();

  // Huffs every block that `pr` holds into `bw`, then flushes `bw`.
  bool HuffDeflate(PuffReader* pr, BitWriter* bw);

 private:
  HuffmanTable dyn_ht_;
  HuffmanTable fix_ht_;
};

}  // namespace puffdiff

#endif  // PUFFDIFF_SRC_HUFFER_H_
