#ifndef BASE_THREADING_STACK_TOP_REGISTRY_H_
#define BASE_THREADING_STACK_TOP_REGISTRY_H_

// The tops of the stacks of running platform threads, kept for the memory
// allocator: (thread id, stack top) pairs sorted by thread id, one per
// thread, added when a platform thread starts and removed when it ends.
// Thread-safe.

#include <cstdint>
#include <utility>
#include <vector>

namespace base {

class StackTopRegistry {
 public:
  static StackTopRegistry& Get();

  StackTopRegistry(const StackTopRegistry&) = delete;
  StackTopRegistry& operator=(const StackTopRegistry&) = delete;

  // Records the calling thread's stack top unless its id is present.
  void NotifyThreadCreated(void* stack_top);
  // Forgets the calling thread.
  void NotifyThreadDestroyed();

  // The recorded top of a thread's stack; null when unknown.
  void* GetStackTop(uint32_t thread_id);

 private:
  StackTopRegistry() = default;
  ~StackTopRegistry() = delete;

  std::vector<std::pair<uint32_t, void*>> tops_;
};

}  // namespace base

#endif  // BASE_THREADING_STACK_TOP_REGISTRY_H_
