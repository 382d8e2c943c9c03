/*
 * Builds canonical Huffman codes from per-symbol code lengths, as decoding tables (next input bits
 * to symbol) and encoding tables (symbol to bit-reversed code), and converts dynamic block headers
 * between deflate bits and a byte form. In that byte form, three bytes hold the raw HLIT, HDIST
 * and HCLEN fields; then come the code-length code lengths, two per byte with the high nibble
 * first; then one byte per code-length symbol: 0..15 as is, 16+r for symbol 16, 20+r for 17, 28+r
 * for 18. InitHuffmanCodes fills the shared scratch codeindexpairs_, which BuildHuffmanCodes or
 * BuildHuffmanReverseCodes must consume before the next Init call.
 */
#include "puffdiff/src/huffman_table.h"

#include <algorithm>

#include "base/check.h"

namespace puffdiff {

// Entry i is the base of length symbol 257 + i and matches entry i of the extra-bit counts; the
// final 0xFFFF is the search guard.
const uint16_t kLengthBases[] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23,  27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0xFFFF};

const uint8_t kLengthExtraBitCounts[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                         1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                         4, 4, 4, 4, 5, 5, 5, 5, 0};

// Entry i is the base of distance symbol i; 0xFFFF is the guard.
const uint16_t kDistanceBases[] = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0xFFFF};

