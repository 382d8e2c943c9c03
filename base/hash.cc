/*
 * Implements two non-cryptographic hashes. HashBytesSuperFast seeds the hash with the byte length
 * and mixes each 4-byte block as two little-endian 16-bit halves. It then folds in the 1 to 3
 * leftover bytes and finishes with a fixed run of shifts. HashTwoInts64 splits both inputs into
 * 32-bit halves and sums each half multiplied by its own constant, wrapping in 64 bits.
 */
#include "base/hash.h"

#include <limits>

#include "base/check.h"

namespace base {

namespace {

// Reads little-endian whatever the host byte order is: data[0] becomes the low byte.
uint32_t Read16(const uint8_t* data) {
  return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8);
}

// A tail byte is read as a signed 8-bit value, as the original does.
uint32_t SignedByte(uint8_t byte) {
  // Sign extension through int8_t turns 0xFF into 0xFFFFFFFF rather than 0x000000FF.
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
}

}  // namespace

uint32_t HashBytesSuperFast(std::span<const uint8_t> data) {
  // The length becomes the 32-bit seed, so an input over INT32_MAX bytes stops the process instead
  // of being hashed.
  CHECK(data.size() <=
        static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  if (data.empty()) return 0;
  const uint8_t* p = data.data();
  uint32_t hash = static_cast<uint32_t>(data.size());
  // For example, 11 bytes give two full blocks and a remainder of 3, which case 3 handles.
  const size_t remainder = data.size() & 3;
  for (size_t blocks = data.size() >> 2; blocks > 0; --blocks) {
    hash += Read16(p);
    const uint32_t tmp = (Read16(p + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    p += 4;
    hash += hash >> 11;
  }
  switch (remainder) {
    case 3:
      hash += Read16(p);
      hash ^= hash << 16;
      hash ^= SignedByte(p[2]) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += Read16(p);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      hash += SignedByte(p[0]);
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

uint64_t HashTwoInts64(uint64_t a, uint64_t b) {
  const uint64_t low_a = a & 0xFFFFFFFF;
  const uint64_t high_a = a >> 32;
  const uint64_t low_b = b & 0xFFFFFFFF;
  const uint64_t high_b = b >> 32;
  return low_a * 842304669u + high_a * 619063811u + low_b * 937041849u +
         high_b * 3309708029u;
}

}  // namespace base
