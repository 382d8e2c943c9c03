#ifndef BASE_MEMORY_ALLOCATOR_PAGE_ALLOCATOR_H_
#define BASE_MEMORY_ALLOCATOR_PAGE_ALLOCATOR_H_

// The lowest layer of the allocator and the only code that asks Windows for
// address space and commit charge. Reservations land at random addresses;
// commits that fail for lack of commit charge are retried (25 attempts 50 ms
// apart) once SetRetryOnCommitFailure(true) has been called. A failing
// decommit, discard or release is a broken invariant and stops the process;
// a reservation that cannot be had returns null with the Windows error kept
// for GetLastReservationError.

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace base::allocator {

inline constexpr size_t kSystemPageSize = 4096;
// Windows places every reservation on this boundary.
inline constexpr size_t kReservationGranularity = 64 * 1024;

// What a range of pages may be used for.
enum class PageAccess : uint32_t {
  kInaccessible = 0,
  kInaccessibleWillJitLater = 1,
  kRead = 2,
  kReadWrite = 3,
  kReadWriteTagged = 4,
  kReadExecute = 5,
  kReadExecuteProtected = 6,
  kReadWriteExecute = 7,
  kReadWriteExecuteProtected = 8,
};

void SetRetryOnCommitFailure(bool on);

// VirtualAlloc, retried while the system is short of commit charge.
void* VirtualAllocWithCommitRetry(void* address, size_t size,
                                  DWORD allocation_type, DWORD protection);

// One reservation, committed for accessible kinds. Without a hint a failed
// reservation is tried once more.
void* SystemAllocPages(void* hint, size_t length, PageAccess access);

// `length` bytes at an address congruent to `offset` modulo `alignment` (a
// power of two of at least 64 KiB; offset below it).
void* ReservePagesAligned(void* hint, size_t length, size_t alignment,
                          size_t offset, PageAccess access);
void* ReservePages(size_t length, size_t alignment, PageAccess access);

// Commits with the kind's protection, or decommits for inaccessible kinds.
// A commit that fails for lack of commit charge ends the process as out of
// memory; any other failure stops it.
bool SetSystemPagesAccess(void* address, size_t length, PageAccess access);
// The same, reporting failure instead of stopping.
bool TrySetSystemPagesAccess(void* address, size_t length, PageAccess access);

void DecommitSystemPages(void* address, size_t length);
// The pages stay committed; their contents become undefined.
void DiscardSystemPages(void* address, size_t length);

// The Windows error of the latest failed reservation, 0 when none failed.
uint32_t GetLastReservationError();

namespace internal {

// The system calls that the commit retries depend on: VirtualAlloc and
// Sleep. Alone in page_allocator_system.cc so that a test program can make
// reservations and commits fail at link time, with no indirect call on the
// shipped programs' path.
LPVOID PageAllocatorVirtualAlloc(LPVOID address, SIZE_T size, DWORD type,
                                 DWORD protection);
void PageAllocatorSleep(DWORD milliseconds);

}  // namespace internal

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_PAGE_ALLOCATOR_H_
