#ifndef BASE_TASK_THREAD_POOL_POOL_TASK_SOURCE_H_
#define BASE_TASK_THREAD_POOL_POOL_TASK_SOURCE_H_

// PoolTaskSource: what the thread pool schedules: a source of tasks with
// traits, an effective priority and a lock. Thread groups keep ready
// sources in priority queues, workers run them one task at a time:
//
//   BeginRun()  ->  TakeNextTask()  ->  run the task  ->  FinishRun()
//
// FinishRun() answers whether the source has more work and belongs in a
// queue again. Shared ownership with an atomic count; the last Release()
// destroys the source.
//
// The queue of tasks and the runner reference change only under the lock
// (a SourceTransaction is a held lock). The effective priority, the ready
// times and the queued-as-ready flag are read without it by schedulers and
// may be momentarily stale.

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/synchronization/lock.h"
#include "base/task/common/pool_task.h"
#include "base/task/thread_pool/scheduling_key.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/threading/platform_thread.h"
#include "base/threading/sequence_token.h"
#include "base/time/time.h"

namespace base {

class PoolTaskSource;
class SequenceLocalValueMap;
class SequencedTaskRunner;
class SingleThreadTaskRunner;

enum class ExecutionMode : int32_t {
  kParallel = 0,
  kSequenced = 1,
  kSingleThread = 2,
  kJob = 3,
};

// A held lock on one task source; moving it moves the lock, ending it
// releases the lock.
class SourceTransaction {
 public:
  SourceTransaction() = default;
  SourceTransaction(SourceTransaction&& other) noexcept;
  SourceTransaction& operator=(SourceTransaction&& other) noexcept;
  SourceTransaction(const SourceTransaction&) = delete;
  SourceTransaction& operator=(const SourceTransaction&) = delete;
  ~SourceTransaction();

  explicit operator bool() const { return source_ != nullptr; }
  PoolTaskSource* source() const { return source_; }

  // Releases the lock early.
  void End();

  const TaskTraits& traits() const;
  // Stores `priority` in the traits (as set explicitly) and makes it the
  // source's effective priority.
  void UpdatePriority(TaskPriority priority);
  // True when the source was not marked ready: the poster must then put it
  // into a priority queue.
  bool MarkReady();

 private:
  friend class PoolTaskSource;
  explicit SourceTransaction(PoolTaskSource* source);

  PoolTaskSource* source_ = nullptr;
};

class PoolTaskSource {
 public:
  enum class RunStatus : int32_t {
    kDisallowed = 0,
    // More workers may join.
    kAllowedNotSaturated = 1,
    kAllowedSaturated = 2,
  };

  // What a task of the source runs in. At most one of the runners is set.
  struct Environment {
    SequenceToken token;
    SequenceLocalValueMap* sequence_local_storage = nullptr;
    SingleThreadTaskRunner* single_thread_runner = nullptr;
    SequencedTaskRunner* sequenced_runner = nullptr;
  };

  PoolTaskSource(const PoolTaskSource&) = delete;
  PoolTaskSource& operator=(const PoolTaskSource&) = delete;

  void AddRef() const;
  void Release() const;
  bool HasOneRefForTesting() const { return ref_count_.load() == 1; }

  // Acquires the source's lock.
  SourceTransaction LockSource();

  virtual Environment GetEnvironment() = 0;
  virtual size_t RemainingConcurrency() const = 0;
  virtual SchedulingKey SortKey() const = 0;
  virtual TimeTicks DelayedSortKey() const = 0;
  virtual bool HasReadyTaskAt(TimeTicks now) const = 0;
  // Atomically marks the source as queued; true when it was not.
  virtual bool MarkReady() = 0;
  virtual RunStatus BeginRun() = 0;

  // The operations below take the lock themselves unless `transaction`
  // (held on this source) is given.
  //
  // Takes the next task out; the source must hold one.
  PoolTask TakeNextTask(SourceTransaction* transaction = nullptr);
  // Ends a run; true when the source has more work to queue.
  bool FinishRun(SourceTransaction* transaction = nullptr);
  // True when the source has a task ready at `now` and belongs in a queue.
  bool ShouldRequeue(TimeTicks now, SourceTransaction* transaction = nullptr);
  // Moves every pending task out into one task that destroys them when run
  // (or when destroyed), so that their bound arguments are released outside
  // the lock. None when the source holds nothing to clear.
  std::optional<PoolTask> Clear(SourceTransaction* transaction = nullptr);

  // Traits change only under the lock (priority updates); the shutdown
  // behaviour and the execution mode never change.
  const TaskTraits& traits() const { return traits_; }
  TaskShutdownBehavior shutdown_behavior() const { return shutdown_behavior_; }
  ExecutionMode execution_mode() const { return execution_mode_; }
  ThreadType posting_thread_type() const { return posting_thread_type_; }
  uint32_t effective_priority() const {
    return effective_priority_.load(std::memory_order_relaxed);
  }
  // Recomputes the effective priority from the traits and the posting
  // thread type.
  uint32_t ComputeEffectivePriority() const;

  // Positions in a thread group's priority queue and in a delayed priority
  // queue; -1 when not queued. Changed under the owning queue's lock.
  int64_t heap_position() const { return heap_position_; }
  void set_heap_position(int64_t position) { heap_position_ = position; }
  int64_t delayed_heap_position() const { return delayed_heap_position_; }
  void set_delayed_heap_position(int64_t position) {
    delayed_heap_position_ = position;
  }

 protected:
  PoolTaskSource(const TaskTraits& traits, ExecutionMode execution_mode,
                 ThreadType posting_thread_type);
  virtual ~PoolTaskSource();

  // Called with the lock held.
  virtual PoolTask TakeNextTaskLocked() = 0;
  virtual bool FinishRunLocked() = 0;
  virtual bool ShouldRequeueLocked(TimeTicks now) = 0;
  virtual std::optional<PoolTask> ClearLocked() = 0;

  void CheckTransaction(const SourceTransaction* transaction) const;

 private:
  friend class SourceTransaction;

  mutable std::atomic<int32_t> ref_count_{0};
  TaskTraits traits_;
  const TaskShutdownBehavior shutdown_behavior_;
  std::atomic<uint32_t> effective_priority_;
  const ThreadType posting_thread_type_;
  const ExecutionMode execution_mode_;
  Lock lock_;
  int64_t heap_position_ = -1;
  int64_t delayed_heap_position_ = -1;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOL_TASK_SOURCE_H_
