// The program's global operator new and delete: every C++ allocation of
// the program and of the statically linked C++ library goes through the
// allocator's entry points. Checked forms never return null: exhaustion
// ends the process as out of memory (the program uses no exceptions).
// malloc and free stay the run-time library's: see allocator_dispatch.h.

#include <cstddef>
#include <new>

#include "base/memory/allocator/allocator_dispatch.h"

namespace alloc = base::allocator;

void* operator new(size_t size) { return alloc::AllocateMemory(size); }
void* operator new[](size_t size) { return alloc::AllocateMemory(size); }

void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return alloc::UncheckedAllocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return alloc::UncheckedAllocate(size);
}

void* operator new(size_t size, std::align_val_t alignment) {
  return alloc::AlignedAllocate(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return alloc::AlignedAllocate(size, static_cast<size_t>(alignment));
}
void* operator new(size_t size, std::align_val_t alignment,
                   const std::nothrow_t&) noexcept {
  return alloc::AlignedAllocateUnchecked(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return alloc::AlignedAllocateUnchecked(size, static_cast<size_t>(alignment));
}

void operator delete(void* memory) noexcept { alloc::FreeMemory(memory); }
void operator delete[](void* memory) noexcept { alloc::FreeMemory(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  alloc::FreeMemory(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  alloc::FreeMemory(memory);
}
void operator delete(void* memory, size_t size) noexcept {
  alloc::SizedDelete(memory, size);
}
void operator delete[](void* memory, size_t size) noexcept {
  alloc::SizedDelete(memory, size);
}

void operator delete(void* memory, std::align_val_t alignment) noexcept {
  alloc::AlignedDelete(memory, static_cast<size_t>(alignment));
}
void operator delete[](void* memory, std::align_val_t alignment) noexcept {
  alloc::AlignedDelete(memory, static_cast<size_t>(alignment));
}
void operator delete(void* memory, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  alloc::AlignedDelete(memory, static_cast<size_t>(alignment));
}
void operator delete[](void* memory, std::align_val_t alignment,
                       const std::nothrow_t&) noexcept {
  alloc::AlignedDelete(memory, static_cast<size_t>(alignment));
}
void operator delete(void* memory, size_t size,
                     std::align_val_t alignment) noexcept {
  alloc::SizedAlignedDelete(memory, size, static_cast<size_t>(alignment));
}
void operator delete[](void* memory, size_t size,
                       std::align_val_t alignment) noexcept {
  alloc::SizedAlignedDelete(memory, size, static_cast<size_t>(alignment));
}
