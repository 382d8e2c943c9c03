/*
 * Builds the main root lazily in static storage and serves the dispatch table's allocate,
 * reallocate and free entries from it. Small requests to a root without thread caches, reference
 * counts or a bucket distribution take an inline path. It picks the bucket from the raw size, pops
 * the active span's freelist head under the root lock, then adds to allocated_bytes and its
 * maximum after releasing the lock. Frees of regular-pool slots whose owner has none of those
 * features push onto the span's freelist in the same way. Every other case, and each slow path,
 * goes to the root's general calls.
 */
#include "base/memory/allocator/main_partition.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "base/memory/allocator/address_space.h"
#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/freelist_entry.h"
#include "base/memory/allocator/slot_span.h"
#include "base/process/memory.h"

namespace base::allocator {

namespace {

// Checked calls end the process on failure; the unchecked variant adds kAllocReturnNull so that
// failures return null instead.
constexpr unsigned kChecked = kAllocNoHooks;
constexpr unsigned kUnchecked = kAllocNoHooks | kAllocReturnNull;
// The largest alignment MainFreeWithSizeHint accepts, 1 MiB.
constexpr size_t kMaxAlignment = size_t{1} << 20;

// Zero-initialized static storage: usable before any start-up code runs.
alignas(AllocatorRoot) unsigned char g_main_root_storage[sizeof(AllocatorRoot)];
// Published with a release store only after the root is constructed. MainRoot's acquire load
// therefore never sees a half-built root.
std::atomic<AllocatorRoot*> g_main_root{nullptr};
// A one-byte spin lock. It guards creation, since the root's own lock does not exist until the
// root does.
std::atomic<uint8_t> g_main_root_spin{0};

AllocatorRoot* MainRoot() {
  AllocatorRoot* root = g_main_root.load(std::memory_order_acquire);
  // Only the first callers reach CreateMainAllocatorRoot; later ones get the published pointer.
  return root ? root : CreateMainAllocatorRoot();
}

SlotSpan* SpanOf(void* address) {
  const auto value = reinterpret_cast<uintptr_t>(address);
  const unsigned pool = PoolOf(value);
  // Pool 0 means the address belongs to no pool, and that stops the process.
  ALLOCATOR_CHECK(pool != 0);
  return SlotSpanFromAddress(value,
                             GetAddressSpaceLayout().metadata_offsets[pool]);
}

// The operations below carry their own copy of the common allocation and
// free paths, so that the common path calls nothing but the lock; the
// general paths of the root serve everything else (thread caches,
// reference words, zeroing, other pools) and every slow path.

inline SlotSpan* SlotSpanFromAddressInline(uintptr_t address,
                                           uint64_t metadata_offset) {
  // Goes from the super page start plus the pool's metadata offset to the entry array, then
  // indexes it by the partition page number within the super page.
  auto* entry =
      reinterpret_cast<PartitionPageEntry*>((address & ~kSuperPageOffsetMask) +
                                            metadata_offset) +
      ((address >> kPartitionPageShift) & (kPartitionPagesPerSuperPage - 1));
  // The entry's offset counts back to the span's first entry. For example, an address in partition
  // page 5 of a span starting at page 3 holds offset 2.
  return (entry - (entry->offset & PartitionPageEntry::kOffsetMask))->span();
}

inline AllocatorRoot* RootOfMetadataPage(const SlotSpan* span) {
  const uintptr_t page =
      reinterpret_cast<uintptr_t>(span) & ~(kMetadataPageSize - 1);
  // The first word of each metadata page holds its root pointer.
  return *reinterpret_cast<AllocatorRoot* const*>(page);
}

inline bool HasValidRoot(const SlotSpan* span) {
  const AllocatorRoot* root = RootOfMetadataPage(span);
  // A valid root stores, as its cookie, the complement of its own address.
  return root &&
         (reinterpret_cast<uint64_t>(root) ^ root->cookie) == ~uint64_t{0};
}

// Pops the head of `span`'s freelist; root lock held. The checks are those
// of DecodeFreelistNext, which also makes the stop when one fails.
inline void* PopFreelistHead(AllocatorRoot* root, SlotSpan* span) {
  auto* entry = static_cast<FreelistEntry*>(span->freelist_head);
  const uint64_t next = entry->next;
  const uint64_t shadow = entry->shadow;
  uintptr_t address = 0;
  // A zero word ends the list, and the head becomes null.
  if (next != 0) {
    const uint64_t swapped = __builtin_bswap64(next);
    // The root's own copies of the pool base and mask replace the lookup that PoolBitsOf does.
    address = root->pool_base | swapped;
    const auto entry_address = reinterpret_cast<uintptr_t>(entry);
    // These are the four checks of DecodeFreelistNext, in the same terms: base bits set, first
    // partition page, other super page, and shadow not the complement.
    if ((swapped & root->pool_base_mask) != 0 ||
        (address & (kSuperPageOffsetMask & ~(kPartitionPageSize - 1))) == 0 ||
        (address ^ entry_address) > kSuperPageOffsetMask ||
        (next ^ shadow) != ~uint64_t{0}) {
      address = DecodeFreelistNext(entry_address, next, shadow,
                                   span->bucket->slot_size);
    }
  }
  span->freelist_head = reinterpret_cast<void*>(address);
  span->set_num_allocated_slots(span->num_allocated_slots() + 1);
  // The popped entry is the slot handed out; its two words are left as they were.
  return entry;
}

void* MainAllocateWithFlags(size_t size, unsigned flags) {
  AllocatorRoot* root = MainRoot();
  // The extra byte for size 0 gives each zero-byte request a slot of its own. A size near SIZE_MAX
  // wraps raw below size, and the check below catches that.
  const size_t raw = size + root->extras + (size == 0 ? 1 : 0);
  // Any root feature, an overflowing size or a size beyond the buckets sends the request to the
  // general path, which serves everything.
  if (root->thread_cache_enabled || root->slot_ref_counts ||
      root->bucket_distribution != 0 || raw < size || raw > kMaxBucketedSize) {
    bool is_new;
    return root->AllocateWithFlags(size, flags, &is_new);
  }
  // Distribution 0 is the only one the fast path allows. Example: 100 bytes with no extras gives
  // raw 100 and a 112-byte slot.
  SizeBucket* bucket = &root->buckets[BucketIndexForSize(raw, 0)];
  root->lock.Acquire();
  // The lock is taken before the active head is read, because other allocations and frees change
  // it.
  SlotSpan* span = bucket->active_head;
  void* slot;
  if (span->freelist_head) {
    ALLOCATOR_CHECK(HasValidRoot(span));
    slot = PopFreelistHead(root, span);
  } else {
    bool is_new;
    // Refills or replaces the active span, updating span to the one that supplied the slot; a null
    // result is only possible for unchecked flags.
    slot = SizeBucket::AllocateSlowPath(bucket, root, flags, raw,
                                        kPartitionPageSize, &span, &is_new);
    if (!slot) {
      root->lock.Release();
      return nullptr;
    }
    ALLOCATOR_CHECK(HasValidRoot(span));
  }
  // Spans that keep a raw size record the requested size plus extras rather than the slot size.
  if (span->stores_raw_size()) {
    span->raw_size() = raw;
  }
  // Read before releasing the lock, while the span cannot change under it.
  const size_t slot_size = span->bucket->slot_size;
  root->lock.Release();
  // The counter counts whole slots, not requested bytes, and is updated outside the lock.
  const uint64_t allocated = root->allocated_bytes += slot_size;
  if (allocated > root->max_allocated_bytes.load(std::memory_order_relaxed)) {
    // Taken only when the new total seems to pass the maximum, so the common case does one relaxed
    // load.
    RaiseMax(root->max_allocated_bytes, allocated);
  }
  return slot;
}

void* MainAllocate(size_t size) {
  return MainAllocateWithFlags(size, kChecked);
}

void* MainAllocateUnchecked(size_t size) {
  return MainAllocateWithFlags(size, kUnchecked);
}

void* MainAllocateZeroedWithFlags(size_t count, size_t size, unsigned flags) {
  size_t total;
  // An overflowing count times size stops the process, for checked and unchecked calls alike.
  ALLOCATOR_CHECK(!__builtin_mul_overflow(count, size, &total));
  bool is_new;
  void* slot =
      MainRoot()->AllocateWithFlags(total, flags | kAllocZeroFill, &is_new);
  // A reused slot may hold old data, so it is cleared here over its whole usable size; a new slot
  // is left to the root.
  if (slot && !is_new) {
    std::memset(slot, 0, AllocatorRoot::UsableSize(slot));
  }
  return slot;
}

void* MainAllocateZeroed(size_t count, size_t size) {
  return MainAllocateZeroedWithFlags(count, size, kChecked);
}

void* MainAllocateZeroedUnchecked(size_t count, size_t size) {
  return MainAllocateZeroedWithFlags(count, size, kUnchecked);
}

void* MainAllocateAligned(size_t alignment, size_t size) {
  return MainRoot()->AlignedAllocateWithFlags(alignment, size, kChecked);
}

void* MainReallocateWithFlags(void* address, size_t size, unsigned flags) {
  const bool unchecked = flags & kAllocReturnNull;
  // A null address makes this a plain allocation.
  if (!address) {
    bool is_new;
    return MainRoot()->AllocateWithFlags(size, flags, &is_new);
  }
  // Size 0 frees the block and returns null.
  if (size == 0) {
    AllocatorRoot::Free(address);
    return nullptr;
  }
  // A size no direct map can hold fails at once: null for unchecked calls, otherwise an
  // out-of-memory end.
  if (size > kMaxDirectMapRawSize) {
    if (unchecked) {
      return nullptr;
    }
    TerminateForOutOfMemoryAfterHook(size);
  }
  SlotSpan* span = SpanOf(address);
  // The slot's owner may be a root other than the main one, so resizing goes through the owner.
  AllocatorRoot* owner = span->root();
  owner->lock.Acquire();
  ALLOCATOR_CHECK(AllocatorRoot::IsValidMetadataPage(span));
  // The old size is the raw size where the span keeps one, otherwise the slot size.
  const size_t old =
      span->stores_raw_size() ? span->raw_size() : span->bucket->slot_size;
  bool resized;
  if (span->bucket->is_direct_mapped()) {
    // A direct-mapped resize runs under the owner's lock, while a bucketed in-place try runs after
    // it is released.
    resized = owner->TryResizeDirectMapInPlace(span, size);
    owner->lock.Release();
  } else {
    owner->lock.Release();
    resized = owner->TryReallocInPlace(address, span, size);
  }
  if (resized) {
    return address;
  }
  bool is_new;
  // A moved block always comes from the main root, whoever owned the old one.
  void* moved = MainRoot()->AllocateWithFlags(size, flags, &is_new);
  if (!moved) {
    return nullptr;  // Only unchecked; the old block stays as it was.
  }
  // Copies no more than the old usable bytes, which are the old size less the owner's extras, and
  // no more than the new size.
  std::memcpy(moved, address, std::min(size, old - owner->extras));
  AllocatorRoot::Free(address);
  return moved;
}

void* MainReallocate(void* address, size_t size) {
  return MainReallocateWithFlags(address, size, kChecked);
}

void* MainReallocateUnchecked(void* address, size_t size) {
  return MainReallocateWithFlags(address, size, kUnchecked);
}

// Free of a slot in the regular pool of a root with nothing to do before
// the freelist push (no reference words, thread caches or zeroing), which
// the main root is; anything else takes the general path.
void MainFree(void* address) {
  const auto value = reinterpret_cast<uintptr_t>(address);
  const AddressSpaceLayout& layout = GetAddressSpaceLayout();
  // Null and any address outside the regular pool go to the general free.
  if (!address || (value & kPoolBaseMask) != layout.regular_pool_base) {
    AllocatorRoot::Free(address);
    return;
  }
  SlotSpan* span =
      SlotSpanFromAddressInline(value, layout.metadata_offsets[kRegularPool]);
  AllocatorRoot* owner = RootOfMetadataPage(span);
  // Also confirms that the metadata page really belongs to a root before its fields are read.
  ALLOCATOR_CHECK(HasValidRoot(span));
  // Reference words, thread caches and zeroing each need work before the push, so roots with any
  // of them take the general free.
  if (owner->slot_ref_counts || owner->thread_cache_enabled ||
      owner->zero_freed_slots) {
    AllocatorRoot::Free(address);
    return;
  }
  const size_t slot_size = span->bucket->slot_size;
  auto* entry = static_cast<FreelistEntry*>(address);
  // Clears the first word before the push. The counter drops outside the lock, just as the
  // allocation path raises it.
  entry->next = 0;
  owner->allocated_bytes -= slot_size;

  owner->lock.Acquire();
  // Pushes the slot onto its span's freelist under the owner's lock, passing the regular pool's
  // mask.
  span->PushFreeSlot(address, kPoolBaseMask);
  owner->lock.Release();
}

// With free_uses_size_hint the size picks the slot size; checked against
// the span when free_checks_size_hint is on.
void MainFreeWithSizeHint(void* address, size_t size, size_t alignment) {
  if (!address) {
    return;
  }
  SlotSpan* span = SpanOf(address);
  AllocatorRoot* owner = span->root();
  // Without the option, neither size nor alignment is looked at.
  if (!owner->free_uses_size_hint) {
    AllocatorRoot::Free(address);
    return;
  }
  if (alignment != 0) {
    // A nonzero alignment must be a power of two no larger than kMaxAlignment, or the process
    // stops.
    ALLOCATOR_CHECK((alignment & (alignment - 1)) == 0 &&
                    alignment <= kMaxAlignment);
    if (alignment > 16 && alignment <= kPartitionPageSize) {
      // For alignments above 16 up to a partition page, the size becomes the one the aligned
      // allocation actually requested, with extras and the zero-size byte removed.
      const size_t raw = owner->AlignedRawSize(alignment, size);
      ALLOCATOR_CHECK(raw != 0);
      const size_t adjusted = raw - owner->extras - (raw == 1 ? 1 : 0);
      ALLOCATOR_CHECK(adjusted >= size);
      size = adjusted;
    }
  }
  const size_t raw = size + owner->extras + (size == 0 ? 1 : 0);
  ALLOCATOR_CHECK(raw >= size);
  // The hint is only checked for bucketed sizes and when the owner asks for it. The span's bucket
  // must be the one the size maps to.
  if (raw <= kMaxBucketedSize && owner->free_checks_size_hint) {
    const size_t index = BucketIndexForSize(raw, owner->bucket_distribution);
    ALLOCATOR_CHECK(span->bucket == owner->bucket(index) &&
                    span->bucket->slot_size == BucketSlotSize(index));
  }
  // Whatever the checks, the free itself is the general one.
  AllocatorRoot::Free(address);
}

void MainFreeWithSize(void* address, size_t size) {
  MainFreeWithSizeHint(address, size, 0);
}

// The alignment is not used.
void MainFreeWithAlignment(void* address, size_t) {
  AllocatorRoot::Free(address);
}

void MainFreeWithSizeAndAlignment(void* address, size_t size,
                                  size_t alignment) {
  MainFreeWithSizeHint(address, size, alignment);
}

size_t MainSizeEstimate(void* address) {
  return address ? AllocatorRoot::UsableSize(address) : 0;
}

// Fills every result with a checked allocation and always reports count.
unsigned MainBatchAllocate(size_t size, void** results, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    results[i] = MainAllocate(size);
  }
  return count;
}

void MainBatchFree(void** addresses, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    MainFree(addresses[i]);
  }
}

