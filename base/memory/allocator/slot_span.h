#ifndef BASE_MEMORY_ALLOCATOR_SLOT_SPAN_H_
#define BASE_MEMORY_ALLOCATOR_SLOT_SPAN_H_

// Super pages and slot spans. A super page (2 MiB) has a 4 KiB metadata
// page with one 32-byte entry per 16 KiB partition page: entry 0 starts with
// the owning root's address, the entry of a span's first page holds its
// SlotSpan record, and every entry's offset byte leads back to it. A slot
// span is active, full, empty or decommitted; the transitions below run
// under the root lock.

#include <cstddef>
#include <cstdint>

#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/allocator_constants.h"
#include "base/memory/allocator/freelist_entry.h"
#include "base/memory/allocator/size_bucket.h"

namespace base::allocator {

class AllocatorRoot;

struct SlotSpan {
  // Bits of `word`.
  static constexpr uint32_t kAllocatedMask = 0x7FFF;
  static constexpr int kUnprovisionedShift = 15;
  static constexpr uint32_t kUnprovisionedMask = 0x7FFF << 15;
  static constexpr uint32_t kIsFull = 1u << 30;
  static constexpr uint32_t kStoresRawSize = 1u << 31;
  // Bits of `flags`.
  static constexpr uint16_t kFreelistSorted = 1;
  static constexpr uint16_t kInEmptyRing = 2;
  static constexpr int kRingSlotShift = 2;
  static constexpr uint16_t kRingSlotMask = 0x3FF << 2;

  // Not encoded; null when no provisioned slot is free.
  void* freelist_head;
  SlotSpan* next_span;
  SizeBucket* bucket;
  uint32_t word;
  uint16_t flags;
  // Bytes 30 and 31 belong to the partition page entry (its offset byte):
  // fields are written one by one, never by assigning the whole record.

  static void Initialize(SlotSpan* span, SizeBucket* bucket);

  uint32_t num_allocated_slots() const { return word & kAllocatedMask; }
  void set_num_allocated_slots(uint32_t n) {
    word = (word & ~kAllocatedMask) | n;
  }
  uint32_t num_unprovisioned_slots() const {
    return (word & kUnprovisionedMask) >> kUnprovisionedShift;
  }
  void set_num_unprovisioned_slots(uint32_t n) {
    word = (word & ~kUnprovisionedMask) | (n << kUnprovisionedShift);
  }
  bool is_full() const { return word & kIsFull; }
  void set_is_full(bool on) { word = on ? word | kIsFull : word & ~kIsFull; }
  bool stores_raw_size() const { return word & kStoresRawSize; }
  bool freelist_sorted() const { return flags & kFreelistSorted; }
  void set_freelist_sorted(bool on) {
    flags = on ? flags | kFreelistSorted : flags & ~kFreelistSorted;
  }
  bool in_empty_ring() const { return flags & kInEmptyRing; }
  void set_in_empty_ring(bool on) {
    flags = on ? flags | kInEmptyRing : flags & ~kInEmptyRing;
  }
  size_t empty_ring_slot() const {
    return (flags & kRingSlotMask) >> kRingSlotShift;
  }
  void set_empty_ring_slot(size_t k) {
    flags =
        static_cast<uint16_t>((flags & ~kRingSlotMask) | (k << kRingSlotShift));
  }

  // The root whose metadata page holds this record.
  AllocatorRoot* root() const;
  uintptr_t SlotSpanStart() const;
  // slot_size x provisioned slots, rounded up to system pages.
  size_t CommittedBytes() const;
  // The requested size of a single-slot span's slot, kept in the next entry.
  uint64_t& raw_size();

  // Every free ends here, root lock held: pushes `slot` onto the freelist
  // and updates the counts. `pool_mask` is the base mask of the owning
  // root's pool (the stored next address drops those bits). A slot that is
  // already the head was freed twice and stops the process.
  inline void PushFreeSlot(void* slot, uintptr_t pool_mask);

  // After a free pushed a slot: the span was full or has become empty.
  void OnFreeSlow();
  void DecommitIfEmpty(AllocatorRoot* root);
};

inline void SlotSpan::PushFreeSlot(void* slot, uintptr_t pool_mask) {
  void* head = freelist_head;
  if (slot == head) {
    ReportDoubleFree();
  }
  auto* entry = static_cast<FreelistEntry*>(slot);
  entry->next =
      head ? __builtin_bswap64(reinterpret_cast<uintptr_t>(head) & ~pool_mask)
           : 0;
  entry->shadow = ~entry->next;
  freelist_head = slot;
  set_freelist_sorted(false);
  const uint32_t allocated = num_allocated_slots();
  ALLOCATOR_CHECK(allocated != 0);
  set_num_allocated_slots(allocated - 1);
  if (is_full() || allocated == 1) {
    OnFreeSlow();
  }
}

// One per partition page: a SlotSpan record, then the offset byte.
struct PartitionPageEntry {
  static constexpr uint8_t kOffsetMask = 0x3F;
  static constexpr uint8_t kValid = 0x40;
  static constexpr uint8_t kGap = 0x80;

  alignas(8) unsigned char span_storage[30];
  uint8_t offset;
  uint8_t reserved;

  SlotSpan* span() { return reinterpret_cast<SlotSpan*>(this); }
};
static_assert(sizeof(PartitionPageEntry) == 32);
static_assert(sizeof(SlotSpan) <= 32 &&
              offsetof(SlotSpan, flags) + sizeof(uint16_t) <= 30);

// The metadata page of the super page holding `address`.
PartitionPageEntry* MetadataPageOf(uintptr_t address, uint64_t metadata_offset);
PartitionPageEntry* PartitionPageEntryOf(uintptr_t address,
                                         uint64_t metadata_offset);
SlotSpan* SlotSpanFromAddress(uintptr_t address, uint64_t metadata_offset);

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_SLOT_SPAN_H_
