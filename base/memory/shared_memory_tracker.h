#ifndef BASE_MEMORY_SHARED_MEMORY_TRACKER_H_
#define BASE_MEMORY_SHARED_MEMORY_TRACKER_H_

// The table of this process's live shared-memory views, keyed by the
// address of each view's window. One per process, made on first use (when
// it registers as the "SharedMemoryTracker" dump provider) and never
// destroyed. Thread-safe.

#include <cstdint>
#include <map>
#include <optional>

#include "base/random_token.h"
#include "base/synchronization/lock.h"
#include "base/trace_event/memory_dump_provider.h"

namespace base {

class SharedMemoryView;

class SharedMemoryTracker : public trace_event::MemoryDumpProvider {
 public:
  struct Entry {
    uint64_t span_length;
    std::optional<RandomToken> guid;
  };

  static SharedMemoryTracker* GetInstance();

  SharedMemoryTracker(const SharedMemoryTracker&) = delete;
  SharedMemoryTracker& operator=(const SharedMemoryTracker&) = delete;

  // An address already in the table keeps its first entry.
  void AddMapping(const SharedMemoryView& mapping);
  // Removing an address the table does not hold stops the process.
  void RemoveMapping(const SharedMemoryView& mapping);

  std::optional<Entry> FindForTesting(uintptr_t address);

  // One "shared_memory/<guid>" dump per mapped region, each owned by a
  // shared global dump that every process mapping the region computes
  // alike.
  bool OnMemoryDump(const trace_event::MemoryDumpArgs& args,
                    trace_event::ProcessMemoryDump* dump) override;

 private:
  SharedMemoryTracker();
  ~SharedMemoryTracker() override = default;

  Lock lock_;
  std::map<uintptr_t, Entry> mappings_;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_TRACKER_H_
