/*
 * Maps PageAccess kinds to Windows protections and reserves, commits, decommits, discards and
 * releases address space through VirtualAlloc and VirtualFree. Every commit goes through
 * VirtualAllocWithCommitRetry, which repeats only commit-shortage errors, and only while the
 * process-wide retry switch is on. SystemAllocPages makes one reservation and stores each
 * failure's Windows error in an atomic that GetLastReservationError reads. ReservePagesAligned
 * builds on it: it first tries three congruent addresses, then over-reserves, releases, and
 * reserves the aligned part again. A failing release, a failing discard, or a failed decommit that
 * leaves a non-zero error stops the process.
 */
#include "base/memory/allocator/page_allocator.h"

#include <atomic>

#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/allocator_random.h"
#include "base/process/memory.h"

namespace base::allocator {

namespace {

// Each failed attempt, the last one included, is followed by one sleep, so a commit that keeps
// failing gives up after 25 calls and 1250 ms of sleeping.
constexpr int kCommitAttempts = 25;
constexpr DWORD kCommitRetryDelayMs = 50;

// Read with relaxed order on every commit, so a change made by SetRetryOnCommitFailure reaches
// other threads without any ordering against their allocations.
std::atomic<bool> g_retry_on_commit_failure{false};
std::atomic<uint32_t> g_last_reservation_error{0};

// The protected, tagged and will-JIT-later kinds get the same Windows protection as their plain
// kinds. The crash after the switch catches a value outside the enum, such as one produced by a
// cast.
DWORD ProtectionOf(PageAccess access) {
  switch (access) {
    case PageAccess::kInaccessible:
    case PageAccess::kInaccessibleWillJitLater:
      return PAGE_NOACCESS;
    case PageAccess::kRead:
      return PAGE_READONLY;
    case PageAccess::kReadWrite:
    case PageAccess::kReadWriteTagged:
      return PAGE_READWRITE;
    case PageAccess::kReadExecute:
    case PageAccess::kReadExecuteProtected:
      return PAGE_EXECUTE_READ;
    case PageAccess::kReadWriteExecute:
    case PageAccess::kReadWriteExecuteProtected:
      return PAGE_EXECUTE_READWRITE;
  }
  IMMEDIATE_CRASH();
}

bool IsInaccessible(PageAccess access) {
  return ProtectionOf(access) == PAGE_NOACCESS;
}

// These errors count as a shortage of commit charge that may pass. Any other error ends the retry
// loop after a single call.
bool IsCommitShortage(DWORD error) {
  return error == ERROR_NOT_ENOUGH_MEMORY ||
         error == ERROR_COMMITMENT_MINIMUM || error == ERROR_PAGEFILE_QUOTA ||
         error == ERROR_COMMITMENT_LIMIT;
}

void RecordReservationError() {
  g_last_reservation_error.exchange(GetLastError());
}

// A size of 0 with MEM_RELEASE frees the whole reservation that starts at `address`, so `address`
// must be a reservation's base.
void ReleaseOrStop(void* address) {
  ALLOCATOR_CHECK(VirtualFree(address, 0, MEM_RELEASE));
}

}  // namespace

void SetRetryOnCommitFailure(bool on) {
  g_retry_on_commit_failure.store(on, std::memory_order_relaxed);
}

void* VirtualAllocWithCommitRetry(void* address, size_t size,
                                  DWORD allocation_type, DWORD protection) {
  // A single call is enough when nothing is committed (PAGE_NOACCESS or no MEM_COMMIT) or when the
  // switch is off.
  if (protection == PAGE_NOACCESS || !(allocation_type & MEM_COMMIT) ||
      !g_retry_on_commit_failure.load(std::memory_order_relaxed)) {
    return internal::PageAllocatorVirtualAlloc(address, size, allocation_type,
                                               protection);
  }
  for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
    void* result = internal::PageAllocatorVirtualAlloc(
        address, size, allocation_type, protection);
    if (result) {
      return result;
    }
    // Read straight after the failed call, before the sleep can overwrite the thread's error.
    DWORD error = GetLastError();
    if (!IsCommitShortage(error)) {
      return nullptr;
    }
    internal::PageAllocatorSleep(kCommitRetryDelayMs);
    // The sleep may have changed the thread's error; callers read it.
    SetLastError(error);
  }
  return nullptr;
}

void* SystemAllocPages(void* hint, size_t length, PageAccess access) {
  DWORD protection = ProtectionOf(access);
  // Inaccessible kinds only reserve; every other kind reserves and commits in one call.
  DWORD type = IsInaccessible(access) ? MEM_RESERVE : MEM_RESERVE | MEM_COMMIT;
  void* result = VirtualAllocWithCommitRetry(hint, length, type, protection);
  if (result) {
    return result;
  }
  // The error stays recorded even if the unhinted retry below succeeds, so GetLastReservationError
  // reports the latest failure rather than the latest reservation's outcome.
  RecordReservationError();
  // A refused hint is returned as null at once, so that ReservePagesAligned can pick another
  // address itself.
  if (hint) {
    return nullptr;
  }
  result = VirtualAllocWithCommitRetry(nullptr, length, type, protection);
  if (!result) {
    RecordReservationError();
  }
  return result;
}

