/*
 * Drives StartSymbolHandler with a scripted SymInitialize that fails with queued errors and then
 * succeeds, and checks the result, the number of calls and the recorded error in each case. A
 * second test feeds exception codes to DelayLoadFailureFilter.
 */
#include "base/debug/symbol_handler_win.h"

#include <vector>

#include "gtest/gtest.h"

namespace base::debug {
namespace {

int g_calls = 0;
std::vector<DWORD> g_errors;  // One per call; success once they run out.

BOOL WINAPI ScriptedSymInitialize(HANDLE, PCSTR search_path, BOOL invade) {
  EXPECT_EQ(search_path, nullptr);
  EXPECT_TRUE(invade);
  // The call index picks the queued error; once the queue is used up, the call succeeds.
  const size_t call = static_cast<size_t>(g_calls++);
  if (call >= g_errors.size()) return TRUE;
  ::SetLastError(g_errors[call]);
  return FALSE;
}

TEST(SymbolHandlerTest, RetriesOnlyLengthMismatchAtMostThreeTimes) {
  constexpr DWORD kMismatch = 0xC0000004;
  struct Case {
    std::vector<DWORD> errors;
    bool started;
    int calls;
    DWORD last_error;
  } cases[] = {
      {{}, true, 1, 0},
      {{ERROR_INVALID_PARAMETER}, false, 1, ERROR_INVALID_PARAMETER},
      {{kMismatch, kMismatch}, true, 3, kMismatch},
      {{kMismatch, kMismatch, kMismatch, kMismatch}, false, 3, kMismatch},
      {{kMismatch, ERROR_ACCESS_DENIED}, false, 2, ERROR_ACCESS_DENIED},
  };
  // Two mismatches then a success take three calls and leave the mismatch as the last error. Four
  // mismatches stop after the third call.
  for (const Case& c : cases) {
    g_calls = 0;
    g_errors = c.errors;
    // Reset so the success-only case sees 0, since a successful call records no error.
    SetLastSymbolizationError(0);
    EXPECT_EQ(StartSymbolHandler(::GetCurrentProcess(), ScriptedSymInitialize),
              c.started);
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(GetLastSymbolizationError(), c.last_error);
  }
}

TEST(SymbolHandlerTest, FilterHandlesOnlyDelayLoadFailures) {
  struct Case {
    DWORD code;
    int result;
  } cases[] = {
      {0xC06D007E, 1},  // Module not found.
      {0xC06D007F, 1},  // Procedure not found.
      {EXCEPTION_ACCESS_VIOLATION, 0},
  };
  for (const Case& c : cases) {
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = c.code;
    EXCEPTION_POINTERS pointers = {&record, nullptr};
    EXPECT_EQ(DelayLoadFailureFilter(&pointers), c.result)
        << std::hex << c.code;
  }
}

}  // namespace
}  // namespace base::debug
