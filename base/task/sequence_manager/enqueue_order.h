#ifndef BASE_TASK_SEQUENCE_MANAGER_ENQUEUE_ORDER_H_
#define BASE_TASK_SEQUENCE_MANAGER_ENQUEUE_ORDER_H_

// EnqueueOrder: the order in which tasks entered the work queues of one
// sequence manager. 0 means not set, 1 is the fence that blocks everything
// (a fence at the beginning of time), real orders start at 2.
// EnqueueOrderGenerator hands them out from any thread.

#include <atomic>
#include <cstdint>

namespace base::sequence_manager::internal {

using EnqueueOrder = uint64_t;

inline constexpr EnqueueOrder kNoEnqueueOrder = 0;
inline constexpr EnqueueOrder kBlockingFenceEnqueueOrder = 1;
inline constexpr EnqueueOrder kFirstEnqueueOrder = 2;

class EnqueueOrderGenerator {
 public:
  EnqueueOrderGenerator() = default;
  EnqueueOrderGenerator(const EnqueueOrderGenerator&) = delete;
  EnqueueOrderGenerator& operator=(const EnqueueOrderGenerator&) = delete;

  EnqueueOrder GenerateNext() {
    return counter_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<EnqueueOrder> counter_{kFirstEnqueueOrder};
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_ENQUEUE_ORDER_H_
