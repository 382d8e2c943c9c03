#ifndef BASE_TEST_SEAMS_FEATURE_ACCESS_RECORDER_H_
#define BASE_TEST_SEAMS_FEATURE_ACCESS_RECORDER_H_

// The test programs' `internal::RecordFeatureAccess`: the histograms until a
// test names its own recorder. Shipped programs link the histograms alone.

#include <cstdint>

namespace base {

using FeatureAccessRecorder = void (*)(const char* histogram, int32_t sample);

// Null restores the histograms; returns the previous recorder.
FeatureAccessRecorder SetFeatureAccessRecorderForTesting(
    FeatureAccessRecorder recorder);

}  // namespace base

#endif  // BASE_TEST_SEAMS_FEATURE_ACCESS_RECORDER_H_
