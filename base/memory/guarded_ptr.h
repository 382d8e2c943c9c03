#ifndef BASE_MEMORY_GUARDED_PTR_H_
#define BASE_MEMORY_GUARDED_PTR_H_

// GuardedPtr<T>: the type of pointer fields that do not own their target
// and of receivers bound into callbacks. It is one machine pointer. When
// its target lies in the allocator's reference-counted pool, holding it
// keeps a reference on the target's heap slot, so a slot freed while
// guarded pointers remain is not reused until the last one lets go. No root
// of this program uses that pool, so here every GuardedPtr fails the pool
// test and behaves as a plain pointer.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/memory/allocator/slot_ref_count.h"

namespace base {

template <typename T>
class GuardedPtr {
 public:
  constexpr GuardedPtr() = default;
  constexpr GuardedPtr(std::nullptr_t) {}       // NOLINT(runtime/explicit)
  GuardedPtr(T* pointer) : pointer_(pointer) {  // NOLINT(runtime/explicit)
    Acquire();
  }
  GuardedPtr(const GuardedPtr& other) : pointer_(other.pointer_) { Acquire(); }
  GuardedPtr(GuardedPtr&& other) noexcept
      : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ~GuardedPtr() { ReleaseReference(); }

  GuardedPtr& operator=(const GuardedPtr& other) {
    if (this != &other) {
      GuardedPtr copy(other);
      std::swap(pointer_, copy.pointer_);
    }
    return *this;
  }
  GuardedPtr& operator=(GuardedPtr&& other) noexcept {
    if (this != &other) {
      ReleaseReference();
      pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
  }
  GuardedPtr& operator=(T* pointer) { return *this = GuardedPtr(pointer); }
  GuardedPtr& operator=(std::nullptr_t) {
    ReleaseReference();
    pointer_ = nullptr;
    return *this;
  }

  T* get() const { return pointer_; }
  T& operator*() const { return *pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  operator T*() const { return pointer_; }  // NOLINT(runtime/explicit)

  GuardedPtr& operator+=(ptrdiff_t delta) {
    T* moved = pointer_ + delta;
    CheckSameSlot(moved);
    pointer_ = moved;
    return *this;
  }
  GuardedPtr& operator-=(ptrdiff_t delta) { return *this += -delta; }
  GuardedPtr& operator++() { return *this += 1; }
  GuardedPtr& operator--() { return *this -= 1; }

  // Before a callback bound to this receiver runs.
  void CheckPointeeAlive() const {
    allocator::SlotRefCount::CheckPointeeAlive(address());
  }

 private:
  uintptr_t address() const { return reinterpret_cast<uintptr_t>(pointer_); }
  bool InPool() const {
    return pointer_ && allocator::IsInRefCountedPool(address());
  }
  void Acquire() {
    if (InPool()) {
      allocator::SlotRefCount::Acquire(address());
    }
  }
  void ReleaseReference() {
    if (InPool()) {
      allocator::SlotRefCount::Release(address());
    }
  }
  // The reference moves with the pointer only inside one slot.
  void CheckSameSlot(T* moved) const {
    const auto target = reinterpret_cast<uintptr_t>(moved);
    if (InPool()) {
      allocator::SlotRefCount::CheckSameSlot(address(), target);
    } else if (moved && allocator::IsInRefCountedPool(target)) {
      __builtin_trap();
    }
  }

  T* pointer_ = nullptr;
};

}  // namespace base

#endif  // BASE_MEMORY_GUARDED_PTR_H_
