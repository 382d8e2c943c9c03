#ifndef BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_
#define BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_

// A snapshot of how the process uses memory, filled by memory-dump
// providers: named allocator dumps holding scalar entries, ownership edges
// saying which dump's memory is accounted inside which other, and shared
// global dumps through which processes sharing a block of memory point at
// one common record.
//
// Dump ids hash the process token with the dump's name, so two processes
// give one name different ids, while a shared global dump carries an id
// every process computes alike. A background dump accepts only names on a
// fixed allowlist; what a provider writes under another name goes into a
// discard dump that is never part of the result. One provider writes at a
// time: a dump takes no lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/random_token.h"

namespace base::trace_event {

enum class MemoryDumpLevelOfDetail : int32_t {
  kBackground = 0,
  kLight = 1,
  kDetailed = 2,
};

struct MemoryDumpArgs {
  MemoryDumpLevelOfDetail level_of_detail = MemoryDumpLevelOfDetail::kDetailed;
};

using DumpId = uint64_t;

struct DumpEntry {
  std::string name;
  std::string units;
  // 0: unsigned 64-bit scalar, the only type written.
  int32_t type = 0;
  uint64_t value = 0;
  std::string text_value;
};

class MemoryAllocatorDump {
 public:
  static constexpr uint32_t kWeak = 1;

  MemoryAllocatorDump(std::string_view absolute_name,
                      MemoryDumpLevelOfDetail level_of_detail, DumpId id);
  MemoryAllocatorDump(const MemoryAllocatorDump&) = delete;
  MemoryAllocatorDump& operator=(const MemoryAllocatorDump&) = delete;

  // Appends an entry; a second one of the same name is kept too.
  void AddScalar(const char* name, const char* units, uint64_t value);

  const std::string& absolute_name() const { return absolute_name_; }
  DumpId id() const { return id_; }
  MemoryDumpLevelOfDetail level_of_detail() const { return level_of_detail_; }
  uint32_t flags() const { return flags_; }
  void clear_flags(uint32_t bits) { flags_ &= ~bits; }
  const std::vector<DumpEntry>& entries() const { return entries_; }
  // The value of the first entry named `name`, if any.
  std::optional<uint64_t> ScalarValue(std::string_view name) const;

 private:
  std::string absolute_name_;
  DumpId id_;
  MemoryDumpLevelOfDetail level_of_detail_;
  uint32_t flags_ = 0;
  std::vector<DumpEntry> entries_;
};

struct OwnershipEdge {
  DumpId source = 0;
  DumpId target = 0;
  int32_t importance = 0;
  bool overridable = false;
};

class ProcessMemoryDump {
 public:
  ProcessMemoryDump(RandomToken process_token,
                    MemoryDumpLevelOfDetail level_of_detail);
  ProcessMemoryDump(const ProcessMemoryDump&) = delete;
  ProcessMemoryDump& operator=(const ProcessMemoryDump&) = delete;
  ~ProcessMemoryDump();

  // The dump of `name`, made when absent; the discard dump for a name a
  // background dump refuses.
  MemoryAllocatorDump* CreateAllocatorDump(std::string_view name);
  MemoryAllocatorDump* GetAllocatorDump(std::string_view name) const;
  MemoryAllocatorDump* CreateSharedGlobalAllocatorDump(DumpId id);
  MemoryAllocatorDump* GetSharedGlobalAllocatorDump(DumpId id) const;
  // Replaces any edge of `source`, keeping the larger importance.
  void AddOwnershipEdge(DumpId source, DumpId target);
  // Only when `source` has no edge yet.
  void AddOverridableOwnershipEdge(DumpId source, DumpId target,
                                   int32_t importance);
  DumpId GetDumpId(std::string_view name) const;
  MemoryAllocatorDump* GetDiscardDump();

  MemoryDumpLevelOfDetail level_of_detail() const { return level_of_detail_; }
  const std::map<std::string, std::unique_ptr<MemoryAllocatorDump>,
                 std::less<>>&
  dumps() const {
    return dumps_;
  }
  const std::map<DumpId, OwnershipEdge>& edges() const { return edges_; }

 private:
  MemoryAllocatorDump* AddDump(std::unique_ptr<MemoryAllocatorDump> dump);

  RandomToken process_token_;
  std::map<std::string, std::unique_ptr<MemoryAllocatorDump>, std::less<>>
      dumps_;
  std::map<DumpId, OwnershipEdge> edges_;
  MemoryDumpLevelOfDetail level_of_detail_;
  std::unique_ptr<MemoryAllocatorDump> discard_dump_;
};

// The first 8 bytes of the SHA-1 digest of `name`, little-endian.
DumpId HashDumpName(std::string_view name);
// "global/" and the id in lower-case hex without leading zeros.
std::string SharedGlobalDumpName(DumpId id);

// Bytes of [start, start + size) in the working set; none when the system
// cannot tell. `start` should be page-aligned.
std::optional<uint64_t> CountResidentBytes(uintptr_t start, uint64_t size);
// The same after rounding `start` down to its page.
std::optional<uint64_t> CountResidentBytesOfRange(uintptr_t start,
                                                  uint64_t size);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_
