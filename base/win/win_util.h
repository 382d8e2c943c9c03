#ifndef BASE_WIN_WIN_UTIL_H_
#define BASE_WIN_WIN_UTIL_H_

// Facts about the running process that several parts of the system test.

namespace base::win {

// False only when the process's mitigation policy forbids calls into the
// user-interface library (win32k). Computed once per process.
bool AreWin32kCallsAllowed();

}  // namespace base::win

#endif  // BASE_WIN_WIN_UTIL_H_