const uint8_t kDistanceExtraBitCounts[] = {
    0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

namespace {

// Order in which a dynamic header lists the code-length code lengths.
constexpr uint8_t kCodeLengthOrder[] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

constexpr size_t kMaxLiteralLengthCodes = 286;
constexpr size_t kMaxDistanceCodes = 30;
constexpr size_t kNumCodeLengthCodes = 19;
// 316 lengths at most, lit/len and distance read as one sequence.
constexpr size_t kMaxCodeLengthsPerBlock =
    kMaxLiteralLengthCodes + kMaxDistanceCodes;
constexpr size_t kMaxCodeBits = 15;

// The low `nbits` bits of `code` in reverse order.
uint16_t ReverseBits(uint16_t code, size_t nbits) {
  // Example: code 0b110 with nbits 3 gives 0b011.
  uint16_t reversed = 0;
  for (size_t i = 0; i < nbits; ++i) {
    reversed = static_cast<uint16_t>((reversed << 1) | ((code >> i) & 1));
  }
  return reversed;
}

bool CheckHuffmanArrayLengths(size_t num_lit_len, size_t num_distance,
                              size_t num_codes) {
  // The fields allow 257..288 lit/len and 1..32 distance codes, so this refuses values beyond 286
  // and 30; 4 + a 4-bit field never exceeds 19.
  return num_distance <= kMaxDistanceCodes &&
         num_lit_len <= kMaxLiteralLengthCodes &&
         num_codes <= kNumCodeLengthCodes;
}

}  // namespace

HuffmanTable::HuffmanTable() {
  // 288 is the fixed lit/len alphabet, the most codes one build can make.
  codeindexpairs_.reserve(kMaxLiteralLengthCodes + 2);
}

// Gives each used symbol its canonical code: codes of one length are consecutive in symbol order,
// and each length starts after the codes of all shorter lengths.
bool HuffmanTable::InitHuffmanCodes(const std::vector<uint8_t>& lens,
                                    size_t* max_bits) {
  uint16_t len_count[kMaxCodeBits + 1] = {};
  for (uint8_t len : lens) {
    // Lengths come from 3-bit fields, code-length symbols 0..15 or the
    // fixed tables; anything longer is a broken invariant of ours.
    if (len > kMaxCodeBits) {
      return false;
    }
    len_count[len]++;
  }
  len_count[0] = 0;

  *max_bits = 0;
  for (size_t l = kMaxCodeBits; l > 0; --l) {
    if (len_count[l] != 0) {
      *max_bits = l;
      break;
    }
  }

  // Only a length with more codes than it has bit patterns is refused;
  // incomplete codes are valid, and zlib writes them.
  for (size_t l = 1; l <= *max_bits; ++l) {
    if (len_count[l] > (1u << l)) {
      return false;
    }
  }

  // Example: lengths {2, 1, 3, 3} count one code of length 1, one of length 2 and two of length 3,
  // so next_code is 0, 2, 6 for lengths 1..3 and the codes are 10, 0, 110, 111.
  uint32_t next_code[kMaxCodeBits + 1] = {};
  for (size_t l = 2; l <= kMaxCodeBits; ++l) {
    next_code[l] = (next_code[l - 1] + len_count[l - 1]) << 1;
  }

  codeindexpairs_.clear();
  for (size_t symbol = 0; symbol < lens.size(); ++symbol) {
    size_t l = lens[symbol];
    if (l == 0) {
      continue;
    }
    // Pairs are pushed in symbol order and store the reversed code, so 110 is kept as 011.
    codeindexpairs_.push_back(
        {ReverseBits(static_cast<uint16_t>(next_code[l]), l),
         static_cast<uint16_t>(symbol)});
    next_code[l]++;
  }
  return true;
}

// The decoding table has 2^max_bits entries indexed by the next max_bits input bits; a code of
// length len fills every entry whose low len bits equal its reversed code. With max_bits 3, the
// 1-bit code 0 fills entries 0, 2, 4 and 6.
bool HuffmanTable::BuildHuffmanCodes(const std::vector<uint8_t>& lens,
                                     std::vector<uint16_t>* hcodes,
                                     size_t* max_bits) {
  PUFFDIFF_TEST_AND_RETURN_FALSE(InitHuffmanCodes(lens, max_bits));
  // Longer codes first: where an over-subscribed description makes codes
  // collide, the longer one keeps its own slots.
  std::stable_sort(codeindexpairs_.begin(), codeindexpairs_.end(),
                   [&lens](const CodeIndexPair& a, const CodeIndexPair& b) {
                     return lens[a.index] > lens[b.index];
                   });
  size_t table_size = size_t{1} << *max_bits;
  // Only the first 2^max_bits entries are used, so hcodes must already be at least that long;
  // entries left 0 match no code, as in incomplete codes.
  std::fill(hcodes->begin(), hcodes->begin() + table_size, 0);
  for (const CodeIndexPair& cip : codeindexpairs_) {
    size_t len = lens[cip.index];
    uint16_t value = static_cast<uint16_t>(cip.index | 0x8000);
    (*hcodes)[cip.code] = value;
    size_t fill_count = size_t{1} << (*max_bits - len);
    for (size_t k = 1; k < fill_count; ++k) {
      // (k << len) | code varies only the bits above the code, which belong to later symbols.
      uint16_t& entry = (*hcodes)[(k << len) | cip.code];
      if ((entry & 0x8000) == 0) {
        entry = value;
      }
    }
  }
  return true;
}

bool HuffmanTable::BuildHuffmanReverseCodes(const std::vector<uint8_t>& lens,
                                            std::vector<uint16_t>* rcodes,
                                            size_t* max_bits) {
  PUFFDIFF_TEST_AND_RETURN_FALSE(InitHuffmanCodes(lens, max_bits));
  // The pairs are already in symbol order.
  rcodes->assign(lens.size(), 0);
  for (const CodeIndexPair& cip : codeindexpairs_) {
    (*rcodes)[cip.index] = cip.code;
  }
  return true;
}

void HuffmanTable::InitializeDynamic() {
  // The decoding tables are sized for the longest code once; each block
  // clears and fills only the part its own longest code needs.
  CHECK(kind_ != Kind::kFixed);
  if (kind_ == Kind::kDynamic) {
    return;
  }
  code_lens_.resize(kNumCodeLengthCodes);
  // Code-length codes are at most 7 bits long.
  code_hcodes_.resize(1 << 7);
  code_rcodes_.resize(kNumCodeLengthCodes);
  lit_len_lens_.resize(kMaxLiteralLengthCodes);
  lit_len_hcodes_.resize(1 << kMaxCodeBits);
  lit_len_rcodes_.resize(kMaxLiteralLengthCodes);
  distance_lens_.resize(kMaxDistanceCodes);
  distance_hcodes_.resize(1 << kMaxCodeBits);
  distance_rcodes_.resize(kMaxDistanceCodes);
  tmp_lens_.reserve(kMaxCodeLengthsPerBlock);
  kind_ = Kind::kDynamic;
}

bool HuffmanTable::BuildFixedTables() {
  CHECK(kind_ != Kind::kDynamic);
  if (kind_ == Kind::kFixed) {
    return true;
  }
  // Lit/len lengths: 0..143 get 8, 144..255 get 9, 256..279 get 7, 280..287 get 8; all 30
  // distances get 5.
  lit_len_lens_.assign(288, 8);
  std::fill(lit_len_lens_.begin() + 144, lit_len_lens_.begin() + 256, 9);
  std::fill(lit_len_lens_.begin() + 256, lit_len_lens_.begin() + 280, 7);
  distance_lens_.assign(30, 5);
  // Longest fixed codes are 9 and 5 bits, hence 512 and 32 decoding entries.
  lit_len_hcodes_.resize(512);
  distance_hcodes_.resize(32);
  lit_len_rcodes_.resize(288);
  distance_rcodes_.resize(30);

  PUFFDIFF_TEST_AND_RETURN_FALSE(
      BuildHuffmanCodes(lit_len_lens_, &lit_len_hcodes_, &lit_len_max_bits_));
  PUFFDIFF_TEST_AND_RETURN_FALSE(BuildHuffmanCodes(
      distance_lens_, &distance_hcodes_, &distance_max_bits_));
  PUFFDIFF_TEST_AND_RETURN_FALSE(BuildHuffmanReverseCodes(
      lit_len_lens_, &lit_len_rcodes_, &lit_len_max_bits_));
  PUFFDIFF_TEST_AND_RETURN_FALSE(BuildHuffmanReverseCodes(
      distance_lens_, &distance_rcodes_, &distance_max_bits_));
  kind_ = Kind::kFixed;
  return true;
}

bool HuffmanTable::EndOfBlockBitLength(size_t* nbits) const {
  // Fails before any table is built, when the lengths are empty.
  PUFFDIFF_TEST_AND_RETURN_FALSE(256 < lit_len_lens_.size());
  *nbits = lit_len_lens_[256];
  return true;
}

namespace {

bool Lookup(const std::vector<uint16_t>& hcodes,
            const std::vector<uint8_t>& lens, uint32_t bits, uint16_t* symbol,
            size_t* nbits) {
  // Callers peek at most the table's longest code length.
  if (bits >= hcodes.size()) {
    return false;
  }
  uint16_t hc = hcodes[bits];
  // An entry without the flag means the peeked bits start no valid code.
  PUFFDIFF_TEST_AND_RETURN_FALSE(hc & 0x8000);
  *symbol = hc & 0x7FFF;
  *nbits = lens[*symbol];
  return true;
}

bool ReverseCode(const std::vector<uint16_t>& rcodes,
                 const std::vector<uint8_t>& lens, size_t alphabet,
                 uint16_t* huff, size_t* nbits) {
  *huff = rcodes[alphabet];
  *nbits = lens[alphabet];
  // A symbol without a code cannot be written.
  return *nbits != 0;
}

}  // namespace

bool HuffmanTable::LitLenAlphabet(uint32_t bits, uint16_t* symbol,
                                  size_t* nbits) const {
  return Lookup(lit_len_hcodes_, lit_len_lens_, bits, symbol, nbits);
}

bool HuffmanTable::DistanceAlphabet(uint32_t bits, uint16_t* symbol,
                                    size_t* nbits) const {
  return Lookup(distance_hcodes_, distance_lens_, bits, symbol, nbits);
}

bool HuffmanTable::CodeAlphabet(uint32_t bits, uint16_t* symbol,
                                size_t* nbits) const {
  return Lookup(code_hcodes_, code_lens_, bits, symbol, nbits);
}

bool HuffmanTable::LitLenHuffman(size_t alphabet, uint16_t* huff,
                                 size_t* nbits) const {
  PUFFDIFF_TEST_AND_RETURN_FALSE(alphabet < lit_len_lens_.size());
  return ReverseCode(lit_len_rcodes_, lit_len_lens_, alphabet, huff, nbits);
}

bool HuffmanTable::DistanceHuffman(size_t alphabet, uint16_t* huff,
                                   size_t* nbits) const {
  PUFFDIFF_TEST_AND_RETURN_FALSE(alphabet < distance_lens_.size());
  return ReverseCode(distance_rcodes_, distance_lens_, alphabet, huff, nbits);
}

bool HuffmanTable::CodeHuffman(size_t alphabet, uint16_t* huff,
                               size_t* nbits) const {
  PUFFDIFF_TEST_AND_RETURN_FALSE(alphabet < code_lens_.size());
  return ReverseCode(code_rcodes_, code_lens_, alphabet, huff, nbits);
}

// Decodes code-length symbols with the code-length table, writes one byte per symbol into buffer
// and expands repeats into lens. Examples: symbol 16 with r 1 stores 17 and repeats the previous
// length 4 times; symbol 17 with r 5 stores 25 and adds 8 zeros; symbol 18 with r 127 stores 155
// and adds 138 zeros.
bool HuffmanTable::BuildHuffmanCodeLengths(BitReader* br, uint8_t* buffer,
                                           size_t* length, size_t max_bits,
                                           size_t num_codes,
                                           std::vector<uint8_t>* lens) {
  size_t index = 0;
  lens->clear();
  while (lens->size() < num_codes) {
    PUFFDIFF_TEST_AND_RETURN_FALSE(br->CacheBits(max_bits));
    uint32_t bits = br->PeekBits(max_bits);
    uint16_t code;
    size_t nbits;
    PUFFDIFF_TEST_AND_RETURN_FALSE(CodeAlphabet(bits, &code, &nbits));
    // Each symbol stores exactly one byte, so room is checked before it is consumed.
    PUFFDIFF_TEST_AND_RETURN_FALSE(index < *length);
    br->ConsumeBits(nbits);
    if (code < 16) {
      buffer[index++] = static_cast<uint8_t>(code);
      lens->push_back(static_cast<uint8_t>(code));
    } else {
      PUFFDIFF_TEST_AND_RETURN_FALSE(code < 19);
      size_t repeat = 0;
      uint8_t repeated_len = 0;
      if (code == 16) {
        size_t idx = lens->size();
        // Symbol 16 repeats the previous length, so it cannot come first.
        PUFFDIFF_TEST_AND_RETURN_FALSE(idx != 0);
        PUFFDIFF_TEST_AND_RETURN_FALSE(br->CacheBits(2));
        uint32_t r = br->PeekBits(2);
        br->ConsumeBits(2);
        buffer[index++] = static_cast<uint8_t>(16 + r);
        repeat = r + 3;
        repeated_len = lens->back();
      } else if (code == 17) {
        PUFFDIFF_TEST_AND_RETURN_FALSE(br->CacheBits(3));
        uint32_t r = br->PeekBits(3);
        br->ConsumeBits(3);
        buffer[index++] = static_cast<uint8_t>(20 + r);
        repeat = r + 3;
      } else {
        PUFFDIFF_TEST_AND_RETURN_FALSE(br->CacheBits(7));
        uint32_t r = br->PeekBits(7);
        br->ConsumeBits(7);
        buffer[index++] = static_cast<uint8_t>(28 + r);
        repeat = r + 11;
      }
      lens->insert(lens->end(), repeat, repeated_len);
    }
  }
  // A repeat may run past num_codes; such a header is refused.
  PUFFDIFF_TEST_AND_RETURN_FALSE(lens->size() == num_codes);
  *length = index;
  return true;
}

bool HuffmanTable::BuildDynamicHuffmanTable(BitReader* br, uint8_t* buffer,
                                            size_t* length) {
  InitializeDynamic();

  PUFFDIFF_TEST_AND_RETURN_FALSE(*length >= 3);
  size_t index = 0;
  // HLIT, HDIST and HCLEN take 5 + 5 + 4 = 14 bits, cached together.
  PUFFDIFF_TEST_AND_RETURN_FALSE(br->CacheBits(14));
  buffer[index++] = static_cast<uint8_t>(br->PeekBits(5));
  size_t num_lit_len = br->PeekBits(5) + 257;
  br->ConsumeBits(5);
  buffer[index++] = static_cast<uint8_t>(br->PeekBits(5));
  size_t num_distance = br->PeekBits(5) + 1;
  br->ConsumeBits(5);
  buffer[index++] = static_cast<uint8_t>(br->PeekBits(4));
  size_t num_codes = br->PeekBits(4) + 4;
  br->ConsumeBits(4);
  PUFFDIFF_TEST_AND_RETURN_FALSE(
      CheckHuffmanArrayLengths(num_lit_len, num_distance, num_codes));
  // Packed two per byte, 19 code-length lengths need 10 bytes.
  PUFFDIFF_TEST_AND_RETURN_FALSE(*length - index >= (num_codes + 1) / 2);

  bool high_nibble = true;
  // All 19 entries are set, so lengths the header does not list become 0 instead of keeping the
  // previous block's values.
  for (size_t k = 0; k < kNumCodeLengthCodes; ++k) {
    uint8_t len = 0;
    if (k < num_codes) {
      PUFFDIFF_TEST_AND_RETURN_FALSE(br->CacheBits(3));
      len = static_cast<uint8_t>(br->PeekBits(3));
      br->ConsumeBits(3);
      if (high_nibble) {
        buffer[index] = static_cast<uint8_t>(len << 4);
      } else {
        buffer[index++] |= len;
      }
      high_nibble = !high_nibble;
    }
    code_lens_[kCodeLengthOrder[k]] = len;
  }
  // An odd count fills only the high nibble of the last byte; still step past it.
  if (!high_nibble) {
    index++;
  }
  PUFFDIFF_TEST_AND_RETURN_FALSE(
      BuildHuffmanCodes(code_lens_, &code_hcodes_, &code_max_bits_));

  // On return, bytes_available holds the bytes actually used.
  size_t bytes_available = *length - index;
  PUFFDIFF_TEST_AND_RETURN_FALSE(BuildHuffmanCodeLengths(
      br, buffer + index, &bytes_available, code_max_bits_,
      num_lit_len + num_distance, &tmp_lens_));
  index += bytes_available;

  // One length sequence is split after decoding, since a repeat may cross from lit/len into
  // distance lengths.
  lit_len_lens_.assign(tmp_lens_.begin(), tmp_lens_.begin() + num_lit_len);
  distance_lens_.assign(tmp_lens_.begin() + num_lit_len, tmp_lens_.end());
  PUFFDIFF_TEST_AND_RETURN_FALSE(
      BuildHuffmanCodes(lit_len_lens_, &lit_len_hcodes_, &lit_len_max_bits_));
  PUFFDIFF_TEST_AND_RETURN_FALSE(BuildHuffmanCodes(
      distance_lens_, &distance_hcodes_, &distance_max_bits_));
  *length = index;
  return true;
}

// Inverse of the reading overload: bytes 0..15 are literal lengths, 16..19 map to symbol 16,
// 20..27 to 17 and 28..155 to 18, and the byte minus the range start is the extra-bit value. Byte
// 25 writes symbol 17, extra bits 5, and adds 8 zeros.
bool HuffmanTable::BuildHuffmanCodeLengths(const uint8_t* buffer,
                                           size_t* length, BitWriter* bw,
                                           size_t num_codes,
                                           std::vector<uint8_t>* lens) {
  size_t index = 0;
  lens->clear();
  while (lens->size() < num_codes) {
    PUFFDIFF_TEST_AND_RETURN_FALSE(index < *length);
    size_t pcode = buffer[index++];
    PUFFDIFF_TEST_AND_RETURN_FALSE(pcode <= 155);
    size_t code = pcode < 16 ? pcode : pcode < 20 ? 16 : pcode < 28 ? 17 : 18;
    uint16_t hcode;
    size_t nbits;
    PUFFDIFF_TEST_AND_RETURN_FALSE(CodeHuffman(code, &hcode, &nbits));
    PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(nbits, hcode));
    if (code == 16) {
      size_t idx = lens->size();
      PUFFDIFF_TEST_AND_RETURN_FALSE(idx != 0);
      PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(2, pcode - 16));
      // pcode is 16 + r, so pcode - 13 is the r + 3 repeats.
      lens->insert(lens->end(), pcode - 13, lens->back());
    } else if (code == 17) {
      PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(3, pcode - 20));
      lens->insert(lens->end(), pcode - 17, 0);
    } else if (code == 18) {
      PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(7, pcode - 28));
      // pcode is 28 + r, so pcode - 17 is the r + 11 zeros.
      lens->insert(lens->end(), pcode - 17, 0);
    } else {
      lens->push_back(static_cast<uint8_t>(pcode));
    }
  }
  PUFFDIFF_TEST_AND_RETURN_FALSE(lens->size() == num_codes);
  *length = index;
  return true;
}

