#ifndef BASE_ATOMIC_REF_COUNT_H_
#define BASE_ATOMIC_REF_COUNT_H_

// The reference count of objects shared across threads. Every change is a
// sequentially consistent read-modify-write; whoever brings the count to 0
// destroys the object. Incrementing past the largest 32-bit signed value
// stops the process.

#include <atomic>
#include <cstdint>
#include <limits>

#include "base/check.h"

namespace base {

class AtomicRefCount {
 public:
  constexpr AtomicRefCount() = default;
  explicit constexpr AtomicRefCount(int32_t initial) : count_(initial) {}
  AtomicRefCount(const AtomicRefCount&) = delete;
  AtomicRefCount& operator=(const AtomicRefCount&) = delete;

  // Returns the count before the increment, so that holders that must never
  // revive a dead object can check it was above 0.
  int32_t Increment() {
    const int32_t before = count_.fetch_add(1);
    CHECK(before != std::numeric_limits<int32_t>::max());
    return before;
  }

  // True when the count reached 0.
  bool Decrement() { return count_.fetch_sub(1) == 1; }

  bool IsOne() const { return count_.load() == 1; }
  bool IsZero() const { return count_.load() == 0; }

 private:
  std::atomic<int32_t> count_{0};
};

}  // namespace base

#endif  // BASE_ATOMIC_REF_COUNT_H_
