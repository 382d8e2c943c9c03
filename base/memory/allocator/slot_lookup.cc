/*
 * Maps an address to the start and size of its slot from the pool's offset table entry for its
 * super page. From there it follows either the direct-map reservation's first metadata entries or
 * the span's metadata and bucket reciprocal. IsPointerOutsideSlot builds on that lookup to bound
 * pointer arithmetic.
 */
#include "base/memory/allocator/slot_lookup.h"

#include "base/memory/allocator/address_space.h"
#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/allocator_root.h"
#include "base/memory/allocator/slot_span.h"

namespace base::allocator {

namespace {

uintptr_t PoolBaseOf(unsigned pool) {
  const AddressSpaceLayout& layout = GetAddressSpaceLayout();
  switch (pool) {
    case kRegularPool:
      return layout.regular_pool_base;
    case kRefCountedPool:
      return layout.ref_counted_pool_base;
    default:
      return layout.configurable_pool_base;
  }
}

}  // namespace

SlotStartAndSize FindSlotSpanInPool(uintptr_t address, unsigned pool) {
  ALLOCATOR_CHECK(pool >= kRegularPool && pool <= kConfigurablePool);
  const uint64_t metadata_offset =
      GetAddressSpaceLayout().metadata_offsets[pool];
  const uintptr_t super_page = address & ~kSuperPageOffsetMask;
  const uint16_t entry =
      PoolOffsetTable(pool)[(super_page - PoolBaseOf(pool)) / kSuperPageSize];
  // ReserveNewSuperPage marks super pages that hold slot spans with kOffsetTableSlotSpans; any
  // other entry counts super pages back to the start of a direct-map reservation.
  if (entry != kOffsetTableSlotSpans) {
    const uintptr_t reservation = super_page - entry * kSuperPageSize;
    if (reservation != 0) {
      // A direct map is one slot; entry 1 leads to the entry that holds it.
      PartitionPageEntry* first =
          MetadataPageOf(reservation, metadata_offset) + 1;
      const size_t offset = first->offset & PartitionPageEntry::kOffsetMask;
      SlotSpan* span = (first + offset)->span();
      const uintptr_t start = reservation + (1 + offset) * kPartitionPageSize;
      if (start != 0) {
        return {start, span->bucket->slot_size};
      }
    }
  }
  SlotSpan* span = SlotSpanFromAddress(address, metadata_offset);
  const uintptr_t span_start = span->SlotSpanStart();
  const SizeBucket* bucket = span->bucket;
  // For slot size 48, an address 100 bytes into the span gives index 2 and slot start span_start +
  // 96.
  const size_t index = bucket->SlotIndexOf(address - span_start);
  return {span_start + index * bucket->slot_size, bucket->slot_size};
}

bool IsPointerOutsideSlot(uintptr_t pointer, uintptr_t moved) {
  const SlotStartAndSize slot = FindSlotSpanInPool(pointer, kRefCountedPool);
  SlotSpan* span = SlotSpanFromAddress(
      slot.start, GetAddressSpaceLayout().metadata_offsets[kRefCountedPool]);
  // A span that stores a raw size is bounded by it rather than by the slot size, and the root's
  // extras are taken off. With start S and 40 usable bytes, S + 40 is inside and S + 41 is
  // outside.
  const size_t size =
      span->stores_raw_size() ? span->raw_size() : span->bucket->slot_size;
  const size_t usable = size - span->root()->extras;
  return moved < slot.start || moved > slot.start + usable;
}

}  // namespace base::allocator
