/*
 * Owns one process handle, or stands for the calling process through is_current_ and answers with
 * the pseudo handle, which is never stored or closed. Queries go through GetHandle, waits turn a
 * TimeDelta into milliseconds with ProcessWaitMilliseconds, and a terminate may wait up to a
 * minute. The parent id comes from an ntdll query that is looked up on first use.
 */
#include "base/process/process.h"

#include <winternl.h>

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

constexpr DWORD kTerminateWaitMs = 60000;

// Keeps the caller's last error across a handle close.
class LastErrorKeeper {
 public:
  // Captures the error on construction and restores it on destruction, so a handle close between
  // them leaves GetLastError as the caller set it.
  LastErrorKeeper() : error_(GetLastError()) {}
  ~LastErrorKeeper() { SetLastError(error_); }

 private:
  DWORD error_;
};

}  // namespace

Process::Process(HANDLE handle) {
  CHECK(handle != GetCurrentProcess());
  LastErrorKeeper keeper;
  handle_.Set(handle);
}

Process::Process(Process&& other) noexcept
    : handle_(std::move(other.handle_)), is_current_(other.is_current_) {
  // Otherwise both objects would stand for the calling process.
  other.is_current_ = false;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this == &other) return *this;
  {
    // The block restores the last error right after the close, before the new handle is taken.
    LastErrorKeeper keeper;
    handle_.Close();
  }
  handle_ = std::move(other.handle_);
  is_current_ = other.is_current_;
  other.is_current_ = false;
  return *this;
}

Process::~Process() = default;

Process Process::ForSelf() {
  Process process;
  process.is_current_ = true;
  return process;
}

Process Process::Open(DWORD pid) { return OpenById(pid, kBasicAccess); }

Process Process::OpenById(DWORD pid, DWORD access) {
  return Process(OpenProcess(access, FALSE, pid));
}

bool Process::HasValidHandle() const {
  return is_current_ || handle_.IsValid();
}

HANDLE Process::GetHandle() const {
  return is_current_ ? GetCurrentProcess() : handle_.Get();
}

HANDLE Process::Release() {
  // The pseudo handle needs no closing, so releasing self only drops the flag and leaves the
  // object invalid.
  if (is_current_) {
    is_current_ = false;
    return GetCurrentProcess();
  }
  return handle_.TakePointer();
}

Process Process::DuplicateProcess() const {
  if (is_current_) return ForSelf();
  if (!handle_.IsValid()) return Process();
  HANDLE duplicate = nullptr;
  // DUPLICATE_SAME_ACCESS keeps the original rights; a failed duplication yields an empty object.
  if (!DuplicateHandle(GetCurrentProcess(), handle_.Get(), GetCurrentProcess(),
                       &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return Process();
  }
  return Process(duplicate);
}

DWORD Process::GetPid() const {
  const HANDLE handle = GetHandle();
  if (!handle) return 0;
  const DWORD pid = GetProcessId(handle);
  // A zero id is tolerated unless Windows reported the handle as invalid.
  CHECK(pid != 0 || GetLastError() != ERROR_INVALID_HANDLE);
  return pid;
}

Time Process::CreationTime() const {
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(GetHandle(), &creation, &exit, &kernel, &user)) {
    return Time();
  }
  // The two 32-bit halves of FILETIME are joined into one 64-bit count.
  return TimeFromFileTime((uint64_t{creation.dwHighDateTime} << 32) |
                          creation.dwLowDateTime);
}

bool Process::Terminate(uint32_t exit_code, bool wait) const {
  const HANDLE handle = GetHandle();
  if (TerminateProcess(handle, exit_code)) {
    if (wait) WaitForSingleObject(handle, kTerminateWaitMs);
    return true;
  }
  // Typically the process is already on its way out.
  if (!wait) return false;
  // With wait, a failed terminate still succeeds when the process ends within the minute, as for
  // one already gone.
  if (WaitForSingleObject(handle, kTerminateWaitMs) != WAIT_OBJECT_0) {
    return false;
  }
  DWORD code = 0;
  GetExitCodeProcess(handle, &code);
  return true;
}

bool Process::WaitForExit(uint32_t* exit_code) const {
  return WaitForExitWithTimeout(TimeDelta::Max(), exit_code);
}

DWORD ProcessWaitMilliseconds(TimeDelta timeout) {
  int64_t ms;
  // Sentinels are mapped before dividing: 1999 microseconds truncates to 1, max saturates to
  // INFINITE, and min or any negative value gives 0.
  if (timeout.is_zero()) {
    ms = 0;
  } else if (timeout.is_max()) {
    ms = std::numeric_limits<int64_t>::max();
  } else if (timeout.is_min()) {
    ms = std::numeric_limits<int64_t>::min();
  } else {
    ms = timeout.InMicroseconds() / 1000;
  }
  if (ms < 0) return 0;
  // A finite 4294967295 ms or more would read as INFINITE, so it saturates to it.
  if (ms >= int64_t{INFINITE}) return INFINITE;
  return static_cast<DWORD>(ms);
}

bool Process::WaitForExitWithTimeout(TimeDelta timeout,
                                     uint32_t* exit_code) const {
  trace_event::ScopedTraceEvent event("base",
                                      "Process::WaitForExitWithTimeout");
  const HANDLE handle = GetHandle();
  // A time-out or a failed wait returns false and leaves exit_code untouched.
  if (WaitForSingleObject(handle, ProcessWaitMilliseconds(timeout)) !=
      WAIT_OBJECT_0) {
    return false;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(handle, &code)) return false;
  if (exit_code) *exit_code = code;
  return true;
}

DWORD QueryParentProcessId(HANDLE process) {
  using QueryFunction =
      LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  // Looked up once; without the export every call returns 0.
  static const QueryFunction query = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<QueryFunction>(reinterpret_cast<void*>(
                       GetProcAddress(ntdll, "NtQueryInformationProcess")))
                 : nullptr;
  }();
  if (!query) return 0;
  // PROCESS_BASIC_INFORMATION: the parent id is the last field.
  struct BasicInformation {
    LONG exit_status;
    void* peb;
    ULONG_PTR affinity;
    LONG base_priority;
    ULONG_PTR unique_process_id;
    ULONG_PTR inherited_from_unique_process_id;
  } info = {};
  // Four 8-byte fields and two LONGs padded to 8 bytes give 48 on 64-bit builds.
  static_assert(sizeof(BasicInformation) == 48);
  ULONG length = 0;
  if (query(process, ProcessBasicInformation, &info, sizeof(info), &length) <
      0) {
    return 0;
  }
  return static_cast<DWORD>(info.inherited_from_unique_process_id);
}

}  // namespace base
