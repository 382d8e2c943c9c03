/*
 * Implements a sequence manager's task queue. Any thread posts through TaskRunner and
 * GuardedTaskPoster; immediate tasks go into a deque under any_thread_lock_, while delayed tasks
 * go into a min-heap that only the bound thread touches, and off-thread delayed posts reach it
 * through an immediate relay task. The bound thread swaps the incoming deque into the immediate
 * work queue and moves due delayed tasks into the delayed work queue on wake-ups. Fences,
 * throttler hooks, priority and enabled state change what posting threads see through
 * UpdateCrossThreadQueueStateLocked. UnregisterTaskQueue shuts the poster down, then takes out and
 * destroys every container.
 */
#include "base/task/sequence_manager/task_queue_impl.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/functional/bind.h"
#include "base/string_number_conversions.h"
#include "base/task/deferred_post_scope.h"
#include "base/task/sequence_manager/delayed_task_canceller.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/task/sequence_manager/work_tracker.h"
#include "base/threading/sequence_token.h"
#include "base/threading/thread_restrictions.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

// Any value outside the two enumerators falls through the switch to the fallback text.
const char* GetQueueNameText(QueueName name) {
  switch (name) {
    case QueueName::UNKNOWN_TQ:
      return "UNKNOWN_TQ";
    case QueueName::DEFAULT_TQ:
      return "DEFAULT_TQ";
  }
  return "PBZERO_UNKNOWN_ENUM_VALUE";
}

// These assignments equal the TaskQueueSpec defaults, so the result differs from a bare spec only
// by name; with delayed_fence_allowed false, InsertFenceAt would fail its CHECK on such a queue.
TaskQueueSpec DefaultTaskQueueSpec() {
  TaskQueueSpec queue_spec(QueueName::DEFAULT_TQ);
  queue_spec.should_monitor_quiescence = false;
  queue_spec.should_notify_observers = true;
  queue_spec.delayed_fence_allowed = false;
  queue_spec.fourth_flag = true;
  queue_spec.non_waking = false;
  return queue_spec;
}

// A new voter starts enabled, so it adds to both counts. It reads the queue without a null check,
// which holds when the weak pointer comes fresh from CreateQueueEnabledVoter.
QueueEnabledVoter::QueueEnabledVoter(WeakPointer<internal::TaskQueueImpl> queue)
    : queue_(std::move(queue)) {
  internal::TaskQueueImpl* impl = queue_.Get();
  ++impl->main_thread_only().voter_count;
  ++impl->main_thread_only().enabled_voter_count;
}

// Once the queue has invalidated its voter weak pointers (unregistration or destruction) there is
// nothing to undo. The enabled count drops only for a vote that is still enabled, so the two
// counts stay consistent.
QueueEnabledVoter::~QueueEnabledVoter() {
  internal::TaskQueueImpl* impl = queue_.Get();
  if (!impl) return;
  --impl->main_thread_only().voter_count;
  if (enabled_) --impl->main_thread_only().enabled_voter_count;
}

// Only the clocks the timing was built with are read; the wall time comes from the LazyNow, so it
// can share one reading with the caller.
void TaskTiming::RecordTaskStart(LazyNow* now) {
  state = State::kRunning;
  if (has_wall_time) start_time = now->Now();
  if (has_thread_time) start_thread_time = ThreadTicksNow();
}

void TaskTiming::RecordTaskEnd(LazyNow* now) {
  // A second call keeps the first end time.
  if (state == State::kFinished) return;
  state = State::kFinished;
  if (has_wall_time) end_time = now->Now();
  if (has_thread_time) end_thread_time = ThreadTicksNow();
}

