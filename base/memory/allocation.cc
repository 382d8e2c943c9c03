#include "base/memory/allocation.h"

#include <windows.h>

#include <malloc.h>
#include <atomic>
#include <cstdlib>
#include <new>

#include "base/check.h"
#include "base/memory/allocator/allocator_dispatch.h"

namespace base {
namespace {

std::atomic<OutOfMemoryHook> g_out_of_memory_hook{nullptr};

// The emergency reservation. Nothing reserves one yet; the address-space
// reservation at start-up will record it here.
SRWLOCK g_reservation_lock = SRWLOCK_INIT;
void* g_reserved_block = nullptr;
size_t g_reserved_bytes = 0;

}  // namespace

// The base library's view of the allocator: each call goes through the
// allocator's entry points and so to the main partition.
void* AllocateMemory(size_t size) { return allocator::AllocateMemory(size); }

void FreeMemory(void* memory) { allocator::FreeMemory(memory); }

void* UncheckedAllocate(size_t size) {
  return allocator::UncheckedAllocate(size);
}

void* AlignedAllocate(size_t size, size_t alignment) {
  CHECK(alignment != 0 && (alignment & (alignment - 1)) == 0);
  return allocator::AlignedAllocateUnchecked(size, alignment);
}

void AlignedFree(void* memory) { allocator::AlignedFree(memory); }

void SetCallNewHandlerOnAllocationFailure(bool enabled) {
  allocator::SetNewMode(enabled ? 1 : 0);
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
