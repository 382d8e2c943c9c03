#ifndef PUFFDIFF_SRC_HUFFMAN_TABLE_H_
#define PUFFDIFF_SRC_HUFFMAN_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "puffdiff/src/bit_reader.h"
#include "puffdiff/src/bit_writer.h"

namespace puffdiff {

// Base values and extra-bit counts of the deflate length and distance
// symbols. Each base table ends in a guard larger than any length or
// distance, so a linear search for the last base <= a value stays inside.
extern const uint16_t kLengthBases[];
extern const uint8_t kLengthExtraBitCounts[];
extern const uint16_t kDistanceBases[];
extern const uint8_t kDistanceExtraBitCounts[];

// The canonical Huffman codes of one kind of deflate block: the fixed codes,
// or the dynamic codes of the current block. Codes are kept bit-reversed so
// that they are read and written least significant bit first.
//
// Decoding tables map the next `max_bits` input bits to a symbol ORed with
// 0x8000; an entry without that bit matches no code. Lookups and writes of
// symbols that have no code fail; nothing here trusts its input. A table is
// either fixed or dynamic for its whole life; mixing the two stops the
// process.
class HuffmanTable {
 public:
  HuffmanTable();
  HuffmanTable(const HuffmanTable&) = delete;
  HuffmanTable& operator=(const HuffmanTable&) = delete;
  virtual ~HuffmanTable() = default;

  // Builds the fixed codes once; later calls return true at once.
  bool BuildFixedTables();

  // Reads a dynamic block's code description from `br` and writes its puff
  // form into `buffer`; `*length` is the room on entry and the bytes written
  // on return.
  bool BuildDynamicHuffmanTable(BitReader* br, uint8_t* buffer, size_t* length);
  // Reads the puff form of a code description (exactly `length` bytes) and
  // writes the deflate header bits that it stands for.
  bool BuildDynamicHuffmanTable(const uint8_t* buffer, size_t length,
                                BitWriter* bw);

  bool EndOfBlockBitLength(size_t* nbits) const;

  // Symbol and code length for the peeked input `bits`.
  bool LitLenAlphabet(uint32_t bits, uint16_t* symbol, size_t* nbits) const;
  bool DistanceAlphabet(uint32_t bits, uint16_t* symbol, size_t* nbits) const;
  bool CodeAlphabet(uint32_t bits, uint16_t* symbol, size_t* nbits) const;

  // Bit-reversed code and code length of `alphabet`.
  bool LitLenHuffman(size_t alphabet, uint16_t* huff, size_t* nbits) const;
  bool DistanceHuffman(size_t alphabet, uint16_t* huff, size_t* nbits) const;
  bool CodeHuffman(size_t alphabet, uint16_t* huff, size_t* nbits) const;

  size_t LitLenMaxBits() const { return lit_len_max_bits_; }
  size_t DistanceMaxBits() const { return distance_max_bits_; }

 private:
  struct CodeIndexPair {
    uint16_t code;
    uint16_t index;
  };

  void InitializeDynamic();
  bool InitHuffmanCodes(const std::vector<uint8_t>& lens, size_t* max_bits);
  bool BuildHuffmanCodes(const std::vector<uint8_t>& lens,
                         std::vector<uint16_t>* hcodes, size_t* max_bits);
  bool BuildHuffmanReverseCodes(const std::vector<uint8_t>& lens,
                                std::vector<uint16_t>* rcodes,
                                size_t* max_bits);
  bool BuildHuffmanCodeLengths(BitReader* br, uint8_t* buffer, size_t* length,
                               size_t max_bits, size_t num_codes,
                               std::vector<uint8_t>* lens);
  bool BuildHuffmanCodeLengths(const uint8_t* buffer, size_t* length,
                               BitWriter* bw, size_t num_codes,
                               std::vector<uint8_t>* lens);

  std::vector<uint8_t> lit_len_lens_;
  std::vector<uint16_t> lit_len_hcodes_;
  std::vector<uint16_t> lit_len_rcodes_;
  size_t lit_len_max_bits_ = 0;

  std::vector<uint8_t> distance_lens_;
  std::vector<uint16_t> distance_hcodes_;
  std::vector<uint16_t> distance_rcodes_;
  size_t distance_max_bits_ = 0;

  std::vector<uint8_t> tmp_lens_;

  std::vector<uint8_t> code_lens_;
  std::vector<uint16_t> code_hcodes_;
  std::vector<uint16_t> code_rcodes_;
  size_t code_max_bits_ = 0;

  std::vector<CodeIndexPair> codeindexpairs_;

  // A table serves one kind of block for its whole life.
  enum class Kind { kNone, kFixed, kDynamic };
  Kind kind_ = Kind::kNone;
};

}  // namespace puffdiff

#endif  // PUFFDIFF_SRC_HUFFMAN_TABLE_H_
