#include "base/memory/shared_memory_tracker.h"

#include "base/check.h"
#include "base/memory/shared_memory_mapping.h"
#include "base/memory_dump_provider_registry.h"

namespace base {

SharedMemoryTracker* SharedMemoryTracker::GetInstance() {
  static SharedMemoryTracker* const instance = new SharedMemoryTracker();
  return instance;
}

SharedMemoryTracker::SharedMemoryTracker() {
  DumpProviderRegistry::GetInstance()->Register(this, "SharedMemoryTracker",
                                                nullptr);
}

void SharedMemoryTracker::AddMapping(const SharedMemoryView& mapping) {
  AutoLock hold(lock_);
  mappings_.try_emplace(mapping.address(),
                        Entry{mapping.mapped_size(), mapping.guid()});
}

void SharedMemoryTracker::RemoveMapping(const SharedMemoryView& mapping) {
  AutoLock hold(lock_);
  auto it = mappings_.find(mapping.address());
  CHECK(it != mappings_.end());
  mappings_.erase(it);
}

std::optional<SharedMemoryTracker::Entry> SharedMemoryTracker::FindForTesting(
    uintptr_t address) {
  AutoLock hold(lock_);
  auto it = mappings_.find(address);
  if (it == mappings_.end()) return std::nullopt;
  return it->second;
}

}  // namespace base
