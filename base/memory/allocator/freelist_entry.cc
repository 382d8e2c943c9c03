/*
 * Encodes, decodes and checks the two words that chain free slots, and stops the process with
 * crash-dump records when a check fails. Encoding clears the pool's base bits and byte-swaps the
 * rest. Decoding swaps back, rejects a word that still has base bits set, restores the pool base,
 * and requires the shadow to be the complement of the next word. DecodeFreelistNext takes the pool
 * from the entry's own address and also keeps the next slot inside the entry's super page. The
 * thread-cache decode and the chain walk share DecodeWithPool, which lets a list cross super
 * pages.
 */
#include "base/memory/allocator/freelist_entry.h"

#include "base/memory/allocator/address_space.h"
#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/allocator_constants.h"

namespace base::allocator {

namespace {

// Keeps records alive in the frame so that a dump shows them.
#define KEEP_IN_FRAME(record) __asm__ volatile("" : : "r"(&(record)) : "memory")

// The base restored on decode, and the mask of bits that a valid word must not have once swapped
// back.
struct PoolBits {
  uintptr_t base;
  uintptr_t mask;
};

PoolBits PoolBitsOf(uintptr_t address) {
  const AddressSpaceLayout& layout = GetAddressSpaceLayout();
  // The configurable pool carries its own mask from the layout, while the regular and ref-counted
  // pools share kPoolBaseMask. An address in no pool crashes on the spot.
  switch (PoolOf(address)) {
    case kRegularPool:
      return {layout.regular_pool_base, kPoolBaseMask};
    case kRefCountedPool:
      return {layout.ref_counted_pool_base, kPoolBaseMask};
    case kConfigurablePool:
      return {layout.configurable_pool_base, layout.configurable_pool_mask};
    default:
      IMMEDIATE_CRASH();
  }
}

// Kept out of line so that it has a frame of its own. The two records stay on the stack beside the
// slotsize record that StopOnFreelistCorruption adds in its own frame.
[[noreturn]] __attribute__((noinline)) void StopWithWords(uint64_t next,
                                                          uint64_t shadow,
                                                          size_t slot_size) {
  DebugKeyValue first;
  DebugKeyValue second;
  SetDebugKeyValue(&first, "first", next);
  SetDebugKeyValue(&second, "second", shadow);
  KEEP_IN_FRAME(first);
  KEEP_IN_FRAME(second);
  StopOnFreelistCorruption(slot_size);
}

bool InFirstPartitionPage(uintptr_t address) {
  // Keeps the offset within the super page at partition-page granularity. The result is zero only
  // for addresses below kPartitionPageSize from the super page start, which are never valid slots
  // here.
  return (address & (kSuperPageOffsetMask & ~(kPartitionPageSize - 1))) == 0;
}

uintptr_t DecodeWithPool(uint64_t next, uint64_t shadow, PoolBits pool,
                         size_t slot_size) {
  uint64_t swapped = __builtin_bswap64(next);
  // Bits inside the mask would overlap the restored base, so the word cannot have come from
  // EncodeFreelistNext for this pool.
  if (swapped & pool.mask) {
    StopOnFreelistCorruption(slot_size);
  }
  uintptr_t address = pool.base | swapped;
  // This checks the complement pair and the first-page rule but has no same-super-page check.
  if ((next ^ shadow) != ~uint64_t{0} || InFirstPartitionPage(address)) {
    StopWithWords(next, shadow, slot_size);
  }
  return address;
}

}  // namespace

void SetDebugKeyValue(DebugKeyValue* record, const char* key, uint64_t value) {
  size_t i = 0;
  // Copies at most eight characters. "size" becomes "size", a NUL and three blanks, while
  // "truncated" keeps "truncate" with no NUL.
  for (; i < sizeof(record->key) && key[i]; ++i) {
    record->key[i] = key[i];
  }
  if (i < sizeof(record->key)) {
    record->key[i++] = '\0';
  }
  for (; i < sizeof(record->key); ++i) {
    record->key[i] = ' ';
  }
  record->value = value;
}

uint64_t EncodeFreelistNext(uintptr_t address) {
  if (!address) {
    return 0;
  }
  // Example: regular pool base + 0x204010 keeps 0x204010 once the base bits are cleared, and swaps
  // to 0x1040200000000000. The pool is not encoded, so every pool gives the same word for the same
  // offset.
  return __builtin_bswap64(address & ~PoolBitsOf(address).mask);
}

uintptr_t DecodeFreelistNext(uintptr_t entry, uint64_t next, uint64_t shadow,
                             size_t slot_size) {
  // A zero word ends the chain, and its shadow is not looked at.
  if (next == 0) {
    return 0;
  }
  PoolBits pool = PoolBitsOf(entry);
  uint64_t swapped = __builtin_bswap64(next);
  if (swapped & pool.mask) {
    StopOnFreelistCorruption(slot_size);
  }
  uintptr_t address = pool.base | swapped;
  // An XOR above kSuperPageOffsetMask means the two addresses differ in their super-page bits, so
  // the next slot would lie outside the entry's super page.
  if (InFirstPartitionPage(address) ||
      (address ^ entry) > kSuperPageOffsetMask ||
      (next ^ shadow) != ~uint64_t{0}) {
    StopWithWords(next, shadow, slot_size);
  }
  return address;
}

uintptr_t DecodeThreadCacheFreelistNext(uint64_t next, uint64_t shadow,
                                        uintptr_t pool_base,
                                        uintptr_t pool_mask, size_t slot_size) {
  if (next == 0) {
    return 0;
  }
  return DecodeWithPool(next, shadow, {pool_base, pool_mask}, slot_size);
}

void WriteFreelistEntry(void* slot, uintptr_t next) {
  auto* entry = static_cast<FreelistEntry*>(slot);
  entry->next = EncodeFreelistNext(next);
  // The end of a chain therefore has an all-ones shadow.
  entry->shadow = ~entry->next;
}

void CheckFreelistChain(uintptr_t first, size_t slot_size) {
  // Each step takes the pool from the current entry's own address. The walk ends at the first
  // entry whose next word is zero, and the decode stops the process on a corrupt one.
  for (uintptr_t entry = first; entry;) {
    const auto* words = reinterpret_cast<const FreelistEntry*>(entry);
    if (words->next == 0) {
      return;
    }
    entry = DecodeWithPool(words->next, words->shadow, PoolBitsOf(entry),
                           slot_size);
  }
}

void StopOnFreelistCorruption(size_t slot_size) {
  DebugKeyValue record;
  // The slot size is the only record this stop adds; callers with more words record them first in
  // their own frame.
  SetDebugKeyValue(&record, "slotsize", slot_size);
  KEEP_IN_FRAME(record);
  IMMEDIATE_CRASH();
}

void StopOnDoubleFreeInThreadCache(size_t position) {
  DebugKeyValue record;
  // Records the position given by the thread cache under the key "entrypos".
  SetDebugKeyValue(&record, "entrypos", position);
  KEEP_IN_FRAME(record);
  IMMEDIATE_CRASH();
}

}  // namespace base::allocator
