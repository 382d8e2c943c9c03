#ifndef BASE_TASK_COMMON_TASK_ANNOTATOR_H_
#define BASE_TASK_COMMON_TASK_ANNOTATOR_H_

// TaskAnnotator: gives every posted task its context and runs it.
// - AnnotatePost() links the post to the run with a trace flow, records the
//   post sites of the running task and its ancestors (newest first) and
//   the IPC message being handled.
// - RunTask() makes the task the thread's current task (so that tasks it
//   posts inherit its chain) and keeps its origin in the running stack
//   frame for crash dumps.
// The annotator has no state; its address is part of the flow identifiers.
//
// LongTaskTracker: a scope around one task run that emits a trace slice
// for a task that ran 4 ms or more; the message-binding layer fills in the
// IPC message the task dispatched (OnIpcReceived).
//
// IpcContext: while a message is dispatched, the binding layer pushes a
// record (ScopedIpcContext) that tasks posted meanwhile copy.
//
// All state is per thread and scoped; scopes must nest.

#include <cstdint>

#include "base/task/common/pool_task.h"
#include "base/time/time.h"

namespace base {

class TaskAnnotator {
 public:
  // Low 64 bits of the crash-dump record around a running task.
  static constexpr uint64_t kRecordStartMarker = 0xC001C0DED017D00Dull;
  static constexpr uint64_t kRecordEndMarker = 0x00D00D1D1D178119ull;

  TaskAnnotator() = default;
  TaskAnnotator(const TaskAnnotator&) = delete;
  TaskAnnotator& operator=(const TaskAnnotator&) = delete;

  // The task now running on the calling thread, or null.
  static const PoolTask* CurrentTaskForThread();

  // Annotates `task` as it is posted under `event_name`. A task annotated
  // before keeps its context (only the flow event is emitted again).
  void AnnotatePost(const char* event_name, PoolTask& task) const;

  // Runs the task's closure (which must be set) as the thread's current
  // task and releases it.
  void RunTask(PoolTask& task) const;

  // Links the post event to the run slice of `task`.
  uint64_t FlowId(const PoolTask& task) const;

  // Emits the trace arguments of `task` into the enclosing run slice.
  void EmitTaskTraceArguments(const PoolTask& task) const;
};

// The IPC message being handled on this thread.
struct IpcContext {
  uint32_t ipc_hash = 0;
  const char* interface_name = nullptr;
  IpcContext* previous = nullptr;
};

// Pushes `record` (hash 0, `interface_name`) as the thread's current IPC
// context; PopThreadLocalListNode() restores the previous one.
void PushThreadLocalListNode(IpcContext* record, const char* interface_name);
void PopThreadLocalListNode(IpcContext* record);
// The innermost IPC context of the calling thread, or null.
const IpcContext* CurrentIpcContext();

class ScopedIpcContext {
 public:
  explicit ScopedIpcContext(const char* interface_name) {
    PushThreadLocalListNode(&record_, interface_name);
  }
  ScopedIpcContext(const ScopedIpcContext&) = delete;
  ScopedIpcContext& operator=(const ScopedIpcContext&) = delete;
  ~ScopedIpcContext() { PopThreadLocalListNode(&record_); }

 private:
  IpcContext record_;
};

class LongTaskTracker {
 public:
  // Tasks that run at least this long get a "LongTaskTracker" slice.
  static constexpr TimeDelta kLongTaskThreshold =
      TimeDelta::FromMilliseconds(4);
  using MethodInfoFunction = uint32_t (*)();

  LongTaskTracker(const TickClock* clock, PoolTask& task,
                  TaskAnnotator* annotator, TimeTicks start_time);
  LongTaskTracker(const LongTaskTracker&) = delete;
  LongTaskTracker& operator=(const LongTaskTracker&) = delete;
  ~LongTaskTracker();

  // The innermost tracker of the calling thread, or null.
  static LongTaskTracker* GetCurrent();
  static bool IsLongTask(TimeDelta duration) {
    return duration >= kLongTaskThreshold;
  }

  // Records the IPC message that the task dispatches.
  void SetIpcDetails(const char* interface_name, bool is_reply,
                     MethodInfoFunction method_info);

  const char* ipc_interface_name() const { return ipc_interface_name_; }
  uint32_t ipc_hash() const { return ipc_hash_; }
  MethodInfoFunction ipc_method_info() const { return ipc_method_info_; }
  bool is_response() const { return is_response_; }

 private:
  LongTaskTracker* const previous_;
  const TickClock* const clock_;
  const TimeTicks task_start_time_;
  TimeTicks task_end_time_;
  const char* ipc_interface_name_ = nullptr;
  uint32_t ipc_hash_ = 0;
  MethodInfoFunction ipc_method_info_ = nullptr;
  bool is_response_ = false;
  PoolTask& pending_task_;
  TaskAnnotator* const task_annotator_;
};

}  // namespace base

#endif  // BASE_TASK_COMMON_TASK_ANNOTATOR_H_
