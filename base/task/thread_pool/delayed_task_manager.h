#ifndef BASE_TASK_THREAD_POOL_DELAYED_TASK_MANAGER_H_
#define BASE_TASK_THREAD_POOL_DELAYED_TASK_MANAGER_H_

// DelayedTaskManager: keeps the thread pool's delayed tasks until they are
// ripe, each with the callback that posts it then. One min-heap (by latest
// run time, then sequence number) serves the whole pool, and exactly one
// cancelable timer task on the service thread is armed for its top. When
// the timer fires, every ripe task (earliest run time reached, or its
// closure cancelled) is taken out and handed to its callback, outside the
// lock, so callbacks may post new delayed tasks.
//
// Before Start() tasks accumulate without a timer; Start() arms it. After
// Shutdown() (and the service thread's stop) nothing is processed any more;
// remaining tasks are destroyed unrun with the manager.
//
// AddDelayedTask() runs on any thread; ProcessRipeTasks() and
// ScheduleProcessRipeTasksOnServiceThread() on the service thread.

#include <cstddef>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/common/pool_task.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"

namespace base::internal {

class DelayedTaskManager {
 public:
  // Posts the ripe task through the pool's immediate path.
  using PostTaskNowCallback = OnceCallback<void(PoolTask task)>;

  // Precise delays at least this long are relaxed to flexible-no-sooner
  // until Start() reads the configured value.
  static constexpr TimeDelta kDefaultMaxPreciseDelay =
      TimeDelta::FromMilliseconds(36);

  explicit DelayedTaskManager(
      const TickClock* tick_clock = DefaultTickClockInstance());
  DelayedTaskManager(const DelayedTaskManager&) = delete;
  DelayedTaskManager& operator=(const DelayedTaskManager&) = delete;
  ~DelayedTaskManager();

  void Start(RefPtr<SequencedTaskRunner> service_task_runner);
  // `task` must carry a closure.
  void AddDelayedTask(PoolTask task, PostTaskNowCallback post_task_now);
  void ProcessRipeTasks();
  void ScheduleProcessRipeTasksOnServiceThread();
  // Cancels the timer on the service thread; queued tasks stay.
  void Shutdown();

  size_t size_for_testing();
  TimeDelta max_precise_delay_for_testing();

 private:
  struct DelayedTask {
    PoolTask task;
    PostTaskNowCallback post_task_now;
  };

  // True when `a` lies above `b` in the heap.
  static bool Above(const DelayedTask& a, const DelayedTask& b);
  void HeapPush(DelayedTask task);
  DelayedTask HeapPopTop();

  const RepeatingClosure process_ripe_tasks_closure_;
  const RepeatingClosure schedule_closure_;
  const TickClock* const tick_clock_;

  Lock queue_lock_;
  RefPtr<SequencedTaskRunner> service_task_runner_;
  // Used only on the service thread.
  DelayedTaskHandle timer_handle_;
  std::vector<DelayedTask> heap_;
  TimeDelta max_precise_delay_ = kDefaultMaxPreciseDelay;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_DELAYED_TASK_MANAGER_H_
