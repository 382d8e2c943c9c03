#ifndef BASE_PROFILER_STACK_SAMPLING_PROFILER_H_
#define BASE_PROFILER_STACK_SAMPLING_PROFILER_H_

// StackSamplingProfiler: samples one thread for one profile of a fixed
// number of samples. All profiles of the process run on one thread,
// "StackSamplingProfiler", started on demand and stopped after a minute
// without work. Samples fall on a fixed grid (first sample time + k x
// interval); samples missed while the thread was busy are skipped, never
// taken late in a burst.
//
// Construction, Start and destruction belong to the owner's thread; Start
// may block until an earlier profile of this profiler has ended and
// destruction blocks until the running profile has ended (its sink then
// has had FinishProfile). AddProfileMetadata may be called from any thread.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/profiler/stack_sampler.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"

namespace base {

struct SamplingSettings {
  TimeDelta initial_delay;
  int32_t samples_per_profile = 300;
  // Must be positive.
  TimeDelta sampling_interval = TimeDelta::FromMicroseconds(100000);
};

class StackSamplingProfiler {
 public:
  StackSamplingProfiler(DWORD thread_id, const SamplingSettings& settings,
                        std::unique_ptr<ProfileSink> sink,
                        UnwindersFactory unwinders_factory,
                        RepeatingClosure per_sample_callback = {},
                        SamplerHook* hook = nullptr);
  StackSamplingProfiler(const StackSamplingProfiler&) = delete;
  StackSamplingProfiler& operator=(const StackSamplingProfiler&) = delete;
  ~StackSamplingProfiler();

  // Starts the one profile of this profiler; later calls do nothing.
  void Start();

  // Applied to the running profiles of `thread_id` (all without one).
  // Dropped while the sampling thread is not running.
  static void AddProfileMetadata(uint64_t name_hash, std::optional<int64_t> key,
                                 int64_t value, std::optional<DWORD> thread_id);

  // The next sample time after a sample ending at `now`: the first point
  // of the grid through `next` that lies at least half an interval after
  // `now`.
  static TimeTicks NextSampleTime(TimeTicks next, TimeTicks now,
                                  TimeDelta interval);

  // For tests: whether the sampling thread is running.
  static bool IsSamplingThreadRunningForTesting();

 private:
  const DWORD thread_id_;
  const SamplingSettings settings_;
  std::unique_ptr<StackSampler> sampler_;
  WaitableEvent profiling_inactive_{WaitableEvent::ResetPolicy::kManual,
                                    WaitableEvent::InitialState::kSignaled};
  int32_t profiler_id_ = -1;
};

namespace internal {

// How long the idle sampling thread waits before it stops (a minute), and
// what runs each time the thread starts (nothing). Alone in
// sampling_thread_policy.cc so that a test program can shorten the wait
// and count the starts at link time.
TimeDelta GetSamplingThreadIdleShutdownDelay();
void OnSamplingThreadStarted();

}  // namespace internal

}  // namespace base

#endif  // BASE_PROFILER_STACK_SAMPLING_PROFILER_H_
