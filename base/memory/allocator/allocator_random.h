#ifndef BASE_MEMORY_ALLOCATOR_ALLOCATOR_RANDOM_H_
#define BASE_MEMORY_ALLOCATOR_ALLOCATOR_RANDOM_H_

// The allocator's own random source: an xorshift128+ generator seeded from
// the system's process generator (ProcessPrng of bcryptprimitives.dll). It
// is not for cryptographic use; it spreads reservations over the address
// space. Nothing here allocates or takes a lock that could.

#include <cstddef>
#include <cstdint>

namespace base::allocator {

// Two 64-bit words of xorshift128+ state.
struct AllocatorRandom {
  uint64_t s0 = 0;
  uint64_t s1 = 0;

  // s0, then s1, from the process generator.
  void Seed();
  // Advances the state and returns the upper half of the new sum.
  uint32_t Next();
};

// Fills `buffer` from ProcessPrng, resolved once. A missing DLL or function,
// or a failing call, stops the process: there is no fallback source.
void GetProcessPrngBytes(void* buffer, size_t length);

// Next value of the process-wide generator, seeded on first use.
uint32_t NextGlobalAllocatorRandom();

// A 64 KiB-aligned address from 2 GiB up to 2 GiB + 2^47 - 64 KiB, drawn
// from the process-wide generator: where a reservation should try to land.
uintptr_t RandomReservationHint();

// Calls the run-time library's installed new-handler with `size`; false when
// there is none or it reports that nothing was freed.
bool CallNewHandler(size_t size);

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_ALLOCATOR_RANDOM_H_
