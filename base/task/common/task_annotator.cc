/*
 * Keeps three per-thread pointers: the running task, the innermost IPC context and the innermost
 * long-task tracker. Whoever sets one saves the old value and restores it, so nested runs and
 * scopes unwind in order. Posting reads the first two to stamp a new task with its parent's post
 * sites and the current IPC message. Running a task installs it as the current task, so the tasks
 * it posts can do the same. Trace flow identifiers tie each post to its run.
 */
#include "base/task/common/task_annotator.h"

#include <array>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/rand_util.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

constinit thread_local const PoolTask* g_current_task = nullptr;
constinit thread_local IpcContext* g_current_ipc_context = nullptr;
constinit thread_local LongTaskTracker* g_current_long_task_tracker = nullptr;

uint64_t FlowSalt() {
  // Drawn once per process, so the post and the run of a task xor with the same value.
  static const uint64_t salt = [] {
    uint64_t value = 0;
    RandomBytes(std::span(reinterpret_cast<uint8_t*>(&value), sizeof(value)));
    return value;
  }();
  return salt;
}

const void* AsFlowPointer(uint64_t id) {
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(id));
}

}  // namespace

// static
const PoolTask* TaskAnnotator::CurrentTaskForThread() { return g_current_task; }

uint64_t TaskAnnotator::FlowId(const PoolTask& task) const {
  // The high 32 bits hold the sequence number and the low 32 bits the low half of the annotator's
  // address. The two ends match only when the sequence number and the annotator are the same at
  // post and at run.
  const uint64_t id =
      (static_cast<uint64_t>(static_cast<uint32_t>(task.sequence_num)) << 32) |
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
  return id ^ FlowSalt();
}

void TaskAnnotator::AnnotatePost(const char* event_name, PoolTask& task) const {
  if (trace_event::TraceCategoryEnabled("toplevel.flow")) {
    trace_event::AddFlowBeginEvent("toplevel.flow", event_name,
                                   AsFlowPointer(FlowId(task)));
  }
  // A filled first slot marks a task that is already annotated. A task posted with no running
  // parent keeps that slot null, so it is annotated again on its next post.
  if (task.task_backtrace[0]) return;

  if (const IpcContext* context = g_current_ipc_context) {
    task.ipc_interface_name = context->interface_name;
    task.ipc_hash = context->ipc_hash;
  }

  const PoolTask* parent = g_current_task;
  if (!parent) return;
  // Shifts the parent's chain one slot down behind the parent's own site. A parent holding
  // [A,B,C,D] gives the child [P,A,B,C], dropping D and setting the overflow flag.
  task.task_backtrace[0] = parent->posted_from.program_counter();
  for (size_t i = 1; i < PoolTask::kBacktraceLength; ++i) {
    task.task_backtrace[i] = parent->task_backtrace[i - 1];
  }
  task.task_backtrace_overflow =
      parent->task_backtrace_overflow ||
      parent->task_backtrace[PoolTask::kBacktraceLength - 1] != nullptr;
}

void TaskAnnotator::EmitTaskTraceArguments(const PoolTask& task) const {
  if (task.is_delayed()) {
    CHECK_LE(static_cast<int32_t>(task.delay_policy),
             static_cast<int32_t>(DelayPolicy::kPrecise));
  }
  if (trace_event::TraceCategoryEnabled("toplevel.flow")) {
    trace_event::AddFlowEndEvent("toplevel.flow", "ThreadPool_PostTask",
                                 AsFlowPointer(FlowId(task)));
  }
}

void TaskAnnotator::RunTask(PoolTask& task) const {
  // Kept in this frame for crash dumps: the origin of the running task
  // between two markers, and when it wanted to run.
  volatile uint64_t record[9] = {
      kRecordStartMarker,
      reinterpret_cast<uintptr_t>(task.posted_from.program_counter()),
      reinterpret_cast<uintptr_t>(task.task_backtrace[0]),
      reinterpret_cast<uintptr_t>(task.task_backtrace[1]),
      reinterpret_cast<uintptr_t>(task.task_backtrace[2]),
      reinterpret_cast<uintptr_t>(task.task_backtrace[3]),
      task.ipc_hash,
      kRecordEndMarker,
      0,
  };
  const TimeTicks desired = task.DesiredRunTime();
  volatile int64_t desired_run_seconds =
      desired.is_inf() ? desired.ToInternalValue()
                       : desired.ToInternalValue() / 1000000;

  // Nested RunTask calls restore each other's task, so posts made inside follow the innermost
  // running task.
  const PoolTask* previous = std::exchange(g_current_task, &task);
  CHECK(task.task);
  // Moved out so that task.task is null after the run.
  OnceClosure closure = std::move(task.task);
  std::move(closure).Run();
  g_current_task = previous;

  // Keeps the record alive until the task has returned.
  asm volatile("" : : "r"(record), "r"(&desired_run_seconds) : "memory");
}

void PushThreadLocalListNode(IpcContext* record, const char* interface_name) {
  record->ipc_hash = 0;
  record->interface_name = interface_name;
  // The hash starts at 0 on each push, and the new record links to the context it hides.
  record->previous = std::exchange(g_current_ipc_context, record);
}

void PopThreadLocalListNode(IpcContext* record) {
  // Pops must mirror pushes; popping any record but the innermost one stops the process.
  CHECK(g_current_ipc_context == record);
  g_current_ipc_context = record->previous;
}

const IpcContext* CurrentIpcContext() { return g_current_ipc_context; }

LongTaskTracker::LongTaskTracker(const TickClock* clock, PoolTask& task,
                                 TaskAnnotator* annotator, TimeTicks start_time)
    : previous_(std::exchange(g_current_long_task_tracker, this)),
      clock_(clock),
      task_start_time_(start_time),
      pending_task_(task),
      task_annotator_(annotator) {}

LongTaskTracker::~LongTaskTracker() {
  // Reads the clock only while the category is enabled.
  if (trace_event::TraceCategoryEnabled("scheduler.long_tasks")) {
    task_end_time_ = clock_->NowTicks();
    if (IsLongTask(task_end_time_ - task_start_time_)) {
      trace_event::AddBeginEvent("scheduler.long_tasks", "LongTaskTracker",
                                 pending_task_.posted_from);
      trace_event::AddEndEvent("scheduler.long_tasks");
    }
  }
  static_cast<void>(task_annotator_);
  // Restores the outer tracker, which needs trackers to end in the reverse order of their
  // creation.
  g_current_long_task_tracker = previous_;
}

// static
LongTaskTracker* LongTaskTracker::GetCurrent() {
  return g_current_long_task_tracker;
}

void LongTaskTracker::SetIpcDetails(const char* interface_name, bool is_reply,
                                    MethodInfoFunction method_info) {
  ipc_interface_name_ = interface_name;
  is_response_ = is_reply;
  ipc_method_info_ = method_info;
  // A null method-info function gives hash 0.
  ipc_hash_ = method_info ? method_info() : 0;
}

}  // namespace base
