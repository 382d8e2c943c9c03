/*
 * Re-encodes a puff stream into raw deflate bits. HuffDeflate reads one metadata record per block,
 * writes the 3-bit block header, then passes the rest of the block to HuffStoredBlock, or picks a
 * table and passes it to HuffSymbols. Both helpers pull more records from the same reader and
 * return true only after that block's end-of-block, leaving the reader at the next block's
 * metadata. The fixed table is built on first use; the dynamic table is rebuilt for each dynamic
 * block.
 */
#include "puffdiff/src/huffer.h"

namespace puffdiff {

Huffer::Huffer() = default;
Huffer::~Huffer() = default;

namespace {

// Fails when the byte's symbol has no code in the current table.
bool WriteLiteral(const HuffmanTable* cur_ht, BitWriter* bw, uint8_t literal) {
  uint16_t literal_huffman;
  size_t nbits;
  PUFFDIFF_TEST_AND_RETURN_FALSE(
      cur_ht->LitLenHuffman(literal, &literal_huffman, &nbits));
  PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(nbits, literal_huffman));
  return true;
}

// A literal run gives LEN and the bytes, copied straight from read_fn, and must be followed by
// end-of-block; a lone end-of-block is an empty block, LEN 0 and NLEN 0xFFFF.
bool HuffStoredBlock(PuffReader* pr, BitWriter* bw, PuffData* pd) {
  PUFFDIFF_TEST_AND_RETURN_FALSE(pr->GetNext(pd));
  if (pd->type == PuffData::Type::kLiteralRun) {
    // LEN is a 16-bit field; a longer run cannot be one stored block.
    PUFFDIFF_TEST_AND_RETURN_FALSE(pd->length <= 0xFFFF);
    PUFFDIFF_TEST_AND_RETURN_FALSE(
        bw->WriteBits(16, static_cast<uint32_t>(pd->length)));
    // NLEN is the ones' complement of LEN, e.g. 5 and 0xFFFA.
    PUFFDIFF_TEST_AND_RETURN_FALSE(
        bw->WriteBits(16, static_cast<uint32_t>(~pd->length)));
    PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBytes(pd->length, pd->read_fn));
    PUFFDIFF_TEST_AND_RETURN_FALSE(pr->GetNext(pd));
    PUFFDIFF_TEST_AND_RETURN_FALSE(pd->type == PuffData::Type::kEndOfBlock);
    return true;
  }
  if (pd->type == PuffData::Type::kEndOfBlock) {
    PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(16, 0));
    PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(16, ~0));
    return true;
  }
  PUFFDIFF_TEST_AND_RETURN_FALSE(pd->type != PuffData::Type::kLiteral);
  return false;
}

