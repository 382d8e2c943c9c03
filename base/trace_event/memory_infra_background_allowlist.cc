/*
 * Decides what a background memory dump may contain by looking names up in two fixed tables with
 * binary search. Provider names must match exactly. An allocator dump name passes either as
 * "global/" or "shared_memory/" followed by hex digits, or after each "0x" and its hex run is
 * rewritten as "0x?" and the result is found in the dump-name table.
 */
#include "base/trace_event/memory_infra_background_allowlist.h"

#include <algorithm>
#include <iterator>
#include <string>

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

// Sorted in byte order, in the "0x?" form. The rows under "malloc" are the
// ones this system writes.
constexpr std::string_view kAllowedDumpNames[] = {
    "discardable/child_0x?",
    "leveldatabase/db_0x?",
    "malloc",
    "malloc/allocated_objects",
    "malloc/extreme_lud",
    "malloc/extreme_lud/large_objects",
    "malloc/extreme_lud/small_objects",
    "malloc/metadata_fragmentation_caches",
    "malloc/partitions",
    "malloc/partitions/aligned",
    "malloc/partitions/allocator",
    "malloc/partitions/allocator/scheduler_loop_quarantine",
    "malloc/partitions/allocator/thread_cache",
    "malloc/partitions/allocator/thread_cache/main_thread",
    "malloc/partitions/original",
    "malloc/sys_malloc",
    "malloc/win_heap",
    "sqlite",
};

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

bool AllHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), IsHexDigit);
}

}  // namespace

bool IsAllocatorDumpNameAllowed(std::string_view name) {
  constexpr std::string_view kGlobal = "global/";
  constexpr std::string_view kShared = "shared_memory/";
  // An empty suffix passes too, since all_of over no characters is true, so "global/" alone is
  // allowed.
  if (name.starts_with(kGlobal)) return AllHex(name.substr(kGlobal.size()));
  if (name.starts_with(kShared)) return AllHex(name.substr(kShared.size()));
  std::string normalised;
  normalised.reserve(name.size());
  bool skipping = false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Drops the hex digits after a rewritten "0x". The first other character ends the run, so
    // "db_0xABC/x" becomes "db_0x?/x".
    if (skipping && IsHexDigit(name[i])) continue;
    // Only a lower-case "x" starts a run, so "0XAB" is copied unchanged.
    if (name[i] == '0' && i + 1 < name.size() && name[i + 1] == 'x') {
      normalised += "0x?";
      ++i;
      skipping = true;
      continue;
    }
    normalised += name[i];
    skipping = false;
  }
  // binary_search needs both tables kept in byte order. A row added out of order can make lookups
  // of other names fail.
  return std::binary_search(std::begin(kAllowedDumpNames),
                            std::end(kAllowedDumpNames), normalised);
}

bool IsDumpProviderAllowedInBackground(std::string_view name) {
  return std::binary_search(std::begin(kAllowedProviders),
                            std::end(kAllowedProviders), name);
}

}  // namespace base::trace_event
