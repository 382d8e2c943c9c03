#ifndef BASE_PROFILER_PROFILE_SINK_H_
#define BASE_PROFILER_PROFILE_SINK_H_

// ProfileSink: receives one profile's samples. Every call comes from the
// sampling thread; CopyMetadata runs while the sampled thread is suspended
// and must neither allocate nor wait for a lock.

#include <vector>

#include "base/profiler/frame_unwinder.h"
#include "base/profiler/sample_metadata.h"
#include "base/time/time.h"

namespace base {

class ProfilerModuleCache;

class ProfileSink {
 public:
  virtual ~ProfileSink() = default;

  // Must outlive the sink and every walk of its profile.
  virtual ProfilerModuleCache* ModuleCacheForProfile() = 0;
  virtual void CopyMetadata(const SampleMetadataReader& /*reader*/) {}
  virtual void ApplyProfileMetadata(const ProfileMetadataRecord& /*record*/) {}
  // An empty list means the stack could not be copied.
  virtual void AddSample(std::vector<SampledFrame> frames,
                         TimeTicks sample_time) = 0;
  virtual void FinishProfile(TimeDelta profile_duration,
                             TimeDelta sampling_interval) = 0;
};

}  // namespace base

#endif  // BASE_PROFILER_PROFILE_SINK_H_
