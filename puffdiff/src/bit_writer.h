#ifndef PUFFDIFF_SRC_BIT_WRITER_H_
#define PUFFDIFF_SRC_BIT_WRITER_H_

#include <cstddef>
#include <cstdint>

#include "puffdiff/src/common.h"

namespace puffdiff {

// Writes deflate bits in the order `BitReader` reads them. Every write
// checks the room left and fails instead of writing past the buffer.
class BitWriter {
 public:
  virtual ~BitWriter() = default;

  // Writes the low `nbits` (at most 32) bits of `bits`.
  virtual bool WriteBits(size_t nbits, uint32_t bits) = 0;
  // Needs a byte boundary; lets `read_fn` fill the next `nbytes` bytes.
  virtual bool WriteBytes(size_t nbytes, const ReadFn& read_fn) = 0;
  // Writes bits of `bits` up to the next byte boundary.
  virtual bool WriteBoundaryBits(uint8_t bits) = 0;
  // Pads with zero bits to a byte boundary and stores every held byte.
  virtual bool Flush() = 0;
  // Bytes stored so far.
  virtual size_t Size() const = 0;
};

// A `BitWriter` into a borrowed buffer of fixed size.
class BufferBitWriter : public BitWriter {
 public:
  BufferBitWriter(uint8_t* out_buf, size_t out_size)
      : out_buf_(out_buf), out_size_(out_size) {}
  BufferBitWriter(const BufferBitWriter&) = delete;
  BufferBitWriter& operator=(const BufferBitWriter&) = delete;
  ~BufferBitWriter() override = default;

  bool WriteBits(size_t nbits, uint32_t bits) override;
  bool WriteBytes(size_t nbytes, const ReadFn& read_fn) override;
  bool WriteBoundaryBits(uint8_t bits) override;
  bool Flush() override;
  size_t Size() const override;

 private:
  uint8_t* out_buf_;
  size_t out_size_;
  size_t index_ = 0;
  // Bits not yet stored; bit 0 is the oldest. Whole bytes are stored as
  // soon as they are complete, so fewer than 8 bits wait here between calls.
  uint64_t out_holder_ = 0;
  uint8_t out_holder_bits_ = 0;
};

}  // namespace puffdiff

#endif  // PUFFDIFF_SRC_BIT_WRITER_H_