namespace internal {
namespace {

// A precise delay this long or longer is not worth a fine system timer.
constexpr TimeDelta kMaxPreciseDelay = TimeDelta::FromMilliseconds(36);

}  // namespace

// Removes its posted-task handler when destroyed. After Detach (done at unregistration) the
// destructor does nothing, so the handle may outlive the queue; the pointer is atomic because
// Detach and the destructor's load may come from different threads.
class TaskQueueImpl::OnTaskPostedHandlerHandleImpl
    : public OnTaskPostedHandlerHandle {
 public:
  explicit OnTaskPostedHandlerHandleImpl(TaskQueueImpl* queue)
      : queue_(queue) {}
  ~OnTaskPostedHandlerHandleImpl() override {
    if (TaskQueueImpl* queue = queue_.load()) {
      queue->RemoveOnTaskPostedHandler(this);
    }
  }
  // At unregistration: the queue is going away.
  void Detach() { queue_.store(nullptr); }

 private:
  std::atomic<TaskQueueImpl*> queue_;
};

// --- Posting: runner, guarded poster ---------------------------------------

TaskQueueImpl::GuardedTaskPoster::GuardedTaskPoster(TaskQueueImpl* outer)
    : outer_(outer) {}

TaskQueueImpl::GuardedTaskPoster::~GuardedTaskPoster() = default;

// The token returned by TryBeginOperation is refused before StartAcceptingOperations and after
// shutdown; holding it for the whole post makes ShutdownAndWaitForZeroOperations wait for this
// post to finish. A false result means the queue does not accept posts.
bool TaskQueueImpl::GuardedTaskPoster::PostTask(PostedTask task) {
  // Code that runs inside this post (tracing) must not re-enter the lock.
  DeferredPostScope defer;
  auto token = operations_controller_.TryBeginOperation();
  if (!token) return false;
  outer_->PostTask(std::move(task));
  return true;
}

// The task keeps only a weak pointer to the canceller, which the heap uses to record the task's
// position; the returned handle owns the canceller. A refused post returns an empty handle.
DelayedTaskHandle TaskQueueImpl::GuardedTaskPoster::PostCancelableTask(
    PostedTask task) {
  DeferredPostScope defer;
  auto token = operations_controller_.TryBeginOperation();
  if (!token) return DelayedTaskHandle();
  auto canceller = std::make_unique<DelayedTaskCanceller>(outer_);
  task.canceller = canceller->GetWeakPointer();
  outer_->PostTask(std::move(task));
  return DelayedTaskHandle(std::move(canceller));
}

// The token is held while the task may run synchronously inside outer_->RunOrPostTask, so shutdown
// waits for that run as well.
bool TaskQueueImpl::GuardedTaskPoster::RunOrPostTask(PostedTask task) {
  auto token = operations_controller_.TryBeginOperation();
  if (!token) return false;
  return outer_->RunOrPostTask(std::move(task));
}

// Once no operation is in flight nothing can reach outer_, so it is cleared.
void TaskQueueImpl::GuardedTaskPoster::ShutdownAndWaitForZeroOperations() {
  operations_controller_.ShutdownAndWaitForZeroOperations();
  outer_ = nullptr;
}

// Each runner shares the queue's poster by reference, so a runner kept after unregistration still
// exists but its posts return false.
TaskQueueImpl::TaskRunner::TaskRunner(
    RefPtr<GuardedTaskPoster> poster,
    RefPtr<AssociatedThreadId> associated_thread, TaskType task_type)
    : task_poster_(std::move(poster)),
      associated_thread_(std::move(associated_thread)),
      task_type_(task_type) {}

TaskQueueImpl::TaskRunner::~TaskRunner() = default;

bool TaskQueueImpl::TaskRunner::PostDelayedTask(const Location& location,
                                                OnceClosure callback,
                                                TimeDelta delay) {
  // The true argument marks the task nestable; PostNonNestableDelayedTask below passes false.
  return task_poster_->PostTask(
      PostedTask(this, std::move(callback), location, delay, true, task_type_));
}

bool TaskQueueImpl::TaskRunner::PostNonNestableDelayedTask(
    const Location& location, OnceClosure callback, TimeDelta delay) {
  return task_poster_->PostTask(PostedTask(this, std::move(callback), location,
                                           delay, false, task_type_));
}

DelayedTaskHandle TaskQueueImpl::TaskRunner::PostCancelableDelayedTask(
    DelayedTaskAccess, const Location& location, OnceClosure callback,
    TimeDelta delay) {
  return task_poster_->PostCancelableTask(
      PostedTask(this, std::move(callback), location, delay, true, task_type_));
}

DelayedTaskHandle TaskQueueImpl::TaskRunner::PostCancelableDelayedTaskAt(
    DelayedTaskAccess, const Location& location, OnceClosure callback,
    TimeTicks delayed_run_time, DelayPolicy delay_policy) {
  return task_poster_->PostCancelableTask(
      PostedTask(this, std::move(callback), location, delayed_run_time,
                 delay_policy, true, task_type_));
}

bool TaskQueueImpl::TaskRunner::PostDelayedTaskAt(DelayedTaskAccess,
                                                  const Location& location,
                                                  OnceClosure callback,
                                                  TimeTicks delayed_run_time,
                                                  DelayPolicy delay_policy) {
  return task_poster_->PostTask(PostedTask(this, std::move(callback), location,
                                           delayed_run_time, delay_policy, true,
                                           task_type_));
}

bool TaskQueueImpl::TaskRunner::RunOrPostTask(DelayedTaskAccess,
                                              const Location& location,
                                              OnceClosure callback) {
  return task_poster_->RunOrPostTask(PostedTask(
      this, std::move(callback), location, TimeDelta(), true, task_type_));
}

bool TaskQueueImpl::TaskRunner::RunsTasksInCurrentSequence() const {
  // A thread other than the bound one counts as in sequence only while its current sequence token
  // equals the associated thread's; an unbound association never matches.
  if (associated_thread_->IsBoundToCurrentThread()) return true;
  return associated_thread_->IsBound() &&
         SequenceToken::GetForCurrentThread() ==
             associated_thread_->sequence_token();
}

bool TaskQueueImpl::TaskRunner::BelongsToCurrentThread() const {
  return associated_thread_->IsBoundToCurrentThread();
}

// --- Delayed incoming queue ------------------------------------------------

TaskQueueImpl::DelayedIncomingQueue::DelayedIncomingQueue() = default;
TaskQueueImpl::DelayedIncomingQueue::DelayedIncomingQueue(
    DelayedIncomingQueue&&) noexcept = default;
TaskQueueImpl::DelayedIncomingQueue&
TaskQueueImpl::DelayedIncomingQueue::operator=(
    DelayedIncomingQueue&&) noexcept = default;
TaskQueueImpl::DelayedIncomingQueue::~DelayedIncomingQueue() = default;

// static
bool TaskQueueImpl::DelayedIncomingQueue::Before(const Task& a, const Task& b) {
  // Earliest latest-run-time first, ties broken by sequence number: two tasks due at the same time
  // with sequence numbers 5 and 9 come out 5 first.
  const TimeTicks a_time = a.LatestRunTime();
  const TimeTicks b_time = b.LatestRunTime();
  if (a_time != b_time) return a_time < b_time;
  return a.sequence_num < b.sequence_num;
}

// Every store into a heap slot goes through here, so a cancelable task's canceller always holds
// its current index, which RemoveCancelableTask passes to take_at.
void TaskQueueImpl::DelayedIncomingQueue::Place(size_t index, Task task) {
  if (DelayedTaskCanceller* canceller = task.canceller.Get()) {
    canceller->SetHeapPosition(static_cast<int64_t>(index));
  }
  heap_[index] = std::move(task);
}

// The moving task stays out of the array while parents are shifted down into the hole, and it is
// placed once at the end. Example: a hole at index 5 checks parent 2, then parent 0.
void TaskQueueImpl::DelayedIncomingQueue::SiftUp(size_t hole, Task task) {
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    if (!Before(task, heap_[parent])) break;
    Place(hole, std::move(heap_[parent]));
    hole = parent;
  }
  Place(hole, std::move(task));
}

// Picks the earlier of the two children and stops when the task is not after it. Example: with 4
// tasks and the hole at 1, the left child is 3 and the right child 4 is out of range.
void TaskQueueImpl::DelayedIncomingQueue::SiftDown(size_t hole, Task task) {
  const size_t size = heap_.size();
  for (;;) {
    const size_t left = 2 * hole + 1;
    if (left >= size) break;
    size_t child = left;
    if (left + 1 < size && Before(heap_[left + 1], heap_[left])) {
      child = left + 1;
    }
    if (!Before(heap_[child], task)) break;
    Place(hole, std::move(heap_[child]));
    hole = child;
  }
  Place(hole, std::move(task));
}

void TaskQueueImpl::DelayedIncomingQueue::push(Task task) {
  // The new slot is filled by SiftUp; park the task there meanwhile.
  heap_.push_back(std::move(task));
  // The moved-from object left in the last slot is overwritten by SiftUp.
  Task moving = std::move(heap_.back());
  SiftUp(heap_.size() - 1, std::move(moving));
}

Task TaskQueueImpl::DelayedIncomingQueue::take_top() { return take_at(0); }

// The last task fills the hole and is sifted up if it is earlier than the hole's parent, otherwise
// down. Taking the last index, or the only task, pops that slot and leaves nothing to sift.
Task TaskQueueImpl::DelayedIncomingQueue::take_at(size_t index) {
  Task taken = std::move(heap_[index]);
  if (DelayedTaskCanceller* canceller = taken.canceller.Get()) {
    canceller->ClearHeapPosition();
  }
  Task last = std::move(heap_.back());
  heap_.pop_back();
  if (index < heap_.size()) {
    if (index > 0 && Before(last, heap_[(index - 1) / 2])) {
      SiftUp(index, std::move(last));
    } else {
      SiftDown(index, std::move(last));
    }
  }
  return taken;
}

// Removes every cancelled task, not only those at the top; the removed ones go to the caller to
// destroy. Re-pushing the survivors gives each canceller a fresh position.
void TaskQueueImpl::DelayedIncomingQueue::SweepCancelledTasks(
    std::vector<Task>* removed) {
  std::vector<Task> kept;
  kept.reserve(heap_.size());
  for (Task& task : heap_) {
    if (task.IsCanceled()) {
      if (DelayedTaskCanceller* canceller = task.canceller.Get()) {
        canceller->ClearHeapPosition();
      }
      removed->push_back(std::move(task));
    } else {
      kept.push_back(std::move(task));
    }
  }
  // Removing from a heap array while keeping the survivors' relative order
  // does not always keep the heap shape: rebuild it.
  heap_.clear();
  for (Task& task : kept) push(std::move(task));
}

