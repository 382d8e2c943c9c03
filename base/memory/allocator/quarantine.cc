/*
 * Holds freed slots back from reuse in an array of entries, bounded by a byte capacity and limited
 * to buckets up to largest_index_. Quarantine evicts entries from the end of the array until the
 * new slot fits. It then appends the slot and swaps it with a random position, so the next
 * eviction takes a random older entry. Evicted slots are freed in batches under the root lock,
 * while ReleaseEntries sends cacheable ones to the attached thread cache first. A branch without a
 * thread cache serializes on its own lock_; Construct must run before Configure, and Purge frees
 * the array.
 */
#include "base/memory/allocator/quarantine.h"

#include <cstring>

#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/allocator_root.h"
#include "base/memory/allocator/thread_cache.h"

namespace base::allocator {

namespace {

// Up to 16 slots are freed for each acquisition of the root lock.
constexpr size_t kReleaseBatch = 16;

// Frees the slots of a batch under one acquisition of the root lock.
void FreeBatch(AllocatorRoot* root, uintptr_t* slots, SlotSpan** spans,
               size_t count) {
  AllocatorLockGuard guard(root->lock);
  for (size_t i = count; i-- > 0;) {
    // The root's byte count drops by the bucket's slot size under the same lock as the free.
    root->allocated_bytes -= spans[i]->bucket->slot_size;
    AllocatorRoot::FreeLocked(reinterpret_cast<void*>(slots[i]), spans[i]);
  }
}

}  // namespace

// Leaves the branch disabled with no storage and no stats, so Quarantine frees at once until
// Configure runs.
void QuarantineBranch::Construct(AllocatorRoot* root, ThreadCache* cache) {
  ALLOCATOR_CHECK(root);
  root_ = root;
  cache_ = cache;
  stats_ = nullptr;
  enabled_ = zap_on_quarantine_ = leak_on_destruction_ = 0;
  largest_index_ = 110;
  entries_ = nullptr;
  size_ = capacity_ = 0;
  size_in_bytes_ = 0;
  capacity_in_bytes_ = 0;
  depth_ = 0;
}

void QuarantineBranch::Configure(QuarantineRootStats* stats,
                                 const QuarantineConfig& config) {
  // Stats or a thread cache that belong to another root make the call return without changing
  // anything.
  if (!stats || stats->root != root_ || (cache_ && cache_->root != root_)) {
    return;
  }
  auto configure = [&] {
    config_ = config;
    // Reconfiguring an enabled branch first empties it and frees its array, so no entry survives a
    // change of settings.
    if (enabled_) {
      ReleaseEntries(0);
      ALLOCATOR_CHECK(size_ == 0);
      FreeStorage();
    }
    stats_ = stats;
    enabled_ = config.enabled;
    zap_on_quarantine_ = config.zap_on_quarantine;
    leak_on_destruction_ = config.leak_on_destruction;
    capacity_in_bytes_.exchange(config.capacity_in_bytes);
    const size_t largest = config.max_quarantined_size;
    // The plain mapping: no skipping of odd buckets.
    const size_t index = largest > kMaxBucketedSize
                             ? kNumBuckets
                             : BucketIndexForSize(largest, 1);
    ALLOCATOR_CHECK(index < kNumBuckets);
    largest_index_ = static_cast<uint16_t>(index);
    if (enabled_ && random_.s0 == 0 && random_.s1 == 0) {
      random_.Seed();
    }
  };
  // With a thread cache no lock is taken; otherwise lock_ serializes configuration with
  // Quarantine.
  if (cache_) {
    configure();
  } else {
    AllocatorLockGuard guard(lock_);
    configure();
  }
}

void QuarantineBranch::Quarantine(void* slot, SlotSpan* span, size_t index,
                                  size_t slot_size) {
  // A disabled branch, an unbucketed size or a bucket above largest_index_ frees the slot at once.
  if (!enabled_ || slot_size > kMaxBucketedSize || index > largest_index_) {
    AllocatorRoot::FreeNoHooks(slot, span, slot_size);
    return;
  }
  const uint64_t capacity = capacity_in_bytes_.load(std::memory_order_relaxed);
  // A slot bigger than the whole capacity is freed and counted as a miss.
  if (capacity < slot_size) {
    AllocatorRoot::FreeNoHooks(slot, span, slot_size);
    ++stats_->miss_count;
    return;
  }
  if (!cache_) {
    lock_.Acquire();
  }
  // Evict older entries until the new slot fits.
  uint64_t released_bytes = 0;
  size_t released = 0;
  {
    uintptr_t slots[kReleaseBatch];
    SlotSpan* spans[kReleaseBatch];
    size_t batch = 0;
    // Written as a subtraction to avoid overflow, and capacity ≥ slot_size was checked above.
    // Example: with a capacity of 1000, 900 bytes held and a 200-byte slot, entries are evicted
    // until at most 800 bytes remain.
    while (size_ > 0 && size_in_bytes_ > capacity - slot_size) {
      const QuarantineEntry entry = entries_[--size_];
      const size_t bytes = BucketSlotSize(entry.index);
      size_in_bytes_ -= bytes;
      released_bytes += bytes;
      ++released;
      slots[batch] = entry.slot;
      // Eviction here always goes through FreeBatch, never through the thread cache.
      spans[batch] = root_->SlotSpanOf(entry.slot);
      if (++batch == kReleaseBatch) {
        FreeBatch(root_, slots, spans, batch);
        batch = 0;
      }
    }
    if (batch) {
      FreeBatch(root_, slots, spans, batch);
    }
  }
  stats_->size_in_bytes -= released_bytes;
  stats_->count -= released;

  size_in_bytes_ += slot_size;
  Append({reinterpret_cast<uintptr_t>(slot), index});
  // Shuffle, so that the next eviction takes a random older entry.
  size_t j = random_.Next();
  // After Append, size_ is at least 1, so the modulo never divides by zero. The entry moved to the
  // end is the next one evicted.
  if (j >= size_) {
    j %= size_;
  }
  std::swap(entries_[j], entries_[size_ - 1]);
  ++stats_->count;
  stats_->size_in_bytes += slot_size;
  ++stats_->cumulative_count;
  stats_->cumulative_size_in_bytes += slot_size;
  // The fill covers the whole slot_size, not just the requested size.
  if (zap_on_quarantine_) {
    std::memset(slot, 0xCD, slot_size);
  }
  if (!cache_) {
    lock_.Release();
  }
}

void QuarantineBranch::Append(QuarantineEntry entry) {
  if (size_ == capacity_) {
    // Capacity doubles from 16 (16, 32, 64, …). The new array comes from the internal root, and
    // the old one is copied and freed.
    const size_t grown = capacity_ ? capacity_ * 2 : 16;
    auto* storage = static_cast<QuarantineEntry*>(
        GetInternalAllocatorRoot()->Allocate(grown * sizeof(QuarantineEntry)));
    if (entries_) {
      std::memcpy(storage, entries_, size_ * sizeof(QuarantineEntry));
      AllocatorRoot::Free(entries_);
    }
    entries_ = storage;
    capacity_ = grown;
  }
  entries_[size_++] = entry;
}

// Entries [0, keep) stay. With a thread cache, indices up to kLargestCachedIndex go to the cache;
// the others count as fill misses and are freed in batches.
void QuarantineBranch::ReleaseEntries(size_t keep) {
  uintptr_t slots[kReleaseBatch];
  SlotSpan* spans[kReleaseBatch];
  size_t batch = 0;
  uint64_t released_bytes = 0;
  size_t released = 0;
  while (size_ > keep) {
    const QuarantineEntry entry = entries_[--size_];
    const size_t bytes = BucketSlotSize(entry.index);
    size_in_bytes_ -= bytes;
    released_bytes += bytes;
    ++released;
    if (cache_) {
      ++cache_->cache_fill_count;
      if (entry.index <= kLargestCachedIndex) {
        cache_->Free(reinterpret_cast<void*>(entry.slot), entry.index);
        continue;
      }
      ++cache_->cache_fill_misses;
    }
    slots[batch] = entry.slot;
    spans[batch] = root_->SlotSpanOf(entry.slot);
    if (++batch == kReleaseBatch) {
      FreeBatch(root_, slots, spans, batch);
      batch = 0;
    }
  }
  if (batch) {
    FreeBatch(root_, slots, spans, batch);
  }
  // Null before the first successful Configure.
  if (stats_) {
    stats_->size_in_bytes -= released_bytes;
    stats_->count -= released;
  }
}

void QuarantineBranch::ReleaseAll() {
  if (cache_) {
    ReleaseEntries(0);
    return;
  }
  AllocatorLockGuard guard(lock_);
  ReleaseEntries(0);
}

void QuarantineBranch::EnterScope() {
  // The check catches the depth wrapping around to zero.
  ++depth_;
  ALLOCATOR_CHECK(depth_ != 0);
}

void QuarantineBranch::LeaveScope() {
  // An unmatched leave is ignored; only the outermost leave releases the entries.
  if (depth_ == 0) {
    return;
  }
  if (--depth_ == 0) {
    ReleaseAll();
  }
}

void QuarantineBranch::Purge() {
  // With leak_on_destruction_, the quarantined slots are never freed; only the entry array is
  // released.
  if (!leak_on_destruction_) {
    ReleaseAll();
  }
  FreeStorage();
  size_ = 0;
}

void QuarantineBranch::FreeStorage() {
  AllocatorRoot::Free(entries_);
  entries_ = nullptr;
  capacity_ = 0;
}

}  // namespace base::allocator
