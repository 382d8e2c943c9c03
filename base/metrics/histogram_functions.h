#ifndef BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
#define BASE_METRICS_HISTOGRAM_FUNCTIONS_H_

// One-call recording into histograms looked up (or created on first use) by
// their full name. Recording never fails and reports nothing.

#include <cstdint>

namespace base {

class TimeDelta;

// Buckets 1 to `exclusive_maximum` - 1; larger samples count as overflow.
void RecordExactLinearSample(const char* name, int sample,
                             int exclusive_maximum);
void RecordSparseSample(const char* name, int32_t sample);
// Milliseconds, 1 ms to 10 s, 50 buckets.
void RecordTimesSample(const char* name, const TimeDelta& sample);
// 1 to 10,000,000, 50 buckets.
void RecordCountsSample(const char* name, int count);
// Microseconds, 1 ms to 10 s by default.
void RecordMicrosecondsTimesSample(const char* name, const TimeDelta& sample);
void RecordCustomMicrosecondsTimesSample(const char* name,
                                         const TimeDelta& sample,
                                         const TimeDelta& minimum,
                                         const TimeDelta& maximum,
                                         int bucket_count);
void RecordCustomTimesSample(const char* name, const TimeDelta& sample,
                             const TimeDelta& minimum, const TimeDelta& maximum,
                             int bucket_count);
// 0 to 100.
void RecordPercentageSample(const char* name, int percent);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
