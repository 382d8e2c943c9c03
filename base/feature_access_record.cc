// Alone in its file so that a test program can supply its own recorder at
// link time (see feature_list.h).

#include "base/feature_list.h"
#include "base/metrics/histogram_functions.h"

namespace base::internal {

void RecordFeatureAccess(const char* histogram, int32_t sample) {
  RecordSparseSample(histogram, sample);
}

}  // namespace base::internal
