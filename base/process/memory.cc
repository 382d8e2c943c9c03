#include "base/process/memory.h"

#include <windows.h>

#include <atomic>

namespace base {

namespace {

// Read by crash-report tooling from the dump.
std::atomic<size_t> g_oom_size{0};

}  // namespace

void TerminateForOutOfMemory(size_t size) {
  g_oom_size.store(size, std::memory_order_relaxed);
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  ULONG_PTR arguments[3] = {size, ~ULONG_PTR{0}, ~ULONG_PTR{0}};
  if (GlobalMemoryStatusEx(&status)) {
    arguments[1] = static_cast<ULONG_PTR>(status.ullTotalPageFile);
    arguments[2] = static_cast<ULONG_PTR>(status.ullAvailPageFile);
  }
  RaiseException(kOutOfMemoryExceptionCode, EXCEPTION_NONCONTINUABLE, 3,
                 arguments);
  // A handler that returns from a non-continuable exception gets another
  // exception; end here in any case.
  __builtin_trap();
}

void TerminateForOutOfMemoryAfterHook(uint64_t size) {
  // The out-of-memory hook is installed by the allocator's entry points once
  // they exist; until then there is none to call.
  TerminateForOutOfMemory(static_cast<size_t>(size));
}

}  // namespace base
