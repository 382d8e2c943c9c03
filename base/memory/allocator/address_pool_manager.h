#ifndef BASE_MEMORY_ALLOCATOR_ADDRESS_POOL_MANAGER_H_
#define BASE_MEMORY_ALLOCATOR_ADDRESS_POOL_MANAGER_H_

// Address pools: 16 GiB regions, reserved inaccessible once, out of which
// the allocator takes 2 MiB super pages (one at a time for slot spans, runs
// of them for direct maps). Each pool keeps one bit per super page under its
// own lock; no pool operation takes a root lock. Pool 1 is the regular pool,
// 2 the reference-counted pool, 3 the configurable pool. Bad indexes and
// misaligned or repeated registration stop the process.

#include <cstddef>
#include <cstdint>

#include "base/memory/allocator/allocator_constants.h"
#include "base/memory/allocator/allocator_lock.h"

namespace base::allocator {

class AddressPool {
 public:
  constexpr AddressPool() = default;
  AddressPool(const AddressPool&) = delete;
  AddressPool& operator=(const AddressPool&) = delete;

  // `base` and `size` must be multiples of 2 MiB, size below 16 GiB + 2 MiB.
  void Initialize(uintptr_t base, size_t size);

  // Marks the super pages of [address, address + size) when all lie in the
  // pool and are free.
  bool TryMarkAt(uintptr_t address, size_t size);
  // First fit; 0 when no run of free super pages is long enough.
  uintptr_t FindAndMark(size_t size);
  // Decommits the range and makes its super pages free again.
  void Release(uintptr_t address, size_t size);

  bool IsRegistered() const { return base_ != 0; }
  uintptr_t base() const { return base_; }
  size_t total_super_pages() const { return total_super_pages_; }
  size_t first_free_hint() const { return first_free_hint_; }
  bool IsMarkedForTesting(size_t index) const;

 private:
  bool TestBit(size_t index) const;
  void SetBits(size_t first, size_t count, bool value);

  AllocatorLock lock_;
  uint64_t bitmap_[kSuperPagesPerPool / 64] = {};
  size_t first_free_hint_ = 0;
  size_t total_super_pages_ = 0;
  uintptr_t base_ = 0;
};

class AddressPoolManager {
 public:
  static AddressPoolManager& GetInstance();

  // Registers pool `index` (1..3); a pool registers once.
  void AddPool(unsigned index, uintptr_t base, size_t size);
  // At `requested` when that range is free, else at the first fit; 0 when
  // the pool has no room.
  uintptr_t Reserve(unsigned index, uintptr_t requested, size_t size);
  void Release(unsigned index, uintptr_t address, size_t size);

  AddressPool& GetPool(unsigned index);

 private:
  constexpr AddressPoolManager() = default;
  friend struct AddressPoolManagerStorage;

  AddressPool pools_[3];
};

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_ADDRESS_POOL_MANAGER_H_
