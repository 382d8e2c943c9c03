#ifndef BASE_FEATURES_H_
#define BASE_FEATURES_H_

#include "base/feature_list.h"

// The features that guard behaviours of the base library. Their answers
// are the built-in defaults (see FeatureList).

namespace base {

extern const Feature kAddTaskLeeway;
extern const Feature kFeatureParamWithCache;
extern const Feature kMallocDumpProviderPopulateDiscardableBytes;
extern const Feature kPreventReparsePointTraversal;
extern const Feature kRetryCreateFileMappingOnCommitLimit;
extern const Feature kSimdutfBase64Encode;
extern const Feature kThreadPoolForegroundBlockingTimeouts;
extern const Feature kUseHighPriorityThreadGroup;
extern const Feature kUseUtilityThreadGroup;

}  // namespace base

#endif  // BASE_FEATURES_H_
