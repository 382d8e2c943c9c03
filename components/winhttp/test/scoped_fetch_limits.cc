/*
 * Keeps an atomic pointer to the test's limits. GetFetchLimits copies what it points to when it is
 * set, and the defaults otherwise.
 */
#include "components/winhttp/test/scoped_fetch_limits.h"

#include <atomic>

namespace winhttp {
namespace {

std::atomic<const WinHttpFetcher::Limits*> g_limits{nullptr};

}  // namespace

WinHttpFetcher::Limits GetFetchLimits() {
  const WinHttpFetcher::Limits* limits = g_limits.load();
  return limits ? *limits : WinHttpFetcher::Limits();
}

void SetFetchLimitsForTesting(const WinHttpFetcher::Limits* limits) {
  g_limits = limits;
}

}  // namespace winhttp
