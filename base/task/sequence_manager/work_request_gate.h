#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_REQUEST_GATE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_REQUEST_GATE_H_

// WorkRequestGate: decides, without locks, when a thread controller must
// ask its message pump to wake up. Any number of work requests made while
// the controller is busy, or while a wake-up is already pending, turn into
// at most one pump wake-up; the controller itself decides at the end of
// each batch whether another pass is needed. OnWorkRequested may be called
// from any thread; everything else runs on the controller's thread.

#include <atomic>
#include <cstdint>
#include <string>

#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/associated_thread_id.h"

namespace base::sequence_manager::internal {

class WorkRequestGate {
 public:
  enum class Answer : int32_t { kScheduleWork = 0, kNotNeeded = 1 };

  explicit WorkRequestGate(RefPtr<AssociatedThreadId> associated_thread);
  WorkRequestGate(const WorkRequestGate&) = delete;
  WorkRequestGate& operator=(const WorkRequestGate&) = delete;
  ~WorkRequestGate();

  // A request made before binding is not lost: then kScheduleWork.
  Answer Bind();
  Answer OnWorkRequested();
  Answer OnDelayedWorkRequested() const;
  void OnWorkStarted();
  // At the end of a batch, with whether the next task is immediate.
  Answer DidCheckForMoreWork(bool next_task_is_immediate);

  // Whether a request arrived since the controller last started work.
  bool HasPendingRequest() const {
    return (state_.load(std::memory_order_relaxed) & kWorkRequested) != 0;
  }

  // Any thread: whether Bind has run.
  bool IsBound() const { return (state_.load() & kBound) != 0; }
  // Any thread: the state's bits in words, for reports of a thread that
  // does not end.
  std::string DescribeState() const;

  uint32_t state_for_testing() const { return state_.load(); }

 private:
  static constexpr uint32_t kInWorkBatch = 1;
  static constexpr uint32_t kWorkRequested = 2;
  static constexpr uint32_t kBound = 4;
  static constexpr uint32_t kIdle = kBound;

  std::atomic<uint32_t> state_{0};
  RefPtr<AssociatedThreadId> associated_thread_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_REQUEST_GATE_H_
