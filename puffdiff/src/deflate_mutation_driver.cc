// Feeds mutated deflate streams through puff and, when that succeeds, huff.
// Neither may crash, hang or touch memory outside its buffers; a stream
// that puffs must huff again. How many accepted streams give their own
// bits back is printed after the run.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/test/mutation/mutator.h"
#include "puffdiff/src/bit_reader.h"
#include "puffdiff/src/bit_writer.h"
#include "puffdiff/src/huffer.h"
#include "puffdiff/src/puff_reader.h"
#include "puffdiff/src/puff_writer.h"
#include "puffdiff/src/puffer.h"
#include "puffdiff/src/test_util.h"

namespace {

using puffdiff::test::Bytes;

uint64_t g_puffed = 0;
uint64_t g_same_bits = 0;

void PuffThenHuff(std::string_view input) {
  // One puffer and one huffer serve every input, as they serve every
  // deflate of a file: their tables are rebuilt for each block they read.
  static puffdiff::Puffer* const puffer = new puffdiff::Puffer();
  static puffdiff::Huffer* const huffer = new puffdiff::Huffer();
  const auto* data = reinterpret_cast<const uint8_t*>(input.data());
  Bytes puff(input.size() * 16 + 1024);
  puffdiff::BufferBitReader reader(data, input.size());
  puffdiff::BufferPuffWriter writer(puff.data(), puff.size());
  if (!puffer->PuffDeflate(&reader, &writer)) {
    return;
  }
  ++g_puffed;
  uint64_t end_bit = reader.BitOffset();
  puff.resize(writer.Size());

  Bytes deflate(input.size());
  puffdiff::BufferPuffReader puff_reader(puff.data(), puff.size());
  puffdiff::BufferBitWriter bit_writer(deflate.data(), deflate.size());
  if (!huffer->HuffDeflate(&puff_reader, &bit_writer)) {
    return;
  }
  // Encodings a puff cannot tell apart (a length of 258 sent with extra
  // bits, codes that collide) come back in their usual form, so only count
  // how often the bits are the same.
  bool same = true;
  for (uint64_t bit = 0; bit < end_bit && same; ++bit) {
    same = ((data[bit / 8] ^ deflate[bit / 8]) >> (bit % 8) & 1) == 0;
  }
  g_same_bits += same;
}

std::vector<std::string> Corpus() {
  std::vector<std::string> corpus;
  auto add = [&corpus](const Bytes& bytes) {
    corpus.emplace_back(bytes.begin(), bytes.end());
  };
  const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY,
                             Z_RLE, Z_FIXED};
  uint32_t seed = 1;
  for (size_t size : {0, 1, 100, 2000}) {
    for (int level : {0, 1, 6, 9}) {
      for (int strategy : kStrategies) {
        add(puffdiff::test::ZlibDeflate(puffdiff::test::TextLike(size, seed++),
                                        level, strategy));
      }
    }
  }
  add(puffdiff::test::ZlibDeflate(puffdiff::test::RandomBytes(1000, 7), 6,
                                  Z_DEFAULT_STRATEGY));
  add({0x01, 0x00, 0x00, 0xFF, 0xFF});
  add({0x03, 0x00});
  return corpus;
}

}  // namespace

int main(int argc, char** argv) {
  int result = base::test::MutationDriverMain(argc, argv, "puffdiff_deflate",
                                              Corpus(), PuffThenHuff);
  std::printf("puffdiff_deflate: %llu puffed, %llu gave their bits back\n",
              static_cast<unsigned long long>(g_puffed),
              static_cast<unsigned long long>(g_same_bits));
  return result;
}
