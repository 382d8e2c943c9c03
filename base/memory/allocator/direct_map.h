#ifndef BASE_MEMORY_ALLOCATOR_DIRECT_MAP_H_
#define BASE_MEMORY_ALLOCATOR_DIRECT_MAP_H_

// The metadata of a direct map, laid over the partition page entries from
// the entry of its single slot on: the slot span, the raw size (with the
// next entry's offset byte), the private bucket whose pages_per_span of 0
// marks the span as direct-mapped, and the extent linking it into its
// root's list. Lookups of addresses inside a direct map go through the
// pool's offset table, not through the entries the bucket overlays.

#include "base/memory/allocator/allocator_root.h"
#include "base/memory/allocator/slot_span.h"

namespace base::allocator {

struct DirectMapMetadata {
  PartitionPageEntry span_entry;
  PartitionPageEntry raw_size_entry;
  SizeBucket bucket;
  DirectMapExtent extent;

  static DirectMapMetadata* FromSlotSpan(SlotSpan* span) {
    return reinterpret_cast<DirectMapMetadata*>(span);
  }
};

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_DIRECT_MAP_H_
