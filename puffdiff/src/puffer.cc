#include "puffdiff/src/puffer.h"

#include <algorithm>

namespace puffdiff {

Puffer::Puffer() = default;
Puffer::~Puffer() = default;

namespace {

// Stored block: the padding value, then LEN bytes taken as one run.
bool PuffStoredBlock(BitReader* br, PuffWriter* pw, PuffData* pd) {
  // The padding up to the byte boundary is kept in the header's low five
  // bits; wider padding values (six or seven bits, not written by any
  // encoder) would overwrite the block type, so they are refused.
  uint32_t padding = br->PeekBoundaryBits();
  br->DiscardBoundaryBits();
  PUFFDIFF_TEST_AND_RETURN_FALSE(padding <= 0x1F);
  pd->block_metadata[0] |= static_cast<uint8_t>(padding);
  PUFFDIFF_TEST_AND_RETURN_FALSE(br->CacheBits(32));
  uint32_t len = br->PeekBits(16);
  br->ConsumeBits(16);
  uint32_t nlen = br->PeekBits(16);
  br->ConsumeBits(16);
  if ((len ^ nlen) != 0xFFFF) {
    return false;
  }
  pd->length = 1;
  PUFFDIFF_TEST_AND_RETURN_FALSE(pw->Insert(*pd));

  pd->type = PuffData::Type::kLiteralRun;
  pd->length = len;
  PUFFDIFF_TEST_AND_RETURN_FALSE(br->GetByteReaderFn(pd->length, &pd->read_fn));
  PUFFDIFF_TEST_AND_RETURN_FALSE(pw->Insert(*pd));

  pd->type = PuffData::Type::kEndOfBlock;
  PUFFDIFF_TEST_AND_RETURN_FALSE(pw->Insert(*pd));
  return true;
}

// Huffman-coded symbols up to and including the end of block.
bool PuffSymbols(BitReader* br, PuffWriter* pw, const HuffmanTable* cur_ht,
                 PuffData* pd) {
  while (true) {
    // Near the end of the input fewer bits than the longest code may be
    // left; peek at all of them rather than fewer, so that a code longer
    // than the end-of-block code still decodes from its own bits.
    size_t max_bits = cur_ht->LitLenMaxBits();
    if (!br->CacheBits(max_bits)) {
      max_bits = static_cast<size_t>(
          std::min<uint64_t>(max_bits, br->BitsAvailable()));
      PUFFDIFF_TEST_AND_RETURN_FALSE(br->CacheBits(max_bits));
    }
    uint32_t bits = br->PeekBits(max_bits);
    uint16_t lit_len_alphabet;
    size_t nbits;
    PUFFDIFF_TEST_AND_RETURN_FALSE(
        cur_ht->LitLenAlphabet(bits, &lit_len_alphabet, &nbits));
    // A code may run past the end of the input.
    PUFFDIFF_TEST_AND_RETURN_FALSE(nbits <= max_bits);
    br->ConsumeBits(nbits);

    if (lit_len_alphabet < 256) {
      pd->type = PuffData::Type::kLiteral;
      pd->byte = static_cast<uint8_t>(lit_len_alphabet);
      PUFFDIFF_TEST_AND_RETURN_FALSE(pw->Insert(*pd));
      continue;
    }
    if (lit_len_alphabet == 256) {
      pd->type = PuffData::Type::kEndOfBlock;
      PUFFDIFF_TEST_AND_RETURN_FALSE(pw->Insert(*pd));
      return true;
    }
    PUFFDIFF_TEST_AND_RETURN_FALSE(lit_len_alphabet <= 285);

    size_t index = lit_len_alphabet - 257;
    size_t extra_bits_len = kLengthExtraBitCounts[index];
    PUFFDIFF_TEST_AND_RETURN_FALSE(br->CacheBits(extra_bits_len));
    size_t length = kLengthBases[index] + br->PeekBits(extra_bits_len);
    br->ConsumeBits(extra_bits_len);

    size_t bits_to_cache = static_cast<size_t>(
        std::min<uint64_t>(cur_ht->DistanceMaxBits(), br->BitsAvailable()));
    PUFFDIFF_TEST_AND_RETURN_FALSE(br->CacheBits(bits_to_cache));
    uint32_t read_bits = br->PeekBits(bits_to_cache);
    uint16_t distance_alphabet;
    PUFFDIFF_TEST_AND_RETURN_FALSE(
        cur_ht->DistanceAlphabet(read_bits, &distance_alphabet, &nbits));
    PUFFDIFF_TEST_AND_RETURN_FALSE(nbits <= bits_to_cache);
    br->ConsumeBits(nbits);

    // Symbols 30 and 31 have no code in either table, so the index stays
    // inside the 30 real entries.
    extra_bits_len = kDistanceExtraBitCounts[distance_alphabet];
    PUFFDIFF_TEST_AND_RETURN_FALSE(br->CacheBits(extra_bits_len));
    size_t distance =
        kDistanceBases[distance_alphabet] + br->PeekBits(extra_bits_len);
    br->ConsumeBits(extra_bits_len);

    pd->type = PuffData::Type::kLengthDistance;
    pd->length = length;
    pd->distance = distance;
    PUFFDIFF_TEST_AND_RETURN_FALSE(pw->Insert(*pd));
  }
}

}  // namespace

bool Puffer::PuffDeflate(BitReader* br, PuffWriter* pw) {
  PuffData pd;
  while (br->CacheBits(8)) {
    PUFFDIFF_TEST_AND_RETURN_FALSE(br->CacheBits(3));
    uint8_t final_bit = static_cast<uint8_t>(br->PeekBits(1));
    br->ConsumeBits(1);
    uint8_t type = static_cast<uint8_t>(br->PeekBits(2));
    br->ConsumeBits(2);

    pd.type = PuffData::Type::kBlockMetadata;
    pd.block_metadata[0] = static_cast<uint8_t>(final_bit << 7 | type << 5);

    const HuffmanTable* cur_ht = nullptr;
    switch (type) {
      case 0:
        if (!PuffStoredBlock(br, pw, &pd)) {
          return false;
        }
        continue;
      case 1:
        PUFFDIFF_TEST_AND_RETURN_FALSE(fix_ht_.BuildFixedTables());
        pd.length = 1;
        cur_ht = &fix_ht_;
        break;
      case 2:
        pd.length = sizeof(pd.block_metadata) - 1;
        PUFFDIFF_TEST_AND_RETURN_FALSE(dyn_ht_.BuildDynamicHuffmanTable(
            br, &pd.block_metadata[1], &pd.length));
        pd.length += 1;
        cur_ht = &dyn_ht_;
        break;
      default:
        return false;
    }
    PUFFDIFF_TEST_AND_RETURN_FALSE(pw->Insert(pd));
    if (!PuffSymbols(br, pw, cur_ht, &pd)) {
      return false;
    }
  }
  PUFFDIFF_TEST_AND_RETURN_FALSE(pw->Flush());
  return true;
}

}  // namespace puffdiff