// Leaves no canceller holding an index into this heap before it is dropped.
void TaskQueueImpl::DelayedIncomingQueue::ClearCancellerPositions() {
  for (Task& task : heap_) {
    if (DelayedTaskCanceller* canceller = task.canceller.Get()) {
      canceller->ClearHeapPosition();
    }
  }
}

// --- Construction ----------------------------------------------------------

TaskQueueImpl::MainThreadOnly::MainThreadOnly(TaskQueueImpl* queue,
                                              WakeUpQueue* wake_up_queue)
    : wake_up_queue(wake_up_queue),
      delayed_work_queue(std::make_unique<WorkQueue>(
          queue, "delayed", WorkQueue::QueueType::kDelayed)),
      immediate_work_queue(std::make_unique<WorkQueue>(
          queue, "immediate", WorkQueue::QueueType::kImmediate)) {}

TaskQueueImpl::MainThreadOnly::~MainThreadOnly() = default;

// A queue made without a manager gets its own bound thread id and never starts accepting posts.
// The cross-thread state is filled under the lock before posting is enabled at the end.
TaskQueueImpl::TaskQueueImpl(SequenceManagerImpl* sequence_manager,
                             WakeUpQueue* wake_up_queue,
                             const TaskQueueSpec& queue_spec)
    : name_(queue_spec.name),
      sequence_manager_(sequence_manager),
      associated_thread_(sequence_manager
                             ? sequence_manager->associated_thread()
                             : AssociatedThreadId::CreateBound()),
      task_poster_(MakeRefCounted<GuardedTaskPoster>(this)),
      main_thread_only_(this, wake_up_queue),
      should_monitor_quiescence_(queue_spec.should_monitor_quiescence),
      should_notify_observers_(queue_spec.should_notify_observers),
      delayed_fence_allowed_(queue_spec.delayed_fence_allowed),
      fourth_flag_(queue_spec.fourth_flag) {
  if (sequence_manager_) {
    // This flag is set by PostImmediateTaskImpl when a post lands on fully empty queues, so the
    // manager knows to reload this queue.
    empty_queues_to_reload_handle_ =
        sequence_manager_->GetFlagToRequestReloadForEmptyQueue(this);
  }
  // The default runner uses task type 0.
  default_task_runner_ = CreateTaskRunner(0);
  {
    AutoLock hold(any_thread_lock_);
    UpdateCrossThreadQueueStateLocked();
  }
  // A detached queue never accepts posts.
  if (sequence_manager_) task_poster_->StartAcceptingOperations();
}

// Voters are cut off first so their later destruction changes nothing. A queue that was never
// unregistered still has to stop and drain its poster here, before its containers are destroyed.
TaskQueueImpl::~TaskQueueImpl() {
  voter_weak_factory_.InvalidateWeakPointers();
  default_task_runner_.reset();
  empty_queues_to_reload_handle_.ReleaseAtomicFlag();
  if (!main_thread_only().unregistered) {
    // A detached queue (or one destroyed with its manager) still has to
    // refuse posts before its containers go.
    task_poster_->ShutdownAndWaitForZeroOperations();
  }
  main_thread_only().delayed_incoming_queue.ClearCancellerPositions();
}

RefPtr<SingleThreadTaskRunner> TaskQueueImpl::CreateTaskRunner(
    TaskType task_type) {
  // Every runner shares task_poster_, so one shutdown refuses posts through all of them.
  return MakeRefCounted<TaskRunner>(task_poster_, associated_thread_,
                                    task_type);
}

const RefPtr<SingleThreadTaskRunner>& TaskQueueImpl::task_runner() const {
  return default_task_runner_;
}

const char* TaskQueueImpl::GetName() const { return GetQueueNameText(name_); }

// --- Posting ---------------------------------------------------------------

void TaskQueueImpl::PostTask(PostedTask task) {
  if (task.is_delayed()) {
    PostDelayedTaskImpl(std::move(task));
  } else {
    PostImmediateTaskImpl(std::move(task));
  }
}

// The sequence number doubles as the enqueue order of an immediate task. Work is scheduled only
// when a post lands on an empty incoming queue while the work queue is also empty: of three posts
// to an idle queue only the first requests a reload and may schedule.
void TaskQueueImpl::PostImmediateTaskImpl(PostedTask task) {
  CHECK(task.callback);
  bool should_schedule_work = false;
  {
    AutoLock hold(any_thread_lock_);
    // The queue time is read only when the manager asks for it or when delayed fences are allowed,
    // since TakeImmediateIncomingQueueTasks compares it with the delayed fence time.
    const TimeTicks queue_time =
        (sequence_manager_->GetAddQueueTimeToTasks() || delayed_fence_allowed_)
            ? sequence_manager_->any_thread_clock()->NowTicks()
            : TimeTicks();
    const EnqueueOrder sequence_number =
        sequence_manager_->GetNextSequenceNumber();
    // Read before the push, so it says whether this post is the first one.
    const bool was_empty = any_thread_.immediate_incoming_queue.empty();
    any_thread_.immediate_incoming_queue.emplace_back(
        std::move(task), sequence_number, sequence_number, queue_time);
    const Task& queued = any_thread_.immediate_incoming_queue.back();
    sequence_manager_->WillQueueTask(
        &any_thread_.immediate_incoming_queue.back());
    // Handlers run under the queue's lock and see the task after WillQueueTask.
    for (auto& [handle, handler] : any_thread_.on_task_posted_handlers) {
      handler.Run(queued);
    }
    if (was_empty && any_thread_.immediate_work_queue_empty) {
      sequence_manager_->WillRequestReloadImmediateWorkQueue();
      empty_queues_to_reload_handle_.SetActive(true);
      // Can be false when the queue is disabled, or fenced with no throttler set; see
      // UpdateCrossThreadQueueStateLocked.
      should_schedule_work =
          any_thread_.post_immediate_task_should_schedule_work;
    }
  }
  // Never call into the controller under the queue's lock.
  if (should_schedule_work) sequence_manager_->ScheduleWork();
  // Does nothing off the bound thread.
  TraceQueueSize();
}

// Turns a relative delay into an absolute run time and stores it back in the task; an absolute
// time gives the delay. Example: now 1000 ms with a 50 ms precise delay gives run time 1050 and
// the policy becomes kFlexibleNoSooner; a 10 ms delay stays precise, and so does a run time
// already in the past, since its delay is negative.
Task TaskQueueImpl::MakeDelayedTask(PostedTask task, LazyNow* lazy_now) const {
  const EnqueueOrder sequence_number =
      sequence_manager_->GetNextSequenceNumber();
  const TimeTicks now = lazy_now->Now();
  TimeDelta delay;
  TimeTicks run_time;
  if (const TimeDelta* given =
          std::get_if<TimeDelta>(&task.delay_or_delayed_run_time)) {
    delay = *given;
    run_time = now + delay;
    task.delay_or_delayed_run_time = run_time;
  } else {
    run_time = std::get<TimeTicks>(task.delay_or_delayed_run_time);
    delay = run_time - now;
  }
  if (task.delay_policy == DelayPolicy::kPrecise && delay >= kMaxPreciseDelay) {
    task.delay_policy = DelayPolicy::kFlexibleNoSooner;
  }
  return Task(std::move(task), run_time, sequence_number, now, TimeDelta());
}

