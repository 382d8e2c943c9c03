/*
 * Tests the page allocator. SetPageAllocatorHooksForTesting swaps its VirtualAlloc and Sleep for
 * FakeSystem's functions, which count calls and either fail every time with a chosen error or
 * refuse the first three hinted addresses. Install resets the counters before installing a hook,
 * and TearDown removes the hooks and switches commit retry off, so no case inherits another's
 * state. Tests without Install use the real system and check page states with VirtualQuery. The
 * out-of-memory test catches the termination exception with a vectored handler and jumps back with
 * setjmp and longjmp.
 */
#include "base/memory/allocator/page_allocator.h"

#include <windows.h>

#include "base/process/memory.h"
#include "base/test/seams/page_allocator_hooks.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// A VirtualAlloc that fails every call with a chosen error, counting calls
// and sleeps.
struct FakeSystem {
  // Set by each test before Install, which does not reset it.
  static inline DWORD error = 0;
  static inline int alloc_calls = 0;
  // Counts only refused hinted calls, so it stops at 3. Later hinted calls pass through to the
  // real VirtualAlloc.
  static inline int hinted_calls = 0;
  static inline int sleeps = 0;
  static inline DWORD slept_ms = 0;

  static LPVOID WINAPI FailingAlloc(LPVOID, SIZE_T, DWORD, DWORD) {
    ++alloc_calls;
    // The code under test reads the error through GetLastError, just as it would after a real
    // failure.
    SetLastError(error);
    return nullptr;
  }
  // Refuses the first three requested addresses (the exact attempts of an
  // aligned reservation), so that the padded path has to place it.
  static LPVOID WINAPI RefuseHints(LPVOID address, SIZE_T size, DWORD type,
                                   DWORD protection) {
    ++alloc_calls;
    if (address && hinted_calls < 3) {
      ++hinted_calls;
      SetLastError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    return VirtualAlloc(address, size, type, protection);
  }
  // Records the request without sleeping, so 25 retries take no real time.
  static VOID WINAPI Sleep(DWORD ms) {
    ++sleeps;
    slept_ms += ms;
  }
};

class PageAllocatorTest : public testing::Test {
 protected:
  void Install(LPVOID(WINAPI* alloc)(LPVOID, SIZE_T, DWORD, DWORD)) {
    FakeSystem::alloc_calls = 0;
    FakeSystem::hinted_calls = 0;
    FakeSystem::sleeps = 0;
    FakeSystem::slept_ms = 0;
    PageAllocatorHooksForTesting hooks = {alloc, &FakeSystem::Sleep};
    SetPageAllocatorHooksForTesting(&hooks);
  }
  void TearDown() override {
    SetPageAllocatorHooksForTesting(nullptr);
    SetRetryOnCommitFailure(false);
  }
};

// With the switch on, each commit-shortage error gives 25 calls and 25 sleeps. Any other error, a
// reserve-only request or a PAGE_NOACCESS commit gives exactly one call.
TEST_F(PageAllocatorTest, CommitRetriesOnlyCommitShortageWhenSwitchedOn) {
  struct Case {
    bool retry;
    DWORD type;
    DWORD protection;
    DWORD error;
    int calls;
    int sleeps;
  };
  const Case cases[] = {
      {false, MEM_COMMIT, PAGE_READWRITE, ERROR_COMMITMENT_LIMIT, 1, 0},
      {true, MEM_COMMIT, PAGE_READWRITE, ERROR_COMMITMENT_LIMIT, 25, 25},
      {true, MEM_COMMIT, PAGE_READWRITE, ERROR_NOT_ENOUGH_MEMORY, 25, 25},
      {true, MEM_COMMIT, PAGE_READWRITE, ERROR_PAGEFILE_QUOTA, 25, 25},
      {true, MEM_COMMIT, PAGE_READWRITE, ERROR_INVALID_PARAMETER, 1, 0},
      {true, MEM_RESERVE, PAGE_NOACCESS, ERROR_COMMITMENT_LIMIT, 1, 0},
      {true, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS, ERROR_COMMITMENT_LIMIT, 1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.retry << " " << c.error);
    SetRetryOnCommitFailure(c.retry);
    FakeSystem::error = c.error;
    Install(&FakeSystem::FailingAlloc);
    EXPECT_EQ(VirtualAllocWithCommitRetry(nullptr, 4096, c.type, c.protection),
              nullptr);
    // The error must survive the sleeps, which the retry loop restores with SetLastError.
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(FakeSystem::alloc_calls, c.calls);
    EXPECT_EQ(FakeSystem::sleeps, c.sleeps);
    // Each sleep requests 50 ms.
    EXPECT_EQ(FakeSystem::slept_ms, static_cast<DWORD>(c.sleeps * 50));
  }
}

// kInaccessible only reserves, so nothing is retried or slept. The two calls come from
// SystemAllocPages' unhinted second try, and a hinted request gets only one.
TEST_F(PageAllocatorTest, UnhintedReservationIsTriedTwiceAndErrorKept) {
  SetRetryOnCommitFailure(true);
  FakeSystem::error = ERROR_COMMITMENT_LIMIT;
  Install(&FakeSystem::FailingAlloc);
  EXPECT_EQ(SystemAllocPages(nullptr, 65536, PageAccess::kInaccessible),
            nullptr);
  EXPECT_EQ(FakeSystem::alloc_calls, 2);
  EXPECT_EQ(FakeSystem::sleeps, 0);
  EXPECT_EQ(GetLastReservationError(),
            static_cast<uint32_t>(ERROR_COMMITMENT_LIMIT));

  FakeSystem::error = ERROR_INVALID_ADDRESS;
  Install(&FakeSystem::FailingAlloc);
  EXPECT_EQ(SystemAllocPages(reinterpret_cast<void*>(0x100000000), 65536,
                             PageAccess::kInaccessible),
            nullptr);
  EXPECT_EQ(FakeSystem::alloc_calls, 1);
  EXPECT_EQ(GetLastReservationError(),
            static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
}

// With 64 KiB alignment `padded` equals `length`, so after three refused hinted attempts the first
// padded reservation is returned: 3 + 1 calls.
TEST_F(PageAllocatorTest, GranularAlignmentKeepsFirstPaddedReservation) {
  Install(&FakeSystem::RefuseHints);
  void* p =
      ReservePages(1 << 20, kReservationGranularity, PageAccess::kInaccessible);
  ASSERT_NE(p, nullptr);
  // Three hinted attempts, then one padded reservation used as it is.
  EXPECT_EQ(FakeSystem::hinted_calls, 3);
  EXPECT_EQ(FakeSystem::alloc_calls, 4);
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST_F(PageAllocatorTest, ReservationsHonourAlignmentAndOffset) {
  struct Case {
    size_t length, alignment, offset;
  };
  // 32 GiB aligned to 32 GiB, 2 MiB aligned to 2 MiB, and 1 MiB at offset 0x30000 within a 4 MiB
  // alignment.
  const Case cases[] = {
      {32ull << 30, 32ull << 30, 0},
      {2 << 20, 2 << 20, 0},
      {1 << 20, 4 << 20, 0x30000},
  };
  for (const Case& c : cases) {
    void* p = ReservePagesAligned(nullptr, c.length, c.alignment, c.offset,
                                  PageAccess::kInaccessible);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & (c.alignment - 1), c.offset);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_NE(VirtualQuery(p, &info, sizeof(info)), 0u);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE));
    EXPECT_GE(info.RegionSize, std::min<size_t>(c.length, 1 << 20));
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  }
  // Without hints the padded path must produce the alignment too.
  Install(&FakeSystem::RefuseHints);
  // After the three refusals, hinted_calls is 3, so the re-reservation at the aligned address
  // inside the released padded region reaches the real VirtualAlloc.
  void* p = ReservePages(1 << 20, 32 << 20, PageAccess::kInaccessible);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & ((32 << 20) - 1), 0u);
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

