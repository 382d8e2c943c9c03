#ifndef BASE_METRICS_FIELD_TRIAL_PARAMS_H_
#define BASE_METRICS_FIELD_TRIAL_PARAMS_H_

// Parameters of a feature that a field trial may carry, read as time spans.
// No feature list ties a trial to a feature in this system, so every query
// answers the parameter's default; the parameter store and the reporting of
// unparsable values come with the feature-parameter work.

#include "base/feature_list.h"
#include "base/time/time.h"

namespace base {

// The value of `name` for `feature` as a time span, or `default_value`.
TimeDelta FeatureParamAsTimeSpan(const Feature& feature, const char* name,
                                 TimeDelta default_value);

// Whether code that reads a time parameter repeatedly may read it once and
// keep it ("FeatureParamWithCache").
bool IsFeatureParamWithCacheEnabled();

// A named time parameter of a feature with its default.
struct TimeFeatureParam {
  const Feature* feature;
  const char* name;
  TimeDelta default_value;

  TimeDelta Get() const {
    return FeatureParamAsTimeSpan(*feature, name, default_value);
  }
};

}  // namespace base

#endif  // BASE_METRICS_FIELD_TRIAL_PARAMS_H_
