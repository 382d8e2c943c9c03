/*
 * Serves allocations too large for buckets, each from its own reservation in the root's pool.
 * AllocateDirectMap is entered holding the root lock and drops it for reservation and commit. It
 * builds the metadata page and a one-slot bucket, then relinks the extent into direct_map_list
 * after retaking the lock. FreeDirectMap unlinks the extent and hands the range to
 * ReleaseDirectMapReservation. The resize methods accept a new size only when it fits the existing
 * slot.
 */
#include "base/memory/allocator/direct_map.h"

#include "base/memory/allocator/address_pool_manager.h"
#include "base/memory/allocator/address_space.h"
#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/freelist_entry.h"
#include "base/memory/allocator/page_allocator.h"
#include "base/process/memory.h"

namespace base::allocator {

namespace {

constexpr size_t kResizeHeadroom = 2 * kPartitionPageSize;

size_t RoundUp(size_t value, size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

}  // namespace

SlotSpan* AllocatorRoot::AllocateDirectMap(unsigned flags, size_t raw_size,
                                           size_t alignment) {
  // Null with kAllocReturnNull; otherwise the lock is dropped before the out-of-memory
  // termination.
  if (raw_size > kMaxDirectMapRawSize) {
    if (flags & kAllocReturnNull) {
      return nullptr;
    }
    lock.Release();
    TerminateForOutOfMemoryAfterHook(raw_size);
  }
  lock.Release();

  // Slot, leading alignment and one partition page, in whole super pages. With raw_size one super
  // page and alignment one partition page, this is two super pages.
  const size_t reservation_size =
      RoundUp(raw_size + alignment + kPartitionPageSize, kSuperPageSize);
  const uintptr_t reservation =
      AddressPoolManager::GetInstance().Reserve(pool, 0, reservation_size);
  if (!reservation) {
    if (!(flags & kAllocReturnNull)) {
      ReportOutOfMemory(reservation_size);
    }
    lock.Acquire();
    return nullptr;
  }
  direct_map_reserved_bytes += reservation_size;
  ++syscall_count;
  PartitionPageEntry* metadata = MetadataPageOf(reservation, metadata_offset);
  SetSystemPagesAccess(metadata, kMetadataPageSize, PageAccess::kReadWrite);
  if (pool == kRefCountedPool) {
    ++syscall_count;
    SetSystemPagesAccess(reinterpret_cast<void*>(reservation + 0x2000),
                         kSystemPageSize, PageAccess::kReadWrite);
  }

  const uintptr_t slot = reservation + alignment;
  // Each super page gets its index from the reservation's first. super_pages always equals
  // reservation_size / kSuperPageSize, which is the count ReleaseDirectMapReservation clears.
  const size_t table_first =
      (reservation - offset_table_pool_base) / kSuperPageSize;
  const size_t super_pages =
      (raw_size + alignment + kPartitionPageSize - 1) / kSuperPageSize + 1;
  for (size_t i = 0; i < super_pages; ++i) {
    pool_offset_table[table_first + i] = static_cast<uint16_t>(i);
  }

  *reinterpret_cast<AllocatorRoot**>(metadata) = this;
  // Entry 0 of the metadata holds the root pointer. When the span's entry is not entry 1, entry 1
  // must not already be valid and is marked as a gap holding the distance less one.
  const size_t entry_index = alignment / kPartitionPageSize;
  PartitionPageEntry* span_entry = metadata + entry_index;
  if (entry_index != 1) {
    ALLOCATOR_CHECK(!(metadata[1].offset & PartitionPageEntry::kValid));
    metadata[1].offset =
        static_cast<uint8_t>(PartitionPageEntry::kGap | (entry_index - 1));
  }
  auto* direct_map = reinterpret_cast<DirectMapMetadata*>(span_entry);
  direct_map->span_entry.offset = PartitionPageEntry::kValid;
  direct_map->raw_size_entry.offset = 1;
  const size_t slot_bytes = RoundUp(raw_size, kSystemPageSize);
  SizeBucket& bucket = direct_map->bucket;
  bucket.active_head = nullptr;
  bucket.empty_head = nullptr;
  bucket.decommitted_head = nullptr;
  bucket.slot_size = static_cast<uint32_t>(slot_bytes);
  bucket.slot_size_reciprocal = SlotSizeReciprocal(bucket.slot_size);
  bucket.pages_and_full_count = 0;
  bucket.single_slot = 1;
  SlotSpan* span = span_entry->span();
  SlotSpan::Initialize(span, &bucket);

  ++syscall_count;
  void* slot_pages = reinterpret_cast<void*>(slot);
  // On failure, empty slot spans are decommitted under the lock and the commit is retried once. A
  // second failure releases the reservation and returns null with the lock held again.
  if (!TrySetSystemPagesAccess(slot_pages, slot_bytes,
                               PageAccess::kReadWrite)) {
    {
      AllocatorLockGuard guard(lock);
      DecommitAllEmptySlotSpans();
    }
    if (!TrySetSystemPagesAccess(slot_pages, slot_bytes,
                                 PageAccess::kReadWrite)) {
      if (!(flags & kAllocReturnNull)) {
        ReportOutOfMemory(slot_bytes);
      }
      ++syscall_count;
      // Undo everything, the metadata page's commit included.
      ReleaseDirectMapReservation(reservation, reservation_size);
      direct_map_reserved_bytes -= reservation_size;
      lock.Acquire();
      return nullptr;
    }
  }
  AddCommitted(slot_bytes);

  WriteFreelistEntry(slot_pages, 0);
  span->freelist_head = slot_pages;
  span->set_freelist_sorted(false);
  DirectMapExtent& extent = direct_map->extent;
  extent.bucket = &bucket;
  extent.reservation_size = reservation_size;
  // TryResizeDirectMapInPlace subtracts this when checking room to grow.
  extent.padding = alignment - kPartitionPageSize;
  extent.previous = nullptr;

  // The list changes only under the lock; new extents go to the front.
  lock.Acquire();
  extent.next = direct_map_list;
  if (direct_map_list) {
    direct_map_list->previous = &extent;
  }
  direct_map_list = &extent;
  return span;
}

void AllocatorRoot::FreeDirectMap(SlotSpan* span) {
  DirectMapMetadata* direct_map = DirectMapMetadata::FromSlotSpan(span);
  DirectMapExtent& extent = direct_map->extent;
  if (extent.previous) {
    extent.previous->next = extent.next;
  } else {
    direct_map_list = extent.next;
  }
  if (extent.next) {
    extent.next->previous = extent.previous;
  }
  const size_t reservation_size = extent.reservation_size;
  SubtractCommitted(direct_map->bucket.slot_size);
  direct_map_reserved_bytes -= reservation_size;
  // The span's metadata page, less metadata_offset, rounded down to a super page.
  const uintptr_t start =
      ((reinterpret_cast<uintptr_t>(span) & ~(kMetadataPageSize - 1)) -
       metadata_offset) &
      ~kSuperPageOffsetMask;

  lock.Release();
  ++syscall_count;
  ReleaseDirectMapReservation(start, reservation_size);
  lock.Acquire();
}

void AllocatorRoot::ReleaseDirectMapReservation(uintptr_t start, size_t size) {
  // Decommits the metadata page only when metadata_offset exceeds kSuperPageOffsetMask.
  if (metadata_offset > kSuperPageOffsetMask) {
    DecommitSystemPages(MetadataPageOf(start, metadata_offset),
                        kMetadataPageSize);
  }
  const size_t first = (start - offset_table_pool_base) / kSuperPageSize;
  for (size_t i = 0; i < size / kSuperPageSize; ++i) {
    pool_offset_table[first + i] = kOffsetTableNotInUse;
  }
  AddressPoolManager::GetInstance().Release(pool, start, size);
}

bool AllocatorRoot::TryResizeDirectMapInPlace(SlotSpan* span, size_t new_size) {
  DirectMapMetadata* direct_map = DirectMapMetadata::FromSlotSpan(span);
  // A zero size still takes one byte.
  const size_t raw = new_size + extras + (new_size == 0 ? 1 : 0);
  const uint64_t reservation_size = direct_map->extent.reservation_size;
  const size_t needed = RoundUp(raw + kResizeHeadroom, kSuperPageSize);
  // Too small, or so much larger that keeping it would waste space.
  if (reservation_size < needed ||
      (needed / kSuperPageSize) * 2560 < reservation_size / 1024) {
    return false;
  }
  const size_t new_slot = RoundUp(raw, kSystemPageSize);
  // Refuses page-rounded sizes of kMaxBucketedSize plus a page less one byte or below.
  if (new_slot <= kMaxBucketedSize + kSystemPageSize - 1) {
    return false;
  }
  const size_t old_slot = direct_map->bucket.slot_size;
  const uintptr_t slot = span->SlotSpanStart();
  if (new_slot < old_slot) {
    ++syscall_count;
    DecommitSystemPages(reinterpret_cast<void*>(slot + new_slot),
                        old_slot - new_slot);
    SubtractCommitted(old_slot - new_slot);
  } else if (new_slot > old_slot) {
    // Growth must fit the reservation after padding and headroom. A failed commit decommits empty
    // slot spans and retries without a failure path.
    if (reservation_size - direct_map->extent.padding - kResizeHeadroom <
        new_slot) {
      return false;
    }
    ++syscall_count;
    void* grown = reinterpret_cast<void*>(slot + old_slot);
    if (!TrySetSystemPagesAccess(grown, new_slot - old_slot,
                                 PageAccess::kReadWrite)) {
      DecommitAllEmptySlotSpans();
      SetSystemPagesAccess(grown, new_slot - old_slot, PageAccess::kReadWrite);
    }
    AddCommitted(new_slot - old_slot);
  }
  // The old slot size is swapped for the new one in allocated_bytes, which may raise the peak. The
  // slot size is published with a release store.
  allocated_bytes -= old_slot;
  span->raw_size() = raw;
  __atomic_store_n(&direct_map->bucket.slot_size,
                   static_cast<uint32_t>(new_slot), __ATOMIC_RELEASE);
  uint64_t allocated = allocated_bytes += new_slot;
  RaiseMax(max_allocated_bytes, allocated);
  // Thread-cache statistics are counted here once thread caches exist.
  return true;
}

bool AllocatorRoot::TryReallocInPlace(void* slot, SlotSpan* span,
                                      size_t new_size) {
  (void)slot;
  // Reproduces the slot size an allocation of new_size would get: page-rounded for direct maps up
  // to kMaxDirectMapRawSize, the raw size above that, and otherwise the bucket size. Success needs
  // an exact match, and only the stored raw size changes.
  const size_t raw = new_size + extras + (new_size == 0 ? 1 : 0);
  const size_t index = BucketIndexForSize(raw, bucket_distribution);
  size_t target;
  if (index == kDirectMapBucketIndex) {
    target = raw > kMaxDirectMapRawSize ? raw : RoundUp(raw, kSystemPageSize);
  } else {
    target = BucketSlotSize(index);
  }
  if (target != span->bucket->slot_size) {
    return false;
  }
  if (span->stores_raw_size()) {
    span->raw_size() = raw;
  }
  return true;
}

}  // namespace base::allocator
