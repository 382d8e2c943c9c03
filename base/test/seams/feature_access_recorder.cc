/*
 * Sends each feature-access sample to a test's recorder when one is set, and otherwise to a sparse
 * histogram. The setter swaps atomically and returns the previous recorder, so a test can put it
 * back when it ends.
 */
#include "base/test/seams/feature_access_recorder.h"

#include <atomic>

#include "base/feature_list.h"
#include "base/metrics/histogram_functions.h"

namespace base {
namespace {

std::atomic<FeatureAccessRecorder> g_recorder{nullptr};

}  // namespace

FeatureAccessRecorder SetFeatureAccessRecorderForTesting(
    FeatureAccessRecorder recorder) {
  return g_recorder.exchange(recorder, std::memory_order_acq_rel);
}

namespace internal {

void RecordFeatureAccess(const char* histogram, int32_t sample) {
  if (FeatureAccessRecorder recorder =
          g_recorder.load(std::memory_order_acquire)) {
    recorder(histogram, sample);
  } else {
    RecordSparseSample(histogram, sample);
  }
}

}  // namespace internal
}  // namespace base
