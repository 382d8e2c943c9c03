#ifndef COMPONENTS_UPDATE_CLIENT_TASK_TRAITS_H_
#define COMPONENTS_UPDATE_CLIENT_TASK_TRAITS_H_

// The two kinds of pool work of the engine: blocking work a user may wait
// for, dropped when the process shuts down, and background work of
// sessions that no user asked for, finished even at shutdown.

#include "base/task/thread_pool/task_traits.h"

namespace update_client {

inline constexpr base::TaskTraits kBlockingTaskTraits =
    base::TaskTraits()
        .WithMayBlock()
        .WithPriority(base::TaskPriority::kUserVisible)
        .WithShutdownBehavior(base::TaskShutdownBehavior::kSkipOnShutdown);

inline constexpr base::TaskTraits kBackgroundTaskTraits =
    base::TaskTraits()
        .WithMayBlock()
        .WithPriority(base::TaskPriority::kBestEffort)
        .WithShutdownBehavior(base::TaskShutdownBehavior::kContinueOnShutdown);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TASK_TRAITS_H_
