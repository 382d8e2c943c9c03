#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_ID_PROVIDER_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_ID_PROVIDER_H_

// A per-thread counter of work items: the thread controller bumps it at
// every work-item boundary and whenever the thread goes idle, so that
// watchers on other threads can tell a thread that makes progress from one
// that is stuck. It never reads 0 once incremented. Incremented only on its
// own thread; readable from any.

#include <atomic>
#include <cstdint>

namespace base::sequence_manager::internal {

class WorkIdProvider {
 public:
  // The calling thread's counter, created at 0 on first use.
  static WorkIdProvider* GetForCurrentThread();

  WorkIdProvider(const WorkIdProvider&) = delete;
  WorkIdProvider& operator=(const WorkIdProvider&) = delete;

  void IncrementWorkId();
  uint32_t GetWorkId() const { return work_id_.load(); }

 private:
  WorkIdProvider() = default;

  std::atomic<uint32_t> work_id_{0};
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_ID_PROVIDER_H_
