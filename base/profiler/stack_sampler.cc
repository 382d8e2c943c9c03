/*
 * Takes one stack sample and turns it into frames for the sink. RecordStackFrames takes fresh
 * unwinder snapshots and a metadata reader, then has the copier suspend the thread and copy its
 * stack; while the thread is suspended, SuspendedCapture lets the unwinders and the sink record
 * state. Once the walking sequence has replied to Initialize, walks run there on a cloned buffer
 * and the reply reaches the sampler through a weak pointer; before that, walks run inline.
 * SamplerSharedState is reference-counted, so a pending walk keeps the module cache, unwinders and
 * sink alive.
 */
#include "base/profiler/stack_sampler.h"

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/profiler/module_cache.h"
#include "base/profiler/suspending_stack_copier.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/task_traits.h"

namespace base {

namespace {

// Called by the copier while the target thread is suspended. It calls each unwinder's OnSuspended
// in list order and then copies metadata through the sink. Nothing here may allocate or wait for a
// lock.
class SuspendedCapture : public StackCopyObserver {
 public:
  SuspendedCapture(std::vector<UnwinderPair>* unwinders, ProfileSink* sink,
                   const SampleMetadataReader* reader)
      : unwinders_(unwinders), sink_(sink), reader_(reader) {}

  void CaptureWhileSuspended() override {
    for (UnwinderPair& pair : *unwinders_)
      pair.first->OnSuspended(pair.second.get());
    sink_->CopyMetadata(*reader_);
  }

 private:
  std::vector<UnwinderPair>* const unwinders_;
  ProfileSink* const sink_;
  const SampleMetadataReader* const reader_;
};

// Runs its closure when the last reference goes.
class RunOnRelease {
 public:
  explicit RunOnRelease(OnceClosure closure) : closure_(std::move(closure)) {}
  ~RunOnRelease() { std::move(closure_).Run(); }

