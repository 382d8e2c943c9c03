#ifndef BASE_MEMORY_ALLOCATOR_SLOT_LOOKUP_H_
#define BASE_MEMORY_ALLOCATOR_SLOT_LOOKUP_H_

// Finding the heap slot that holds an address, from the allocator's own
// metadata only: the pool's super-page offset table, the partition page
// entries and the bucket's reciprocal. Neither lookup locks or allocates,
// so guarded pointers may call them on every copy and every step of
// arithmetic. The address must lie in the pool named; a pool number other
// than 1, 2 or 3 stops the process.

#include <cstddef>
#include <cstdint>

namespace base::allocator {

struct SlotStartAndSize {
  uintptr_t start;
  size_t size;
};

SlotStartAndSize FindSlotSpanInPool(uintptr_t address, unsigned pool);

// Whether `moved`, derived from `pointer` (in the reference-counted pool),
// left the usable part of `pointer`'s slot. One past the usable end counts
// as inside.
bool IsPointerOutsideSlot(uintptr_t pointer, uintptr_t moved);

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_SLOT_LOOKUP_H_