void* MainAlignedAllocate(size_t size, size_t alignment) {
  return MainRoot()->AlignedAllocateWithFlags(alignment, size, kChecked);
}

void* MainAlignedAllocateUnchecked(size_t size, size_t alignment) {
  return MainRoot()->AlignedAllocateWithFlags(alignment, size, kUnchecked);
}

// Always allocates a new block, even when the old one would fit.
void* MainAlignedReallocateWithFlags(void* address, size_t size,
                                     size_t alignment, unsigned flags) {
  // Size 0 frees the block, even a null one, and returns null.
  if (size == 0) {
    AllocatorRoot::Free(address);
    return nullptr;
  }
  void* moved = MainRoot()->AlignedAllocateWithFlags(alignment, size, flags);
  if (!moved) {
    // On failure the old block is neither freed nor changed.
    return nullptr;
  }
  if (address) {
    // Copies no more than the old block's usable size and the new size.
    std::memcpy(moved, address,
                std::min(AllocatorRoot::UsableSize(address), size));
    AllocatorRoot::Free(address);
  }
  return moved;
}

void* MainAlignedReallocate(void* address, size_t size, size_t alignment) {
  return MainAlignedReallocateWithFlags(address, size, alignment, kChecked);
}

void* MainAlignedReallocateUnchecked(void* address, size_t size,
                                     size_t alignment) {
  return MainAlignedReallocateWithFlags(address, size, alignment, kUnchecked);
}

}  // namespace

