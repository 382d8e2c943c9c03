/*
 * Defines the switches that change URL canonicalisation, plus a cached reading of one of them.
 */
#include "url/url_features.h"

namespace url {

const base::Feature kDisallowSpaceCharacterInUrlHostParsing(
    "DisallowSpaceCharacterInURLHostParsing",
    base::FeatureState::DisabledByDefault);
const base::Feature kUseIdnaContextJRules("UseIDNAContextJRules",
                                          base::FeatureState::EnabledByDefault);
const base::Feature kNonSpecialLeadingSlashHandling(
    "NonSpecialLeadingSlashHandling", base::FeatureState::EnabledByDefault);
const base::Feature kPreservePercentEncodedDotInPath(
    "PreservePercentEncodedDotInPath", base::FeatureState::EnabledByDefault);
const base::Feature kCacheSchemeIsHttpOrHttpsResult(
    "CacheNuboSchemeIsHttpOrHttpsResult",
    base::FeatureState::DisabledByDefault);

// Until a feature list is installed, each call asks again. On the first call after one exists, the
// answer is stored in a function-local static and returned from then on, so later changes to the
// feature are not seen.
bool IsHttpOrHttpsCachingEnabled() {
  if (!base::FeatureList::GetInstance()) {
    return base::FeatureList::IsFeatureEnabled(kCacheSchemeIsHttpOrHttpsResult);
  }
  static const bool enabled =
      base::FeatureList::IsFeatureEnabled(kCacheSchemeIsHttpOrHttpsResult);
  return enabled;
}

}  // namespace url
