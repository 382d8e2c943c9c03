/*
 * Decodes the puff byte layout, one element per GetNext call. At the start and after each end of
 * block, the reader expects block metadata: a big-endian two-byte length minus one, then that many
 * bytes. Otherwise a lead byte with its top bit set starts a back-reference (0xFF 0x81 is the end
 * of block), and any other lead starts a literal run. The run's bytes stay in the buffer until the
 * caller pulls them through read_fn, which advances the same index_.
 */
#include "puffdiff/src/puff_reader.h"

#include <cstring>

namespace puffdiff {

bool BufferPuffReader::GetNext(PuffData* data) {
  PuffData& pd = *data;
  if (expect_metadata_) {
    pd.type = PuffData::Type::kBlockMetadata;
    // Requires both length bytes and at least one metadata byte; 00 02 gives a length of 3.
    PUFFDIFF_TEST_AND_RETURN_FALSE(index_ + 2 < puff_size_);
    size_t length =
        ((size_t{puff_buf_in_[index_]} << 8) | puff_buf_in_[index_ + 1]) + 1;
    index_ += 2;
    PUFFDIFF_TEST_AND_RETURN_FALSE(index_ + length <= puff_size_);
    PUFFDIFF_TEST_AND_RETURN_FALSE(length <= sizeof(pd.block_metadata));
    memcpy(pd.block_metadata, &puff_buf_in_[index_], length);
    index_ += length;
    pd.length = length;
    expect_metadata_ = false;
    return true;
  }

  PUFFDIFF_TEST_AND_RETURN_FALSE(index_ < puff_size_);
  uint8_t lead = puff_buf_in_[index_++];
  if (lead & 0x80) {
    size_t length;
    if (lead != 0xFF) {
      // Leads 0x80 to 0xFE encode lengths 3 to 129. Lead 0xFF takes the next byte plus 130, so
      // 0xFF 0x81 gives 259, the end-of-block mark.
      length = (lead & 0x7F) + 3;
    } else {
      PUFFDIFF_TEST_AND_RETURN_FALSE(index_ < puff_size_);
      length = size_t{puff_buf_in_[index_++]} + 130;
      // 259 marks the end of block; longer lengths name no element.
      PUFFDIFF_TEST_AND_RETURN_FALSE(length <= 259);
      if (length == 259) {
        pd.type = PuffData::Type::kEndOfBlock;
        expect_metadata_ = true;
        return true;
      }
    }
    PUFFDIFF_TEST_AND_RETURN_FALSE(index_ + 1 < puff_size_);
    size_t distance =
        (size_t{puff_buf_in_[index_]} << 8) | puff_buf_in_[index_ + 1];
    PUFFDIFF_TEST_AND_RETURN_FALSE(distance < (1 << 15));
    index_ += 2;
    pd.type = PuffData::Type::kLengthDistance;
    pd.length = length;
    pd.distance = distance + 1;
    return true;
  }

  size_t length = size_t{lead} + 1;
  if (lead == 0x7F) {
    PUFFDIFF_TEST_AND_RETURN_FALSE(index_ + 1 < puff_size_);
    length =
        ((size_t{puff_buf_in_[index_]} << 8) | puff_buf_in_[index_ + 1]) + 128;
    index_ += 2;
  }
  PUFFDIFF_TEST_AND_RETURN_FALSE(index_ + length <= puff_size_);
  pd.type = PuffData::Type::kLiteralRun;
  pd.length = length;
  pd.read_fn = [this, length](uint8_t* buffer, size_t count) mutable {
    PUFFDIFF_TEST_AND_RETURN_FALSE(count <= length);
    memcpy(buffer, &puff_buf_in_[index_], count);
    index_ += count;
    length -= count;
    return true;
  };
  return true;
}

}  // namespace puffdiff
