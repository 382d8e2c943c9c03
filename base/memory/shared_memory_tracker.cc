/*
 * Keeps a lock-guarded map from each live view's start address to its mapped length and region
 * guid. AddMapping fills the map, RemoveMapping empties it, and memory dumps report its entries.
 * Each add must be matched by one removal, since RemoveMapping traps on an address not present.
 * Dumps report one entry per guid, so several views of one region count once.
 */
#include "base/memory/shared_memory_tracker.h"

#include "base/check.h"
#include "base/memory/shared_memory_mapping.h"
#include "base/memory_dump_provider_registry.h"
#include "base/trace_event/process_memory_dump.h"

namespace base {

SharedMemoryTracker* SharedMemoryTracker::GetInstance() {
  // Created on first use and never deleted, so the pointer its constructor hands to the dump
  // registry stays valid.
  static SharedMemoryTracker* const instance = new SharedMemoryTracker();
  return instance;
}

SharedMemoryTracker::SharedMemoryTracker() {
  DumpProviderRegistry::GetInstance()->Register(this, "SharedMemoryTracker",
                                                nullptr);
}

void SharedMemoryTracker::AddMapping(const SharedMemoryView& mapping) {
  AutoLock hold(lock_);
  // try_emplace leaves any existing entry for the same address untouched.
  mappings_.try_emplace(mapping.address(),
                        Entry{mapping.mapped_size(), mapping.guid()});
}

void SharedMemoryTracker::RemoveMapping(const SharedMemoryView& mapping) {
  AutoLock hold(lock_);
  auto it = mappings_.find(mapping.address());
  // Removing an address that was never added, or removing it twice, traps.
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

bool SharedMemoryTracker::OnMemoryDump(const trace_event::MemoryDumpArgs&,
                                       trace_event::ProcessMemoryDump* dump) {
  AutoLock hold(lock_);
  for (const auto& [address, entry] : mappings_) {
    // Views without a guid are left out of dumps.
    if (!entry.guid) continue;
    const std::string name = "shared_memory/" + entry.guid->ToString();
    // A later view with the same guid is skipped; only the first one found is reported.
    if (dump->GetAllocatorDump(name)) continue;
    // When the resident count fails, the whole span is reported as resident.
    const uint64_t resident =
        trace_event::CountResidentBytesOfRange(address, entry.span_length)
            .value_or(entry.span_length);
    trace_event::MemoryAllocatorDump* local = dump->CreateAllocatorDump(name);
    local->AddScalar("size", "bytes", resident);
    local->AddScalar("virtual_size", "bytes", entry.span_length);
    trace_event::MemoryAllocatorDump* global =
        dump->CreateSharedGlobalAllocatorDump(trace_event::HashDumpName(name));
    global->AddScalar("size", "bytes", resident);
    // The local dump is marked as owning a global dump whose id comes from hashing the same name,
    // with importance 0.
    dump->AddOverridableOwnershipEdge(local->id(), global->id(), 0);
  }
  return true;
}

}  // namespace base
