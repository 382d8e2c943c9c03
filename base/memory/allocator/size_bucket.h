#ifndef BASE_MEMORY_ALLOCATOR_SIZE_BUCKET_H_
#define BASE_MEMORY_ALLOCATOR_SIZE_BUCKET_H_

// Size classes. A raw request size (the request plus the root's extras)
// maps to one of 111 buckets from 16 bytes to 0xF0000 bytes, or to index
// 111 for a direct map. A bucket keeps three lists of slot spans (active,
// empty, decommitted), the number of its full spans and what its spans look
// like. Its lists change only under the root lock.

#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/allocator_constants.h"
#include "base/memory/allocator/page_allocator.h"

namespace base::allocator {

class AllocatorRoot;
struct SlotSpan;

// The process-wide empty span: no freelist, no slots, no bucket. An empty
// active list points at it so that the fast path needs no null test.
SlotSpan* SentinelSlotSpan();

struct SizeBucket {
  static constexpr int kReciprocalShift = 42;

  SlotSpan* active_head;
  SlotSpan* empty_head;
  SlotSpan* decommitted_head;
  uint32_t slot_size;
  // Low byte: system pages per span (0 marks a direct map); upper 24 bits:
  // the number of full spans.
  uint32_t pages_and_full_count;
  uint64_t slot_size_reciprocal;
  uint8_t single_slot;

  // Sets up bucket `this` for `slot_size`; stops for a size no span fits.
  void Initialize(uint32_t size);

  uint8_t pages_per_span() const { return pages_and_full_count & 0xFF; }
  uint32_t full_span_count() const { return pages_and_full_count >> 8; }
  void AddFullSpan();
  void RemoveFullSpan();
  bool is_direct_mapped() const { return pages_per_span() == 0; }

  size_t span_bytes() const;
  size_t slots_per_span() const {
    return SlotIndexOf(size_t{pages_per_span()} * kSystemPageSize);
  }
  // The index of the slot holding byte `offset` of a span.
  size_t SlotIndexOf(size_t offset) const {
    return (offset * slot_size_reciprocal) >> kReciprocalShift;
  }

  // Makes the first span with usable slots the active head, sorting spans
  // it passes onto the empty, decommitted and full states. Root lock held.
  bool SetNewActiveSlotSpan();

  // The slow path of every allocation: reuses an empty or decommitted span,
  // carves a new one or maps directly. Root lock held on entry and on
  // return (given up inside for a direct map). `*is_new` tells that the
  // slot came fresh from the system and is therefore zero. Null only under
  // kAllocReturnNull or kAllocFastPathOrReturnNull; otherwise exhaustion
  // ends the process as out of memory.
  static void* AllocateSlowPath(SizeBucket* bucket, AllocatorRoot* root,
                                unsigned flags, size_t raw_size,
                                size_t alignment, SlotSpan** span,
                                bool* is_new);
};

uint64_t SlotSizeReciprocal(uint32_t slot_size);

// The slot size of bucket `index` (0..110).
uint32_t BucketSlotSize(size_t index);

// The bucket of a raw size; `bucket_distribution` 0 uses only every other
// bucket above 256 bytes, 1 all of them. Inline: the allocation fast paths
// and the general path share it.
inline size_t BucketIndexForSize(size_t raw_size, uint8_t bucket_distribution) {
  size_t index;
  if (raw_size == 0) {
    index = 0;
  } else if (raw_size <= 256) {
    index = (raw_size - 1) / 16;
  } else {
    const int order = std::bit_width(raw_size) - 1;
    const size_t mantissa = (raw_size >> (order - 3)) & 7;
    const size_t rest = (raw_size & ((size_t{1} << (order - 3)) - 1)) ? 1 : 0;
    index = 8 * static_cast<size_t>(order) - 49 + mantissa + rest;
  }
  if (index > kDirectMapBucketIndex) {
    index = kDirectMapBucketIndex;
  }
  if (bucket_distribution == 1) {
    return index;
  }
  ALLOCATOR_CHECK(bucket_distribution == 0);
  if (index < kNumBuckets - 1 && raw_size > 255) {
    index |= 1;
  }
  return index;
}

// System pages per span for `size`, 0 when no count wastes less than all.
uint8_t ChooseSystemPagesPerSlotSpan(size_t size);

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_SIZE_BUCKET_H_
