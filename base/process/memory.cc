#include "base/process/memory.h"

#include <windows.h>

#include <atomic>

#include "base/immediate_crash.h"

namespace base {
namespace {
std::atomic<size_t> g_oom_size{0};
}  // namespace

namespace internal {
size_t LastOutOfMemorySize() {
  return g_oom_size.load(std::memory_order_relaxed);
}
}  // namespace internal

void TerminateForOutOfMemory(size_t size) {
  g_oom_size.store(size, std::memory_order_relaxed);
  ULONG_PTR args[3] = {size, ~ULONG_PTR{0}, ~ULONG_PTR{0}};
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  if (::GlobalMemoryStatusEx(&status)) {
    args[1] = static_cast<ULONG_PTR>(status.ullTotalPageFile);
    args[2] = static_cast<ULONG_PTR>(status.ullAvailPageFile);
  }
  ::RaiseException(kOomExceptionCode, EXCEPTION_NONCONTINUABLE, 3, args);
  // A handler that returns from a non-continuable exception gets
  // EXCEPTION_NONCONTINUABLE_EXCEPTION; should even that come back, stop.
  IMMEDIATE_CRASH();
}

}  // namespace base
