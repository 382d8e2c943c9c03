#ifndef BASE_MEMORY_ALLOCATOR_ALLOCATOR_CONSTANTS_H_
#define BASE_MEMORY_ALLOCATOR_ALLOCATOR_CONSTANTS_H_

// Memory units and limits shared by the allocator's layers.

#include <cstddef>
#include <cstdint>

namespace base::allocator {

inline constexpr size_t kPartitionPageShift = 14;
inline constexpr size_t kPartitionPageSize = size_t{1} << kPartitionPageShift;
inline constexpr size_t kSuperPageShift = 21;
inline constexpr size_t kSuperPageSize = size_t{1} << kSuperPageShift;
inline constexpr size_t kSuperPageOffsetMask = kSuperPageSize - 1;
inline constexpr size_t kPartitionPagesPerSuperPage =
    kSuperPageSize / kPartitionPageSize;
inline constexpr size_t kMetadataPageSize = 4096;

inline constexpr size_t kPoolSize = size_t{16} << 30;
inline constexpr size_t kSuperPagesPerPool = kPoolSize / kSuperPageSize;
// Clears the offset inside a 16 GiB pool.
inline constexpr uintptr_t kPoolBaseMask = 0xFFFFFFFC00000000ull;

// Buckets 0..110 are size classes; index 111 stands for direct maps.
inline constexpr size_t kNumBuckets = 111;
inline constexpr size_t kDirectMapBucketIndex = 111;
inline constexpr size_t kMaxBucketedSize = 0xF0000;
inline constexpr size_t kMaxSlotsPerSpan = 1024;
inline constexpr size_t kMaxDirectMapRawSize = 0x7FE00000;

inline constexpr size_t kEmptyRingCapacity = 1024;
inline constexpr int16_t kEmptyRingSize = 16;

// Entries of a pool's super-page offset table.
inline constexpr uint16_t kOffsetTableNotInUse = 0xFFFF;
inline constexpr uint16_t kOffsetTableSlotSpans = 0xFFFE;

// Allocation flags of the slow paths.
inline constexpr unsigned kAllocReturnNull = 0x01;
inline constexpr unsigned kAllocFastPathOrReturnNull = 0x20;
// Passed by every ordinary allocation; no effect on the slow path.
inline constexpr unsigned kAllocNoHooks = 0x10;
// Asks the caller, not the slow path, to zero the slot.
inline constexpr unsigned kAllocZeroFill = 0x02;

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_ALLOCATOR_CONSTANTS_H_
