#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_IMPL_H_

// ThreadControllerImpl connects a thread's message pump to its sequence
// manager. It is the pump's delegate (DoWork runs a batch of tasks that the
// task source selects and answers when the pump must call again), the
// thread's RunLoop delegate (run, quit, nested loops), and the manager's
// controller (schedule work, next delayed wake-up, binding, default runner).
//
// Created unbound with its sequence manager; BindToCurrentThread ties it to
// a thread and takes the pump. ScheduleWork, SetDefaultTaskRunner and
// GetDefaultTaskRunner may be called from any thread; everything else runs
// on the bound thread. However many threads post, the pump is woken at most
// once per idle period.

#include <memory>
#include <optional>
#include <string>

#include "base/message_loop/message_pump.h"
#include "base/synchronization/lock.h"
#include "base/task/common/task_annotator.h"
#include "base/task/run_loop.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/run_level_tracker.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/sequence_manager/work_request_gate.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/sequence_local_value_map.h"

namespace base::sequence_manager::internal {

class SequencedTaskSource;
class WorkIdProvider;

class ThreadControllerImpl : public ThreadController,
                             public MessagePump::Delegate,
                             public RunLoop::Delegate {
 public:
  static std::unique_ptr<ThreadControllerImpl> Create(
      const SequenceManagerSettings& settings);
  ~ThreadControllerImpl() override;

  // ThreadController:
  void BindToCurrentThread(std::unique_ptr<MessagePump> message_pump) override;
  void SetWorkBatchSize(int work_batch_size) override;
  void WillQueueTask(PoolTask* task) override;
  void ScheduleWork() override;
  void SetNextDelayedDoWork(LazyNow* lazy_now,
                            std::optional<WakeUp> wake_up) override;
  void SetSequencedTaskSource(SequencedTaskSource* source) override;
  void SetTaskExecutionAllowedInNativeNestedLoop(bool allowed) override;
  bool IsTaskExecutionAllowed() const override;
  MessagePump* GetBoundMessagePump() const override;
  bool ShouldQuitRunLoopWhenIdle() override;
  void SetDefaultTaskRunner(RefPtr<SingleThreadTaskRunner> runner) override;
  bool RunsTasksInCurrentSequence() override;
  RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() override;
  void AddNestingObserver(NestingObserver* observer) override;
  void RemoveNestingObserver(NestingObserver* observer) override;
  const RefPtr<AssociatedThreadId>& GetAssociatedThread() const override;
  void SetTickClock(const TickClock* clock) override;

  // MessagePump::Delegate:
  MessagePump::NextWorkInfo DoWork() override;
  void DoIdleWork() override;
  void BeforeWait() override;
  void BeforeDoInternalWork() override;
  int RunDepth() override;
  void OnBeginWorkItem() override;
  void OnEndWorkItem(int run_depth) override;

  // RunLoop::Delegate:
  void Run(bool application_tasks_allowed, TimeDelta timeout) override;
  void Quit() override;
  void EnsureWorkScheduled() override;

  // Any thread: the wake-up gate's state, for reports of a thread that
  // does not end.
  std::string DescribeWakeUpState() const;

  const RunLevelTracker& run_level_tracker_for_testing() const {
    return run_level_tracker_;
  }

 private:
  // Passes the run loop's nesting events on to the sequence manager.
  class NestingObserverForwarder : public RunLoop::NestingObserver {
   public:
    void OnBeginNestedRunLoop() override;
    void OnExitNestedRunLoop() override;

    internal::NestingObserver* outer = nullptr;
  };

  explicit ThreadControllerImpl(const SequenceManagerSettings& settings);

  // Runs up to a batch of tasks; the next wake-up of the task source, or
  // none when there is no delayed work (or the loop is quitting).
  std::optional<WakeUp> DoWorkImpl(LazyNow& continuation_lazy_now);
  TimeDelta LeewayFor(const std::optional<WakeUp>& wake_up) const;
  void InstallDefaultRunnerLocked();
  TimeTicks Now() const { return clock_->NowTicks(); }

  RefPtr<AssociatedThreadId> associated_thread_;
  const TickClock* clock_;
  RunLevelTracker run_level_tracker_;
  NestingObserverForwarder nesting_forwarder_;
  SequencedTaskSource* task_source_ = nullptr;
  std::optional<SingleThreadTaskRunner::CurrentDefaultHandle>
      default_runner_handle_;
  bool quit_pending_ = false;
  bool in_high_resolution_mode_ = false;
  int work_batch_size_ = 1;
  TimeTicks quit_run_loop_after_ = TimeTicks::Max();
  bool task_execution_allowed_ = true;
  bool task_execution_allowed_in_native_nested_loop_ = false;
  bool before_internal_work_ = false;
  Lock default_runner_lock_;
  RefPtr<SingleThreadTaskRunner> default_runner_;
  WorkRequestGate work_request_gate_;
  TaskAnnotator task_annotator_;
  WorkIdProvider* work_id_provider_ = nullptr;
  SequenceLocalValueMap sequence_local_storage_;
  std::optional<ScopedSetSequenceLocalValueMapForCurrentThread>
      sequence_local_storage_scope_;
  std::unique_ptr<MessagePump> pump_;
  const bool can_run_tasks_by_batches_;
  const bool is_main_thread_;
  const bool record_lock_samples_on_this_thread_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_IMPL_H_
