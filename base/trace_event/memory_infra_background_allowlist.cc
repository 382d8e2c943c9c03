#include "base/trace_event/memory_infra_background_allowlist.h"

#include <algorithm>
#include <iterator>

namespace base::trace_event {
namespace {

// Sorted in byte order. Only "Malloc" and "SharedMemoryTracker" are
// registered in this system.
// TODO(memory dumps): the remaining rows of the allow-list.
constexpr std::string_view kAllowedProviders[] = {
    "DiscardableSharedMemoryManager",
    "LevelDB",
    "Malloc",
    "SharedMemoryTracker",
    "gpu::TextureManager",
    "vulkan",
};

}  // namespace

bool IsDumpProviderAllowedInBackground(std::string_view name) {
  return std::binary_search(std::begin(kAllowedProviders),
                            std::end(kAllowedProviders), name);
}

}  // namespace base::trace_event
