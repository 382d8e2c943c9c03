#ifndef BASE_MEMORY_ALLOCATOR_SLOT_REF_COUNT_H_
#define BASE_MEMORY_ALLOCATOR_SLOT_REF_COUNT_H_

// The reference word of a slot in a root with slot reference counts: bit 0
// marks the slot allocated, bits 1-30 count the guarded pointers to it
// (2 per reference), bit 31 is reserved for handing the slot to a
// quarantine. A slot freed while references remain stays allocated until
// the last Release frees it; only that Release's thread frees it, so the
// slot goes back exactly once. Words change only atomically, without lock.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/memory/allocator/address_space.h"

namespace base::allocator {

// The word of the slot starting at `slot`: the slot's last 4 bytes, or, for
// a slot on a 4 KiB boundary, its place in the super page's word page.
std::atomic<uint32_t>* SlotRefWordOf(uintptr_t slot, size_t slot_size);

// Whether `address` lies in the reference-counted pool.
inline bool IsInRefCountedPool(uintptr_t address) {
  return (address & kPoolBaseMask) ==
         GetAddressSpaceLayout().ref_counted_pool_base;
}

class SlotRefCount {
 public:
  // `address` lies in the reference-counted pool.
  static void Acquire(uintptr_t address);
  static void Release(uintptr_t address);
  // Stops unless `derived` lies in `base`'s slot (one past the usable end
  // included).
  static void CheckSameSlot(uintptr_t base, uintptr_t derived);
  // With the dangling-pointer check on, runs the handler for a freed slot.
  static void CheckPointeeAlive(uintptr_t address);
};

// Nothing in the program switches the check on.
bool IsDanglingPointerCheckEnabled();
void RunDanglingPointerHandler();

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_SLOT_REF_COUNT_H_
