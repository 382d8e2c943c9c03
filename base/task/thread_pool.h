#ifndef BASE_TASK_THREAD_POOL_H_
#define BASE_TASK_THREAD_POOL_H_

// Posting work to the process-wide thread pool, and making runners on it.
//
//   PostPoolTask(FROM_HERE, TaskTraits().WithMayBlock(),
//                BindOnce(&WriteFile, path));
//   RefPtr<SequencedTaskRunner> runner =
//       CreatePoolSequencedTaskRunner(TaskTraits().WithMayBlock());
//
// Every function requires an installed pool (CreateGlobalThreadPool): the
// program creates it at start-up, before any post. A refused post returns
// false; the caller does not retry.

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/pooled_single_thread_task_runner_manager.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/time/time.h"

namespace base {

bool PostPoolTask(const Location& from_here, const TaskTraits& traits,
                  OnceClosure task);
bool PostDelayedPoolTask(const Location& from_here, const TaskTraits& traits,
                         OnceClosure task, TimeDelta delay);
bool PostDelayedPoolTaskDefaultTraits(const Location& from_here,
                                      OnceClosure task, TimeDelta delay);
// Runs `task` in the pool, then `reply` on the calling sequence.
bool PostPoolTaskAndReply(const Location& from_here, const TaskTraits& traits,
                          OnceClosure task, OnceClosure reply);
bool PostTaskAndReplyWithFixedTraits(const Location& from_here,
                                     OnceClosure task, OnceClosure reply);

// A runner whose tasks run one at a time in posting order (a new sequence
// for every call).
RefPtr<SequencedTaskRunner> CreatePoolSequencedTaskRunner(
    const TaskTraits& traits);
// A runner whose tasks all run on one pool thread.
RefPtr<SingleThreadTaskRunner> CreatePoolSingleThreadTaskRunner(
    const TaskTraits& traits, SingleThreadTaskRunnerThreadMode mode =
                                  SingleThreadTaskRunnerThreadMode::kShared);
// The same on a thread in a single-threaded COM apartment that also
// dispatches its window messages.
RefPtr<SingleThreadTaskRunner> CreatePoolComStaTaskRunner(
    const TaskTraits& traits, SingleThreadTaskRunnerThreadMode mode =
                                  SingleThreadTaskRunnerThreadMode::kShared);

namespace internal {
// The installed pool's runner that posts with `traits`.
RefPtr<TaskRunner> GetPoolTaskRunner(const TaskTraits& traits);
}  // namespace internal

// Runs `task` in the pool, then `reply` with its result on the calling
// sequence.
template <typename T, typename U>
bool PostPoolTaskAndReplyWithResult(const Location& from_here,
                                    const TaskTraits& traits,
                                    OnceCallback<T()> task,
                                    OnceCallback<void(U)> reply) {
  RefPtr<TaskRunner> runner = internal::GetPoolTaskRunner(traits);
  return PostTaskAndReplyWithResult(runner.get(), from_here, std::move(task),
                                    std::move(reply));
}

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_H_
