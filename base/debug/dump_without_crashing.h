#ifndef BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_
#define BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_

// Dumps of the running process that let it go on, throttled per call site.
//
// The crash-reporting set-up installs the function that writes the dump;
// without one every request is refused. Each request counts 1 (made) or 0
// (refused or throttled) in "Stability.DumpWithoutCrashingStatus".

#include "base/location.h"
#include "base/time/time.h"

namespace base::debug {

using DumpFunction = void (*)();

// Installs the function that writes a dump (null removes it).
void InstallDumpFunction(DumpFunction function);

// Requests a dump unless one was made for `location` (compared by program
// counter) within `interval`; true when the dump function ran.
bool DumpWithoutCrashing(const Location& location, TimeDelta interval);

}  // namespace base::debug

#endif  // BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_
