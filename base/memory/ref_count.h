#ifndef BASE_MEMORY_REF_COUNT_H_
#define BASE_MEMORY_REF_COUNT_H_

// The reference count of objects shared within one sequence: plain
// arithmetic, no atomics. The caller whose `Decrement` returns true deletes
// the object. Wrapping past 2^32 - 1 or decrementing from 0 stops the
// process.

#include <cstdint>

#include "base/check.h"

namespace base {

class RefCount {
 public:
  constexpr RefCount() = default;
  RefCount(const RefCount&) = delete;
  RefCount& operator=(const RefCount&) = delete;

  void Increment() {
    ++count_;
    CHECK(count_ != 0);
  }

  // True when the count reached 0.
  bool Decrement() {
    CHECK(count_ != 0);
    return --count_ == 0;
  }

  bool HasOneRef() const { return count_ == 1; }

 private:
  uint32_t count_ = 0;
};

}  // namespace base

#endif  // BASE_MEMORY_REF_COUNT_H_