void TaskQueueImpl::PostDelayedTaskImpl(PostedTask task) {
  CHECK(task.callback);
  // Only the bound thread may touch the delayed heap, so only here is the task pushed directly,
  // with leeway added now.
  if (associated_thread_->IsBoundToCurrentThread()) {
    LazyNow lazy_now(sequence_manager_->main_thread_clock());
    Task pending = MakeDelayedTask(std::move(task), &lazy_now);
    sequence_manager_->MaybeAddLeewayToTask(pending);
    PushOntoDelayedIncomingQueueFromMainThread(std::move(pending), &lazy_now,
                                               true);
    return;
  }
  // Off the bound thread leeway is added later, in ScheduleDelayedWorkTask, on the bound thread.
  LazyNow lazy_now(sequence_manager_->any_thread_clock());
  PushOntoDelayedIncomingQueue(MakeDelayedTask(std::move(task), &lazy_now));
}

// The relay path passes false because WillQueueTask already ran in PushOntoDelayedIncomingQueue.
void TaskQueueImpl::PushOntoDelayedIncomingQueueFromMainThread(
    Task task, LazyNow* lazy_now, bool notify_task_annotator) {
  if (notify_task_annotator) sequence_manager_->WillQueueTask(&task);
  main_thread_only().delayed_incoming_queue.push(std::move(task));
  UpdateWakeUp(lazy_now);
  TraceQueueSize();
}

void TaskQueueImpl::PushOntoDelayedIncomingQueue(Task task) {
  sequence_manager_->WillQueueTask(&task);
  // The delayed heap belongs to the bound thread: hand the task over in an
  // immediate relay task.
  RefPtr<SequencedTaskRunner> runner = task.task_runner;
  const TaskType task_type = task.task_type;
  // The relay is non-nestable, keeps the task's runner and type, and binds this queue as a raw
  // pointer; it sits in this queue's own incoming deque, which unregistration empties.
  PostImmediateTaskImpl(PostedTask(
      std::move(runner),
      BindOnce(&TaskQueueImpl::ScheduleDelayedWorkTask, this, std::move(task)),
      FROM_HERE, TimeDelta(), /*nestable=*/false, task_type));
}

void TaskQueueImpl::ScheduleDelayedWorkTask(Task task) {
  sequence_manager_->MaybeAddLeewayToTask(task);
  const TimeTicks now = sequence_manager_->main_thread_clock()->NowTicks();
  LazyNow lazy_now(now);
  // A task not yet due goes into the heap and waits for a wake-up.
  if (task.EarliestRunTime() > now) {
    PushOntoDelayedIncomingQueueFromMainThread(std::move(task), &lazy_now,
                                               false);
    return;
  }
  // Already due: it goes straight to the delayed work queue with a fresh
  // enqueue order.
  task.delayed_run_time = now;
  main_thread_only().delayed_incoming_queue.push(std::move(task));
  // This moves every due task in the heap, not only this one, and all of them get the same enqueue
  // order.
  MoveReadyDelayedTasksToWorkQueue(&lazy_now,
                                   sequence_manager_->GetNextSequenceNumber());
  TraceQueueSize();
}

bool TaskQueueImpl::RunOrPostTask(PostedTask task) {
  // The callback runs right here, on the calling thread, only when the manager grants sync work
  // authorization and the queue is enabled. The associated thread is marked in sequence for the
  // run and a default-runner handle is set up that may stack on an existing one. Both paths return
  // true.
  SyncWorkAuthorization authorization =
      sequence_manager_->TryAcquireSyncWorkAuthorization();
  if (authorization.IsValid() && IsQueueEnabledFromAnyThread()) {
    RefPtr<SingleThreadTaskRunner> default_runner =
        sequence_manager_->GetDefaultTaskRunner();
    associated_thread_->StartInSequenceWithCurrentThread();
    {
      TaskScope task_scope(associated_thread_->sequence_token(),
                           /*is_single_threaded=*/true,
                           /*runs_synchronously=*/true);
      SingleThreadTaskRunner::CurrentDefaultHandle handle(
          default_runner,
          SingleThreadTaskRunner::CurrentDefaultHandle::MayAlreadyExist());
      std::move(task.callback).Run();
    }
    associated_thread_->StopInSequenceWithCurrentThread();
    return true;
  }
  // Post normally, in a deferred-posting scope of its own.
  DeferredPostScope defer;
  PostTask(std::move(task));
  return true;
}

// --- Queue state -----------------------------------------------------------

bool TaskQueueImpl::IsUnregistered() const {
  AutoLock hold(any_thread_lock_);
  return any_thread_.unregistered;
}

std::string TaskQueueImpl::DescribeCrossThreadState() const {
  // The reload flag is read before taking the lock. Example output: "DEFAULT_TQ: incoming 2, work
  // queue not empty, no reload requested".
  const bool reload_requested = empty_queues_to_reload_handle_.IsActive();
  AutoLock hold(any_thread_lock_);
  std::string text =
      std::string(GetName()) + ": incoming " +
      std::to_string(any_thread_.immediate_incoming_queue.size());
  text += any_thread_.immediate_work_queue_empty
              ? ", immediate_work_queue_empty"
              : ", work queue not empty";
  text += reload_requested ? ", reload requested" : ", no reload requested";
  if (!any_thread_.post_immediate_task_should_schedule_work) {
    text += ", posts schedule no work";
  }
  if (!any_thread_.enabled) text += ", disabled";
  if (any_thread_.unregistered) text += ", unregistered";
  return text;
}

bool TaskQueueImpl::IsQueueEnabledFromAnyThread() const {
  AutoLock hold(any_thread_lock_);
  return any_thread_.enabled;
}

// Copies what posting threads need from main-thread state; the caller must hold any_thread_lock_
// and call it after any change to enabled state, fences, throttler or immediate work queue
// contents. Without a throttler a fence stops posts from scheduling work; with one, only a
// disabled queue does.
void TaskQueueImpl::UpdateCrossThreadQueueStateLocked() {
  any_thread_.immediate_work_queue_empty =
      main_thread_only().immediate_work_queue->Empty();
  any_thread_.enabled = main_thread_only().enabled;
  if (main_thread_only().throttler) {
    any_thread_.post_immediate_task_should_schedule_work =
        main_thread_only().enabled;
  } else {
    any_thread_.post_immediate_task_should_schedule_work =
        main_thread_only().enabled && !main_thread_only().current_fence;
  }
}

std::unique_ptr<QueueEnabledVoter> TaskQueueImpl::CreateQueueEnabledVoter() {
  return std::unique_ptr<QueueEnabledVoter>(
      new QueueEnabledVoter(voter_weak_factory_.GetWeakPointer()));
}

bool TaskQueueImpl::IsQueueEnabled() const {
  return main_thread_only().enabled;
}

bool TaskQueueImpl::IsEmpty() const {
  // The main-thread containers are checked first, so the lock is taken only when they are all
  // empty.
  if (!main_thread_only().delayed_work_queue->Empty() ||
      !main_thread_only().delayed_incoming_queue.empty() ||
      !main_thread_only().immediate_work_queue->Empty()) {
    return false;
  }
  AutoLock hold(any_thread_lock_);
  return any_thread_.immediate_incoming_queue.empty();
}

