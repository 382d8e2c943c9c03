#ifndef BASE_IMMEDIATE_CRASH_H_
#define BASE_IMMEDIATE_CRASH_H_

// Ends the process on the spot: a breakpoint instruction followed by an
// invalid-instruction trap, placed inline so that a crash report points at
// the call site. Never returns; nothing unwinds.
#define IMMEDIATE_CRASH()                \
  do {                                   \
    __asm__ volatile("int3\n\tud2\n\t"); \
    __builtin_unreachable();             \
  } while (0)

#endif  // BASE_IMMEDIATE_CRASH_H_