// Both aligned_free and free go to MainFree, and the empty entries stay null. With next null, no
// later table is chained behind this one.
constinit const AllocatorDispatch g_main_partition_dispatch = {
    .allocate = &MainAllocate,
    .allocate_unchecked = &MainAllocateUnchecked,
    .allocate_zeroed = &MainAllocateZeroed,
    .allocate_zeroed_unchecked = &MainAllocateZeroedUnchecked,
    .allocate_aligned = &MainAllocateAligned,
    .reallocate = &MainReallocate,
    .reallocate_unchecked = &MainReallocateUnchecked,
    .free = &MainFree,
    .free_with_size = &MainFreeWithSize,
    .free_with_alignment = &MainFreeWithAlignment,
    .free_with_size_and_alignment = &MainFreeWithSizeAndAlignment,
    .size_estimate = &MainSizeEstimate,
    .empty12 = nullptr,
    .empty13 = nullptr,
    .batch_allocate = &MainBatchAllocate,
    .batch_free = &MainBatchFree,
    .empty16 = nullptr,
    .aligned_allocate = &MainAlignedAllocate,
    .aligned_allocate_unchecked = &MainAlignedAllocateUnchecked,
    .aligned_reallocate = &MainAlignedReallocate,
    .aligned_reallocate_unchecked = &MainAlignedReallocateUnchecked,
    .aligned_free = &MainFree,
    .next = nullptr,
};

AllocatorRoot* CreateMainAllocatorRoot() {
  uint8_t expected = 0;
  // A failed exchange writes the value it saw into expected, so expected is reset to 0 before each
  // retry.
  while (!g_main_root_spin.compare_exchange_weak(expected, 1,
                                                 std::memory_order_acquire)) {
    expected = 0;
  }
  // Checked again under the spin lock, so that when callers race, only one of them constructs the
  // root.
  AllocatorRoot* root = g_main_root.load(std::memory_order_relaxed);
  if (!root) {
    AllocatorRootOptions options;
    // Default options, built in the static storage, which is never freed or destroyed.
    root = new (g_main_root_storage) AllocatorRoot(options);
    g_main_root.store(root, std::memory_order_release);
  }
  // Released only after the root is published.
  g_main_root_spin.store(0, std::memory_order_release);
  return root;
}

AllocatorRoot* GetMainAllocatorRoot() { return MainRoot(); }

AllocatorRoot* GetAuxiliaryAllocatorRoot(size_t index) {
  // Any index above 1 stops the process.
  ALLOCATOR_CHECK(index <= 1);
  return nullptr;
}

}  // namespace base::allocator
