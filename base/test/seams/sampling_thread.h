#ifndef BASE_TEST_SEAMS_SAMPLING_THREAD_H_
#define BASE_TEST_SEAMS_SAMPLING_THREAD_H_

// The test programs' sampling-thread policy: the shipped minute of idle wait
// until a test sets its own, and a count of the thread's starts. Shipped
// programs link the minute and no count.

#include "base/time/time.h"

namespace base {

void SetSamplingThreadIdleShutdownDelayForTesting(TimeDelta delay);
// How many times the sampling thread has been started in this process.
int SamplingThreadStartsForTesting();

}  // namespace base

#endif  // BASE_TEST_SEAMS_SAMPLING_THREAD_H_
