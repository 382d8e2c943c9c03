/*
 * Implements the process-wide thread pool: it owns a task tracker, a service thread, a delayed
 * task manager, a single-thread runner manager and up to five ThreadGroupImpl groups. Foreground
 * and background groups exist from construction; utility, audio and presentation groups are made
 * in Start only when their features are enabled, and take over matching sources already queued in
 * the foreground group. A post is admitted by the tracker, then either handed straight to the
 * group chosen from its effective priority and thread policy, or held by the delayed task manager
 * until ripe. Fences, a command-line switch and shutdown combine into one can-run policy pushed to
 * the tracker, every group and the single-thread manager.
 */
#include "base/task/thread_pool/thread_pool_impl.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/command_line.h"
#include "base/feature_list.h"
#include "base/features.h"
#include "base/system/sys_info.h"
#include "base/task/common/pool_task.h"
#include "base/task/thread_pool/pool_parallel_runner.h"
#include "base/task/thread_pool/pool_sequenced_runner.h"
#include "base/task/thread_pool/thread_group_impl.h"
#include "base/task/thread_pool/thread_type_ceiling.h"

namespace base {

namespace {

// When present, UpdateCanRunPolicy keeps the policy at foreground-only even without a best-effort
// fence.
constexpr char kDisableBestEffortTasks[] = "disable-best-effort-tasks";

// Owns the pool installed by SetGlobalThreadPool; a replacement deletes the previous pool.
ThreadPoolImpl* g_thread_pool = nullptr;

// A missing process command line counts as no switch.
bool HasDisableBestEffortTasksSwitch() {
  const CommandLine* command_line = CommandLine::ForCurrentProcess();
  return command_line && command_line->HasSwitch(kDisableBestEffortTasks);
}

// A refused task's bound arguments may belong to another sequence: their
// destructors must not run here, so the task is kept forever instead.
void KeepRefusedTaskForever(PoolTask task) {
  static_cast<void>(new PoolTask(std::move(task)));
}

}  // namespace

// Utility threads: the efficient processor count capped at the foreground count, or half the
// foreground count when that count is 0 or less, never below 2. With 8 foreground threads and 4
// efficient processors that gives 4; with 3 foreground and none reported, 3 / 2 = 1, raised to 2.
ThreadPoolInitParams::ThreadPoolInitParams(size_t max_num_foreground_threads)
    : max_num_foreground_threads(max_num_foreground_threads) {
  const int efficient = GetNumberOfEfficientProcessors();
  const size_t utility =
      efficient > 0
          ? std::min(max_num_foreground_threads, static_cast<size_t>(efficient))
          : max_num_foreground_threads / 2;
  max_num_utility_threads = std::max<size_t>(2, utility);
}

void CreateGlobalThreadPool(std::string_view histogram_label) {
  SetGlobalThreadPool(std::make_unique<ThreadPoolImpl>(histogram_label));
}

// The global is nulled before the old pool's destructor runs, so during that destruction the
// getters return null; passing a null pool just clears the global.
void SetGlobalThreadPool(std::unique_ptr<ThreadPoolImpl> pool) {
  delete std::exchange(g_thread_pool, nullptr);
  g_thread_pool = pool.release();
}

ThreadPool* GetGlobalThreadPool() { return g_thread_pool; }

ThreadPoolImpl* GetGlobalThreadPoolImpl() { return g_thread_pool; }

// A null tracker makes the pool create its own. Only the foreground and background groups are made
// here, so sources posted before Start queue in them.
ThreadPoolImpl::ThreadPoolImpl(std::string_view histogram_label,
                               std::unique_ptr<TaskTracker> task_tracker)
    : histogram_label_(histogram_label),
      task_tracker_(task_tracker ? std::move(task_tracker)
                                 : std::make_unique<TaskTracker>()),
      service_thread_("ThreadPoolServiceThread"),
      single_thread_task_runner_manager_(task_tracker_->GetTrackedRef(),
                                         &delayed_task_manager_),
      disable_best_effort_(HasDisableBestEffortTasksSwitch()),
      tracked_ref_factory_(this) {
  // The group type travels as an integer and is cast back to ThreadGroupType in MakeGroup.
  foreground_ = MakeGroup("Foreground", ThreadType::kDefault,
                          static_cast<int32_t>(ThreadGroupType::kForeground));
  background_ = MakeGroup("Background", ThreadType::kBackground,
                          static_cast<int32_t>(ThreadGroupType::kBackground));
}

ThreadPoolImpl::~ThreadPoolImpl() {
  // Nothing may run on the service thread any more: its pending tasks
  // refer to the groups and the delayed task manager, and a pending
  // adjustment would hold a group's destruction up until it fired.
  delayed_task_manager_.Shutdown();
  service_thread_.Stop();
  // Groups first: they give back their tracked references to this pool.
  foreground_.reset();
  // The optional groups may be null; resetting a null unique_ptr does nothing.
  utility_.reset();
  background_.reset();
  presentation_.reset();
  audio_.reset();
}

// An empty pool label gives each group an empty histogram label; otherwise it is the pool label, a
// dot and the group label, such as "Pool.Foreground".
std::unique_ptr<ThreadGroup> ThreadPoolImpl::MakeGroup(
    const char* label, ThreadType thread_type_hint, int32_t group_type) {
  std::string histogram_label;
  if (!histogram_label_.empty())
    histogram_label = histogram_label_ + "." + label;
  return std::make_unique<ThreadGroupImpl>(
      std::move(histogram_label), label, thread_type_hint,
      static_cast<ThreadGroupType>(group_type), task_tracker_->GetTrackedRef(),
      tracked_ref_factory_.GetTrackedRef());
}

void ThreadPoolImpl::Start(const ThreadPoolInitParams& init_params,
                           WorkerThreadObserver* worker_thread_observer) {
  // Start may run only once.
  CHECK(!started_.load());
  // Best-effort limit shared by the groups: at most 2, fewer when the foreground has fewer
  // threads; 1 foreground thread gives 1.
  const size_t max_best_effort_tasks =
      std::min<size_t>(init_params.max_num_foreground_threads, 2);

  // Started before any group, since each group receives its task runner for periodic adjustments.
  CHECK(service_thread_.Start());

  if (FeatureList::IsFeatureEnabled(kUseUtilityThreadGroup)) {
    utility_ = MakeGroup("Utility", ThreadType::kUtility,
                         static_cast<int32_t>(ThreadGroupType::kUtility));
    // Moves the foreground's queued sources of type 1 or lower into the new utility group, as the
    // handoff test shows for types 0 and 1.
    foreground_->HandoffTaskSourcesAtOrBelow(1, utility_.get());
  }
  if (FeatureList::IsFeatureEnabled(kUseHighPriorityThreadGroup)) {
    audio_ = MakeGroup("Audio", ThreadType::kAudioProcessing,
                       static_cast<int32_t>(ThreadGroupType::kAudio));
    presentation_ =
        MakeGroup("Presentation", ThreadType::kPresentation,
                  static_cast<int32_t>(ThreadGroupType::kPresentation));
    // Audio takes types 4 and up first; presentation then takes what remains at 3 and up, which is
    // only type 3. In the other order presentation would take type 4 as well.
    foreground_->HandoffTaskSourcesAtOrAbove(4, audio_.get());
    foreground_->HandoffTaskSourcesAtOrAbove(3, presentation_.get());
  }

  // Applied before the groups start, so their workers begin under the current fence state.
  UpdateCanRunPolicy();

  RefPtr<SingleThreadTaskRunner> service_runner =
      service_thread_.GetTaskRunner();
  delayed_task_manager_.Start(service_runner);
  single_thread_task_runner_manager_.Start(service_runner,
                                           worker_thread_observer);

  const ThreadGroup::WorkerEnvironment environment =
      init_params.common_environment ==
              ThreadPoolInitParams::CommonEnvironment::kComMta
          ? ThreadGroup::WorkerEnvironment::kComMta
          : ThreadGroup::WorkerEnvironment::kNone;
  const TimeDelta reclaim = init_params.suggested_reclaim_time;
  foreground_->Start(init_params.max_num_foreground_threads,
                     max_best_effort_tasks, reclaim, service_runner,
                     worker_thread_observer, environment);
  if (utility_) {
    utility_->Start(init_params.max_num_utility_threads, max_best_effort_tasks,
                    reclaim, service_runner, worker_thread_observer,
                    environment);
  }
  if (presentation_) {
    // Presentation reuses the foreground limit and runs no best-effort work; audio has a limit of
    // its own.
    presentation_->Start(init_params.max_num_foreground_threads, 0, reclaim,
                         service_runner, worker_thread_observer, environment);
  }
  if (audio_) {
    audio_->Start(init_params.max_num_audio_threads, 0, reclaim, service_runner,
                  worker_thread_observer, environment);
  }
  // The background group's whole limit equals the best-effort limit.
  background_->Start(max_best_effort_tasks, max_best_effort_tasks, reclaim,
                     service_runner, worker_thread_observer, environment);
  // Set last, so WasStarted reports true only after every group has started.
  started_.store(true);
}

bool ThreadPoolImpl::WasStarted() const { return started_.load(); }

// Relaxed load: no ordering with the setup done by Start is implied.
bool ThreadPoolImpl::WasStartedUnsafe() const {
  return started_.load(std::memory_order_relaxed);
}

// Delayed tasks and periodic adjustments stop first, so nothing is posted from the service thread
// once shutdown begins.
void ThreadPoolImpl::Shutdown() {
  delayed_task_manager_.Shutdown();
  service_thread_.Stop();
  // Must precede UpdateCanRunPolicy so that it takes the shutdown branch and yields kAll.
  task_tracker_->StartShutdown();
  // Block-shutdown work must be able to run whatever the fences say.
  UpdateCanRunPolicy();
  foreground_->OnShutdownStarted();
  if (utility_) utility_->OnShutdownStarted();
  background_->OnShutdownStarted();
  if (presentation_) presentation_->OnShutdownStarted();
  if (audio_) audio_->OnShutdownStarted();
  // Completes only after every group has been told shutdown started.
  task_tracker_->CompleteShutdown();
}

// Best-effort tasks blocked by the current policy would keep the flush from ever finishing, so the
// policy is opened to kAll for the flush and then recomputed from the fences.
void ThreadPoolImpl::FlushForTesting() {
  if (task_tracker_->CanRunPriority(TaskPriority::kBestEffort)) {
    task_tracker_->FlushForTesting();
    return;
  }
  ApplyCanRunPolicy(CanRunPolicy::kAll);
  task_tracker_->FlushForTesting();
  UpdateCanRunPolicy();
}

void ThreadPoolImpl::FlushAsyncForTesting(OnceClosure flush_callback) {
  task_tracker_->FlushAsync(std::move(flush_callback));
}

// The service thread stops before the groups are joined, so no adjustment is posted to a group
// during its join.
void ThreadPoolImpl::JoinForTesting() {
  delayed_task_manager_.Shutdown();
  service_thread_.Stop();
  single_thread_task_runner_manager_.JoinForTesting();
  foreground_->JoinForTesting();
  if (utility_) utility_->JoinForTesting();
  background_->JoinForTesting();
  if (presentation_) presentation_->JoinForTesting();
  if (audio_) audio_->JoinForTesting();
}

void ThreadPoolImpl::BeginFizzlingBlockShutdownTasks() {
  TaskTracker::BeginFizzlingBlockShutdownTasks();
}

void ThreadPoolImpl::EndFizzlingBlockShutdownTasks() {
  TaskTracker::EndFizzlingBlockShutdownTasks();
}

size_t ThreadPoolImpl::GetMaxConcurrentForegroundTasks() const {
  return foreground_->GetMaxConcurrentNonBlockedTasks();
}

// Fences nest: the policy is kNone while the count is above zero.
void ThreadPoolImpl::BeginFence() {
  ++num_fences_;
  UpdateCanRunPolicy();
}

void ThreadPoolImpl::EndFence() {
  // Guards against ending more fences than were begun.
  CHECK_GT(num_fences_, 0);
  --num_fences_;
  UpdateCanRunPolicy();
}

void ThreadPoolImpl::BeginBestEffortFence() {
  ++num_best_effort_fences_;
  UpdateCanRunPolicy();
}

void ThreadPoolImpl::EndBestEffortFence() {
  CHECK_GT(num_best_effort_fences_, 0);
  --num_best_effort_fences_;
  UpdateCanRunPolicy();
}

// Lowers each group's baseline limit; extra slots already granted for blocked tasks stay, as the
// unit test for SetMaxTasks shows.
void ThreadPoolImpl::BeginRestrictedTasks() {
  foreground_->SetMaxTasks(2);
  if (utility_) utility_->SetMaxTasks(1);
  background_->SetMaxTasks(1);
  if (presentation_) presentation_->SetMaxTasks(1);
  if (audio_) audio_->SetMaxTasks(1);
}

// Restores each group's initial baseline limit.
void ThreadPoolImpl::EndRestrictedTasks() {
  foreground_->ResetMaxTasks();
  if (utility_) utility_->ResetMaxTasks();
  background_->ResetMaxTasks();
  if (presentation_) presentation_->ResetMaxTasks();
  if (audio_) audio_->ResetMaxTasks();
}

// Routes by effective priority: 0 with a background preference goes to background, then utility,
// then foreground; 1 with a background preference to utility or foreground; 4 and up to audio,
// then presentation, then foreground; 3 to presentation or foreground; every other case to
// foreground. Priority 4 without an audio group therefore lands in presentation.
ThreadGroup* ThreadPoolImpl::GetThreadGroupForTraits(
    uint32_t effective_priority, ThreadPolicy policy) {
  const bool prefer_background = policy == ThreadPolicy::kPreferBackground;
  if (effective_priority == 0 && prefer_background) {
    if (background_) return background_.get();
    if (utility_) return utility_.get();
    return foreground_.get();
  }
  if (effective_priority == 1 && prefer_background) {
    return utility_ ? utility_.get() : foreground_.get();
  }
  if (effective_priority >= 4) {
    if (audio_) return audio_.get();
    if (presentation_) return presentation_.get();
    return foreground_.get();
  }
  if (effective_priority == 3) {
    return presentation_ ? presentation_.get() : foreground_.get();
  }
  return foreground_.get();
}

bool ThreadPoolImpl::ShouldYield(const PoolTaskSource* source) {
  ThreadGroup* group = GetThreadGroupForTraits(
      source->effective_priority(), source->traits().thread_policy());
  // A source routed elsewhere since it started yields so that it is
  // rescheduled in its group.
  if (!group->IsBoundToCurrentThread()) return true;
  return group->ShouldYield(source->SortKey());
}

bool ThreadPoolImpl::PostDelayedTask(const Location& from_here,
                                     const TaskTraits& traits, OnceClosure task,
                                     TimeDelta delay) {
  // Each call gets a fresh parallel sequence, so separate posts keep no order between them.
  auto sequence =
      MakeRefCounted<PoolSequence>(traits, nullptr, ExecutionMode::kParallel);
  return PostTaskWithSequence(
      PoolTask(from_here, std::move(task), TimeTicksNow(), delay,
               DefaultTaskLeeway()),
      std::move(sequence));
}

bool ThreadPoolImpl::PostTaskWithSequence(PoolTask task,
                                          RefPtr<PoolSequence> sequence) {
  CHECK(task.task);
  if (!task_tracker_->AdmitPost(task, sequence->shutdown_behavior())) {
    KeepRefusedTaskForever(std::move(task));
    return false;
  }
  // Undelayed tasks go straight to their group; delayed ones wait in the delayed task manager.
  if (!task.is_delayed()) {
    return PostTaskWithSequenceNow(std::move(task), std::move(sequence));
  }
  // The runner lives at least until its delayed task is posted on.
  RefPtr<SequencedTaskRunner> runner(sequence->task_runner());
  // The callback runs on the service thread and captures the raw pool pointer; the destructor
  // stops that thread before the groups are destroyed.
  delayed_task_manager_.AddDelayedTask(
      std::move(task),
      BindOnce(
          [](ThreadPoolImpl* pool, RefPtr<PoolSequence> sequence,
             RefPtr<SequencedTaskRunner>, PoolTask ripe) {
            pool->PostTaskWithSequenceNow(std::move(ripe), std::move(sequence));
          },
          this, std::move(sequence), std::move(runner)));
  return true;
}

bool ThreadPoolImpl::PostTaskWithSequenceNow(PoolTask task,
                                             RefPtr<PoolSequence> sequence) {
  // Asked before the sequence is marked for queueing: a refusal after the
  // mark would leave the sequence marked with no queue holding it, and
  // its later posts would never run.
  if (!task_tracker_->AdmitPostNow(task, sequence->effective_priority())) {
    return false;
  }
  SourceTransaction transaction = sequence->LockSource();
  RegisteredSource registered;
  // MarkReady succeeds only when the sequence is not already queued; otherwise the task joins the
  // queued sequence and no group push is needed.
  if (transaction.MarkReady()) {
    registered = task_tracker_->RegisterSource(sequence);
    // A refused registration returns false before the task is pushed.
    if (!registered) return false;
  }
  sequence->PushTask(transaction, std::move(task));
  if (registered) {
    // The group is chosen after the push, from the effective priority computed with the new task
    // included.
    ThreadGroup* group =
        GetThreadGroupForTraits(sequence->ComputeEffectivePriority(),
                                transaction.traits().thread_policy());
    group->PushTaskSourceAndWakeUpWorkers(
        {std::move(registered), std::move(transaction)});
  }
  return true;
}

bool ThreadPoolImpl::EnqueueJobTaskSource(RefPtr<PoolTaskSource> job_source) {
  // A refused registration leaves the job unqueued and returns false.
  RegisteredSource registered = task_tracker_->RegisterSource(job_source);
  if (!registered) return false;
  SourceTransaction transaction = job_source->LockSource();
  ThreadGroup* group =
      GetThreadGroupForTraits(job_source->ComputeEffectivePriority(),
                              transaction.traits().thread_policy());
  group->PushTaskSourceAndWakeUpWorkers(
      {std::move(registered), std::move(transaction)});
  return true;
}

void ThreadPoolImpl::RemoveJobTaskSource(RefPtr<PoolTaskSource> job_source) {
  ThreadGroup* group;
  {
    // The group is looked up under the source's lock; the lock is released at the end of this
    // block, before RemoveTaskSource.
    SourceTransaction transaction = job_source->LockSource();
    group = GetThreadGroupForTraits(job_source->ComputeEffectivePriority(),
                                    transaction.traits().thread_policy());
  }
  RegisteredSource removed = group->RemoveTaskSource(job_source.get());
}

void ThreadPoolImpl::UpdatePriority(RefPtr<PoolTaskSource> source,
                                    TaskPriority priority) {
  // Posting the same priority again changes nothing.
  SourceTransaction transaction = source->LockSource();
  if (transaction.traits().priority() == priority) return;
  // The current group is found from the priority before the update, the destination from the
  // priority after it.
  ThreadGroup* current = GetThreadGroupForTraits(
      source->ComputeEffectivePriority(), transaction.traits().thread_policy());
  transaction.UpdatePriority(priority);
  ThreadGroup* destination = GetThreadGroupForTraits(
      source->ComputeEffectivePriority(), transaction.traits().thread_policy());
  // Same group: only the source's place in the queue is recomputed.
  if (destination == current) {
    current->UpdateSortKey(std::move(transaction));
    return;
  }
  RegisteredSource removed = current->RemoveTaskSource(source.get());
  // Nothing is moved when the current group does not hold the source.
  if (!removed) return;
  destination->PushTaskSourceAndWakeUpWorkers(
      {std::move(removed), std::move(transaction)});
}

RefPtr<TaskRunner> ThreadPoolImpl::CreateTaskRunner(const TaskTraits& traits) {
  return MakeRefCounted<PoolParallelRunner>(traits, this);
}

RefPtr<SequencedTaskRunner> ThreadPoolImpl::CreateSequencedTaskRunner(
    const TaskTraits& traits) {
  return MakeRefCounted<PoolSequencedRunner>(traits, this);
}

RefPtr<SingleThreadTaskRunner> ThreadPoolImpl::CreateSingleThreadTaskRunner(
    const TaskTraits& traits, SingleThreadTaskRunnerThreadMode mode) {
  return single_thread_task_runner_manager_.CreateSingleThreadTaskRunner(traits,
                                                                         mode);
}

RefPtr<SingleThreadTaskRunner> ThreadPoolImpl::CreateComStaTaskRunner(
    const TaskTraits& traits, SingleThreadTaskRunnerThreadMode mode) {
  return single_thread_task_runner_manager_.CreateComStaTaskRunner(traits,
                                                                   mode);
}

void ThreadPoolImpl::UpdateCanRunPolicy() {
  // Precedence: shutdown always gives kAll; otherwise any fence gives kNone; otherwise a
  // best-effort fence or the switch gives kForegroundOnly.
  CanRunPolicy policy = CanRunPolicy::kAll;
  if (task_tracker_->HasShutdownStarted()) {
    policy = CanRunPolicy::kAll;
  } else if (num_fences_ != 0) {
    policy = CanRunPolicy::kNone;
  } else if (num_best_effort_fences_ != 0 || disable_best_effort_) {
    policy = CanRunPolicy::kForegroundOnly;
  }
  ApplyCanRunPolicy(policy);
}

void ThreadPoolImpl::ApplyCanRunPolicy(CanRunPolicy policy) {
  // The tracker is set first, so each group reads the new policy when notified and can wake
  // workers for newly allowed work.
  task_tracker_->SetCanRunPolicy(policy);
  foreground_->DidUpdateCanRunPolicy();
  if (utility_) utility_->DidUpdateCanRunPolicy();
  background_->DidUpdateCanRunPolicy();
  if (presentation_) presentation_->DidUpdateCanRunPolicy();
  if (audio_) audio_->DidUpdateCanRunPolicy();
  single_thread_task_runner_manager_.DidUpdateCanRunPolicy();
}

}  // namespace base
