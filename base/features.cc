/*
 * Defines the base library's features, four enabled and five disabled by default. constinit makes
 * each record constant-initialized, so it is usable even from code that runs during static
 * initialization, and its flags start at zero.
 */
#include "base/features.h"

namespace base {

// Each name is the string whose hash identifies the feature in the access histograms, so renaming
// a feature changes its recorded sample.
constinit const Feature kAddTaskLeeway("AddTaskLeeway",
                                       FeatureState::EnabledByDefault);
constinit const Feature kFeatureParamWithCache("FeatureParamWithCache",
                                               FeatureState::EnabledByDefault);
constinit const Feature kMallocDumpProviderPopulateDiscardableBytes(
    "MallocDumpProviderPopulateDiscardableBytes",
    FeatureState::EnabledByDefault);
constinit const Feature kPreventReparsePointTraversal(
    "PreventReparsePointTraversal", FeatureState::EnabledByDefault);
constinit const Feature kRetryCreateFileMappingOnCommitLimit(
    "RetryCreateFileMappingOnCommitLimit", FeatureState::DisabledByDefault);
constinit const Feature kSimdutfBase64Encode("SimdutfBase64Encode",
                                             FeatureState::DisabledByDefault);
constinit const Feature kThreadPoolForegroundBlockingTimeouts(
    "ThreadPoolForegroundBlockingTimeouts", FeatureState::DisabledByDefault);
constinit const Feature kUseHighPriorityThreadGroup(
    "UseHighPriorityThreadGroup", FeatureState::DisabledByDefault);
constinit const Feature kUseUtilityThreadGroup("UseUtilityThreadGroup",
                                               FeatureState::DisabledByDefault);

}  // namespace base
