#ifndef COMPONENTS_UPDATE_CLIENT_TASK_TRAITS_H_
#define COMPONENTS_UPDATE_CLIENT_TASK_TRAITS_H_

// The traits of the engine's blocking pool work.

#include "base/task/thread_pool/task_traits.h"

namespace update_client {

// Work a user may be waiting for; dropped when the process shuts down.
inline constexpr base::TaskTraits kTaskTraits =
    base::TaskTraits()
        .WithMayBlock()
        .WithPriority(base::TaskPriority::kUserVisible)
        .WithShutdownBehavior(base::TaskShutdownBehavior::kSkipOnShutdown);

// Work of a background update; finished even while the process shuts down.
inline constexpr base::TaskTraits kTaskTraitsBackground =
    base::TaskTraits()
        .WithMayBlock()
        .WithPriority(base::TaskPriority::kBestEffort)
        .WithShutdownBehavior(base::TaskShutdownBehavior::kContinueOnShutdown);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TASK_TRAITS_H_