bool HuffmanTable::BuildDynamicHuffmanTable(const uint8_t* buffer,
                                            size_t length, BitWriter* bw) {
  InitializeDynamic();

  PUFFDIFF_TEST_AND_RETURN_FALSE(length >= 3);
  size_t index = 0;
  size_t num_lit_len = buffer[index] + 257;
  // The stored bytes are the raw field values, written back as is.
  PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(5, buffer[index++]));
  size_t num_distance = buffer[index] + 1;
  PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(5, buffer[index++]));
  size_t num_codes = buffer[index] + 4;
  PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(4, buffer[index++]));
  PUFFDIFF_TEST_AND_RETURN_FALSE(
      CheckHuffmanArrayLengths(num_lit_len, num_distance, num_codes));
  PUFFDIFF_TEST_AND_RETURN_FALSE(length - index >= (num_codes + 1) / 2);

  for (size_t k = 0; k < kNumCodeLengthCodes; ++k) {
    uint8_t len = 0;
    if (k < num_codes) {
      // Even k reads the high nibble, odd k the low one.
      uint8_t byte = buffer[index + k / 2];
      len = (k % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
      // A nibble holds four bits but the deflate field only three; a wider
      // value would describe codes other than the bits written.
      PUFFDIFF_TEST_AND_RETURN_FALSE(len <= 7);
      PUFFDIFF_TEST_AND_RETURN_FALSE(bw->WriteBits(3, len));
    }
    code_lens_[kCodeLengthOrder[k]] = len;
  }
  index += (num_codes + 1) / 2;
  // Writing needs only symbol-to-code tables.
  PUFFDIFF_TEST_AND_RETURN_FALSE(
      BuildHuffmanReverseCodes(code_lens_, &code_rcodes_, &code_max_bits_));

  size_t bytes_available = length - index;
  PUFFDIFF_TEST_AND_RETURN_FALSE(
      BuildHuffmanCodeLengths(buffer + index, &bytes_available, bw,
                              num_lit_len + num_distance, &tmp_lens_));
  index += bytes_available;

  lit_len_lens_.assign(tmp_lens_.begin(), tmp_lens_.begin() + num_lit_len);
  distance_lens_.assign(tmp_lens_.begin() + num_lit_len, tmp_lens_.end());
  PUFFDIFF_TEST_AND_RETURN_FALSE(BuildHuffmanReverseCodes(
      lit_len_lens_, &lit_len_rcodes_, &lit_len_max_bits_));
  PUFFDIFF_TEST_AND_RETURN_FALSE(BuildHuffmanReverseCodes(
      distance_lens_, &distance_rcodes_, &distance_max_bits_));
  // The whole description must be used, or the metadata holds stray bytes.
  PUFFDIFF_TEST_AND_RETURN_FALSE(length == index);
  return true;
}

}  // namespace puffdiff
