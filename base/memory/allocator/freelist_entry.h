#ifndef BASE_MEMORY_ALLOCATOR_FREELIST_ENTRY_H_
#define BASE_MEMORY_ALLOCATOR_FREELIST_ENTRY_H_

// Free slots chain through their first 16 bytes: the next slot's address,
// byte-swapped with the pool's base bits cleared, and its complement. A
// stray write or a use after free is unlikely to produce a consistent pair,
// and every pop checks it: a corrupt entry stops the process at once, after
// leaving the offending words in the stopping frame for the crash dump.

#include <cstddef>
#include <cstdint>

namespace base::allocator {

struct FreelistEntry {
  uint64_t next;
  uint64_t shadow;
};

// Crash-dump record kept in the frame of the code that stops the process:
// an 8-character key (a shorter one ends in a NUL, then blanks) and a value.
struct DebugKeyValue {
  char key[8];
  uint64_t value;
};

void SetDebugKeyValue(DebugKeyValue* record, const char* key, uint64_t value);

// The encoded next word for `address` (0 for null). An address in no pool
// stops the process.
uint64_t EncodeFreelistNext(uintptr_t address);

// Decodes the next word stored at `entry` with the full checks of a slot
// span's freelist: the next slot must lie in the entry's super page, outside
// its first partition page, and `shadow` must complement `next`.
uintptr_t DecodeFreelistNext(uintptr_t entry, uint64_t next, uint64_t shadow,
                             size_t slot_size);

// The checks of a thread-cache list, whose entries may span super pages,
// against the pool base and mask the cache copied from its root.
uintptr_t DecodeThreadCacheFreelistNext(uint64_t next, uint64_t shadow,
                                        uintptr_t pool_base,
                                        uintptr_t pool_mask, size_t slot_size);

// Writes the entry of a free slot pointing at `next` (0 ends the chain).
void WriteFreelistEntry(void* slot, uintptr_t next);

// Walks a thread-cache chain, looking each entry's pool up from its address;
// stops the process at the first corrupt entry.
void CheckFreelistChain(uintptr_t first, size_t slot_size);

[[noreturn]] void StopOnFreelistCorruption(size_t slot_size);
// Stops the process on a slot freed twice.
[[noreturn]] void ReportDoubleFree();
[[noreturn]] void StopOnDoubleFreeInThreadCache(size_t position);

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_FREELIST_ENTRY_H_
