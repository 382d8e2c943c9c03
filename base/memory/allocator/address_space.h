#ifndef BASE_MEMORY_ALLOCATOR_ADDRESS_SPACE_H_
#define BASE_MEMORY_ALLOCATOR_ADDRESS_SPACE_H_

// The process-wide layout of the allocator's address space: the bases of
// its pools, one super-page offset table per pool and the distance from a
// super page to its metadata page. ReserveAllocatorPools makes the regular
// and reference-counted pools (one 32 GiB reservation aligned to 32 GiB)
// and the metadata shadow on the first root initialisation; the values are
// written once and read without a lock afterwards.

#include <cstddef>
#include <cstdint>

#include "base/memory/allocator/allocator_constants.h"

namespace base::allocator {

inline constexpr unsigned kRegularPool = 1;
inline constexpr unsigned kRefCountedPool = 2;
inline constexpr unsigned kConfigurablePool = 3;

struct AddressSpaceLayout {
  // All ones while a pool is not reserved.
  uintptr_t regular_pool_base;
  uintptr_t ref_counted_pool_base;
  // The configurable pool: mask 0 while the process has none.
  uintptr_t configurable_pool_base;
  uintptr_t configurable_pool_mask;
  // Added (mod 2^64) to a super page's start to reach its metadata page,
  // indexed by pool number.
  uint64_t metadata_offsets[4];
  // Per pool (index pool - 1): one entry per super page.
  uint16_t offset_tables[3][kSuperPagesPerPool];
};

AddressSpaceLayout& GetAddressSpaceLayout();

// Reserves the regular and reference-counted pools and the metadata shadow
// once; later calls do nothing.
void ReserveAllocatorPools();

// Stops the process after a failed pool reservation, at one of three
// sites chosen by the Windows error: commit charge, address space, other.
[[noreturn]] void HandlePoolReservationFailure();
[[noreturn]] void CrashOutOfCommitCharge();
[[noreturn]] void CrashOutOfAddressSpace();

// Whether the metadata of pools 1 and 2 lives in a separate reservation.
bool UseOutOfLineMetadata();

// The pool holding `address`, 0 for none.
unsigned PoolOf(uintptr_t address);

inline uint16_t* PoolOffsetTable(unsigned pool) {
  return GetAddressSpaceLayout().offset_tables[pool - 1];
}

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_ADDRESS_SPACE_H_
