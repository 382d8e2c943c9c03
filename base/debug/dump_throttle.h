#ifndef BASE_DEBUG_DUMP_THROTTLE_H_
#define BASE_DEBUG_DUMP_THROTTLE_H_

// The throttle table of DumpWithoutCrashing, for dump_without_crashing.cc
// and the test support that forgets it.

#include <windows.h>

#include <cstdint>
#include <map>

#include "base/time/time.h"

namespace base::debug::internal {

// The last dump per call site, by program counter, made at the first
// request and never pruned; guarded by the lock.
extern SRWLOCK g_dump_throttle_lock;
extern std::map<uintptr_t, TimeTicks>* g_last_dumps;

}  // namespace base::debug::internal

#endif  // BASE_DEBUG_DUMP_THROTTLE_H_
