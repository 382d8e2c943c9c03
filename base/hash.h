#ifndef BASE_HASH_H_
#define BASE_HASH_H_

// Non-cryptographic hashes.
//
// HashBytesSuperFast is the published SuperFastHash; its values are
// recorded in usage statistics and must never change. HashTwoInts64 mixes
// two integers for hash tables keyed by several integers or pointers.

#include <stdint.h>

#include <span>

namespace base {

// 0 for an empty span; a span longer than 2^31 - 1 bytes ends the process.
uint32_t HashBytesSuperFast(std::span<const uint8_t> data);

uint64_t HashTwoInts64(uint64_t a, uint64_t b);

}  // namespace base

#endif  // BASE_HASH_H_
