#ifndef BASE_DEBUG_SYMBOL_HANDLER_WIN_H_
#define BASE_DEBUG_SYMBOL_HANDLER_WIN_H_

// Start-up helpers of the process's symbol handler (debug help library).

#include <windows.h>

namespace base::debug {

using SymInitializeFunction = BOOL(WINAPI*)(HANDLE process, PCSTR search_path,
                                            BOOL invade_process);

// Exception filter for loading the debug help library's imports: handles
// (1) delay-load failures (facility 109) so they become an error result,
// and lets every other exception continue its search (0).
int DelayLoadFailureFilter(const EXCEPTION_POINTERS* exception);

// Initialises the symbol handler of `process` through `sym_initialize`,
// trying again (three attempts in all) while it fails with
// STATUS_INFO_LENGTH_MISMATCH, which a module list changing under it
// produces. Each failure's error becomes the last symbolisation error.
bool StartSymbolHandler(HANDLE process, SymInitializeFunction sym_initialize);

// The error of the latest failed step of symbolisation set-up; 0 after a
// successful one.
DWORD GetLastSymbolizationError();
void SetLastSymbolizationError(DWORD error);

}  // namespace base::debug

#endif  // BASE_DEBUG_SYMBOL_HANDLER_WIN_H_
