#include "base/memory/allocation.h"

#include <windows.h>

#include <malloc.h>
#include <atomic>
#include <cstdlib>
#include <new>

#include "base/check.h"

namespace base {
namespace {

std::atomic<bool> g_call_new_handler{false};
std::atomic<OutOfMemoryHook> g_out_of_memory_hook{nullptr};

// The emergency reservation. Nothing reserves one yet; the address-space
// reservation at start-up will record it here.
SRWLOCK g_reservation_lock = SRWLOCK_INIT;
void* g_reserved_block = nullptr;
size_t g_reserved_bytes = 0;

// The exception code of out-of-memory terminations.
constexpr DWORD kOutOfMemoryException = 0xE0000008;

[[noreturn]] void TerminateOutOfMemory(size_t size) {
  RunOutOfMemoryHook(size);
  ULONG_PTR argument = size;
  ::RaiseException(kOutOfMemoryException, EXCEPTION_NONCONTINUABLE, 1,
                   &argument);
  __builtin_trap();
}

}  // namespace

void* AllocateMemory(size_t size) {
  while (true) {
    if (void* memory = std::malloc(size)) return memory;
    if (size == 0) return std::malloc(1);
    if (!g_call_new_handler.load(std::memory_order_relaxed)) break;
    std::new_handler handler = std::get_new_handler();
    if (!handler) break;
    handler();
  }
  TerminateOutOfMemory(size);
}

void FreeMemory(void* memory) { std::free(memory); }

void* UncheckedAllocate(size_t size) { return std::malloc(size); }

void* AlignedAllocate(size_t size, size_t alignment) {
  CHECK(alignment != 0 && (alignment & (alignment - 1)) == 0);
  return _aligned_malloc(size, alignment);
}

void AlignedFree(void* memory) { _aligned_free(memory); }

void SetCallNewHandlerOnAllocationFailure(bool enabled) {
  g_call_new_handler.store(enabled, std::memory_order_relaxed);
}

bool ReleaseReservedAddressSpace() {
  ::AcquireSRWLockExclusive(&g_reservation_lock);
  void* block = g_reserved_block;
  if (block) {
    CHECK(::VirtualFree(block, 0, MEM_RELEASE));
    g_reserved_block = nullptr;
    g_reserved_bytes = 0;
  }
  ::ReleaseSRWLockExclusive(&g_reservation_lock);
  return block != nullptr;
}

void SetOutOfMemoryHook(OutOfMemoryHook hook) {
  g_out_of_memory_hook.store(hook);
}

void RunOutOfMemoryHook(size_t size) {
  if (OutOfMemoryHook hook = g_out_of_memory_hook.load()) hook(size);
}

}  // namespace base
