#include "base/metrics/histogram_functions.h"

// TODO(histograms): record into the statistics recorder's histograms. Until
// it exists samples are dropped, which callers cannot observe.

namespace base {

void RecordExactLinearSample(const char*, int, int) {}
void RecordSparseSample(const char*, int32_t) {}
void RecordTimesSample(const char*, const TimeDelta&) {}
void RecordCountsSample(const char*, int) {}
void RecordMicrosecondsTimesSample(const char*, const TimeDelta&) {}
void RecordCustomMicrosecondsTimesSample(const char*, const TimeDelta&,
                                         const TimeDelta&, const TimeDelta&,
                                         int) {}
void RecordCustomTimesSample(const char*, const TimeDelta&, const TimeDelta&,
                             const TimeDelta&, int) {}
void RecordPercentageSample(const char*, int) {}

}  // namespace base
