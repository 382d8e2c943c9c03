#include "base/test/seams/page_allocator_hooks.h"

#include <atomic>

#include "base/memory/allocator/page_allocator.h"

namespace base::allocator {
namespace {

using VirtualAllocFunction = LPVOID(WINAPI*)(LPVOID, SIZE_T, DWORD, DWORD);
using SleepFunction = VOID(WINAPI*)(DWORD);
// Null while the system's calls are in place: zero-initialised, so right
// even for reservations made before this file's initialisers would run.
constinit std::atomic<VirtualAllocFunction> g_virtual_alloc{nullptr};
constinit std::atomic<SleepFunction> g_sleep{nullptr};

}  // namespace

void SetPageAllocatorHooksForTesting(
    const PageAllocatorHooksForTesting* hooks) {
  g_virtual_alloc.store(hooks ? hooks->virtual_alloc : nullptr);
  g_sleep.store(hooks ? hooks->sleep : nullptr);
}

namespace internal {

LPVOID PageAllocatorVirtualAlloc(LPVOID address, SIZE_T size, DWORD type,
                                 DWORD protection) {
  const VirtualAllocFunction hook = g_virtual_alloc.load();
  return hook ? hook(address, size, type, protection)
              : ::VirtualAlloc(address, size, type, protection);
}

void PageAllocatorSleep(DWORD milliseconds) {
  const SleepFunction hook = g_sleep.load();
  hook ? hook(milliseconds) : ::Sleep(milliseconds);
}

}  // namespace internal
}  // namespace base::allocator
