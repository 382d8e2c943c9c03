#ifndef BASE_WIN_WINDOW_PROC_EXCEPTION_FILTER_H_
#define BASE_WIN_WINDOW_PROC_EXCEPTION_FILTER_H_

// The process-wide exception filter that window procedures consult: the
// crash-reporting set-up installs one so that an exception inside a window
// procedure is reported before the system swallows or rethrows it.

#include <windows.h>

namespace base::win {

using WindowProcExceptionFilter = int (*)(EXCEPTION_POINTERS* info);

// Atomically replaces the filter; returns the previous one.
WindowProcExceptionFilter InstallWindowProcExceptionFilter(
    WindowProcExceptionFilter filter);

// The filter's answer, or EXCEPTION_CONTINUE_SEARCH (0) without one.
int RunWindowProcExceptionFilter(EXCEPTION_POINTERS* info);

}  // namespace base::win

#endif  // BASE_WIN_WINDOW_PROC_EXCEPTION_FILTER_H_
