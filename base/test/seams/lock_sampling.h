#ifndef BASE_TEST_SEAMS_LOCK_SAMPLING_H_
#define BASE_TEST_SEAMS_LOCK_SAMPLING_H_

// The test programs' lock-sampling policy: the shipped share until a test
// sets its own, and the flushed samples handed to the reporter a test
// names. Shipped programs link the share alone.

#include <cstdint>
#include <string>

#include "base/synchronization/lock_sampling.h"

namespace base::internal {

using LockSampleReporter = void (*)(LockKind kind,
                                    const std::string& histogram_name,
                                    uint64_t microseconds);
// Null stops the reports.
void SetLockSampleReporterForTesting(LockSampleReporter reporter);
void SetLockSamplingProbabilityForTesting(double probability);

}  // namespace base::internal

#endif  // BASE_TEST_SEAMS_LOCK_SAMPLING_H_
