#ifndef BASE_TASK_THREAD_POOL_POOL_SEQUENCE_H_
#define BASE_TASK_THREAD_POOL_POOL_SEQUENCE_H_

// PoolSequence: a task source whose tasks run one at a time in posting
// order. Posters lock it, ask MarkReady() and push:
//
//   SourceTransaction transaction = sequence->LockSource();
//   const bool must_queue = transaction.MarkReady();
//   sequence->PushTask(transaction, std::move(task));
//   // when `must_queue`: register the sequence and queue it
//
// While it holds tasks or a worker, the sequence holds one reference on the
// runner that posts into it, so a runner dropped by its users lives until
// its queued tasks have run or been cleared. It also owns the sequence's
// sequence-local storage.

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/task/common/pool_task.h"
#include "base/task/thread_pool/pool_task_source.h"
#include "base/task/thread_pool/ring_queue.h"
#include "base/task/thread_pool/thread_type_ceiling.h"
#include "base/threading/sequence_local_value_map.h"
#include "base/threading/sequence_token.h"

namespace base {

class PoolSequence : public PoolTaskSource {
 public:
  // `task_runner` (may be null) posts into this sequence; the sequence does
  // not own it.
  PoolSequence(const TaskTraits& traits, SequencedTaskRunner* task_runner,
               ExecutionMode execution_mode,
               ThreadType posting_thread_type = GetCurrentThreadTypeCeiling());

  // Appends `task` (which must carry a closure); `transaction` holds this
  // sequence's lock.
  void PushTask(SourceTransaction& transaction, PoolTask task);

  SequenceToken token() const { return token_; }
  SequencedTaskRunner* task_runner() const { return task_runner_; }

  // PoolTaskSource:
  Environment GetEnvironment() override;
  size_t RemainingConcurrency() const override;
  SchedulingKey SortKey() const override;
  TimeTicks DelayedSortKey() const override;
  bool HasReadyTaskAt(TimeTicks now) const override;
  bool MarkReady() override;
  RunStatus BeginRun() override;

  size_t queue_capacity_for_testing();
  size_t queue_size_for_testing();

 private:
  ~PoolSequence() override;

  // PoolTaskSource:
  PoolTask TakeNextTaskLocked() override;
  bool FinishRunLocked() override;
  bool ShouldRequeueLocked(TimeTicks now) override;
  std::optional<PoolTask> ClearLocked() override;

  // Called while the queue holds a task.
  void UpdateReadyTimes();
  void ReleaseTaskRunner();

  const SequenceToken token_ = SequenceToken::Create();
  SequencedTaskRunner* const task_runner_;
  RingQueue<PoolTask> queue_;
  std::atomic<int64_t> latest_ready_time_{0};
  std::atomic<int64_t> earliest_ready_time_{0};
  std::atomic<bool> has_worker_{false};
  std::atomic<bool> queued_as_ready_{false};
  SequenceLocalValueMap sequence_local_storage_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOL_SEQUENCE_H_
