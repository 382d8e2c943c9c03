#ifndef BASE_WIN_FATAL_FAILURES_H_
#define BASE_WIN_FATAL_FAILURES_H_

// Ends the process on failures that nothing can recover from.

#include <windows.h>

namespace base::win {

// For callers that cannot go on after a failed COM call: E_OUTOFMEMORY ends
// the process as out of memory, any other value with a trap. The HRESULT is
// kept where a crash dump shows it.
[[noreturn]] void AbortOnFailedHresult(HRESULT hr);

// Makes the C run time's invalid-parameter and pure-virtual-call handlers
// stop the process at once. Called early at start-up.
void InstallCrtFailureHandlers();

}  // namespace base::win

#endif  // BASE_WIN_FATAL_FAILURES_H_
