#ifndef BASE_TRACE_EVENT_MEMORY_INFRA_BACKGROUND_ALLOWLIST_H_
#define BASE_TRACE_EVENT_MEMORY_INFRA_BACKGROUND_ALLOWLIST_H_

#include <string_view>

namespace base::trace_event {

// True when `name` is on the fixed list of memory-dump providers allowed to
// run in background dumps.
bool IsDumpProviderAllowedInBackground(std::string_view name);

// True when a background dump may hold an allocator dump named `name`:
// "global/" or "shared_memory/" followed by hexadecimal digits, or a name
// on the fixed list once every "0x" and the hexadecimal digits after it are
// written "0x?".
bool IsAllocatorDumpNameAllowed(std::string_view name);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MEMORY_INFRA_BACKGROUND_ALLOWLIST_H_
