// Alone in its file so that a test program can supply its own wait and see
// the starts at link time (see stack_sampling_profiler.h).

#include "base/profiler/stack_sampling_profiler.h"

namespace base::internal {

TimeDelta GetSamplingThreadIdleShutdownDelay() {
  return TimeDelta::FromMinutes(1);
}

void OnSamplingThreadStarted() {}

}  // namespace base::internal
