#include "base/process/memory.h"

#include <windows.h>

#include <atomic>

#include "base/check.h"
#include "base/memory/allocation.h"
#include "base/memory/allocator/allocator_dispatch.h"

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
  RunOutOfMemoryHook(static_cast<size_t>(size));
  TerminateForOutOfMemory(static_cast<size_t>(size));
}

int OutOfMemoryNewHandler(size_t size) {
  if (ReleaseReservedAddressSpace()) {
    return 1;
  }
  TerminateForOutOfMemory(size);
}

void InstallOutOfMemoryNewHandler() {
  // The run-time library exports its new-handler setter under its
  // decorated name only.
  using NewHandler = int(__cdecl*)(size_t);
  using SetNewHandlerFunction = NewHandler(__cdecl*)(NewHandler);
  HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
  auto set_new_handler =
      crt ? reinterpret_cast<SetNewHandlerFunction>(reinterpret_cast<void*>(
                GetProcAddress(crt, "?_set_new_handler@@YAP6AH_K@ZP6AH0@Z@Z")))
          : nullptr;
  CHECK(set_new_handler);
  set_new_handler(&OutOfMemoryNewHandler);
  allocator::SetNewMode(1);
}

void MakeHeapCorruptionFatal() {
  HeapSetInformation(GetProcessHeap(), HeapEnableTerminationOnCorruption,
                     nullptr, 0);
}

}  // namespace base
