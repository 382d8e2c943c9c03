/*
 * BufferBitReader moves whole bytes from in_buf_ at index_ into cache_, so index_ runs ahead of
 * the consumer by cache_bits_ bits. Offset and BitOffset subtract the cached bits to report the
 * consumer's own position.
 */
#include "puffdiff/src/bit_reader.h"

#include <cstring>

#include "base/check.h"

namespace puffdiff {

bool BufferBitReader::CacheBits(size_t nbits) {
  if (nbits > 32) {
    return false;
  }
  // The room is checked before any byte is taken, so a failed call changes nothing; with 3 bits
  // cached and 1 byte left, up to 11 bits succeed.
  if (nbits > cache_bits_ + 8 * (in_size_ - index_)) {
    return false;
  }
  while (cache_bits_ < nbits) {
    // Each byte lands above the held bits; cache_bits_ is below 32 here, so at most 39 bits are
    // held.
    cache_ |= static_cast<uint64_t>(in_buf_[index_++]) << cache_bits_;
    cache_bits_ += 8;
  }
  return true;
}

uint32_t BufferBitReader::PeekBits(size_t nbits) {
  DCHECK(nbits <= cache_bits_);
  // An nbits of 0 makes the mask 0.
  return static_cast<uint32_t>(cache_ & ((uint64_t{1} << nbits) - 1));
}

void BufferBitReader::ConsumeBits(size_t nbits) {
  CHECK(nbits <= cache_bits_);
  cache_ >>= nbits;
  cache_bits_ -= nbits;
}

uint32_t BufferBitReader::PeekBoundaryBits() {
  // The cache fills in whole bytes, so the low three bits of the count are what remains of the
  // partly consumed byte.
  return PeekBits(cache_bits_ & 7);
}

size_t BufferBitReader::DiscardBoundaryBits() {
  size_t nbits = cache_bits_ & 7;
  ConsumeBits(nbits);
  return nbits;
}

bool BufferBitReader::GetByteReaderFn(size_t length, ReadFn* read_fn) {
  // Rounding up hands a partly consumed byte back whole; its leftover bits are then read again as
  // part of that byte. For example, 16 cached bits move index_ back 2.
  index_ -= (cache_bits_ + 7) / 8;
  cache_ = 0;
  cache_bits_ = 0;
  // The check runs after the reset, so even a refused call leaves the cache empty and index_
  // rewound.
  PUFFDIFF_TEST_AND_RETURN_FALSE(length <= in_size_ - index_);
  // `length` counts down as bytes are delivered, so a run taken in pieces
  // can never read past what was granted.
  *read_fn = [this, length](uint8_t* buffer, size_t count) mutable {
    PUFFDIFF_TEST_AND_RETURN_FALSE(count <= length);
    memcpy(buffer, &in_buf_[index_], count);
    index_ += count;
    length -= count;
    return true;
  };
  return true;
}

// For example, with index_ 4 and 12 bits cached, the offset is 3, and the partly consumed byte
// counts.
size_t BufferBitReader::Offset() const { return index_ - cache_bits_ / 8; }

uint64_t BufferBitReader::BitOffset() const {
  return uint64_t{8} * index_ - cache_bits_;
}

uint64_t BufferBitReader::BitsAvailable() const {
  return uint64_t{8} * (in_size_ - index_) + cache_bits_;
}

}  // namespace puffdiff
