/*
 * Reads feature parameters through the trial that the feature list associates with a feature, and
 * turns time values into TimeDelta. FeatureParamValue supplies the raw string.
 * TimeSpanParamOrDefault parses it, or falls back to the default and calls LogInvalidValue for
 * text that does not parse. LogInvalidValue records a sparse sample keyed by the 32-bit hash of
 * the trial name, then sets four crash keys that last through its ERROR line and its throttled
 * dump. TimeSpanDefaultText renders the default for that report.
 */
#include "base/metrics/field_trial_params.h"

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/features.h"
#include "base/logging.h"
#include "base/metrics/field_trial.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/metrics_hashes.h"
#include "base/string_number_conversions.h"

namespace base {

std::string FeatureParamValue(const Feature& feature, const char* name) {
  // A disabled feature exposes no parameters, even when its trial has some.
  if (!FeatureList::IsFeatureEnabled(feature)) {
    return {};
  }
  FieldTrial* trial = FeatureList::GetAssociatedFieldTrial(feature);
  FieldTrialParams params;
  if (!trial || !LookUpTrialParams(trial, &params)) {
    return {};
  }
  // A name that is absent gives "", which the typed readers treat as "use the default".
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

TimeDelta FeatureParamAsTimeSpan(const Feature& feature, const char* name,
                                 TimeDelta default_value) {
  // FeatureParamValue builds a map key from name, so a null pointer is rejected here.
  CHECK(name);
  return internal::TimeSpanParamOrDefault(
      feature, name, FeatureParamValue(feature, name), default_value);
}

bool IsFeatureParamWithCacheEnabled() {
  return FeatureList::IsFeatureEnabled(kFeatureParamWithCache);
}

void LogInvalidValue(const Feature& feature, const char* type_name,
                     const char* param_name, std::string_view value,
                     std::string_view default_text) {
  if (FieldTrial* trial = FeatureList::GetAssociatedFieldTrial(feature)) {
    // The sample value is the trial name's 32-bit hash cast to int32_t, so hashes at or above 2^31
    // record as negative values.
    RecordSparseSample("Variations.FieldTriamParamsLogInvalidValue",
                       static_cast<int32_t>(HashName32(trial->trial_name())));
  }
  // Each key is allocated once per process in a function-local static and reused on every report.
  static debug::CrashKey* const feature_key = debug::AllocateCrashKey(
      "FieldTrialParams-feature_name", debug::CrashKeySize::Size32);
  static debug::CrashKey* const param_key = debug::AllocateCrashKey(
      "FieldTrialParams-param_name", debug::CrashKeySize::Size32);
  static debug::CrashKey* const value_key = debug::AllocateCrashKey(
      "FieldTrialParams-value", debug::CrashKeySize::Size32);
  static debug::CrashKey* const default_key = debug::AllocateCrashKey(
      "FieldTrialParams-default", debug::CrashKeySize::Size32);
  // The scoped keys hold their values only until this function returns, so the dump below is the
  // one that carries them.
  debug::ScopedCrashKey scoped_feature(feature_key, feature.name);
  debug::ScopedCrashKey scoped_param(param_key, param_name);
  debug::ScopedCrashKey scoped_value(value_key, value);
  debug::ScopedCrashKey scoped_default(default_key, default_text);
  LOG(ERROR) << "Failed to parse field trial param " << param_name
             << " with string value " << value << " under feature "
             << feature.name << " into " << type_name
             << ". Falling back to default value of " << default_text;
  // The one-day argument throttles only the dump; the sample and the log line are written on every
  // call.
  debug::DumpWithoutCrashing(FROM_HERE, TimeDelta::FromDays(1));
}

namespace internal {

TimeDelta TimeSpanParamOrDefault(const Feature& feature, const char* name,
                                 std::string_view value,
                                 TimeDelta default_value) {
  // Empty means the parameter was not set, so nothing is reported.
  if (value.empty()) {
    return default_value;
  }
  if (std::optional<TimeDelta> parsed = ParseDuration(value)) {
    return *parsed;
  }
  LogInvalidValue(feature, "a base::TimeDelta", name, value,
                  TimeSpanDefaultText(default_value));
  return default_value;
}

std::string TimeSpanDefaultText(TimeDelta value) {
  // The infinite sentinels get symbolic text instead of their microsecond count.
  if (value.is_max()) {
    return "inf s";
  }
  if (value.is_min()) {
    return "-inf s";
  }
  // Microseconds are converted to seconds: 250 ms is 250000 us, which gives 0.25 and prints as
  // "0.25 s".
  return DoubleToString(static_cast<double>(value.InMicroseconds()) /
                        1'000'000.0) +
         " s";
}

}  // namespace internal

}  // namespace base
