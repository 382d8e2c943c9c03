#ifndef URL_URL_FEATURES_H_
#define URL_URL_FEATURES_H_

#include "base/feature_list.h"

// Switches that change how URLs are canonicalised.

namespace url {

// An escaped space in the host of a standard-scheme URL makes it invalid.
extern const base::Feature kDisallowSpaceCharacterInUrlHostParsing;
// The CONTEXTJ error of IDNA conversion makes a host invalid.
extern const base::Feature kUseIdnaContextJRules;
// A path of an unregistered scheme that starts with a backslash gets a '/'
// written before it.
extern const base::Feature kNonSpecialLeadingSlashHandling;
// '%2e' in a path segment that is not a dot segment stays escaped.
extern const base::Feature kPreservePercentEncodedDotInPath;
// Url::IsHttpOrHttps remembers its answer in the URL.
extern const base::Feature kCacheSchemeIsHttpOrHttpsResult;

// The answer of kCacheSchemeIsHttpOrHttpsResult, asked once a feature list
// is installed and kept from then on.
bool IsHttpOrHttpsCachingEnabled();

}  // namespace url

#endif  // URL_URL_FEATURES_H_