size_t TaskQueueImpl::GetNumberOfPendingTasks() const {
  // The total is only a snapshot: posts can land between the unlocked reads and the locked one.
  size_t count = main_thread_only().delayed_work_queue->Size() +
                 main_thread_only().delayed_incoming_queue.size() +
                 main_thread_only().immediate_work_queue->Size();
  AutoLock hold(any_thread_lock_);
  return count + any_thread_.immediate_incoming_queue.size();
}

bool TaskQueueImpl::HasTaskToRunImmediatelyOrReadyDelayedTask() const {
  if (!main_thread_only().delayed_work_queue->Empty() ||
      !main_thread_only().immediate_work_queue->Empty()) {
    return true;
  }
  const DelayedIncomingQueue& delayed =
      main_thread_only().delayed_incoming_queue;
  // A heap top whose delayed_run_time has passed counts as ready even before a wake-up moves it.
  if (!delayed.empty() &&
      delayed.top().delayed_run_time <=
          sequence_manager_->main_thread_clock()->NowTicks()) {
    return true;
  }
  AutoLock hold(any_thread_lock_);
  return !any_thread_.immediate_incoming_queue.empty();
}

std::optional<WakeUp> TaskQueueImpl::GetNextDesiredWakeUp() {
  const DelayedIncomingQueue& delayed =
      main_thread_only().delayed_incoming_queue;
  // No wake-up for an empty heap or a disabled queue.
  if (delayed.empty() || !IsQueueEnabled()) return std::nullopt;
  const Task& top = delayed.top();
  DelayPolicy policy = top.delay_policy;
  // Less important queues never ask for precise wake-ups.
  if (policy == DelayPolicy::kPrecise &&
      GetQueuePriority() > sequence_manager_->settings().default_priority) {
    policy = DelayPolicy::kFlexibleNoSooner;
  }
  return WakeUp{top.delayed_run_time, top.leeway, policy};
}

void TaskQueueImpl::UpdateWakeUp(LazyNow* lazy_now) {
  std::optional<WakeUp> wake_up = GetNextDesiredWakeUp();
  // A throttler may move or drop the desired wake-up.
  if (main_thread_only().throttler && IsQueueEnabled()) {
    wake_up = main_thread_only().throttler->GetNextAllowedWakeUp(
        lazy_now, wake_up, HasTaskToRunImmediatelyOrReadyDelayedTask());
  }
  // The wake-up queue is told only about a change, so repeated calls with the same result cost
  // nothing; an unregistered queue has no wake-up queue to tell.
  if (wake_up == main_thread_only().scheduled_wake_up) return;
  main_thread_only().scheduled_wake_up = wake_up;
  if (main_thread_only().wake_up_queue) {
    main_thread_only().wake_up_queue->SetNextWakeUpForQueue(this, lazy_now,
                                                            wake_up);
  }
}

void TaskQueueImpl::OnWakeUp(LazyNow* lazy_now, EnqueueOrder enqueue_order) {
  MoveReadyDelayedTasksToWorkQueue(lazy_now, enqueue_order);
  if (main_thread_only().throttler) {
    main_thread_only().throttler->OnWakeUp(lazy_now);
  }
}

// Takes tasks from the heap top while it is cancelled or due; the first live task still in the
// future stops the loop. Every moved task gets the caller's enqueue_order and may set off a
// pending delayed fence before it is pushed.
void TaskQueueImpl::MoveReadyDelayedTasksToWorkQueue(
    LazyNow* lazy_now, EnqueueOrder enqueue_order) {
  std::vector<Task> cancelled;
  {
    WorkQueue::TaskPusher pusher =
        main_thread_only().delayed_work_queue->CreateTaskPusher();
    DelayedIncomingQueue& delayed = main_thread_only().delayed_incoming_queue;
    while (!delayed.empty()) {
      const Task& top = delayed.top();
      CHECK(top.task);
      const bool is_cancelled = top.IsCanceled();
      if (!is_cancelled && top.EarliestRunTime() > lazy_now->Now()) break;
      Task task = delayed.take_top();
      if (is_cancelled) {
        cancelled.push_back(std::move(task));
        continue;
      }
      task.set_enqueue_order(enqueue_order);
      ActivateDelayedFenceIfNeeded(task);
      pusher.Push(std::move(task));
    }
    // Called while the pusher is still alive, so the new wake-up reflects the heap after the
    // moves.
    UpdateWakeUp(lazy_now);
  }
  // Destructors may post: destroy only now, last first.
  while (!cancelled.empty()) cancelled.pop_back();
}

// Drops only cancelled tasks at the heap top; returns whether any went and, if so, refreshes the
// wake-up. The removed tasks are destroyed on return.
bool TaskQueueImpl::RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now) {
  std::vector<Task> removed;
  DelayedIncomingQueue& delayed = main_thread_only().delayed_incoming_queue;
  while (!delayed.empty() && delayed.top().IsCanceled()) {
    removed.push_back(delayed.take_top());
  }
  if (removed.empty()) return false;
  UpdateWakeUp(lazy_now);
  return true;
}

// Sweeps cancelled tasks from the whole heap; after unregistration the wake-up is left alone.
void TaskQueueImpl::ReclaimMemory(TimeTicks now) {
  if (main_thread_only().delayed_incoming_queue.empty()) return;
  std::vector<Task> removed;
  main_thread_only().delayed_incoming_queue.SweepCancelledTasks(&removed);
  removed.clear();
  if (main_thread_only().unregistered) return;
  LazyNow lazy_now(now);
  UpdateWakeUp(&lazy_now);
}

// The position comes from the task's canceller. Only removing the top can change the next wake-up,
// and it is refreshed only on the bound thread.
void TaskQueueImpl::RemoveCancelableTask(int64_t heap_position) {
  if (main_thread_only().unregistered) return;
  Task removed = main_thread_only().delayed_incoming_queue.take_at(
      static_cast<size_t>(heap_position));
  if (heap_position == 0 && associated_thread_->IsBoundToCurrentThread()) {
    LazyNow lazy_now(sequence_manager_->main_thread_clock());
    UpdateWakeUp(&lazy_now);
  }
}

void TaskQueueImpl::ReloadEmptyImmediateWorkQueue() {
  // This swaps the incoming deque in through TakeImmediateIncomingQueueTasks below.
  main_thread_only().immediate_work_queue->TakeImmediateIncomingQueueTasks();
  if (main_thread_only().throttler && IsQueueEnabled()) {
    main_thread_only().throttler->OnHasImmediateTask();
  }
}

// The swap hands the whole incoming deque to the work queue and the work queue's spent buffer
// becomes the new incoming one, so nothing is copied. With a delayed fence pending, the first
// swapped task queued at or after its time becomes a fence on both work queues without any unblock
// notice; later tasks are checked no further.
void TaskQueueImpl::TakeImmediateIncomingQueueTasks(TaskDeque* queue) {
  AutoLock hold(any_thread_lock_);
  queue->swap(any_thread_.immediate_incoming_queue);
  if (main_thread_only().delayed_fence) {
    for (const Task& task : *queue) {
      if (task.queue_time >= *main_thread_only().delayed_fence) {
        const TaskOrder fence = task.task_order();
        main_thread_only().delayed_fence.reset();
        main_thread_only().current_fence = fence;
        main_thread_only().immediate_work_queue->InsertFenceSilently(fence);
        main_thread_only().delayed_work_queue->InsertFenceSilently(fence);
        break;
      }
    }
  }
  // Posting threads now see whether the work queue is empty again.
  UpdateCrossThreadQueueStateLocked();
}

