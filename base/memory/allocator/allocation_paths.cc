// The allocation and free paths of a root, and the slow path of a bucket.

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/memory/allocator/address_space.h"
#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/allocator_root.h"
#include "base/memory/allocator/freelist_entry.h"
#include "base/memory/allocator/slot_ref_count.h"
#include "base/memory/allocator/thread_cache.h"
#include "base/process/memory.h"

namespace base::allocator {

namespace {

// The largest alignment AlignedAllocateWithFlags accepts; larger values stop the process.
constexpr size_t kMaxAlignment = size_t{1} << 20;

bool IsPowerOfTwo(size_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// Pops the head of `span`'s freelist with the full checks; root lock held.
void* PopFreelistHead(SlotSpan* span) {
  auto* entry = static_cast<FreelistEntry*>(span->freelist_head);
  // The next link is decoded from the entry's next and shadow words and the slot size; each pop
  // adds one to the span's count of allocated slots.
  span->freelist_head = reinterpret_cast<void*>(
      DecodeFreelistNext(reinterpret_cast<uintptr_t>(entry), entry->next,
                         entry->shadow, span->bucket->slot_size));
  span->set_num_allocated_slots(span->num_allocated_slots() + 1);
  return entry;
}

// Needs no root: the metadata offset comes from the pool the address lies in. An address outside
// every pool stops the process, which is what a free of non-heap memory hits.
SlotSpan* SlotSpanOfAnyRoot(uintptr_t address) {
  const unsigned pool = PoolOf(address);
  ALLOCATOR_CHECK(pool != 0);
  return SlotSpanFromAddress(address,
                             GetAddressSpaceLayout().metadata_offsets[pool]);
}

// Takes an empty span with committed slots off `bucket`'s empty list,
// moving decommitted ones it passes to the decommitted list.
SlotSpan* TakeEmptySlotSpan(SizeBucket* bucket, AllocatorRoot* root) {
  // Spans with no freelist are treated as decommitted and moved to the decommitted list. The first
  // span that has a freelist is unlinked, and its committed bytes leave the root's empty-committed
  // count.
  while (SlotSpan* span = bucket->empty_head) {
    bucket->empty_head = span->next_span;
    if (!span->freelist_head) {
      span->next_span = bucket->decommitted_head;
      bucket->decommitted_head = span;
      continue;
    }
    span->next_span = nullptr;
    root->empty_committed_bytes -= span->CommittedBytes();
    return span;
  }
  return nullptr;
}

}  // namespace

[[noreturn]] __attribute__((noinline)) void ReportDoubleFree() {
  // Kept apart so that a double free has a stack of its own in reports.
  __asm__ volatile("");
  IMMEDIATE_CRASH();
}

void* SizeBucket::AllocateSlowPath(SizeBucket* bucket, AllocatorRoot* root,
                                   unsigned flags, size_t raw_size,
                                   size_t alignment, SlotSpan** out_span,
                                   bool* is_new) {
  *is_new = false;
  SlotSpan* span = nullptr;
  void* slot = nullptr;
  // Direct maps have no spans to reuse, so each request maps anew; fast-path-only callers get null
  // instead.
  if (bucket->is_direct_mapped()) {
    if (flags & kAllocFastPathOrReturnNull) {
      return nullptr;
    }
    span = root->AllocateDirectMap(flags, raw_size, alignment);
    *is_new = true;
  } else {
    // Only ordinarily aligned requests reuse spans. Over-aligned ones always get a new span placed
    // at their alignment.
    if (alignment <= kPartitionPageSize) {
      // Order of preference: another active span with free slots, then an empty span still
      // committed, then a decommitted span, and last a newly carved span.
      if (bucket->SetNewActiveSlotSpan()) {
        span = bucket->active_head;
      } else if ((span = TakeEmptySlotSpan(bucket, root)) == nullptr &&
                 bucket->decommitted_head) {
        if (flags & kAllocFastPathOrReturnNull) {
          return nullptr;
        }
        span = bucket->decommitted_head;
        bucket->decommitted_head = span->next_span;
        // A reused decommitted span starts over, with all its slots unprovisioned again.
        span->set_num_unprovisioned_slots(
            static_cast<uint32_t>(bucket->slots_per_span()));
        span->next_span = nullptr;
        *is_new = true;
      }
    }
    if (!span) {
      if (flags & kAllocFastPathOrReturnNull) {
        return nullptr;
      }
      span = root->AllocNewSlotSpan(bucket, alignment, flags);
      *is_new = true;
    }
    // When the active list holds only the sentinel, the new head ends the list rather than linking
    // to the sentinel.
    if (span && span != bucket->active_head) {
      // An over-aligned span joins whatever spans are already active.
      span->next_span = bucket->active_head == SentinelSlotSpan()
                            ? nullptr
                            : bucket->active_head;
      bucket->active_head = span;
    }
  }

  if (span) {
    if (span->stores_raw_size()) {
      span->raw_size() = raw_size;
    }
    // A freed slot's first bytes held its freelist entry, so they are zeroed after the pop; a span
    // without free slots provisions more instead.
    if (span->freelist_head) {
      slot = PopFreelistHead(span);
      std::memset(slot, 0, sizeof(FreelistEntry));
    } else {
      slot = root->ProvisionMoreSlotsAndAllocOne(span, flags);
    }
  }
  if (slot) {
    *out_span = span;
    return slot;
  }
  // With kAllocReturnNull the lock stays held and the caller releases it. Otherwise the lock is
  // released before the out-of-memory report.
  if (flags & kAllocReturnNull) {
    return nullptr;
  }
  root->lock.Release();
  root->ReportOutOfMemory(raw_size);
}

void* AllocatorRoot::Allocate(size_t size) {
  bool is_new;
  return AllocateWithFlags(size, kAllocNoHooks, &is_new);
}

void* AllocatorRoot::AllocateWithFlags(size_t size, unsigned flags,
                                       bool* is_new) {
  // Every request carries extras, and a zero-byte request counts as one byte so that it still gets
  // a slot: size 0 with no extras gives raw 1 and the 16-byte bucket.
  const size_t raw = size + extras + (size == 0 ? 1 : 0);
  ALLOCATOR_CHECK(raw >= size);
  return AllocateFromBucket(BucketIndexForSize(raw, bucket_distribution), raw,
                            kPartitionPageSize, flags, is_new);
}

void* AllocatorRoot::AllocateFromBucket(size_t index, size_t raw,
                                        size_t alignment, unsigned flags,
                                        bool* is_new) {
  ALLOCATOR_CHECK(index <= kDirectMapBucketIndex);
  *is_new = false;
  ThreadCache* cache = nullptr;
  // The thread cache serves only ordinarily aligned requests. Buckets above kLargestCachedIndex
  // count as misses and fall through to the root.
  if (thread_cache_enabled && alignment <= kPartitionPageSize &&
      (cache = GetOrCreateThreadCache(this)) != nullptr) {
    ++cache->alloc_count;
    if (index > kLargestCachedIndex) {
      ++cache->alloc_misses;
      ++cache->alloc_miss_too_large;
    } else if (void* slot = cache->Allocate(index)) {
      const size_t slot_size = buckets[index].slot_size;
      ++cache->allocation_count;
      cache->allocation_bytes += slot_size - extras;
      // A cached slot gets the same reference word, 1 (allocated, no references), as one from the
      // locked path.
      if (slot_ref_counts) {
        SlotRefWordOf(reinterpret_cast<uintptr_t>(slot), slot_size)
            ->store(1, std::memory_order_release);
      }
      return slot;
    }
  }
  SizeBucket* bucket = &buckets[index];
  lock.Acquire();
  SlotSpan* span = bucket->active_head;
  void* slot;
  // Over-aligned requests always go to the slow path, which gives them a span placed at their
  // alignment.
  if (alignment <= kPartitionPageSize && span->freelist_head) {
    ALLOCATOR_CHECK(IsValidMetadataPage(span));
    slot = PopFreelistHead(span);
    if (span->stores_raw_size()) {
      span->raw_size() = raw;
    }
  } else {
    slot = SizeBucket::AllocateSlowPath(bucket, this, flags, raw, alignment,
                                        &span, is_new);
    // The slow path returns null with the lock still held, so it is released here.
    if (!slot) {
      lock.Release();
      return nullptr;
    }
    ALLOCATOR_CHECK(IsValidMetadataPage(span));
  }
  const size_t slot_size = span->bucket->slot_size;
  const bool stores_raw_size = span->stores_raw_size();
  lock.Release();
  // allocated_bytes grows by the slot size, not the request, and max_allocated_bytes keeps its
  // peak.
  RaiseMax(max_allocated_bytes, allocated_bytes += slot_size);
  if (cache) {
    ++cache->allocation_count;
    // Spans that store a raw size report it; others report the slot size; extras are taken off
    // either.
    cache->allocation_bytes += (stores_raw_size ? raw : slot_size) - extras;
  }
  if (slot_ref_counts) {
    SlotRefWordOf(reinterpret_cast<uintptr_t>(slot), slot_size)
        ->store(1, std::memory_order_release);
  }
  return slot;
}

// Returns a raw size whose bucket gives slots aligned to alignment, or 0. For example, alignment
// 64 and size 100 give raw 100, rounded to 128, usable 128 - extras, and a raw of exactly the 128
// bucket. Alignments above kPartitionPageSize keep the raw size, since the span itself is placed
// at the alignment.
size_t AllocatorRoot::AlignedRawSize(size_t alignment, size_t size) const {
  const size_t raw = size + extras + (size == 0 ? 1 : 0);
  ALLOCATOR_CHECK(raw >= size);
  if (alignment > kPartitionPageSize) {
    return raw;
  }
  // Power-of-two slots up to 16 KiB start on a multiple of their size.
  if (raw > (size_t{1} << 63)) {
    return 0;
  }
  // Below alignment the slot is the alignment itself: alignment 4096 with 100 bytes gives a
  // 4096-byte slot.
  const size_t slot_size = raw < alignment ? alignment : std::bit_ceil(raw);
  const size_t usable = slot_size - extras;
  if (usable < size) {
    return 0;
  }
  // Rebuilding raw from usable makes the request land exactly in the rounded bucket; zero usable
  // again counts as one byte.
  return usable + extras + (usable == 0 ? 1 : 0);
}

void* AllocatorRoot::AlignedAllocateWithFlags(size_t alignment, size_t size,
                                              unsigned flags) {
  // A non-power-of-two alignment such as 24 stops the process.
  ALLOCATOR_CHECK(IsPowerOfTwo(alignment));
  bool is_new;
  if (alignment <= 16) {
    // Every slot is a multiple of 16 bytes on a 16-byte boundary.
    return AllocateWithFlags(size, flags, &is_new);
  }
  ALLOCATOR_CHECK(alignment <= kMaxAlignment);
  const size_t raw = AlignedRawSize(alignment, size);
  // A 0 from AlignedRawSize is handled as exhaustion: null under kAllocReturnNull, otherwise the
  // out-of-memory path.
  if (raw == 0) {
    if (flags & kAllocReturnNull) {
      return nullptr;
    }
    TerminateForOutOfMemoryAfterHook(size);
  }
  // Spans are aligned to at least a partition page. Larger alignments pass through, so 65536 with
  // 100 bytes keeps the 112-byte bucket in a span on a 64 KiB boundary.
  const size_t span_alignment = std::max(alignment, kPartitionPageSize);
  void* slot = AllocateFromBucket(BucketIndexForSize(raw, bucket_distribution),
                                  raw, span_alignment, flags, &is_new);
  ALLOCATOR_CHECK((reinterpret_cast<uintptr_t>(slot) & (alignment - 1)) == 0);
  return slot;
}

void AllocatorRoot::Free(void* slot) {
  if (!slot) {
    return;
  }
  const auto address = reinterpret_cast<uintptr_t>(slot);
  // Free is static: the owning root comes from the span, so slots of any root can be freed here.
  SlotSpan* span = SlotSpanOfAnyRoot(address);
  const size_t slot_size = span->bucket->slot_size;
  AllocatorRoot* owner = span->root();
  ALLOCATOR_CHECK(IsValidMetadataPage(span));
  // Bit 0 of the word marks the slot as allocated, and each reference adds 2 (1 after allocation,
  // 5 after two Acquire calls). A word showing more than bit 0, with the top bit ignored, gets the
  // slot's usable bytes filled with 0xEF.
  if (owner->slot_ref_counts) {
    std::atomic<uint32_t>* word = SlotRefWordOf(address, slot_size);
    const uint32_t first = word->load(std::memory_order_acquire);
    if ((first & 0x7FFFFFFF) != 1) {
      std::memset(slot, 0xEF, UsableSize(slot));
    }
    uint32_t old = first;
    // Clears bit 0 with a compare-exchange loop; finding it already clear means a second free and
    // stops the process.
    do {
      if (!(old & 1)) {
        ReportDoubleFree();
      }
    } while (!word->compare_exchange_weak(old, old & ~1u,
                                          std::memory_order_acq_rel));
    // References remain, so the slot stays allocated and is counted as quarantined until the last
    // SlotRefCount::Release frees it.
    if (old & 0x7FFFFFFE) {
      // The last reference frees it (SlotRefCount::Release).
      ALLOCATOR_CHECK(first & 0x7FFFFFFE);
      owner->ref_quarantined_bytes += slot_size;
      ++owner->ref_quarantined_count;
      owner->ref_quarantined_bytes_total += slot_size;
      ++owner->ref_quarantined_count_total;
      return;
    }
  }
  FreeNoHooks(slot, span, slot_size);
}

void AllocatorRoot::FreeNoHooks(void* slot, SlotSpan* span, size_t slot_size) {
  AllocatorRoot* owner = span->root();
  SizeBucket* bucket = span->bucket;
  // A root's cached buckets go to the thread cache. Other slots count a fill miss and go to the
  // span under the lock.
  if (owner->thread_cache_enabled && slot_size <= kMaxBucketedSize) {
    if (ThreadCache* cache = GetThreadCache(owner)) {
      ++cache->cache_fill_count;
      ++cache->deallocation_count;
      cache->deallocation_bytes +=
          (span->stores_raw_size() ? span->raw_size() : slot_size) -
          owner->extras;
      // The bucket index is the bucket's offset in the owner's array.
      const size_t index = static_cast<size_t>(bucket - owner->buckets);
      if (index <= kLargestCachedIndex) {
        cache->Free(slot, index);
        return;
      }
      ++cache->cache_fill_misses;
    }
  }
  std::memset(slot, 0, 8);
  // Only slots in the root's own buckets with at least two slots per span are cleared, up to
  // slot_size minus extras. Single-slot spans are left as they are.
  if (owner->zero_freed_slots && bucket >= owner->buckets &&
      bucket < owner->buckets + kNumBuckets && bucket->slots_per_span() >= 2) {
    std::memset(slot, 0, slot_size - owner->extras);
  }
  // The count drops before the lock is taken; the push itself needs the lock.
  owner->allocated_bytes -= slot_size;

  AllocatorLockGuard guard(owner->lock);
  FreeLocked(slot, span);
}

void AllocatorRoot::FreeLocked(void* slot, SlotSpan* span) {
  span->PushFreeSlot(slot, span->root()->pool_base_mask);
}

size_t AllocatorRoot::UsableSize(void* slot) {
  SlotSpan* span = SlotSpanOfAnyRoot(reinterpret_cast<uintptr_t>(slot));
  // Spans that store a raw size give it back, so a 0xF0001-byte direct map reports 0xF0001 usable
  // bytes.
  const size_t size =
      span->stores_raw_size() ? span->raw_size() : span->bucket->slot_size;
  return size - span->root()->extras;
}

}  // namespace base::allocator
