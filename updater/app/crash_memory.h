#ifndef UPDATER_APP_CRASH_MEMORY_H_
#define UPDATER_APP_CRASH_MEMORY_H_

// The memory that a crashing thread's stack points at, added to its
// minidump: the dump writer records only the stacks themselves.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/files/file_path.h"

namespace updater {

// How much memory the stack may bring into one dump.
inline constexpr size_t kIndirectMemoryCap = 16384;

// "MDMP" as the dump's first four bytes read.
inline constexpr uint32_t kMinidumpSignature = 0x504D444D;

struct MemoryRange {
  uint64_t start = 0;
  std::vector<uint8_t> bytes;
};

// The readable memory of `process` around each pointer-sized value of
// `stack` (the bytes of a stack read from that process), in the order the
// values come, merged where they overlap and `cap` bytes in all at most.
// Values that point into `stack_start` .. + stack.size() are skipped.
std::vector<MemoryRange> GatherReferencedMemory(
    HANDLE process, uint64_t stack_start, const std::vector<uint8_t>& stack,
    size_t cap);

// The same for the thread of `process` whose exception pointers (an
// address in `process`) are given: its stack from the stack pointer up.
std::vector<MemoryRange> GatherMemoryReferencedByCrash(
    HANDLE process, uint64_t exception_pointers, size_t cap);

// Appends `ranges` to the memory list of the minidump at `dump`; false when
// the file is not a minidump with a memory list or cannot be rewritten.
bool AddMemoryToMinidump(const base::FilePath& dump,
                         const std::vector<MemoryRange>& ranges);

}  // namespace updater

#endif  // UPDATER_APP_CRASH_MEMORY_H_