void TaskQueueImpl::RequeueDeferredNonNestableTask(Task task,
                                                   WorkType work_type) {
  // Dropping the task after unregistration matches how every other container is emptied.
  if (main_thread_only().unregistered) return;  // `task` dies here.
  if (work_type == WorkType::kDelayed) {
    main_thread_only().delayed_work_queue->PushNonNestableTaskToFront(
        std::move(task));
    return;
  }
  WorkQueue* immediate = main_thread_only().immediate_work_queue.get();
  if (!immediate->Empty()) {
    immediate->PushNonNestableTaskToFront(std::move(task));
    return;
  }
  // A post made after this must see a non-empty work queue and request no
  // reload.
  AutoLock hold(any_thread_lock_);
  empty_queues_to_reload_handle_.SetActive(false);
  any_thread_.immediate_work_queue_empty = false;
  immediate->PushNonNestableTaskToFront(std::move(task));
}

// --- Priority, observers, handlers -----------------------------------------

void TaskQueueImpl::SetQueuePriority(QueuePriority priority) {
  // Setting the current priority again does nothing; otherwise the value must be below
  // priority_count.
  const QueuePriority previous = GetQueuePriority();
  if (priority == previous) return;
  CHECK(priority < sequence_manager_->settings().priority_count);
  sequence_manager_->selector()->SetQueuePriority(this, priority);
  LazyNow lazy_now(sequence_manager_->main_thread_clock());
  // The wake-up is refreshed because precise wake-ups depend on priority.
  UpdateWakeUp(&lazy_now);
  const QueuePriority default_priority =
      sequence_manager_->settings().default_priority;
  // All ones makes WasBlockedOrLowPriority true for every enqueue order. Going back to normal
  // priority marks only tasks enqueued from now on as normal: sequence 42 at the switch makes
  // tasks with orders below 42 count as low priority.
  if (priority > default_priority) {
    // Every task of a less important queue counts as low priority.
    main_thread_only()
        .enqueue_order_at_which_we_became_unblocked_with_normal_priority =
        ~EnqueueOrder{0};
  } else if (previous > default_priority) {
    main_thread_only()
        .enqueue_order_at_which_we_became_unblocked_with_normal_priority =
        sequence_manager_->GetNextSequenceNumber();
  }
}

QueuePriority TaskQueueImpl::GetQueuePriority() const {
  // The priority lives in the immediate work queue's set index, which the selector assigns.
  return static_cast<QueuePriority>(
      main_thread_only().immediate_work_queue->work_queue_set_index());
}

void TaskQueueImpl::AddTaskObserver(TaskObserver* observer) {
  main_thread_only().task_observers.AddObserver(observer);
}

void TaskQueueImpl::RemoveTaskObserver(TaskObserver* observer) {
  main_thread_only().task_observers.RemoveObserver(observer);
}

bool TaskQueueImpl::WasBlockedOrLowPriority(EnqueueOrder enqueue_order) const {
  // Example: with the marker at 100, a task with enqueue order 99 was blocked or low priority and
  // one with 100 was not.
  return enqueue_order <
         main_thread_only()
             .enqueue_order_at_which_we_became_unblocked_with_normal_priority;
}

void TaskQueueImpl::NotifyWillProcessTask(const Task& task,
                                          bool was_blocked_or_low_priority) {
  if (main_thread_only().task_observers.empty()) return;
  for (TaskObserver& observer : main_thread_only().task_observers) {
    observer.WillProcessTask(task, was_blocked_or_low_priority);
  }
}

void TaskQueueImpl::NotifyDidProcessTask(const Task& task) {
  if (main_thread_only().task_observers.empty()) return;
  for (TaskObserver& observer : main_thread_only().task_observers) {
    observer.DidProcessTask(task);
  }
}

void TaskQueueImpl::SetOnTaskStartedHandler(
    RepeatingCallback<void(const Task&, const TaskTiming&)> handler) {
  main_thread_only().on_task_started_handler = std::move(handler);
}

void TaskQueueImpl::SetOnTaskCompletedHandler(
    RepeatingCallback<void(const Task&, TaskTiming*, LazyNow*)> handler) {
  main_thread_only().on_task_completed_handler = std::move(handler);
}

void TaskQueueImpl::SetTaskExecutionTraceLogger(
    RepeatingCallback<void(const Task&)> logger) {
  main_thread_only().task_execution_trace_logger = std::move(logger);
}

std::unique_ptr<OnTaskPostedHandlerHandle>
TaskQueueImpl::AddOnTaskPostedHandler(OnTaskPostedHandler handler) {
  // Keyed by the handle's address. After unregistration the handle comes back already detached and
  // the handler is dropped unregistered.
  auto handle = std::make_unique<OnTaskPostedHandlerHandleImpl>(this);
  AutoLock hold(any_thread_lock_);
  if (any_thread_.unregistered) {
    handle->Detach();
    return handle;
  }
  any_thread_.on_task_posted_handlers.emplace(handle.get(), std::move(handler));
  return handle;
}

void TaskQueueImpl::RemoveOnTaskPostedHandler(
    OnTaskPostedHandlerHandleImpl* handle) {
  // The handler is moved out under the lock and destroyed only when the function returns, after
  // the lock is released.
  OnTaskPostedHandler removed;
  {
    AutoLock hold(any_thread_lock_);
    auto it = any_thread_.on_task_posted_handlers.find(handle);
    if (it == any_thread_.on_task_posted_handlers.end()) return;
    removed = std::move(it->second);
    any_thread_.on_task_posted_handlers.erase(it);
  }
}

void TaskQueueImpl::OnTaskStarted(const Task& task, const TaskTiming& timing) {
  if (main_thread_only().on_task_started_handler) {
    main_thread_only().on_task_started_handler.Run(task, timing);
  }
}

void TaskQueueImpl::OnTaskCompleted(const Task& task, TaskTiming* timing,
                                    LazyNow* lazy_now) {
  if (main_thread_only().on_task_completed_handler) {
    main_thread_only().on_task_completed_handler.Run(task, timing, lazy_now);
  }
}

// Task timing is needed only when a start or completion handler is set.
bool TaskQueueImpl::RequiresTaskTiming() const {
  return !main_thread_only().on_task_started_handler.is_null() ||
         !main_thread_only().on_task_completed_handler.is_null();
}

void TaskQueueImpl::SetThrottler(Throttler* throttler) {
  // Only the cross-thread state is refreshed here; the wake-up is recomputed on the next
  // UpdateWakeUp.
  main_thread_only().throttler = throttler;
  AutoLock hold(any_thread_lock_);
  UpdateCrossThreadQueueStateLocked();
}

void TaskQueueImpl::ResetThrottler() {
  // Without the throttler the raw desired wake-up applies again, so it is recomputed now.
  main_thread_only().throttler = nullptr;
  LazyNow lazy_now(sequence_manager_->main_thread_clock());
  UpdateWakeUp(&lazy_now);
  AutoLock hold(any_thread_lock_);
  UpdateCrossThreadQueueStateLocked();
}

