#ifndef CONDUIT_PUBLIC_IPC_TASK_ANNOTATION_H_
#define CONDUIT_PUBLIC_IPC_TASK_ANNOTATION_H_

// How the message dispatcher tells the task machinery which IPC message the
// running task handles:
// - OnIpcReceived() records the message on the thread's current long-task
//   tracker (if any), for the long-task trace slice;
// - ScopedIpcDispatch makes the interface the current IPC context while a
//   message is dispatched, so that tasks posted meanwhile carry it.

#include <cstdint>

#include "base/task/common/task_annotator.h"

namespace conduit {

// `method_info` answers the IPC hash of the handler's method.
void OnIpcReceived(const char* interface_name, bool is_reply,
                   uint32_t (*method_info)());

using ScopedIpcDispatch = base::ScopedIpcContext;

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_IPC_TASK_ANNOTATION_H_