DWORD StateOf(void* address) {
  MEMORY_BASIC_INFORMATION info;
  // Returns 0 when the query fails, a value equal to neither MEM_COMMIT nor MEM_RESERVE.
  if (!VirtualQuery(address, &info, sizeof(info))) {
    return 0;
  }
  return info.State;
}

TEST_F(PageAllocatorTest, CommitDecommitAndDiscard) {
  char* p = static_cast<char*>(ReservePages(1 << 20, kReservationGranularity,
                                            PageAccess::kInaccessible));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(StateOf(p), static_cast<DWORD>(MEM_RESERVE));

  EXPECT_TRUE(
      SetSystemPagesAccess(p, 2 * kSystemPageSize, PageAccess::kReadWrite));
  EXPECT_EQ(StateOf(p), static_cast<DWORD>(MEM_COMMIT));
  p[0] = 1;
  p[kSystemPageSize + 5] = 2;

  // A discard leaves the page committed, which the next write relies on.
  DiscardSystemPages(p, kSystemPageSize);
  EXPECT_EQ(StateOf(p), static_cast<DWORD>(MEM_COMMIT));
  p[0] = 3;  // Still writable after a discard.

  EXPECT_TRUE(
      SetSystemPagesAccess(p, kSystemPageSize, PageAccess::kInaccessible));
  EXPECT_EQ(StateOf(p), static_cast<DWORD>(MEM_RESERVE));
  // Decommitting the first page leaves the second page and its contents untouched.
  EXPECT_EQ(p[kSystemPageSize + 5], 2);

  DecommitSystemPages(p + kSystemPageSize, kSystemPageSize);
  EXPECT_EQ(StateOf(p + kSystemPageSize), static_cast<DWORD>(MEM_RESERVE));

  EXPECT_TRUE(TrySetSystemPagesAccess(p, kSystemPageSize, PageAccess::kRead));
  // Checks that pages come back zeroed after a decommit and a commit, here with read-only access.
  EXPECT_EQ(p[0], 0);  // Recommitted pages come back zeroed.
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST_F(PageAllocatorTest, TrySetReportsRefusedCommit) {
  SetRetryOnCommitFailure(true);
  FakeSystem::error = ERROR_COMMITMENT_LIMIT;
  Install(&FakeSystem::FailingAlloc);
  // A static page, so no real memory is committed; FailingAlloc never reaches the system.
  alignas(4096) static char page[4096];
  EXPECT_FALSE(TrySetSystemPagesAccess(page, 4096, PageAccess::kReadWrite));
  // Retry is on and the error is a commit shortage, so all 25 attempts run before false is
  // returned.
  EXPECT_EQ(FakeSystem::alloc_calls, 25);
}

// Catches the out-of-memory exception and jumps back into the test.
void* g_resume[5];
ULONG_PTR g_oom_size = 0;

LONG CALLBACK CatchOutOfMemory(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode != kOutOfMemoryExceptionCode) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // The first exception parameter is read as the size, and only when there are exactly three.
  g_oom_size =
      record->NumberParameters == 3 ? record->ExceptionInformation[0] : 0;
  // Jumps back into the test instead of letting the process end.
  __builtin_longjmp(g_resume, 1);
}

// Retry is off here (TearDown reset it), so one failing call with ERROR_COMMITMENT_LIMIT sends
// SetSystemPagesAccess into the out-of-memory termination with the 8192-byte length.
TEST_F(PageAllocatorTest, CommitLimitEndsTheProcessAsOutOfMemory) {
  FakeSystem::error = ERROR_COMMITMENT_LIMIT;
  Install(&FakeSystem::FailingAlloc);
  alignas(4096) static char page[8192];
  // The first argument of 1 puts this handler ahead of those already registered.
  void* handler = AddVectoredExceptionHandler(1, &CatchOutOfMemory);
  ASSERT_NE(handler, nullptr);
  g_oom_size = 0;
  // __builtin_setjmp returns 0 on the direct call and 1 after the handler's longjmp, so the commit
  // is attempted only once.
  if (__builtin_setjmp(g_resume) == 0) {
    SetSystemPagesAccess(page, sizeof(page), PageAccess::kReadWrite);
  }
  RemoveVectoredExceptionHandler(handler);
  EXPECT_EQ(g_oom_size, sizeof(page));
}

}  // namespace
}  // namespace base::allocator
