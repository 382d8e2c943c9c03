/*
 * Implements the reference word operations without a lock. Each entry point finds the slot holding
 * an address in the reference-counted pool, locates its word, and changes it with one atomic add
 * or subtract. The Release that drops the last reference of a freed slot completes the free,
 * either into a quarantine branch or straight back to the root.
 */
#include "base/memory/allocator/slot_ref_count.h"

#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/allocator_root.h"
#include "base/memory/allocator/slot_lookup.h"
#include "base/memory/allocator/thread_cache.h"

namespace base::allocator {

namespace {

constexpr uint32_t kAllocated = 1;
constexpr uint32_t kOneReference = 2;
constexpr uint32_t kQuarantineOnRelease = 0x80000000u;
constexpr uint32_t kReferenceMask = 0x7FFFFFFEu;
constexpr uint32_t kMaxReferences = 0x3FFFFFFEu;

std::atomic<uint32_t>* WordOfAddress(uintptr_t address) {
  const SlotStartAndSize slot = FindSlotSpanInPool(address, kRefCountedPool);
  return SlotRefWordOf(slot.start, slot.size);
}

}  // namespace

std::atomic<uint32_t>* SlotRefWordOf(uintptr_t slot, size_t slot_size) {
  constexpr uintptr_t kPage = 4096;
  // A slot off a page boundary keeps its word in its own last 4 bytes. A page-aligned one uses an
  // 8-byte stride in the page at 0x2000 of its super page, which ReserveNewSuperPage opens when
  // the root keeps reference counts.
  if (slot & (kPage - 1)) {
    return reinterpret_cast<std::atomic<uint32_t>*>(slot + slot_size - 4);
  }
  const uintptr_t super_page = slot & ~kSuperPageOffsetMask;
  return reinterpret_cast<std::atomic<uint32_t>*>(super_page + 0x2000 +
                                                  8 * ((slot / kPage) % 512));
}

void SlotRefCount::Acquire(uintptr_t address) {
  const uint32_t old = WordOfAddress(address)->fetch_add(
      kOneReference, std::memory_order_relaxed);
  ALLOCATOR_CHECK((old & kReferenceMask) != kMaxReferences);
}

void SlotRefCount::Release(uintptr_t address) {
  const SlotStartAndSize slot = FindSlotSpanInPool(address, kRefCountedPool);
  // acq_rel, so that the thread that frees the slot sees what other holders wrote before they let
  // go.
  const uint32_t old =
      SlotRefWordOf(slot.start, slot.size)
          ->fetch_sub(kOneReference, std::memory_order_acq_rel);
  // Only an old word of exactly one reference with bit 0 clear gets past. For example, old 3
  // (still allocated, one reference) returns here, while old 2 goes on to free the slot.
  if ((old & ~kQuarantineOnRelease) != kOneReference) {
    return;
  }
  // The slot was freed and this was its last reference.
  SlotSpan* span = SlotSpanFromAddress(
      slot.start, GetAddressSpaceLayout().metadata_offsets[kRefCountedPool]);
  AllocatorRoot* root = span->root();
  root->ref_quarantined_bytes -= slot.size;
  --root->ref_quarantined_count;
  void* address_of_slot = reinterpret_cast<void*>(slot.start);
  if (old & kQuarantineOnRelease) {
    ThreadCache* cache =
        root->thread_cache_enabled ? GetThreadCache(root) : nullptr;
    QuarantineBranch& branch =
        cache ? cache->quarantine : root->root_quarantine_branch;
    // The bucket index is the bucket's distance from bucket 0 in the root's bucket array.
    const auto bucket = reinterpret_cast<uintptr_t>(span->bucket);
    const auto first = reinterpret_cast<uintptr_t>(root->bucket(0));
    const size_t index = (bucket - first) / sizeof(SizeBucket);
    branch.Quarantine(address_of_slot, span, index, slot.size);
    return;
  }
  AllocatorRoot::FreeNoHooks(address_of_slot, span, slot.size);
}

void SlotRefCount::CheckSameSlot(uintptr_t base, uintptr_t derived) {
  ALLOCATOR_CHECK(!IsPointerOutsideSlot(base, derived));
}

void SlotRefCount::CheckPointeeAlive(uintptr_t address) {
  if (!IsDanglingPointerCheckEnabled() || !IsInRefCountedPool(address)) {
    return;
  }
  if (!(WordOfAddress(address)->load(std::memory_order_acquire) & kAllocated)) {
    RunDanglingPointerHandler();
  }
}

bool IsDanglingPointerCheckEnabled() { return false; }

void RunDanglingPointerHandler() {}

}  // namespace base::allocator