void TaskQueueImpl::SetShouldReportPostedTasksWhenDisabled(bool should_report) {
  // Serves only a trace report of posts to disabled queues, which this
  // program has none of; kept so the switch reads back as set.
  main_thread_only().report_posted_tasks_when_disabled = should_report;
  AutoLock hold(any_thread_lock_);
  any_thread_.report_posted_tasks_when_disabled = should_report;
}

void TaskQueueImpl::RemoveCancelledTasks() {
  // Allocated once per process; each pair records a container's size before and after the sweep.
  static debug::CrashKey* const keys[] = {
      debug::AllocateCrashKey("pre_rct_immediate_incoming_queue_size",
                              debug::CrashKeySize::Size32),
      debug::AllocateCrashKey("post_rct_immediate_incoming_queue_size",
                              debug::CrashKeySize::Size32),
      debug::AllocateCrashKey("pre_rct_immediate_work_queue_size",
                              debug::CrashKeySize::Size32),
      debug::AllocateCrashKey("post_rct_immediate_work_queue_size",
                              debug::CrashKeySize::Size32),
      debug::AllocateCrashKey("pre_rct_delayed_work_queue_size",
                              debug::CrashKeySize::Size32),
      debug::AllocateCrashKey("post_rct_delayed_work_queue_size",
                              debug::CrashKeySize::Size32),
  };
  auto record = [](debug::CrashKey* key, size_t value) {
    debug::SetCrashKey(key,
                       Uint64ToDecimalString(static_cast<uint64_t>(value)));
  };
  TaskDeque removed;
  {
    AutoLock hold(any_thread_lock_);
    TaskDeque& incoming = any_thread_.immediate_incoming_queue;
    record(keys[0], incoming.size());
    TaskDeque kept;
    // Survivors keep their order in a new deque that is swapped in; the cancelled ones are
    // collected rather than destroyed under the lock.
    for (Task& task : incoming) {
      if (task.IsCanceled()) {
        removed.push_back(std::move(task));
      } else {
        kept.push_back(std::move(task));
      }
    }
    incoming.swap(kept);
    record(keys[1], incoming.size());
  }
  // The callbacks die outside the lock: their destructors may post here.
  removed.clear();
  WorkQueue* immediate = main_thread_only().immediate_work_queue.get();
  WorkQueue* delayed = main_thread_only().delayed_work_queue.get();
  record(keys[2], immediate->Size());
  immediate->RemoveAllCanceledTasks();
  record(keys[3], immediate->Size());
  record(keys[4], delayed->Size());
  delayed->RemoveAllCanceledTasks();
  record(keys[5], delayed->Size());
}

// --- Fences ----------------------------------------------------------------

void TaskQueueImpl::InsertFence(InsertFencePosition position) {
  // kNow takes the next sequence number, so everything already posted has a lower order and can
  // still run; kBeginningOfTime uses the blocking order that also holds back queued tasks.
  const TaskOrder fence =
      position == InsertFencePosition::kNow
          ? TaskOrder(sequence_manager_->GetNextSequenceNumber(), TimeTicks(),
                      0)
          : TaskOrder(kBlockingFenceEnqueueOrder, TimeTicks(), 0);
  InsertFence(fence);
}

// Replaces any delayed fence. front_unblocked becomes true when a work queue's front was freed, or
// when the new fence is later than the previous one and the incoming front lies between them:
// previous 10, new 20 and incoming front 15 unblocks it. Work is scheduled only for an enabled
// queue.
void TaskQueueImpl::InsertFence(TaskOrder fence) {
  main_thread_only().delayed_fence.reset();
  const std::optional<TaskOrder> previous = main_thread_only().current_fence;
  main_thread_only().current_fence = fence;
  bool front_unblocked =
      main_thread_only().immediate_work_queue->InsertFence(fence);
  front_unblocked |= main_thread_only().delayed_work_queue->InsertFence(fence);
  {
    AutoLock hold(any_thread_lock_);
    if (!front_unblocked && previous && *previous < fence &&
        !any_thread_.immediate_incoming_queue.empty()) {
      const TaskOrder front =
          any_thread_.immediate_incoming_queue.front().task_order();
      if (front > *previous && front < fence) front_unblocked = true;
    }
    UpdateCrossThreadQueueStateLocked();
  }
  if (IsQueueEnabled() && front_unblocked) {
    OnQueueUnblocked();
    sequence_manager_->ScheduleWork();
  }
}

void TaskQueueImpl::InsertFenceAt(TimeTicks time) {
  // Any current fence is removed first, so the queue runs freely until a task due at or after time
  // arrives and becomes the fence.
  CHECK(delayed_fence_allowed_);
  RemoveFence();
  main_thread_only().delayed_fence = time;
}

void TaskQueueImpl::RemoveFence() {
  const std::optional<TaskOrder> previous = main_thread_only().current_fence;
  main_thread_only().current_fence.reset();
  main_thread_only().delayed_fence.reset();
  bool front_unblocked = main_thread_only().immediate_work_queue->RemoveFence();
  front_unblocked |= main_thread_only().delayed_work_queue->RemoveFence();
  {
    AutoLock hold(any_thread_lock_);
    // An incoming front ordered after the previous fence was held back by it and is free now.
    if (!front_unblocked && previous &&
        !any_thread_.immediate_incoming_queue.empty() &&
        any_thread_.immediate_incoming_queue.front().task_order() > *previous) {
      front_unblocked = true;
    }
    UpdateCrossThreadQueueStateLocked();
  }
  if (IsQueueEnabled() && front_unblocked) {
    OnQueueUnblocked();
    sequence_manager_->ScheduleWork();
  }
}

void TaskQueueImpl::OnQueueUnblocked() {
  // The unblock point counts as normal priority only on a queue at default priority or more
  // important.
  main_thread_only().enqueue_order_at_which_we_became_unblocked =
      sequence_manager_->GetNextSequenceNumber();
  if (GetQueuePriority() <= sequence_manager_->settings().default_priority) {
    main_thread_only()
        .enqueue_order_at_which_we_became_unblocked_with_normal_priority =
        main_thread_only().enqueue_order_at_which_we_became_unblocked;
  }
}

bool TaskQueueImpl::HasActiveFence() {
  // A delayed fence counts as active once the clock is strictly past its time, even before any
  // task has turned it into a real fence.
  if (main_thread_only().delayed_fence &&
      sequence_manager_->main_thread_clock()->NowTicks() >
          *main_thread_only().delayed_fence) {
    return true;
  }
  return main_thread_only().current_fence.has_value();
}

bool TaskQueueImpl::BlockedByFence() const {
  // Blocked only when both work queues are held at the fence and the incoming front, if any, is
  // ordered after it.
  if (!main_thread_only().current_fence) return false;
  if (!main_thread_only().immediate_work_queue->BlockedByFence() ||
      !main_thread_only().delayed_work_queue->BlockedByFence()) {
    return false;
  }
  AutoLock hold(any_thread_lock_);
  if (any_thread_.immediate_incoming_queue.empty()) return true;
  return any_thread_.immediate_incoming_queue.front().task_order() >
         *main_thread_only().current_fence;
}

void TaskQueueImpl::ActivateDelayedFenceIfNeeded(const Task& task) {
  if (!main_thread_only().delayed_fence) return;
  // A due delayed task at or after the fence time becomes the fence with its own order, and the
  // delayed fence is then cleared.
  if (task.delayed_run_time < *main_thread_only().delayed_fence) return;
  InsertFence(task.task_order());
  main_thread_only().delayed_fence.reset();
}

