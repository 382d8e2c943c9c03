#ifndef PUFFDIFF_SRC_BIT_READER_H_
#define PUFFDIFF_SRC_BIT_READER_H_

#include <cstddef>
#include <cstdint>

#include "puffdiff/src/common.h"

namespace puffdiff {

// Reads deflate bits: the first bit of a byte is its least significant one,
// and multi-bit fields arrive least significant bit first. Bits are cached
// before they are peeked and consumed; a caller never consumes more bits
// than it has cached.
class BitReader {
 public:
  virtual ~BitReader() = default;

  // Makes at least `nbits` (at most 32) bits available to `PeekBits`; false
  // when fewer are left.
  virtual bool CacheBits(size_t nbits) = 0;
  // The next `nbits` cached bits, without consuming them.
  virtual uint32_t PeekBits(size_t nbits) = 0;
  virtual void ConsumeBits(size_t nbits) = 0;
  // The cached bits before the next byte boundary.
  virtual uint32_t PeekBoundaryBits() = 0;
  // Consumes the bits before the next byte boundary; returns their count.
  virtual size_t DiscardBoundaryBits() = 0;
  // Returns the whole cached bytes to the input and sets `read_fn` to
  // deliver up to `length` following bytes, advancing the reader.
  virtual bool GetByteReaderFn(size_t length, ReadFn* read_fn) = 0;
  // Bytes consumed, a partly consumed byte counted.
  virtual size_t Offset() const = 0;
  virtual uint64_t BitOffset() const = 0;
  virtual uint64_t BitsAvailable() const = 0;
};

// A `BitReader` over a borrowed byte buffer.
class BufferBitReader : public BitReader {
 public:
  BufferBitReader(const uint8_t* in_buf, size_t in_size)
      : in_buf_(in_buf), in_size_(in_size) {}
  BufferBitReader(const BufferBitReader&) = delete;
  BufferBitReader& operator=(const BufferBitReader&) = delete;
  ~BufferBitReader() override = default;

  bool CacheBits(size_t nbits) override;
  uint32_t PeekBits(size_t nbits) override;
  void ConsumeBits(size_t nbits) override;
  uint32_t PeekBoundaryBits() override;
  size_t DiscardBoundaryBits() override;
  bool GetByteReaderFn(size_t length, ReadFn* read_fn) override;
  size_t Offset() const override;
  uint64_t BitOffset() const override;
  uint64_t BitsAvailable() const override;

 private:
  const uint8_t* in_buf_;
  size_t in_size_;
  size_t index_ = 0;
  // Wider than the 32 bits callers may cache, so that topping up a partly
  // filled cache never drops bits.
  uint64_t cache_ = 0;
  size_t cache_bits_ = 0;
};

}  // namespace puffdiff

#endif  // PUFFDIFF_SRC_BIT_READER_H_
