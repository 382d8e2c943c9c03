// Alone in its file so that a test program can supply its own limits at
// link time (see network_fetcher.h).

#include "components/winhttp/network_fetcher.h"

namespace winhttp {

WinHttpFetcher::Limits GetFetchLimits() { return {}; }

}  // namespace winhttp
