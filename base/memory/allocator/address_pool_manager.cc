/*
 * Hands out runs of super pages from three address pools. Each pool keeps one bit per super page,
 * guarded by that pool's own lock. AddPool registers a pool once. Reserve first tries the caller's
 * address through TryMarkAt and falls back to the first fit of FindAndMark. Release decommits the
 * range and clears its bits. first_free_hint_ keeps the rule that every super page below it is
 * marked, so searches can start there.
 */
#include "base/memory/allocator/address_pool_manager.h"

#include <algorithm>
#include <iterator>

#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/page_allocator.h"

namespace base::allocator {

// Constant-initialised, so the manager can be used before any dynamic initialiser runs; as a
// friend it can reach the private constructor.
struct AddressPoolManagerStorage {
  static constinit AddressPoolManager instance;
};
constinit AddressPoolManager AddressPoolManagerStorage::instance;

void AddressPool::Initialize(uintptr_t base, size_t size) {
  // Zero is refused because a zero base_ is what IsRegistered reads as an unregistered pool.
  ALLOCATOR_CHECK(base != 0);
  ALLOCATOR_CHECK((base & kSuperPageOffsetMask) == 0);
  ALLOCATOR_CHECK((size & kSuperPageOffsetMask) == 0);
  ALLOCATOR_CHECK(size < kPoolSize + kSuperPageSize);
  AllocatorLockGuard guard(lock_);
  ALLOCATOR_CHECK(size / kSuperPageSize <= kSuperPagesPerPool);
  total_super_pages_ = size / kSuperPageSize;
  std::fill(std::begin(bitmap_), std::end(bitmap_), 0);
  first_free_hint_ = 0;
  base_ = base;
}

bool AddressPool::TestBit(size_t index) const {
  ALLOCATOR_CHECK(index < kSuperPagesPerPool);
  return (bitmap_[index / 64] >> (index % 64)) & 1;
}

// Callers hold lock_; each bit index is range-checked, so a run past the bitmap stops the process
// instead of writing past the array.
void AddressPool::SetBits(size_t first, size_t count, bool value) {
  for (size_t i = first; i < first + count; ++i) {
    ALLOCATOR_CHECK(i < kSuperPagesPerPool);
    uint64_t bit = uint64_t{1} << (i % 64);
    if (value) {
      bitmap_[i / 64] |= bit;
    } else {
      bitmap_[i / 64] &= ~bit;
    }
  }
}

bool AddressPool::IsMarkedForTesting(size_t index) const {
  return TestBit(index);
}

bool AddressPool::TryMarkAt(uintptr_t address, size_t size) {
  AllocatorLockGuard guard(lock_);
  if (address < base_ || (address & kSuperPageOffsetMask) != 0) {
    return false;
  }
  size_t first = (address - base_) / kSuperPageSize;
  size_t count = size / kSuperPageSize;
  // The second test catches wrap-around. In a pool of 16, page 15 with two super pages gives 17
  // and is refused.
  if (first + count > total_super_pages_ || first + count < first) {
    return false;
  }
  for (size_t i = first; i < first + count; ++i) {
    if (TestBit(i)) {
      return false;
    }
  }
  SetBits(first, count, true);
  return true;
}

uintptr_t AddressPool::FindAndMark(size_t size) {
  const size_t count = size / kSuperPageSize;
  AllocatorLockGuard guard(lock_);
  size_t candidate = first_free_hint_;
  // Bits below scanned are already known to be clear, so a window that slides forward never
  // rechecks them.
  size_t scanned = candidate;
  for (;;) {
    if (candidate + count > total_super_pages_) {
      return 0;
    }
    const size_t end = candidate + count;
    bool clear = true;
    // A used page pushes candidate just past it and the scan goes on, so candidate ends up past
    // the last used page in the window. The hint follows only while it sits on a used page: hint 5
    // with pages 5 to 7 used moves both to 8.
    for (size_t i = std::max(scanned, candidate); i < end; ++i) {
      if (TestBit(i)) {
        clear = false;
        candidate = i + 1;
        if (i == first_free_hint_) {
          first_free_hint_ = i + 1;
        }
      }
    }
    scanned = end;
    if (clear) {
      SetBits(candidate, count, true);
      // Otherwise free pages may lie between the hint and candidate, so the hint stays where it
      // is.
      if (candidate == first_free_hint_) {
        first_free_hint_ = candidate + count;
      }
      return base_ + candidate * kSuperPageSize;
    }
  }
}

void AddressPool::Release(uintptr_t address, size_t size) {
  // The decommit comes before the bits are cleared, so the range cannot be handed out again while
  // it is still being decommitted.
  DecommitSystemPages(reinterpret_cast<void*>(address), size);
  AllocatorLockGuard guard(lock_);
  ALLOCATOR_CHECK(address >= base_);
  size_t first = (address - base_) / kSuperPageSize;
  SetBits(first, size / kSuperPageSize, false);
  first_free_hint_ = std::min(first_free_hint_, first);
}

AddressPoolManager& AddressPoolManager::GetInstance() {
  return AddressPoolManagerStorage::instance;
}

AddressPool& AddressPoolManager::GetPool(unsigned index) {
  ALLOCATOR_CHECK(index >= 1 && index <= 3);
  return pools_[index - 1];
}

void AddressPoolManager::AddPool(unsigned index, uintptr_t base, size_t size) {
  AddressPool& pool = GetPool(index);
  ALLOCATOR_CHECK(!pool.IsRegistered());
  pool.Initialize(base, size);
}

uintptr_t AddressPoolManager::Reserve(unsigned index, uintptr_t requested,
                                      size_t size) {
  AddressPool& pool = GetPool(index);
  if (requested && pool.TryMarkAt(requested, size)) {
    return requested;
  }
  return pool.FindAndMark(size);
}

void AddressPoolManager::Release(unsigned index, uintptr_t address,
                                 size_t size) {
  GetPool(index).Release(address, size);
}

}  // namespace base::allocator
