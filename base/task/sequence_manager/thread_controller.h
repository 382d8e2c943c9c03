#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_

// ThreadController: what a sequence manager needs of the object that
// drives it on its thread (usually from a message pump). The manager owns
// its controller. ScheduleWork and WillQueueTask may be called from any
// thread; everything else runs on the controller's thread.
//
// The road of one posted task continues here: a queue that went from empty
// to non-empty calls ScheduleWork (through the sequence manager), whose
// implementation wakes the pump at most once per idle period; the pump
// then lets the controller call SequencedTaskSource::SelectNextTask.

#include <optional>

#include "base/memory/ref_ptr.h"
#include "base/task/common/pool_task.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/time.h"

namespace base {
class MessagePump;
}  // namespace base

namespace base::sequence_manager::internal {

class SequencedTaskSource;

// Told when a nested run loop starts and when it ends, on the thread.
class NestingObserver {
 public:
  virtual void OnBeginNestedRunLoop() = 0;
  virtual void OnExitNestedRunLoop() = 0;

 protected:
  virtual ~NestingObserver() = default;
};

class ThreadController {
 public:
  virtual ~ThreadController() = default;

  virtual void SetWorkBatchSize(int work_batch_size) = 0;
  // Bookkeeping for a task being queued (tracing); any thread.
  virtual void WillQueueTask(PoolTask* task) = 0;
  // Makes the thread call the task source soon; any thread.
  virtual void ScheduleWork() = 0;
  // The next delayed wake-up (none: no delayed work).
  virtual void SetNextDelayedDoWork(LazyNow* lazy_now,
                                    std::optional<WakeUp> wake_up) = 0;
  virtual void SetSequencedTaskSource(SequencedTaskSource* source) = 0;
  virtual void SetTaskExecutionAllowedInNativeNestedLoop(bool allowed) = 0;
  virtual bool IsTaskExecutionAllowed() const = 0;
  // Null until a pump is bound.
  virtual MessagePump* GetBoundMessagePump() const = 0;
  virtual bool ShouldQuitRunLoopWhenIdle() = 0;
  // Makes `runner` the thread's current default once bound.
  virtual void SetDefaultTaskRunner(RefPtr<SingleThreadTaskRunner> runner) = 0;
  virtual bool RunsTasksInCurrentSequence() = 0;
  virtual RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() = 0;
  virtual void AddNestingObserver(NestingObserver* observer) = 0;
  virtual void RemoveNestingObserver(NestingObserver* observer) = 0;

  // The thread record the manager shares.
  virtual const RefPtr<AssociatedThreadId>& GetAssociatedThread() const = 0;
  virtual void SetTickClock(const TickClock* clock) = 0;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
