#include "base/metrics/field_trial_params.h"

#include "base/check.h"
#include "base/features.h"

namespace base {

TimeDelta FeatureParamAsTimeSpan(const Feature& feature, const char* name,
                                 TimeDelta default_value) {
  CHECK(name);
  // Without an installed feature list no trial carries parameters.
  (void)feature;
  return default_value;
}

bool IsFeatureParamWithCacheEnabled() {
  return FeatureList::IsFeatureEnabled(kFeatureParamWithCache);
}

}  // namespace base
