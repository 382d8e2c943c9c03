/*
 * Collects the client memory that a crashing thread's stack points at and splices it into an
 * existing minidump. GatherMemoryReferencedByCrash reads the exception pointers and thread context
 * from the client, then up to 32 KiB of stack from the stack pointer up. GatherReferencedMemory
 * treats each 8-byte slot of that stack as a possible pointer and reads a window around it.
 * AddMemoryToMinidump appends those windows and a longer memory list to the dump file and points
 * the memory-list directory entry at the new list.
 */
#include "updater/app/crash_memory.h"

#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/files/file_util.h"

namespace updater {
namespace {

// What each pointer brings: a little before it (the header of what it
// points into) and more after.
constexpr uint64_t kBefore = 64;
// A pointer P brings [P-64, P+192), 256 bytes, clipped to the memory region that holds P.
constexpr uint64_t kAfter = 192;
// Values below this are small integers, not addresses.
constexpr uint64_t kLowestAddress = 0x10000;
// The part of the stack that is scanned, from the stack pointer up.
constexpr size_t kMaxStackScan = 32 * 1024;

// Only committed pages with a readable protection and no guard flag pass. Reserved pages and
// PAGE_NOACCESS pages fail.
bool IsReadable(const MEMORY_BASIC_INFORMATION& info) {
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                              PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                              PAGE_EXECUTE_WRITECOPY;
  return info.State == MEM_COMMIT && (info.Protect & kReadable) &&
         !(info.Protect & PAGE_GUARD);
}

template <typename T>
bool ReadRemote(HANDLE process, uint64_t address, T* value) {
  SIZE_T read = 0;
  // A short read counts as a failure, so a half-filled value is never used.
  return ReadProcessMemory(process, reinterpret_cast<const void*>(address),
                           value, sizeof(T), &read) &&
         read == sizeof(T);
}

template <typename T>
bool ReadAt(const std::string& data, uint64_t offset, T* value) {
  // The offset is compared first, so size - offset cannot wrap around.
  if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
  std::memcpy(value, data.data() + offset, sizeof(T));
  return true;
}

template <typename T>
void Append(std::string& data, const T& value) {
  data.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

}  // namespace

std::vector<MemoryRange> GatherReferencedMemory(
    HANDLE process, uint64_t stack_start, const std::vector<uint8_t>& stack,
    size_t cap) {
  std::vector<MemoryRange> ranges;
  size_t total = 0;
  const uint64_t stack_end = stack_start + stack.size();
  // Reads 8-byte slots from the start of the stack. A tail shorter than 8 bytes is ignored, and
  // the walk stops once total reaches cap.
  for (size_t offset = 0;
       offset + sizeof(uint64_t) <= stack.size() && total < cap;
       offset += sizeof(uint64_t)) {
    uint64_t value = 0;
    std::memcpy(&value, stack.data() + offset, sizeof(value));
    // Small integers and pointers back into the scanned stack bring nothing.
    if (value < kLowestAddress || (value >= stack_start && value < stack_end))
      continue;
    MEMORY_BASIC_INFORMATION info = {};
    if (!VirtualQueryEx(process, reinterpret_cast<const void*>(value), &info,
                        sizeof(info)) ||
        !IsReadable(info)) {
      continue;
    }
    const uint64_t region_start = reinterpret_cast<uint64_t>(info.BaseAddress);
    const uint64_t region_end = region_start + info.RegionSize;
    // The subtraction is guarded so that a value of 64 or less clips to 0 instead of wrapping.
    uint64_t start =
        std::max(region_start, value > kBefore ? value - kBefore : 0);
    uint64_t end = std::min(region_end, value + kAfter);
    // Only what no earlier pointer brought.
    bool covered = false;
    for (const MemoryRange& range : ranges) {
      const uint64_t range_end = range.start + range.bytes.size();
      if (value >= range.start && value < range_end) {
        covered = true;
      } else if (range_end <= value) {
        start = std::max(start, range_end);
      } else {
        end = std::min(end, range.start);
      }
    }
    if (covered || start >= end) continue;
    // The window is trimmed to the remaining budget. With cap 300 and 256 bytes taken, the next
    // window keeps 44 bytes.
    end = std::min<uint64_t>(end, start + (cap - total));
    MemoryRange range;
    range.start = start;
    range.bytes.resize(end - start);
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<const void*>(start),
                           range.bytes.data(), range.bytes.size(), &read) ||
        read != range.bytes.size()) {
      // A failed read is skipped and does not count against the cap.
      continue;
    }
    total += range.bytes.size();
    ranges.push_back(std::move(range));
  }
  return ranges;
}

