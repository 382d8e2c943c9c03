// Alone in its file so that a test program can supply its own share and see
// the samples at link time (see lock_sampling.h).

#include "base/synchronization/lock_sampling.h"

namespace base::internal {

double GetLockSamplingProbability() { return kLockSamplingProbability; }

void OnLockSampleFlushed(LockKind, const std::string&, uint64_t) {}

}  // namespace base::internal
