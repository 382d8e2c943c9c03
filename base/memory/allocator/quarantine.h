#ifndef BASE_MEMORY_ALLOCATOR_QUARANTINE_H_
#define BASE_MEMORY_ALLOCATOR_QUARANTINE_H_

// A quarantine branch holds freed slots back for a while instead of letting
// them be reused at once, so that a use after free meets quarantined
// (optionally 0xCD-filled) memory rather than a new object. A root has one
// root-wide branch, guarded by the branch's own lock (taken before the root
// lock); each thread cache has one used by its thread alone, emptied when
// the outermost task scope ends. Past its capacity a branch evicts randomly
// chosen older entries. Its entry storage comes from the internal root.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/memory/allocator/allocator_lock.h"
#include "base/memory/allocator/allocator_random.h"

namespace base::allocator {

class AllocatorRoot;
class ThreadCache;
struct SlotSpan;

struct QuarantineConfig {
  uint64_t capacity_in_bytes = 0;
  uint8_t leak_on_destruction = 0;
  uint8_t enabled = 0;
  uint8_t zap_on_quarantine = 0;
  uint64_t max_quarantined_size = 0xF0000;
};

struct QuarantineRootStats {
  AllocatorRoot* root = nullptr;
  std::atomic<uint64_t> size_in_bytes{0};
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> cumulative_count{0};
  std::atomic<uint64_t> cumulative_size_in_bytes{0};
  std::atomic<uint64_t> miss_count{0};
};

struct QuarantineEntry {
  uintptr_t slot;
  uint64_t index;
};

class QuarantineBranch {
 public:
  // `cache` is null for the root-wide branch.
  void Construct(AllocatorRoot* root, ThreadCache* cache);
  void Configure(QuarantineRootStats* stats, const QuarantineConfig& config);
  // Takes over the free of `slot` (of bucket `index`, `slot_size` bytes).
  void Quarantine(void* slot, SlotSpan* span, size_t index, size_t slot_size);
  void ReleaseAll();
  // Task scopes of a thread branch.
  void EnterScope();
  void LeaveScope();
  // At the thread cache's destruction.
  void Purge();

  size_t entry_count() const { return size_; }
  uint64_t size_in_bytes() const { return size_in_bytes_; }

 private:
  void ReleaseEntries(size_t keep);
  void Append(QuarantineEntry entry);
  void FreeStorage();

  AllocatorRoot* root_ = nullptr;
  ThreadCache* cache_ = nullptr;
  QuarantineRootStats* stats_ = nullptr;
  AllocatorLock lock_;
  AllocatorRandom random_;
  uint8_t enabled_ = 0;
  uint8_t zap_on_quarantine_ = 0;
  uint8_t leak_on_destruction_ = 0;
  uint16_t largest_index_ = 110;
  QuarantineEntry* entries_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  uint64_t size_in_bytes_ = 0;
  std::atomic<uint64_t> capacity_in_bytes_{0};
  uint32_t depth_ = 0;
  QuarantineConfig config_;
};

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_QUARANTINE_H_
