/*
 * Records a received IPC message's interface, reply flag and method-hash function on the calling
 * thread's long-task tracker, and does nothing when the thread has no tracker.
 */
#include "conduit/public/ipc_task_annotation.h"

namespace conduit {

void OnIpcReceived(const char* interface_name, bool is_reply,
                   uint32_t (*method_info)()) {
  base::LongTaskTracker* tracker = base::LongTaskTracker::GetCurrent();
  if (!tracker) return;
  tracker->SetIpcDetails(interface_name, is_reply, method_info);
}

}  // namespace conduit
