#ifndef BASE_PROCESS_PROCESS_H_
#define BASE_PROCESS_PROCESS_H_

// Owner of a handle to a process, or an object that stands for the calling
// process (which holds no handle and answers with the pseudo handle).
// Valid when it holds a handle or stands for the calling process. Movable,
// not copyable; used by one thread at a time. Failures are reported as an
// invalid object or false, never by stopping the process.

#include <windows.h>

#include <cstdint>

#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace base {

class Process {
 public:
  // SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE.
  static constexpr DWORD kBasicAccess =
      SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE;

  Process() = default;
  // Takes ownership. Null and pseudo-handle values leave the object empty;
  // the calling process's pseudo handle is a programming error.
  explicit Process(HANDLE handle);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  static Process ForSelf();
  static Process Open(DWORD pid);
  static Process OpenById(DWORD pid, DWORD access);

  bool HasValidHandle() const;
  HANDLE GetHandle() const;
  // Gives up ownership of the held handle.
  HANDLE Release();
  Process DuplicateProcess() const;
  DWORD GetPid() const;
  // The null time when it cannot be read.
  Time CreationTime() const;

  // Ends the process with `exit_code`; with `wait`, waits up to a minute
  // for it to be gone. True when it was ended (or, with `wait`, had ended).
  bool Terminate(uint32_t exit_code, bool wait) const;

  // Waits for the process to end; the time-out is truncated to whole
  // milliseconds (under 1 ms is a pure poll). On success stores the exit
  // code, when asked; on failure leaves `exit_code` untouched.
  bool WaitForExit(uint32_t* exit_code) const;
  bool WaitForExitWithTimeout(TimeDelta timeout, uint32_t* exit_code) const;

 private:
  win::ScopedWinHandle handle_;
  bool is_current_ = false;
};

// The milliseconds a process wait passes to Windows for `timeout`.
DWORD ProcessWaitMilliseconds(TimeDelta timeout);

// The id of the process that `process` was started from, 0 when unknown.
DWORD QueryParentProcessId(HANDLE process);

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_H_
