/*
 * BufferBitWriter gathers bits in out_holder_ above out_holder_bits_ and stores each byte in
 * out_buf_ as soon as it is complete. WriteBytes needs the holder empty, and Flush pads the holder
 * to a boundary before the byte copying goes on.
 */
#include "puffdiff/src/bit_writer.h"

namespace puffdiff {

bool BufferBitWriter::WriteBits(size_t nbits, uint32_t bits) {
  PUFFDIFF_TEST_AND_RETURN_FALSE(
      ((out_size_ - index_) * 8) - out_holder_bits_ >= nbits);
  PUFFDIFF_TEST_AND_RETURN_FALSE(nbits <= sizeof(bits) * 8);
  // Bits above `nbits` would land in the next field.
  uint64_t value = bits & ((uint64_t{1} << nbits) - 1);
  out_holder_ |= value << out_holder_bits_;
  size_t held = out_holder_bits_ + nbits;
  // Fewer than 8 held bits plus up to 32 new ones stay within 64.
  while (held >= 8) {
    out_buf_[index_++] = static_cast<uint8_t>(out_holder_);
    out_holder_ >>= 8;
    held -= 8;
  }
  out_holder_bits_ = static_cast<uint8_t>(held);
  return true;
}

bool BufferBitWriter::WriteBytes(size_t nbytes, const ReadFn& read_fn) {
  PUFFDIFF_TEST_AND_RETURN_FALSE(
      ((out_size_ - index_) * 8) - out_holder_bits_ >= (nbytes * 8));
  // Fewer than 8 bits are held between calls, so this requires none at all.
  PUFFDIFF_TEST_AND_RETURN_FALSE(out_holder_bits_ % 8 == 0);
  PUFFDIFF_TEST_AND_RETURN_FALSE(Flush());
  PUFFDIFF_TEST_AND_RETURN_FALSE(read_fn(&out_buf_[index_], nbytes));
  index_ += nbytes;
  return true;
}

bool BufferBitWriter::WriteBoundaryBits(uint8_t bits) {
  // With 3 bits held, 5 are written; with none held, (8 & 7) gives 0.
  return WriteBits((8 - (out_holder_bits_ & 7)) & 7, bits);
}

bool BufferBitWriter::Flush() {
  // Zero bits complete any held byte, which WriteBits then stores.
  PUFFDIFF_TEST_AND_RETURN_FALSE(WriteBoundaryBits(0));
  while (out_holder_bits_ > 0) {
    out_buf_[index_++] = static_cast<uint8_t>(out_holder_);
    out_holder_ >>= 8;
    out_holder_bits_ -= 8;
  }
  return true;
}

size_t BufferBitWriter::Size() const { return index_; }

}  // namespace puffdiff
