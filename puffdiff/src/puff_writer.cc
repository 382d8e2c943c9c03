/*
 * Encodes puff elements into the layout that BufferPuffReader decodes. When a literal run opens,
 * its header slot is reserved. The slot is one byte while the run holds at most 127 bytes; once
 * the run grows past that, the slot is widened in place to three bytes by moving the literals
 * already written. The header value is filled in only by FlushLiterals. That runs before every
 * non-literal element, when a run reaches 65,663 bytes, and on Flush, so Flush must be called
 * before the buffer is read.
 */
#include "puffdiff/src/puff_writer.h"

#include <cstring>

namespace puffdiff {

namespace {

// 127 is the limit of the one-byte form, which stores length minus one as 0x00 to 0x7E. 65,663 is
// 128 plus the largest 16-bit value, the limit of the three-byte 0x7F form.
constexpr size_t kMaxShortRun = 127;
constexpr size_t kMaxLongRun = 65663;

}  // namespace

bool BufferPuffWriter::Insert(const PuffData& pd) {
  switch (pd.type) {
    case PuffData::Type::kLiteral:
    case PuffData::Type::kLiteralRun: {
      size_t length = pd.type == PuffData::Type::kLiteral ? 1 : pd.length;
      // A run is delivered in pieces that never carry it past the longest
      // run the layout can describe.
      while (length > 0) {
        if (state_ == State::kNonLiteral) {
          PUFFDIFF_TEST_AND_RETURN_FALSE(index_ + 1 <= puff_size_);
          len_index_ = index_;
          index_++;
          state_ = State::kShortLiteralRun;
        }
        // A piece is capped at the room left in the current run. With 65,600 literals pending and
        // 100 more offered, 63 fill the run, it is flushed, and the other 37 open a new run.
        size_t piece = std::min(length, kMaxLongRun - cur_literals_length_);
        if (state_ == State::kShortLiteralRun &&
            cur_literals_length_ + piece > kMaxShortRun) {
          PUFFDIFF_TEST_AND_RETURN_FALSE(index_ + 2 <= puff_size_);
          // Moves the literals already written two bytes right to make room for the long header;
          // crossing from 100 to 150 literals moves 100 bytes. A run that is long from its first
          // piece moves nothing.
          memmove(&puff_buf_out_[len_index_ + 3],
                  &puff_buf_out_[len_index_ + 1], cur_literals_length_);
          index_ += 2;
          state_ = State::kLongLiteralRun;
        }
        PUFFDIFF_TEST_AND_RETURN_FALSE(index_ + piece <= puff_size_);
        if (pd.type == PuffData::Type::kLiteral) {
          puff_buf_out_[index_] = pd.byte;
        } else {
          // read_fn writes the piece straight into the output buffer; if it fails, the insert
          // fails.
          PUFFDIFF_TEST_AND_RETURN_FALSE(
              pd.read_fn(&puff_buf_out_[index_], piece));
        }
        index_ += piece;
        cur_literals_length_ += piece;
        length -= piece;
        if (cur_literals_length_ == kMaxLongRun) {
          PUFFDIFF_TEST_AND_RETURN_FALSE(FlushLiterals());
        }
      }
      return true;
    }

    case PuffData::Type::kLengthDistance:
      PUFFDIFF_TEST_AND_RETURN_FALSE(FlushLiterals());
      PUFFDIFF_TEST_AND_RETURN_FALSE(pd.length <= 258 && pd.length >= 3);
      PUFFDIFF_TEST_AND_RETURN_FALSE(pd.distance <= 32768 && pd.distance >= 1);
      // Lengths 3 to 129 take one lead byte 0x80 + length - 3. Lengths 130 to 258 take 0xFF and
      // then length - 130 (0 to 128), which leaves 0xFF 0x81 free for the end of block. The
      // distance minus one follows in two big-endian bytes.
      if (pd.length < 130) {
        PUFFDIFF_TEST_AND_RETURN_FALSE(index_ + 3 <= puff_size_);
        puff_buf_out_[index_++] = static_cast<uint8_t>(0x80 + pd.length - 3);
      } else {
        PUFFDIFF_TEST_AND_RETURN_FALSE(index_ + 4 <= puff_size_);
        puff_buf_out_[index_++] = 0xFF;
        puff_buf_out_[index_++] = static_cast<uint8_t>(pd.length - 130);
      }
      puff_buf_out_[index_++] = static_cast<uint8_t>((pd.distance - 1) >> 8);
      puff_buf_out_[index_++] = static_cast<uint8_t>(pd.distance - 1);
      len_index_ = index_;
      state_ = State::kNonLiteral;
      return true;

    case PuffData::Type::kBlockMetadata:
      PUFFDIFF_TEST_AND_RETURN_FALSE(FlushLiterals());
      PUFFDIFF_TEST_AND_RETURN_FALSE(pd.length <= sizeof(pd.block_metadata) &&
                                     pd.length > 0);
      PUFFDIFF_TEST_AND_RETURN_FALSE(index_ + pd.length + 2 <= puff_size_);
      // Stores length minus one, so lengths 1 to 339 fit; the reader adds the one back.
      puff_buf_out_[index_++] = static_cast<uint8_t>((pd.length - 1) >> 8);
      puff_buf_out_[index_++] = static_cast<uint8_t>(pd.length - 1);
      memcpy(&puff_buf_out_[index_], pd.block_metadata, pd.length);
      index_ += pd.length;
      len_index_ = index_;
      state_ = State::kNonLiteral;
      return true;

    case PuffData::Type::kEndOfBlock:
      PUFFDIFF_TEST_AND_RETURN_FALSE(FlushLiterals());
      PUFFDIFF_TEST_AND_RETURN_FALSE(index_ + 2 <= puff_size_);
      puff_buf_out_[index_++] = 0xFF;
      puff_buf_out_[index_++] = 0x81;
      len_index_ = index_;
      state_ = State::kNonLiteral;
      return true;
  }
  // Reached only for a type value outside the enumerators.
  return false;
}

bool BufferPuffWriter::FlushLiterals() {
  if (cur_literals_length_ == 0) {
    return true;
  }
  if (state_ == State::kShortLiteralRun) {
    // Checks that the bytes written after the one-byte slot match the counted literals; 127
    // literals give the header 0x7E.
    PUFFDIFF_TEST_AND_RETURN_FALSE(cur_literals_length_ ==
                                   (index_ - len_index_ - 1));
    puff_buf_out_[len_index_] = static_cast<uint8_t>(cur_literals_length_ - 1);
  } else if (state_ == State::kLongLiteralRun) {
    PUFFDIFF_TEST_AND_RETURN_FALSE(cur_literals_length_ ==
                                   (index_ - len_index_ - 3));
    // The three-byte form stores length minus 128: 200 literals give 0x7F 0x00 0x48.
    size_t encoded = cur_literals_length_ - 128;
    puff_buf_out_[len_index_] = 0x7F;
    puff_buf_out_[len_index_ + 1] = static_cast<uint8_t>(encoded >> 8);
    puff_buf_out_[len_index_ + 2] = static_cast<uint8_t>(encoded);
  }
  len_index_ = index_;
  state_ = State::kNonLiteral;
  cur_literals_length_ = 0;
  return true;
}

bool BufferPuffWriter::Flush() {
  PUFFDIFF_TEST_AND_RETURN_FALSE(FlushLiterals());
  return true;
}

}  // namespace puffdiff