 private:
  OnceClosure closure_;
};

}  // namespace

SamplerSharedState::SamplerSharedState(std::unique_ptr<ProfileSink> sink)
    : sink_(std::move(sink)), module_cache_(sink_->ModuleCacheForProfile()) {}

// The unwinders are released before the sink.
SamplerSharedState::~SamplerSharedState() {
  module_cache_ = nullptr;
  unwinders_.Clear();
  sink_.reset();
}

// Unwinders are appended in reverse factory order, after any added by earlier calls. Every call
// then initializes every unwinder in the list again, including unwinders added earlier.
void SamplerSharedState::AddUnwinders(UnwinderList unwinders) {
  for (auto it = unwinders.rbegin(); it != unwinders.rend(); ++it)
    unwinders_.PushBack(std::move(*it));
  for (size_t i = 0; i < unwinders_.size(); ++i)
    unwinders_[i]->Initialize(module_cache_);
}

// One new snapshot per unwinder per sample, paired with the unwinder's raw pointer. The pointer
// stays valid only while this shared state holds the unwinders.
std::vector<UnwinderPair> SamplerSharedState::SnapshotUnwinders() {
  std::vector<UnwinderPair> pairs;
  pairs.reserve(unwinders_.size());
  for (size_t i = 0; i < unwinders_.size(); ++i)
    pairs.emplace_back(unwinders_[i].get(), unwinders_[i]->NewSnapshot());
  return pairs;
}

// Starts with the frame at the context's Rip. It then repeatedly gives the last frame to the first
// unwinder that accepts it. The walk stops when no unwinder accepts, when the result is completed
// or aborted, or when an unwinder adds no frame; the last check prevents an endless loop on
// kUnrecognizedFrame with no progress. Example: the native unwinder adds frames up to one outside
// any image and returns kUnrecognizedFrame; if no other unwinder accepts that frame, the walk
// ends.
std::vector<SampledFrame> WalkStack(ProfilerModuleCache* module_cache,
                                    CONTEXT* context, uintptr_t stack_top,
                                    std::vector<UnwinderPair> unwinders) {
  std::vector<SampledFrame> frames;
  frames.reserve(128);
  frames.emplace_back(context->Rip,
                      module_cache->FindOrCreateModule(context->Rip));
  while (true) {
    UnwinderPair* chosen = nullptr;
    for (UnwinderPair& pair : unwinders) {
      if (pair.first->CanUnwindFrom(frames.back())) {
        chosen = &pair;
        break;
      }
    }
    if (!chosen) break;
    const size_t before = frames.size();
    const UnwindResult result = chosen->first->TryUnwind(
        chosen->second.get(), context, stack_top, &frames);
    if (result == UnwindResult::kCompleted ||
        result == UnwindResult::kAborted || frames.size() <= before) {
      break;
    }
  }
  return frames;
}

// static
std::unique_ptr<StackSampler> StackSampler::Create(
    DWORD thread_id, RefPtr<SamplerSharedState> shared_state,
    UnwindersFactory unwinders_factory, RepeatingClosure per_sample_callback,
    SamplerHook* hook) {
  auto copier = std::make_unique<SuspendingStackCopier>(
      std::make_unique<SuspendableThreadDelegate>(thread_id));
  return std::make_unique<StackSampler>(
      std::move(copier), std::move(shared_state), std::move(unwinders_factory),
      std::move(per_sample_callback), hook);
}

StackSampler::StackSampler(std::unique_ptr<ThreadStackCopier> copier,
                           RefPtr<SamplerSharedState> shared_state,
                           UnwindersFactory unwinders_factory,
                           RepeatingClosure per_sample_callback,
                           SamplerHook* hook)
    : copier_(std::move(copier)),
      unwinders_factory_(std::move(unwinders_factory)),
      per_sample_callback_(std::move(per_sample_callback)),
      hook_(hook),
      shared_state_(std::move(shared_state)) {
  // Initialize consumes the factory, so this CHECK and the one in Initialize also reject a second
  // call to Initialize.
  CHECK(!unwinders_factory_.is_null());
}

StackSampler::~StackSampler() { weak_factory_.InvalidateWeakPointers(); }

void StackSampler::Initialize() {
  CHECK(!unwinders_factory_.is_null());
  shared_state_->AddUnwinders(std::move(unwinders_factory_).Run());
  walking_runner_ = CreatePoolSequencedTaskRunner(
      TaskTraits()
          .WithPriority(TaskPriority::kUserBlocking)
          .WithShutdownBehavior(TaskShutdownBehavior::kSkipOnShutdown));
  // The empty task proves that the pool sequence runs. Its reply, which comes back to this
  // sequence, switches later walks to that sequence unless the sampler is already gone.
  walking_runner_->PostTaskAndReply(FROM_HERE, BindOnce([] {}),
                                    BindOnce(
                                        [](WeakPointer<StackSampler> sampler) {
                                          if (sampler)
                                            sampler->walking_ready_ = true;
                                        },
                                        weak_factory_.GetWeakPointer()));
}

void StackSampler::RecordStackFrames(StackCopyBuffer* buffer, DWORD thread_id,
                                     OnceClosure done) {
  CHECK(!done.is_null());
  if (!per_sample_callback_.is_null()) per_sample_callback_.Run();
  // Snapshots are made before the suspension because NewSnapshot may allocate, which is not
  // allowed while the target is suspended.
  std::vector<UnwinderPair> unwinders = shared_state_->SnapshotUnwinders();
  uintptr_t stack_top = 0;
  TimeTicks sample_time;
  CONTEXT context;
  bool copied = false;
  {
    // Taken before the suspension: the suspended thread may hold the lock.
    SampleMetadataReader reader(GetSampleMetadataStore(), thread_id);
    SuspendedCapture capture(&unwinders, shared_state_->sink(), &reader);
    copied = copier_->CopyStack(buffer, &stack_top, &sample_time, &context,
                                &capture);
  }
  // A failed copy is reported as an empty frame list, timed now if the copier set no time.
  // OnResumed is not called on this path.
  if (!copied) {
    if (sample_time.is_null()) sample_time = TimeTicksNow();
    shared_state_->sink()->AddSample({}, sample_time);
    std::move(done).Run();
    return;
  }
  for (UnwinderPair& pair : unwinders) pair.first->OnResumed(pair.second.get());
  if (hook_) hook_->BeforeWalk();

  // Until the walking sequence has replied, the walk runs here on the original buffer.
  if (!walking_ready_) {
    OnFramesWalked(sample_time, std::move(done),
                   WalkStack(shared_state_->module_cache(), &context, stack_top,
                             std::move(unwinders)));
    return;
  }
  // CloneStack copies the used part of the buffer. It receives stack_top and context by pointer,
  // and the walk below uses their values after the call.
  std::unique_ptr<StackCopyBuffer> clone =
      copier_->CloneStack(*buffer, &stack_top, &context);
  // Binding the clone keeps it alive until the walk finishes, and the shared_state_ reference
  // keeps the module cache and the unwinders alive. The context is copied by value.
  auto walk = BindOnce(
      [](RefPtr<SamplerSharedState> state,
         std::unique_ptr<StackCopyBuffer> /*clone*/, CONTEXT context,
         uintptr_t stack_top, std::vector<UnwinderPair> unwinders) {
        return WalkStack(state->module_cache(), &context, stack_top,
                         std::move(unwinders));
      },
      shared_state_, std::move(clone), context, stack_top,
      std::move(unwinders));
  // If the sampler is destroyed before the reply arrives, the frames are dropped and `done` never
  // runs.
  auto reply = BindOnce(
      [](WeakPointer<StackSampler> sampler, TimeTicks sample_time,
         OnceClosure done, std::vector<SampledFrame> frames) {
        if (!sampler) return;
        sampler->OnFramesWalked(sample_time, std::move(done),
                                std::move(frames));
      },
      weak_factory_.GetWeakPointer(), sample_time, std::move(done));
  PostTaskAndReplyWithResult(walking_runner_.get(), FROM_HERE, std::move(walk),
                             std::move(reply));
}

void StackSampler::OnFramesWalked(TimeTicks sample_time, OnceClosure done,
                                  std::vector<SampledFrame> frames) {
  shared_state_->sink()->AddSample(std::move(frames), sample_time);
  std::move(done).Run();
}

// Until the walking sequence is ready, no walk was posted, so `done` runs at once. Otherwise the
// empty task is queued on that sequence after any earlier walk tasks, and `done` runs when the
// reply releases the holder.
void StackSampler::Stop(OnceClosure done) {
  if (!walking_ready_) {
    std::move(done).Run();
    return;
  }
  auto holder = std::make_shared<RunOnRelease>(std::move(done));
  // A refused post drops the holder's references here, running `done`.
  walking_runner_->PostTaskAndReply(
      FROM_HERE, BindOnce([] {}),
      BindOnce([](std::shared_ptr<RunOnRelease>) {}, holder));
}

}  // namespace base