// Coded block symbols run until end-of-block, written as symbol 256; a metadata record first means
// the block never ended.
bool HuffSymbols(PuffReader* pr, BitWriter* bw, const HuffmanTable* cur_ht,
                 PuffData* pd) {
  while (true) {
    PUFFDIFF_TEST_AND_RETURN_FALSE(pr->GetNext(pd));
    switch (pd->type) {
      case PuffData::Type::kLiteral:
        PUFFDIFF_TEST_AND_RETURN_FALSE(WriteLiteral(cur_ht, bw, pd->byte));
        break;

      case PuffData::Type::kLiteralRun:
        for (size_t i = 0; i < pd->length; ++i) {
          uint8_t literal;
          PUFFDIFF_TEST_AND_RETURN_FALSE(pd->read_fn(&literal, 1));
          PUFFDIFF_TEST_AND_RETURN_FALSE(WriteLiteral(cur_ht, bw, literal));
        }
        break;

      case PuffData::Type::kLengthDistance: {
        size_t len = pd->length;
        PUFFDIFF_TEST_AND_RETURN_FALSE(len >= 3 && len <= 258);
        // Finds the last base not above len: for len 20 the search stops at index 12 (base 19,
        // next 23), so symbol 269 is written with 2 extra bits holding 1.
        size_t index = 0;
        while (kLengthBases[index + 1] <= len) {
          index++;
        }
        uint16_t length_huffman;
        size_t nbits;
        PUFFDIFF_TEST_AND_RETURN_FALSE(
            cur_ht->LitLenHuffman(index + 257, &length_huffman, &nbits));
        PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(nbits, length_huffman));
        size_t extra_bits_len = kLengthExtraBitCounts[index];
        if (extra_bits_len > 0) {
          PUFFDIFF_TEST_AND_RETURN_FALSE(
              bw->WriteBits(extra_bits_len,
                            static_cast<uint32_t>(len - kLengthBases[index])));
        }

        size_t dist = pd->distance;
        // The reader yields 1..32768; guard the search all the same.
        PUFFDIFF_TEST_AND_RETURN_FALSE(dist >= 1 && dist <= 32768);
        // For dist 100 the search stops at index 13 (base 97, next 129), so distance symbol 13 is
        // written with 5 extra bits holding 3.
        index = 0;
        while (kDistanceBases[index + 1] <= dist) {
          index++;
        }
        uint16_t distance_huffman;
        PUFFDIFF_TEST_AND_RETURN_FALSE(
            cur_ht->DistanceHuffman(index, &distance_huffman, &nbits));
        PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(nbits, distance_huffman));
        extra_bits_len = kDistanceExtraBitCounts[index];
        if (extra_bits_len > 0) {
          PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(
              extra_bits_len,
              static_cast<uint32_t>(dist - kDistanceBases[index])));
        }
        break;
      }

      case PuffData::Type::kEndOfBlock: {
        uint16_t eos_huffman;
        size_t nbits;
        PUFFDIFF_TEST_AND_RETURN_FALSE(
            cur_ht->LitLenHuffman(256, &eos_huffman, &nbits));
        PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(nbits, eos_huffman));
        return true;
      }

      case PuffData::Type::kBlockMetadata:
        return false;
    }
  }
}

}  // namespace

bool Huffer::HuffDeflate(PuffReader* pr, BitWriter* bw) {
  PuffData pd;
  // An empty puff writes no blocks, only the flush.
  while (pr->BytesLeft() != 0) {
    PUFFDIFF_TEST_AND_RETURN_FALSE(pr->GetNext(&pd));
    PUFFDIFF_TEST_AND_RETURN_FALSE(pd.type == PuffData::Type::kBlockMetadata);
    // Bit 7 is the final flag, bits 6-5 the type, bits 4-0 go to WriteBoundaryBits for stored
    // blocks.
    uint8_t final_bit = (pd.block_metadata[0] & 0x80) >> 7;
    uint8_t type = (pd.block_metadata[0] & 0x60) >> 5;
    PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(1, final_bit));
    PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(2, type));

    const HuffmanTable* cur_ht = nullptr;
    switch (type) {
      case 0:
        PUFFDIFF_TEST_AND_RETURN_FALSE(
            bw->WriteBoundaryBits(pd.block_metadata[0] & 0x1F));
        if (!HuffStoredBlock(pr, bw, &pd)) {
          return false;
        }
        continue;
      case 1:
        PUFFDIFF_TEST_AND_RETURN_FALSE(fix_ht_.BuildFixedTables());
        cur_ht = &fix_ht_;
        break;
      case 2:
        // The other pd.length - 1 metadata bytes describe the dynamic codes; building the table
        // also writes their header bits.
        PUFFDIFF_TEST_AND_RETURN_FALSE(dyn_ht_.BuildDynamicHuffmanTable(
            &pd.block_metadata[1], pd.length - 1, bw));
        cur_ht = &dyn_ht_;
        break;
      default:
        return false;
    }
    if (!HuffSymbols(pr, bw, cur_ht, &pd)) {
      return false;
    }
  }
  PUFFDIFF_TEST_AND_RETURN_FALSE(bw->Flush());
  return true;
}

}  // namespace puffdiff
