#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_FOR_TESTING_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_FOR_TESTING_H_

// ThreadControllerForTesting: a small thread controller without a message
// pump, for tests and benchmarks of the sequence manager. It sleeps on an
// event, wakes when work is scheduled (at most once per idle period, through
// a WorkRequestGate) or when the next delayed task is due, and runs tasks
// one at a time. Bind() on the thread that runs the tasks, after the
// manager was bound there; then RunUntilIdle() or Run() on that thread.

#include <atomic>
#include <optional>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/sequence_manager/work_request_gate.h"
#include "base/task/single_thread_task_runner.h"

namespace base::sequence_manager::internal {

class ThreadControllerForTesting : public ThreadController {
 public:
  explicit ThreadControllerForTesting(const TickClock* clock);
  ~ThreadControllerForTesting() override;

  // Installs the default runner as the thread's current default.
  void Bind();
  // Runs tasks until none is ready now; returns how many ran.
  int RunUntilIdle();
  // Runs tasks, sleeping while idle, until Quit().
  void Run();
  // Any thread.
  void Quit();
  // Pretends a nested run loop starts or ends.
  void EnterNestedLoop();
  void ExitNestedLoop();

  int schedule_work_count() const { return schedule_work_count_.load(); }

  // ThreadController:
  void SetWorkBatchSize(int) override {}
  void WillQueueTask(PoolTask*) override {}
  void ScheduleWork() override;
  void SetNextDelayedDoWork(LazyNow* lazy_now,
                            std::optional<WakeUp> wake_up) override;
  void SetSequencedTaskSource(SequencedTaskSource* source) override;
  void SetTaskExecutionAllowedInNativeNestedLoop(bool) override {}
  bool IsTaskExecutionAllowed() const override { return true; }
  MessagePump* GetBoundMessagePump() const override { return nullptr; }
  bool ShouldQuitRunLoopWhenIdle() override { return false; }
  void SetDefaultTaskRunner(RefPtr<SingleThreadTaskRunner> runner) override;
  bool RunsTasksInCurrentSequence() override;
  RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() override;
  void AddNestingObserver(NestingObserver* observer) override;
  void RemoveNestingObserver(NestingObserver* observer) override;
  const RefPtr<AssociatedThreadId>& GetAssociatedThread() const override {
    return associated_thread_;
  }
  void SetTickClock(const TickClock* clock) override { clock_ = clock; }

 private:
  // Runs one ready task; false when none was.
  bool RunOneTask();

  RefPtr<AssociatedThreadId> associated_thread_;
  const TickClock* clock_;
  SequencedTaskSource* source_ = nullptr;
  NestingObserver* nesting_observer_ = nullptr;
  WorkRequestGate gate_;
  WaitableEvent wake_up_;
  std::atomic<bool> quit_{false};
  std::atomic<int> schedule_work_count_{0};
  std::optional<TimeTicks> next_delayed_run_time_;
  Lock runner_lock_;
  RefPtr<SingleThreadTaskRunner> default_runner_;
  std::optional<SingleThreadTaskRunner::CurrentDefaultHandle> handle_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_FOR_TESTING_H_
