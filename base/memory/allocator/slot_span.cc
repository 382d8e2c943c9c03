/*
 * Keeps slot span metadata and the root's page-level bookkeeping. Each super page has a metadata
 * page whose entries describe its partition pages; a span's entries lead back to its first entry,
 * which holds the SlotSpan, so addresses map to spans and spans back to addresses. Buckets sort
 * spans into active, empty, decommitted and full; fully freed spans enter the root's empty ring
 * and are decommitted when empty committed memory grows too large.
 */
#include "base/memory/allocator/slot_span.h"

#include <algorithm>

#include "base/memory/allocator/address_pool_manager.h"
#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/allocator_root.h"
#include "base/memory/allocator/freelist_entry.h"
#include "base/memory/allocator/page_allocator.h"

namespace base::allocator {

namespace {

constexpr uintptr_t kMetadataPageMask = kMetadataPageSize - 1;

uintptr_t RoundUp(uintptr_t value, size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

size_t EntryIndexOf(const SlotSpan* span) {
  return (reinterpret_cast<uintptr_t>(span) & kMetadataPageMask) /
         sizeof(PartitionPageEntry);
}

// Pushes `span` onto a singly linked bucket list.
void PushOnto(SlotSpan*& head, SlotSpan* span) {
  span->next_span = head;
  head = span;
}

}  // namespace

PartitionPageEntry* MetadataPageOf(uintptr_t address,
                                   uint64_t metadata_offset) {
  return reinterpret_cast<PartitionPageEntry*>(
      (address & ~kSuperPageOffsetMask) + metadata_offset);
}

PartitionPageEntry* PartitionPageEntryOf(uintptr_t address,
                                         uint64_t metadata_offset) {
  return MetadataPageOf(address, metadata_offset) +
         ((address >> kPartitionPageShift) & (kPartitionPagesPerSuperPage - 1));
}

SlotSpan* SlotSpanFromAddress(uintptr_t address, uint64_t metadata_offset) {
  PartitionPageEntry* entry = PartitionPageEntryOf(address, metadata_offset);
  // The low bits of a span's entry k hold k, as AllocNewSlotSpan writes them, so stepping back
  // that many entries reaches the span's first entry.
  return (entry - (entry->offset & PartitionPageEntry::kOffsetMask))->span();
}

void SlotSpan::Initialize(SlotSpan* span, SizeBucket* bucket) {
  span->freelist_head = nullptr;
  span->next_span = nullptr;
  span->bucket = bucket;
  span->word = bucket->single_slot ? kStoresRawSize : 0;
  span->flags = kFreelistSorted;
}

AllocatorRoot* SlotSpan::root() const {
  return AllocatorRoot::FromSlotSpan(this);
}

uintptr_t SlotSpan::SlotSpanStart() const {
  uintptr_t metadata_page =
      reinterpret_cast<uintptr_t>(this) & ~kMetadataPageMask;
  uintptr_t super_page =
      (metadata_page - root()->metadata_offset) & ~kSuperPageOffsetMask;
  return super_page + EntryIndexOf(this) * kPartitionPageSize;
}

size_t SlotSpan::CommittedBytes() const {
  size_t provisioned = bucket->slots_per_span() - num_unprovisioned_slots();
  // For 48-byte slots with 100 provisioned, 4800 bytes round up to 8192.
  return RoundUp(size_t{bucket->slot_size} * provisioned, kSystemPageSize);
}

uint64_t& SlotSpan::raw_size() {
  auto* entry = reinterpret_cast<PartitionPageEntry*>(this) + 1;
  return *reinterpret_cast<uint64_t*>(entry);
}

bool SizeBucket::SetNewActiveSlotSpan() {
  SlotSpan* sentinel = SentinelSlotSpan();
  // A sentinel head has nothing to scan, and a null head is replaced by the sentinel, so callers
  // never see null.
  if (active_head == sentinel) {
    return false;
  }
  if (!active_head) {
    active_head = sentinel;
    return false;
  }
  // Spans with unprovisioned slots but no freelist, kept in list order.
  SlotSpan* chain_first = nullptr;
  SlotSpan* chain_last = nullptr;
  SlotSpan* span = active_head;
  while (span) {
    SlotSpan* next = span->next_span;
    // A span with allocated slots and a freelist ends the walk, and one with neither a freelist
    // nor unprovisioned slots leaves the list as full. An unused span goes to the empty list if it
    // still has a freelist, otherwise to the decommitted list.
    if (span->num_allocated_slots() != 0) {
      if (span->freelist_head) {
        active_head = span;
        if (chain_first) {
          // span, then the chain, then what followed span.
          chain_last->next_span = next;
          span->next_span = chain_first;
        }
        return true;
      }
      if (span->num_unprovisioned_slots() != 0) {
        if (chain_last) {
          chain_last->next_span = span;
        } else {
          chain_first = span;
        }
        chain_last = span;
        span->next_span = nullptr;
      } else {
        span->set_is_full(true);
        AddFullSpan();
        span->next_span = nullptr;
      }
    } else if (span->freelist_head) {
      PushOnto(empty_head, span);
    } else {
      PushOnto(decommitted_head, span);
    }
    span = next;
  }
  if (chain_first) {
    chain_last->next_span = nullptr;
    active_head = chain_first;
    return true;
  }
  active_head = sentinel;
  return false;
}

void SlotSpan::OnFreeSlow() {
  AllocatorRoot* owner = root();
  if (is_full()) {
    // A full span that frees a slot goes back to the front of the active list; a sentinel head is
    // replaced rather than linked to.
    set_is_full(false);
    if (bucket->active_head != SentinelSlotSpan()) {
      next_span = bucket->active_head;
    } else {
      next_span = nullptr;
    }
    bucket->active_head = this;
    bucket->RemoveFullSpan();
  }
  if (num_allocated_slots() != 0) {
    return;
  }
  if (bucket->is_direct_mapped()) {
    owner->FreeDirectMap(this);
    return;
  }
  // SetNewActiveSlotSpan moves this unused span off the active head onto the empty or decommitted
  // list, depending on its freelist.
  if (bucket->active_head == this) {
    bucket->SetNewActiveSlotSpan();
  }
  if (stores_raw_size()) {
    raw_size() = 0;
  }
  owner->empty_committed_bytes += CommittedBytes();
  if (in_empty_ring()) {
    return;
  }
  // The ring slot at ring_index is the next one to be overwritten. A span still sitting there is
  // decommitted first if it is still unused, and then the index wraps at ring_size.
  size_t k = owner->ring_index;
  ALLOCATOR_CHECK(k < kEmptyRingCapacity);
  if (SlotSpan* evicted = owner->empty_ring[k]) {
    // DecommitIfEmpty clears the eviction's ring entry and its ring flag.
    evicted->DecommitIfEmpty(owner);
  }
  owner->empty_ring[k] = this;
  set_empty_ring_slot(k);
  set_in_empty_ring(true);
  owner->ring_index = static_cast<uint16_t>(
      k + 1 == static_cast<size_t>(owner->ring_size) ? 0 : k + 1);
  // Example: with 64 MiB committed and empty_limit_shift 3 the limit is 8 MiB, so 10 MiB of empty
  // spans are decommitted down to min(8, 10 / 2) = 5 MiB.
  uint64_t limit = owner->committed_bytes >> owner->empty_limit_shift;
  if (owner->empty_committed_bytes > limit) {
    owner->DecommitEmptySlotSpansDownTo(
        std::min<uint64_t>(limit, owner->empty_committed_bytes / 2));
  }
}

void SlotSpan::DecommitIfEmpty(AllocatorRoot* owner) {
  set_in_empty_ring(false);
  // A span reused since it entered the ring, or one already without a freelist, only leaves the
  // ring; otherwise its committed pages go back to the system and its freelist is dropped.
  if (num_allocated_slots() == 0 && freelist_head) {
    size_t bytes = CommittedBytes();
    owner->empty_committed_bytes -= bytes;
    ++owner->syscall_count;
    DecommitSystemPages(reinterpret_cast<void*>(SlotSpanStart()), bytes);
    owner->SubtractCommitted(bytes);
    freelist_head = nullptr;
    set_freelist_sorted(false);
    set_num_unprovisioned_slots(0);
  }
  owner->empty_ring[empty_ring_slot()] = nullptr;
}

void AllocatorRoot::DecommitEmptySlotSpansDownTo(size_t target) {
  size_t index = ring_index;
  // Starting at ring_index, the slot next to be overwritten, older entries go first. The loop
  // stops once the empty bytes reach the target or every ring slot has been visited.
  for (size_t visited = 0;
       visited < kEmptyRingCapacity && empty_committed_bytes > target;
       ++visited) {
    if (SlotSpan* span = empty_ring[index]) {
      span->DecommitIfEmpty(this);
    }
    index = (index + 1) % kEmptyRingCapacity;
  }
}

void AllocatorRoot::DecommitAllEmptySlotSpans() {
  size_t index = ring_index;
  for (size_t visited = 0;
       visited < kEmptyRingCapacity && empty_committed_bytes != 0; ++visited) {
    if (SlotSpan* span = empty_ring[index]) {
      span->DecommitIfEmpty(this);
    }
    index = (index + 1) % kEmptyRingCapacity;
  }
}

uintptr_t AllocatorRoot::ReserveNewSuperPage(SizeBucket* bucket,
                                             unsigned flags) {
  DebugKeyValue slot_size_record;
  DebugKeyValue span_size_record;
  SetDebugKeyValue(&slot_size_record, "slotsize", bucket->slot_size);
  SetDebugKeyValue(&span_size_record, "spansize", bucket->span_bytes());
  // The empty asm takes the records' addresses and clobbers memory, so the stores of the slot and
  // span sizes cannot be optimized away.
  __asm__ volatile(""
                   :
                   : "r"(&slot_size_record), "r"(&span_size_record)
                   : "memory");

  uintptr_t super_page = AddressPoolManager::GetInstance().Reserve(
      pool, next_super_page, kSuperPageSize);
  if (!super_page) {
    if (flags & kAllocReturnNull) {
      return 0;
    }
    lock.Release();
    ReportOutOfMemory(kSuperPageSize);
  }
  // Marking the table entry lets FindSlotSpanInPool take the slot-span path for addresses in this
  // super page.
  pool_offset_table[(super_page - offset_table_pool_base) / kSuperPageSize] =
      kOffsetTableSlotSpans;
  super_page_reserved_bytes += kSuperPageSize;
  next_super_page = super_page + kSuperPageSize;
  next_partition_page = super_page + kPartitionPageSize;
  current_super_page_end = super_page + kSuperPageSize - kPartitionPageSize;

  ++syscall_count;
  void* metadata = MetadataPageOf(super_page, metadata_offset);
  SetSystemPagesAccess(metadata, kMetadataPageSize, PageAccess::kReadWrite);
  if (slot_ref_counts) {
    ++syscall_count;
    SetSystemPagesAccess(reinterpret_cast<void*>(super_page + 0x2000),
                         kSystemPageSize, PageAccess::kReadWrite);
  }
  *static_cast<AllocatorRoot**>(metadata) = this;
  return super_page;
}

SlotSpan* AllocatorRoot::AllocNewSlotSpan(SizeBucket* bucket, size_t alignment,
                                          unsigned flags) {
  const size_t span_bytes = bucket->span_bytes();
  uintptr_t start = RoundUp(next_partition_page, alignment);
  // With no super page yet, or no room before its usable end, a new one is reserved; pages skipped
  // below to meet the alignment are marked as gaps.
  if (!next_partition_page || start + span_bytes > current_super_page_end) {
    if (!ReserveNewSuperPage(bucket, flags)) {
      return nullptr;
    }
    start = RoundUp(next_partition_page, alignment);
    ALLOCATOR_CHECK(start + span_bytes <= current_super_page_end);
  }
  for (uintptr_t page = next_partition_page; page < start;
       page += kPartitionPageSize) {
    PartitionPageEntryOf(page, metadata_offset)->offset |=
        PartitionPageEntry::kGap;
  }
  next_partition_page = start + span_bytes;

  PartitionPageEntry* first = PartitionPageEntryOf(start, metadata_offset);
  SlotSpan* span = first->span();
  SlotSpan::Initialize(span, bucket);
  span->set_num_unprovisioned_slots(
      static_cast<uint32_t>(bucket->slots_per_span()));
  span->next_span = nullptr;
  for (size_t k = 0; k < span_bytes / kPartitionPageSize; ++k) {
    // Entry k of a span gets kValid and k, keeping any gap bit, so a span of three partition pages
    // has entries 0, 1 and 2 that all lead back to the first.
    first[k].offset =
        static_cast<uint8_t>((first[k].offset & PartitionPageEntry::kGap) |
                             PartitionPageEntry::kValid | k);
  }
  ALLOCATOR_CHECK(bucket->slots_per_span() <= kMaxSlotsPerSpan);
  return span;
}

void* AllocatorRoot::ProvisionMoreSlotsAndAllocOne(SlotSpan* span,
                                                   unsigned flags) {
  const size_t slot_size = span->bucket->slot_size;
  // The new slot comes right after the allocated ones, which is the first unprovisioned slot when
  // every provisioned slot is allocated. Commits start at the first page boundary at or after it,
  // since the page it starts on already holds earlier slots.
  const uintptr_t first =
      span->SlotSpanStart() + slot_size * span->num_allocated_slots();
  const uintptr_t end = RoundUp(first + slot_size, kSystemPageSize);
  const uintptr_t begin = RoundUp(first, kSystemPageSize);

  if (end > begin) {
    ++syscall_count;
    void* address = reinterpret_cast<void*>(begin);
    if (!TrySetSystemPagesAccess(address, end - begin,
                                 PageAccess::kReadWrite)) {
      DecommitAllEmptySlotSpans();
      if (!TrySetSystemPagesAccess(address, end - begin,
                                   PageAccess::kReadWrite)) {
        if (flags & kAllocReturnNull) {
          return nullptr;
        }
        lock.Release();
        ReportOutOfMemory(slot_size);
      }
    }
    AddCommitted(end - begin);
  }

  span->set_num_allocated_slots(span->num_allocated_slots() + 1);
  // Example: 48-byte slots with 85 allocated put first 4080 bytes in and commit bytes 4096 to
  // 8192. That takes (8192 - 4080) / 48 = 85 slots off the unprovisioned count: this one and the
  // 84 linked below.
  span->set_num_unprovisioned_slots(static_cast<uint32_t>(
      span->num_unprovisioned_slots() - (end - first) / slot_size));

  // Link every further slot that the committed pages hold, in order.
  void* previous = nullptr;
  for (uintptr_t slot = first + slot_size; slot + slot_size <= end;
       slot += slot_size) {
    // Each new slot starts as the end of the list and is then linked from its predecessor, so the
    // list runs in address order and is marked sorted.
    WriteFreelistEntry(reinterpret_cast<void*>(slot), 0);
    if (previous) {
      WriteFreelistEntry(previous, slot);
    } else {
      span->freelist_head = reinterpret_cast<void*>(slot);
      span->set_freelist_sorted(false);
    }
    previous = reinterpret_cast<void*>(slot);
  }
  span->set_freelist_sorted(true);
  return reinterpret_cast<void*>(first);
}

}  // namespace base::allocator
