/*
 * Free functions that forward posts and runner creation to the global pool returned by
 * GetGlobalThreadPoolImpl. The variants without a delay or traits funnel into PostDelayedPoolTask
 * or PostPoolTaskAndReply, passing a zero TimeDelta or a default-built TaskTraits.
 */
#include "base/task/thread_pool.h"

#include <utility>

#include "base/task/thread_pool/thread_pool_impl.h"

namespace base {

bool PostPoolTask(const Location& from_here, const TaskTraits& traits,
                  OnceClosure task) {
  return PostDelayedPoolTask(from_here, traits, std::move(task), TimeDelta());
}

bool PostDelayedPoolTask(const Location& from_here, const TaskTraits& traits,
                         OnceClosure task, TimeDelta delay) {
  return GetGlobalThreadPoolImpl()->PostDelayedTask(from_here, traits,
                                                    std::move(task), delay);
}

bool PostDelayedPoolTaskDefaultTraits(const Location& from_here,
                                      OnceClosure task, TimeDelta delay) {
  return PostDelayedPoolTask(from_here, TaskTraits(), std::move(task), delay);
}

bool PostPoolTaskAndReply(const Location& from_here, const TaskTraits& traits,
                          OnceClosure task, OnceClosure reply) {
  // Replies go through a runner made for `traits` and TaskRunner::PostTaskAndReply, so an accepted
  // post from a thread without a current sequenced runner is fatal.
  return internal::GetPoolTaskRunner(traits)->PostTaskAndReply(
      from_here, std::move(task), std::move(reply));
}

bool PostTaskAndReplyWithFixedTraits(const Location& from_here,
                                     OnceClosure task, OnceClosure reply) {
  return PostPoolTaskAndReply(from_here, TaskTraits(), std::move(task),
                              std::move(reply));
}

RefPtr<SequencedTaskRunner> CreatePoolSequencedTaskRunner(
    const TaskTraits& traits) {
  return GetGlobalThreadPoolImpl()->CreateSequencedTaskRunner(traits);
}

RefPtr<SingleThreadTaskRunner> CreatePoolSingleThreadTaskRunner(
    const TaskTraits& traits, SingleThreadTaskRunnerThreadMode mode) {
  return GetGlobalThreadPoolImpl()->CreateSingleThreadTaskRunner(traits, mode);
}

RefPtr<SingleThreadTaskRunner> CreatePoolComStaTaskRunner(
    const TaskTraits& traits, SingleThreadTaskRunnerThreadMode mode) {
  return GetGlobalThreadPoolImpl()->CreateComStaTaskRunner(traits, mode);
}

namespace internal {

// Each call asks the pool's CreateTaskRunner for a runner with `traits`; both reply paths post
// through it.
RefPtr<TaskRunner> GetPoolTaskRunner(const TaskTraits& traits) {
  return GetGlobalThreadPoolImpl()->CreateTaskRunner(traits);
}

}  // namespace internal

}  // namespace base
