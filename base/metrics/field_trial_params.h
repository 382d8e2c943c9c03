#ifndef BASE_METRICS_FIELD_TRIAL_PARAMS_H_
#define BASE_METRICS_FIELD_TRIAL_PARAMS_H_

// The parameters of a feature, carried by the field trial that the feature
// list ties to it. With no feature list installed (always, in this
// program) every parameter is empty and every typed parameter answers its
// default. A value that does not parse answers the default too, and is
// reported once: a sparse sample, crash keys, an ERROR line and a dump
// without crashing (at most one a day). Queries may come from any thread.

#include <string>
#include <string_view>

#include "base/feature_list.h"
#include "base/time/time.h"

namespace base {

// The raw value, or "" when the feature is off, has no trial or no such
// parameter.
std::string FeatureParamValue(const Feature& feature, const char* name);

// The value of `name` for `feature` as a time span, or `default_value`.
TimeDelta FeatureParamAsTimeSpan(const Feature& feature, const char* name,
                                 TimeDelta default_value);

// Whether code that reads a time parameter repeatedly may read it once and
// keep it ("FeatureParamWithCache").
bool IsFeatureParamWithCacheEnabled();

// Reports a parameter value that does not parse as `type_name`.
void LogInvalidValue(const Feature& feature, const char* type_name,
                     const char* param_name, std::string_view value,
                     std::string_view default_text);

// A named time parameter of a feature with its default.
struct TimeFeatureParam {
  const Feature* feature;
  const char* name;
  TimeDelta default_value;

  TimeDelta Get() const {
    return FeatureParamAsTimeSpan(*feature, name, default_value);
  }
};

namespace internal {

// `value` parsed as a time span; the default, reported, when it does not
// parse; the default, silently, when it is empty.
TimeDelta TimeSpanParamOrDefault(const Feature& feature, const char* name,
                                 std::string_view value,
                                 TimeDelta default_value);

// "1.5 s": the default's text in reports.
std::string TimeSpanDefaultText(TimeDelta value);

}  // namespace internal

}  // namespace base

#endif  // BASE_METRICS_FIELD_TRIAL_PARAMS_H_
