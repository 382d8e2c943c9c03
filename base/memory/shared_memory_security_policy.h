#ifndef BASE_MEMORY_SHARED_MEMORY_SECURITY_POLICY_H_
#define BASE_MEMORY_SHARED_MEMORY_SECURITY_POLICY_H_

// One process-wide budget of address space for shared-memory mappings:
// every mapping reserves its size (rounded up to the allocation
// granularity) before mapping and gives it back when unmapped, and the
// total never exceeds 32 GiB - 1.

#include <cstddef>

namespace base {

// False, leaving the total unchanged, when the reservation would exceed the
// budget.
bool AcquireSharedMemoryReservation(size_t size);
void ReleaseSharedMemoryReservation(size_t size);

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_SECURITY_POLICY_H_
