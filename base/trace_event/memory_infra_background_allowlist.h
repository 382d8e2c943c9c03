#ifndef BASE_TRACE_EVENT_MEMORY_INFRA_BACKGROUND_ALLOWLIST_H_
#define BASE_TRACE_EVENT_MEMORY_INFRA_BACKGROUND_ALLOWLIST_H_

#include <string_view>

namespace base::trace_event {

// True when `name` is on the fixed list of memory-dump providers allowed to
// run in background dumps.
bool IsDumpProviderAllowedInBackground(std::string_view name);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MEMORY_INFRA_BACKGROUND_ALLOWLIST_H_
