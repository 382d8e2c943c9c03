#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCED_TASK_SOURCE_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCED_TASK_SOURCE_H_

// SequencedTaskSource: what a thread controller drives. In a loop it asks
// SelectNextTask, runs the selected task, then calls DidRunTask; with
// nothing selected it asks GetPendingWakeUp and calls OnIdle. All on the
// bound thread. The sequence manager is the one implementation.

#include <cstdint>
#include <optional>

#include "base/functional/callback.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/tasks.h"

namespace base::sequence_manager::internal {

class SequencedTaskSource {
 public:
  enum class SelectTaskOption : int32_t { kDefault = 0, kSkipDelayedTask = 1 };

  using TaskExecutionTraceLogger = RepeatingCallback<void(const Task&)>;

  struct SelectedTask {
    SelectedTask(Task& task, TaskExecutionTraceLogger logger, uint8_t priority,
                 int32_t thread_type, const char* queue_name);
    SelectedTask(SelectedTask&&) noexcept;
    SelectedTask(const SelectedTask&) = delete;
    SelectedTask& operator=(const SelectedTask&) = delete;
    ~SelectedTask();

    // Stays in place on the manager's execution stack until DidRunTask.
    Task& task;
    TaskExecutionTraceLogger task_execution_trace_logger;
    uint8_t priority;
    // The controller caps the thread's type at this while the task runs.
    int32_t thread_type;
    const char* queue_name;
  };

  virtual ~SequencedTaskSource() = default;

  virtual void SetRunTaskSynchronouslyAllowed(bool allowed) = 0;
  virtual std::optional<SelectedTask> SelectNextTask(
      LazyNow& lazy_now,
      SelectTaskOption option = SelectTaskOption::kDefault) = 0;
  virtual void DidRunTask(LazyNow& lazy_now) = 0;
  // A null time means "now"; none means "no delayed work".
  virtual std::optional<WakeUp> GetPendingWakeUp(
      LazyNow* lazy_now,
      SelectTaskOption option = SelectTaskOption::kDefault) = 0;
  virtual bool HasPendingHighResolutionTasks() = 0;
  virtual void OnBeginWork() = 0;
  // True when there is more work to do after all.
  virtual bool OnIdle() = 0;
  virtual void MaybeEmitTaskDetails(void* trace_context,
                                    const SelectedTask& selected_task) = 0;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCED_TASK_SOURCE_H_