void* ReservePagesAligned(void* hint, size_t length, size_t alignment,
                          size_t offset, PageAccess access) {
  ALLOCATOR_CHECK(alignment >= kReservationGranularity &&
                  (alignment & (alignment - 1)) == 0 && offset < alignment);
  const uintptr_t mask = alignment - 1;
  // The first address from `h` on that is congruent to `offset`.
  auto round_up = [&](uintptr_t h) {
    // Example: with an alignment of 0x400000 and an offset of 0x30000, h = 0x12350000 has low bits
    // 0x350000, which are above the offset, so the result is 0x12000000 + 0x30000 + 0x400000 =
    // 0x12430000. h = 0x12010000 gives 0x12030000.
    uintptr_t rounded = h - (h & mask) + offset;
    return (h & mask) > offset ? rounded + alignment : rounded;
  };

  uintptr_t address = reinterpret_cast<uintptr_t>(hint);
  if (!address) {
    // Masking the random hint to the alignment and adding the offset gives an address that already
    // satisfies the congruence.
    address = (RandomReservationHint() & ~mask) + offset;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      address = round_up(RandomReservationHint());
    }
    void* p =
        SystemAllocPages(reinterpret_cast<void*>(address), length, access);
    if (p) {
      if ((reinterpret_cast<uintptr_t>(p) & mask) == offset) {
        return p;
      }
      ReleaseOrStop(p);
    } else if (!address) {
      return nullptr;
    }
  }

  // Reserve enough to contain an aligned region, then keep only that.
  const size_t padded = length + alignment - kReservationGranularity;
  // Reservations start on 64 KiB boundaries, so the next congruent address lies at most alignment
  // minus 64 KiB past the start, which leaves `length` bytes after it. Example: 1 MiB at 4 MiB
  // alignment reserves 5 MiB - 64 KiB. The check catches wrap-around.
  ALLOCATOR_CHECK(padded >= length);
  const DWORD protection = ProtectionOf(access);
  const DWORD type =
      IsInaccessible(access) ? MEM_RESERVE : MEM_RESERVE | MEM_COMMIT;
  for (;;) {
    void* p = SystemAllocPages(nullptr, padded, access);
    if (!p) {
      return nullptr;
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(p);
    uintptr_t aligned = round_up(start);
    // Only when alignment equals the granularity is `padded` equal to `length`, so that is the
    // only case where the padded reservation can be kept as it is.
    if (aligned == start && alignment == kReservationGranularity) {
      return p;
    }
    // A reservation cannot be released in part, so the whole padded region is given back and just
    // the aligned part is reserved again. The loop runs until that succeeds or a padded
    // reservation fails.
    ReleaseOrStop(p);
    void* r = VirtualAllocWithCommitRetry(reinterpret_cast<void*>(aligned),
                                          length, type, protection);
    if (r) {
      return r;
    }
    // Another thread mapped into the hole between release and reservation.
    RecordReservationError();
  }
}

void* ReservePages(size_t length, size_t alignment, PageAccess access) {
  return ReservePagesAligned(nullptr, length, alignment, 0, access);
}

bool SetSystemPagesAccess(void* address, size_t length, PageAccess access) {
  if (IsInaccessible(access)) {
    if (VirtualFree(address, length, MEM_DECOMMIT)) {
      return true;
    }
    // A decommit failure is tolerated only when Windows left no error, and it is then reported as
    // false.
    ALLOCATOR_CHECK(GetLastError() == 0);
    return false;
  }
  if (VirtualAllocWithCommitRetry(address, length, MEM_COMMIT,
                                  ProtectionOf(access))) {
    return true;
  }
  DWORD error = GetLastError();
  // Only these two errors become an out-of-memory termination that reports `length`. Every other
  // commit failure crashes.
  if (error == ERROR_COMMITMENT_MINIMUM || error == ERROR_COMMITMENT_LIMIT) {
    TerminateForOutOfMemoryAfterHook(length);
  }
  IMMEDIATE_CRASH();
}

bool TrySetSystemPagesAccess(void* address, size_t length, PageAccess access) {
  DWORD protection = ProtectionOf(access);
  if (protection == PAGE_NOACCESS) {
    return VirtualFree(address, length, MEM_DECOMMIT) != 0;
  }
  return VirtualAllocWithCommitRetry(address, length, MEM_COMMIT, protection) !=
         nullptr;
}

void DecommitSystemPages(void* address, size_t length) {
  // As in SetSystemPagesAccess, only a failure that leaves the error at 0 is allowed to pass.
  if (!VirtualFree(address, length, MEM_DECOMMIT)) {
    ALLOCATOR_CHECK(GetLastError() == 0);
  }
}

void DiscardSystemPages(void* address, size_t length) {
  // Missing from some systems (and from Wine), so looked up at run time.
  using DiscardFunction = DWORD(WINAPI*)(PVOID, SIZE_T);
  // A function-local static, so the lookup runs once and later calls reuse its result, null
  // included.
  static const DiscardFunction discard =
      reinterpret_cast<DiscardFunction>(reinterpret_cast<void*>(GetProcAddress(
          GetModuleHandleW(L"kernel32.dll"), "DiscardVirtualMemory")));
  if (discard && discard(address, length) == ERROR_SUCCESS) {
    return;
  }
  // MEM_RESET is the fallback when the function is missing or returns an error. A failed reset
  // stops the process.
  ALLOCATOR_CHECK(VirtualAlloc(address, length, MEM_RESET, PAGE_READWRITE));
}

uint32_t GetLastReservationError() { return g_last_reservation_error.load(); }

}  // namespace base::allocator
