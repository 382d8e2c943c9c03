#ifndef BASE_PROFILER_STACK_SAMPLER_H_
#define BASE_PROFILER_STACK_SAMPLER_H_

// StackSampler: takes the samples of one thread for the sampling thread.
// Each sample copies the thread's stack, lets the unwinders walk the copy
// and hands the frames to the profile's sink. Once the walking sequence of
// the pool has answered a start-up round trip, walks move there so the
// sampling thread only copies.
//
// Initialize, RecordStackFrames, Stop and destruction belong to the
// sampling thread. Destroying the sampler drops the replies of walks still
// in flight (their `done` never runs); the walks keep the shared state
// alive until they end.

#include <windows.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/containers/circular_deque.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/profiler/frame_unwinder.h"
#include "base/profiler/profile_sink.h"
#include "base/profiler/stack_copy_buffer.h"
#include "base/profiler/thread_stack_copier.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

class ProfilerModuleCache;

using UnwinderList = std::vector<std::unique_ptr<FrameUnwinder>>;
using UnwindersFactory = OnceCallback<UnwinderList()>;

// One unwinder with its snapshot for the sample being taken.
using UnwinderPair =
    std::pair<FrameUnwinder*, std::unique_ptr<UnwinderSnapshot>>;

// Told after every successful copy, before the walk.
class SamplerHook {
 public:
  virtual ~SamplerHook() = default;
  virtual void BeforeWalk() = 0;
};

// The sink and unwinders of one profile, shared by the sampler and every
// walk in flight.
class SamplerSharedState {
 public:
  explicit SamplerSharedState(std::unique_ptr<ProfileSink> sink);
  SamplerSharedState(const SamplerSharedState&) = delete;
  SamplerSharedState& operator=(const SamplerSharedState&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  ProfileSink* sink() const { return sink_.get(); }
  ProfilerModuleCache* module_cache() const { return module_cache_; }

  // The list's last unwinder ends up first in line.
  void AddUnwinders(UnwinderList unwinders);
  std::vector<UnwinderPair> SnapshotUnwinders();

 private:
  ~SamplerSharedState();

  mutable AtomicRefCount ref_count_;
  std::unique_ptr<ProfileSink> sink_;
  CircularDeque<std::unique_ptr<FrameUnwinder>> unwinders_;
  ProfilerModuleCache* module_cache_;
};

// Walks the copy described by `context` and `stack_top`.
std::vector<SampledFrame> WalkStack(ProfilerModuleCache* module_cache,
                                    CONTEXT* context, uintptr_t stack_top,
                                    std::vector<UnwinderPair> unwinders);

class StackSampler {
 public:
  static std::unique_ptr<StackSampler> Create(
      DWORD thread_id, RefPtr<SamplerSharedState> shared_state,
      UnwindersFactory unwinders_factory, RepeatingClosure per_sample_callback,
      SamplerHook* hook);

  StackSampler(std::unique_ptr<ThreadStackCopier> copier,
               RefPtr<SamplerSharedState> shared_state,
               UnwindersFactory unwinders_factory,
               RepeatingClosure per_sample_callback, SamplerHook* hook);
  StackSampler(const StackSampler&) = delete;
  StackSampler& operator=(const StackSampler&) = delete;
  ~StackSampler();

  void Initialize();
  // `done` runs once the sink has the sample.
  void RecordStackFrames(StackCopyBuffer* buffer, DWORD thread_id,
                         OnceClosure done);
  // `done` runs after every walk posted so far has replied.
  void Stop(OnceClosure done);

  ProfileSink* sink() const { return shared_state_->sink(); }
  bool walking_ready_for_testing() const { return walking_ready_; }

 private:
  void OnFramesWalked(TimeTicks sample_time, OnceClosure done,
                      std::vector<SampledFrame> frames);

  const std::unique_ptr<ThreadStackCopier> copier_;
  UnwindersFactory unwinders_factory_;
  const RepeatingClosure per_sample_callback_;
  SamplerHook* const hook_;
  RefPtr<SequencedTaskRunner> walking_runner_;
  const RefPtr<SamplerSharedState> shared_state_;
  bool walking_ready_ = false;
  WeakPointerFactory<StackSampler> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_PROFILER_STACK_SAMPLER_H_
