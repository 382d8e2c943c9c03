#ifndef BASE_SYNCHRONIZATION_ATOMIC_FLAG_H_
#define BASE_SYNCHRONIZATION_ATOMIC_FLAG_H_

// A one-byte flag that one thread sets once and others read: `Set` is a
// release store and `IsSet` an acquire load, so what the setter wrote
// before `Set` is visible to a reader that sees the flag. It is never
// cleared.

#include <atomic>
#include <cstdint>

namespace base {

class AtomicFlag {
 public:
  AtomicFlag() = default;
  AtomicFlag(const AtomicFlag&) = delete;
  AtomicFlag& operator=(const AtomicFlag&) = delete;

  void Set() { flag_.store(1, std::memory_order_release); }
  bool IsSet() const { return flag_.load(std::memory_order_acquire) == 1; }

 private:
  std::atomic<uint8_t> flag_{0};
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_ATOMIC_FLAG_H_
