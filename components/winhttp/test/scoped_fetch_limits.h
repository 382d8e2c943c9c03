#ifndef COMPONENTS_WINHTTP_TEST_SCOPED_FETCH_LIMITS_H_
#define COMPONENTS_WINHTTP_TEST_SCOPED_FETCH_LIMITS_H_

// The test programs' `GetFetchLimits()`: the defaults until a test sets
// its own. Shipped programs link the defaults alone.

#include "components/winhttp/network_fetcher.h"

namespace winhttp {

// Null restores the defaults. Applies to fetchers made afterwards;
// `limits` must outlive their making.
void SetFetchLimitsForTesting(const WinHttpFetcher::Limits* limits);

}  // namespace winhttp

#endif  // COMPONENTS_WINHTTP_TEST_SCOPED_FETCH_LIMITS_H_
