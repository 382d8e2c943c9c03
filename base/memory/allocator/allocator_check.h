#ifndef BASE_MEMORY_ALLOCATOR_ALLOCATOR_CHECK_H_
#define BASE_MEMORY_ALLOCATOR_ALLOCATOR_CHECK_H_

// Invariant checks for the allocator's own code. Unlike CHECK they build no
// message: a failing check inside the allocator may hold a root lock, and
// formatting a message could allocate from the very heap that is broken.
// The trap sits inline so that a crash report points at the failed check.

#include "base/immediate_crash.h"

#define ALLOCATOR_CHECK(condition)           \
  do {                                       \
    if (__builtin_expect(!(condition), 0)) { \
      IMMEDIATE_CRASH();                     \
    }                                        \
  } while (0)

#endif  // BASE_MEMORY_ALLOCATOR_ALLOCATOR_CHECK_H_