std::vector<MemoryRange> GatherMemoryReferencedByCrash(
    HANDLE process, uint64_t exception_pointers, size_t cap) {
  EXCEPTION_POINTERS pointers = {};
  CONTEXT context = {};
  // EXCEPTION_POINTERS is read from the client first, because its ContextRecord is also a client
  // address.
  if (!exception_pointers ||
      !ReadRemote(process, exception_pointers, &pointers) ||
      !ReadRemote(process, reinterpret_cast<uint64_t>(pointers.ContextRecord),
                  &context)) {
    return {};
  }
  MEMORY_BASIC_INFORMATION info = {};
  // Uses the x64 stack pointer Rsp of the crashing thread's context.
  if (!VirtualQueryEx(process, reinterpret_cast<const void*>(context.Rsp),
                      &info, sizeof(info)) ||
      !IsReadable(info)) {
    return {};
  }
  const uint64_t region_end =
      reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
  // The read stops at the end of the region: with Rsp 4096 bytes below it, 4096 bytes are read,
  // never more than 32 KiB.
  std::vector<uint8_t> stack(
      std::min<uint64_t>(region_end - context.Rsp, kMaxStackScan));
  SIZE_T read = 0;
  if (!ReadProcessMemory(process, reinterpret_cast<const void*>(context.Rsp),
                         stack.data(), stack.size(), &read)) {
    return {};
  }
  // The buffer is shrunk to the bytes actually read.
  stack.resize(read);
  return GatherReferencedMemory(process, context.Rsp, stack, cap);
}

bool AddMemoryToMinidump(const base::FilePath& dump,
                         const std::vector<MemoryRange>& ranges) {
  std::string data;
  if (!base::ReadFileToString(dump, &data)) return false;
  MINIDUMP_HEADER header = {};
  if (!ReadAt(data, 0, &header) || header.Signature != kMinidumpSignature)
    return false;
  uint64_t list_entry = 0;
  MINIDUMP_DIRECTORY directory = {};
  // Takes the first memory-list stream. list_entry stays 0 when there is none, since offset 0
  // holds the header.
  for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
    const uint64_t at =
        uint64_t{header.StreamDirectoryRva} + i * sizeof(MINIDUMP_DIRECTORY);
    if (!ReadAt(data, at, &directory)) return false;
    if (directory.StreamType == MemoryListStream) {
      list_entry = at;
      break;
    }
  }
  ULONG32 count = 0;
  // The count must fit the stream's declared size, and the stream must lie inside the file.
  if (!list_entry || !ReadAt(data, directory.Location.Rva, &count) ||
      uint64_t{count} * sizeof(MINIDUMP_MEMORY_DESCRIPTOR) + sizeof(count) >
          directory.Location.DataSize ||
      directory.Location.Rva + uint64_t{directory.Location.DataSize} >
          data.size()) {
    return false;
  }
  // The old descriptors are copied before data grows, while their offsets are still valid.
  const std::string old_descriptors =
      data.substr(directory.Location.Rva + sizeof(count),
                  count * sizeof(MINIDUMP_MEMORY_DESCRIPTOR));

  std::string descriptors;
  for (const MemoryRange& range : ranges) {
    // Each range's bytes start on an 8-byte boundary: a file of 83 bytes is padded to 88.
    data.resize((data.size() + 7) & ~size_t{7}, '\0');
    MINIDUMP_MEMORY_DESCRIPTOR descriptor = {};
    descriptor.StartOfMemoryRange = range.start;
    descriptor.Memory.DataSize = static_cast<ULONG32>(range.bytes.size());
    descriptor.Memory.Rva = static_cast<RVA>(data.size());
    data.append(reinterpret_cast<const char*>(range.bytes.data()),
                range.bytes.size());
    Append(descriptors, descriptor);
  }
  data.resize((data.size() + 7) & ~size_t{7}, '\0');
  // The new list goes at the end as the new count, then the old descriptors, then the new ones.
  // The old list stays in the file, unreferenced.
  const uint64_t list_rva = data.size();
  Append(data, static_cast<ULONG32>(count + ranges.size()));
  data += old_descriptors;
  data += descriptors;
  // RVAs are 32-bit, so the result must stay under 4 GiB.
  if (data.size() > 0xFFFFFFFFu) return false;
  directory.Location.Rva = static_cast<RVA>(list_rva);
  directory.Location.DataSize = static_cast<ULONG32>(data.size() - list_rva);
  std::memcpy(data.data() + list_entry, &directory, sizeof(directory));
  // The file is written only here, so every earlier failure leaves it byte for byte as it was.
  return base::WriteFile(dump, data);
}

}  // namespace updater