// --- Unregistration --------------------------------------------------------

void TaskQueueImpl::UnregisterTaskQueue() {
  // Order matters. Voters are cut off and the poster waits for posts in flight, which may block;
  // then, under the lock, the queue is marked unregistered, incoming tasks are taken and handles
  // detached; then main-thread hooks are dropped. Containers are emptied last, in the order
  // delayed work, immediate work, delayed heap, handlers, incoming.
  trace_event::ScopedTraceEvent trace("base",
                                      "TaskQueueImpl::UnregisterTaskQueue");
  voter_weak_factory_.InvalidateWeakPointers();
  {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
    task_poster_->ShutdownAndWaitForZeroOperations();
  }
  TaskDeque immediate_incoming;
  std::map<OnTaskPostedHandlerHandleImpl*, OnTaskPostedHandler> handlers;
  {
    AutoLock hold(any_thread_lock_);
    any_thread_.unregistered = true;
    immediate_incoming.swap(any_thread_.immediate_incoming_queue);
    for (auto& [handle, handler] : any_thread_.on_task_posted_handlers) {
      handle->Detach();
    }
    handlers.swap(any_thread_.on_task_posted_handlers);
  }
  main_thread_only().unregistered = true;
  if (main_thread_only().wake_up_queue) {
    main_thread_only().wake_up_queue->UnregisterQueue(this);
  }
  main_thread_only().on_task_started_handler.Reset();
  main_thread_only().on_task_completed_handler.Reset();
  main_thread_only().wake_up_queue = nullptr;
  main_thread_only().throttler = nullptr;
  empty_queues_to_reload_handle_.ReleaseAtomicFlag();

  // Take every container out first: a task's destructor may post or call
  // into this queue and must find it already unregistered.
  DelayedIncomingQueue delayed_incoming =
      std::move(main_thread_only().delayed_incoming_queue);
  main_thread_only().delayed_incoming_queue = DelayedIncomingQueue();
  TaskDeque immediate_work =
      std::move(main_thread_only().immediate_work_queue->tasks());
  main_thread_only().immediate_work_queue->tasks().clear();
  TaskDeque delayed_work =
      std::move(main_thread_only().delayed_work_queue->tasks());
  main_thread_only().delayed_work_queue->tasks().clear();
  delayed_work.clear();
  immediate_work.clear();
  delayed_incoming.ClearCancellerPositions();
  delayed_incoming = DelayedIncomingQueue();
  handlers.clear();
  immediate_incoming.clear();
}

void TaskQueueImpl::TraceQueueSize() const {
  // Main-thread containers are read, so this counts only on the bound thread and with the category
  // enabled.
  static constexpr char kCategory[] = "disabled-by-default-sequence_manager";
  if (!trace_event::TraceCategoryEnabled(kCategory) ||
      !associated_thread_->IsBoundToCurrentThread()) {
    return;
  }
  size_t total;
  {
    AutoLock hold(any_thread_lock_);
    total = any_thread_.immediate_incoming_queue.size();
  }
  const MainThreadOnly& main = main_thread_only();
  total += main.immediate_work_queue->Size() + main.delayed_work_queue->Size() +
           main.delayed_incoming_queue.size();
  trace_event::AddCounterEvent(kCategory, GetName(),
                               static_cast<int64_t>(total));
}

ValueDict TaskQueueImpl::TaskAsValue(const Task& task, TimeTicks now) {
  ValueDict state;
  state.SetStringMove("posted_from", task.posted_from.ToString());
  if (task.enqueue_order_set()) {
    // The enqueue order is narrowed to 32 bits for the dump.
    state.SetInt("enqueue_order", static_cast<int32_t>(task.enqueue_order()));
  }
  state.SetInt("sequence_num", task.sequence_num);
  state.SetBool("nestable", task.nestable);
  state.SetBool("is_cancelled", task.task.IsCancelled());
  state.SetDouble("delayed_run_time",
                  task.delayed_run_time.since_origin().InMillisecondsF());
  state.SetDouble("delayed_run_time_milliseconds_from_now",
                  task.delayed_run_time.is_null()
                      ? 0.0
                      : (task.delayed_run_time - now).InMillisecondsF());
  return state;
}

ValueDict TaskQueueImpl::AsValue(TimeTicks now, bool verbose) const {
  // The lock is held throughout. An unregistered queue reports only its name and the flag;
  // otherwise the queue's address, formatted in hex, serves as its id.
  AutoLock hold(any_thread_lock_);
  ValueDict state;
  state.SetCString("name", GetName());
  if (any_thread_.unregistered) {
    state.SetBool("unregistered", true);
    return state;
  }
  char id[32];
  std::snprintf(
      id, sizeof(id), "0x%llx",
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  state.SetCString("task_queue_id", id);
  state.SetBool("enabled", IsQueueEnabled());
  const MainThreadOnly& main = main_thread_only();
  // The key is written exactly as tools that read these dumps expect.
  state.SetInt(
      "any_thread_.immediate_incoming_queuesize",
      static_cast<int32_t>(any_thread_.immediate_incoming_queue.size()));
  state.SetInt("delayed_incoming_queue_size",
               static_cast<int32_t>(main.delayed_incoming_queue.size()));
  state.SetInt("immediate_work_queue_size",
               static_cast<int32_t>(main.immediate_work_queue->Size()));
  state.SetInt("delayed_work_queue_size",
               static_cast<int32_t>(main.delayed_work_queue->Size()));
  if (!main.delayed_incoming_queue.empty()) {
    state.SetDouble("delay_to_next_task_ms",
                    (main.delayed_incoming_queue.top().delayed_run_time - now)
                        .InMillisecondsF());
  }
  if (main.current_fence) {
    ValueDict fence;
    fence.SetInt("enqueue_order",
                 static_cast<int32_t>(main.current_fence->enqueue_order()));
    fence.SetBool("activated_in_wake_up",
                  !main.current_fence->delayed_run_time().is_null());
    state.SetDict("current_fence", std::move(fence));
  }
  if (main.delayed_fence) {
    state.SetDouble("delayed_fence_seconds_from_now",
                    (*main.delayed_fence - now).InSecondsF());
  }
  // Verbose dumps list every task of each container, oldest immediate task first and the delayed
  // heap in array order.
  if (verbose) {
    ValueList incoming;
    for (size_t i = 0; i < any_thread_.immediate_incoming_queue.size(); ++i) {
      incoming.AppendDict(
          TaskAsValue(any_thread_.immediate_incoming_queue.at(i), now));
    }
    state.SetList("immediate_incoming_queue", std::move(incoming));
    state.SetList("delayed_work_queue", main.delayed_work_queue->AsValue(now));
    state.SetList("immediate_work_queue",
                  main.immediate_work_queue->AsValue(now));
    ValueList delayed_incoming;
    for (size_t i = 0; i < main.delayed_incoming_queue.size(); ++i) {
      delayed_incoming.AppendDict(
          TaskAsValue(main.delayed_incoming_queue.at(i), now));
    }
    state.SetList("delayed_incoming_queue", std::move(delayed_incoming));
  }
  state.SetInt("priority", GetQueuePriority());
  return state;
}

}  // namespace internal
}  // namespace base::sequence_manager
