/*
 * Builds one process's memory dump. Providers create named allocator dumps, fill them with scalar
 * entries and link them with ownership edges keyed by source id. Every new dump goes through
 * AddDump, which in a background dump checks the name against the allowlist and otherwise hands
 * back a discard dump kept outside dumps_. Shared global dumps are named from their id alone, so
 * the same id gives the same name in every process. Resident-size counting asks Windows which
 * pages of a range are in the working set.
 */
#include "base/trace_event/process_memory_dump.h"

#include <windows.h>

#include <psapi.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/check.h"
#include "base/logging.h"
#include "base/trace_event/memory_infra_background_allowlist.h"

namespace base::trace_event {
namespace {

constexpr uint64_t kPageSize = 4096;
// Queries go in chunks so that the buffer stays at 2048 entries whatever
// the size of the range.
constexpr uint64_t kMaxChunk = 0x800000;

}  // namespace

MemoryAllocatorDump::MemoryAllocatorDump(std::string_view absolute_name,
                                         MemoryDumpLevelOfDetail level,
                                         DumpId id)
    : absolute_name_(absolute_name), id_(id), level_of_detail_(level) {}

void MemoryAllocatorDump::AddScalar(const char* name, const char* units,
                                    uint64_t value) {
  // Both pointers become std::string in the entry, so a null one is stopped here first.
  CHECK(name && units);
  entries_.push_back(DumpEntry{name, units, 0, value, {}});
}

std::optional<uint64_t> MemoryAllocatorDump::ScalarValue(
    std::string_view name) const {
  for (const DumpEntry& entry : entries_) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

ProcessMemoryDump::ProcessMemoryDump(RandomToken process_token,
                                     MemoryDumpLevelOfDetail level_of_detail)
    : process_token_(process_token), level_of_detail_(level_of_detail) {}

ProcessMemoryDump::~ProcessMemoryDump() = default;

DumpId HashDumpName(std::string_view name) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
  uint64_t id = 0;
  // Reads digest bytes 7 down to 0, so byte 0 lands in the low byte: digest 01 02 … 08 gives
  // 0x0807060504030201.
  for (int i = 7; i >= 0; --i) id = id << 8 | digest[i];
  return id;
}

std::string SharedGlobalDumpName(DumpId id) {
  // Lower-case hex, so 0xBEEF gives "global/beef", which fits the hex-only rule for background
  // names.
  return absl::StrFormat("global/%x", id);
}

DumpId ProcessMemoryDump::GetDumpId(std::string_view name) const {
  return HashDumpName(
      absl::StrFormat("%s:%s", process_token_.ToString(), name));
}

MemoryAllocatorDump* ProcessMemoryDump::AddDump(
    std::unique_ptr<MemoryAllocatorDump> dump) {
  if (level_of_detail_ == MemoryDumpLevelOfDetail::kBackground &&
      !IsAllocatorDumpNameAllowed(dump->absolute_name())) {
    return GetDiscardDump();
  }
  // A name already present keeps its first dump: the new one is dropped and the stored pointer is
  // returned.
  auto [it, inserted] = dumps_.try_emplace(dump->absolute_name());
  if (inserted) it->second = std::move(dump);
  return it->second.get();
}

MemoryAllocatorDump* ProcessMemoryDump::CreateAllocatorDump(
    std::string_view name) {
  return AddDump(std::make_unique<MemoryAllocatorDump>(name, level_of_detail_,
                                                       GetDumpId(name)));
}

MemoryAllocatorDump* ProcessMemoryDump::GetAllocatorDump(
    std::string_view name) const {
  auto it = dumps_.find(name);
  return it == dumps_.end() ? nullptr : it->second.get();
}

MemoryAllocatorDump* ProcessMemoryDump::GetSharedGlobalAllocatorDump(
    DumpId id) const {
  return GetAllocatorDump(SharedGlobalDumpName(id));
}

MemoryAllocatorDump* ProcessMemoryDump::CreateSharedGlobalAllocatorDump(
    DumpId id) {
  // Asking again for an existing global clears kWeak on it rather than making a second one.
  if (MemoryAllocatorDump* found = GetSharedGlobalAllocatorDump(id)) {
    found->clear_flags(MemoryAllocatorDump::kWeak);
    return found;
  }
  return AddDump(std::make_unique<MemoryAllocatorDump>(SharedGlobalDumpName(id),
                                                       level_of_detail_, id));
}

MemoryAllocatorDump* ProcessMemoryDump::GetDiscardDump() {
  // Made on first need, at the dump's level. It is never put in dumps_, so it stays out of
  // dumps().
  if (!discard_dump_) {
    discard_dump_ = std::make_unique<MemoryAllocatorDump>(
        "discarded", level_of_detail_, GetDumpId("discarded"));
  }
  return discard_dump_.get();
}

void ProcessMemoryDump::AddOwnershipEdge(DumpId source, DumpId target) {
  int32_t importance = 0;
  // Importance starts at 0 and takes the old edge's value if that is larger. An edge from 1 to 2
  // with importance 3, replaced by AddOwnershipEdge(1, 4), keeps 3, while a negative old
  // importance becomes 0.
  if (auto it = edges_.find(source); it != edges_.end()) {
    importance = std::max(importance, it->second.importance);
  }
  edges_[source] = OwnershipEdge{source, target, importance, false};
}

void ProcessMemoryDump::AddOverridableOwnershipEdge(DumpId source,
                                                    DumpId target,
                                                    int32_t importance) {
  // try_emplace leaves any existing edge of `source`, plain or overridable, untouched.
  edges_.try_emplace(source, OwnershipEdge{source, target, importance, true});
}

std::optional<uint64_t> CountResidentBytes(uintptr_t start, uint64_t size) {
  if (size == 0) return 0;
  const uint64_t entries =
      (std::min(size, kMaxChunk) + kPageSize - 1) / kPageSize;
  std::vector<PSAPI_WORKING_SET_EX_INFORMATION> query(entries);
  uint64_t total = 0;
  // Each pass covers up to kMaxChunk bytes. For 8 MiB + 4096 the passes query 2048 pages and then
  // 1, reusing the one vector.
  for (uint64_t offset = 0; offset < size; offset += kMaxChunk) {
    const uint64_t n =
        (std::min(size - offset, kMaxChunk) + kPageSize - 1) / kPageSize;
    std::fill(query.begin(), query.end(), PSAPI_WORKING_SET_EX_INFORMATION{});
    for (uint64_t i = 0; i < n; ++i) {
      query[i].VirtualAddress =
          reinterpret_cast<void*>(start + offset + i * kPageSize);
    }
    if (!QueryWorkingSetEx(
            ::GetCurrentProcess(), query.data(),
            static_cast<DWORD>(n * sizeof(PSAPI_WORKING_SET_EX_INFORMATION)))) {
      PLOG(ERROR) << "CountResidentBytes";
      return std::nullopt;
    }
    for (uint64_t i = 0; i < n; ++i) {
      // A page counts as resident when the low bit of its returned attributes is set. It always
      // adds a whole page, even where the range ends mid-page.
      if (query[i].VirtualAttributes.Flags & 1) total += kPageSize;
    }
  }
  return total;
}

std::optional<uint64_t> CountResidentBytesOfRange(uintptr_t start,
                                                  uint64_t size) {
  // Rounds start down and grows size by the bytes cut off. Start 0x1F00 with size 0x200 gives
  // 0x1000 and 0x1100, which is two pages, so a range crossing a boundary counts both pages.
  const uintptr_t aligned = start & ~uintptr_t{kPageSize - 1};
  return CountResidentBytes(aligned, size + (start - aligned));
}

}  // namespace base::trace_event
