#ifndef BASE_WIN_SCOPED_HANDLE_H_
#define BASE_WIN_SCOPED_HANDLE_H_

// Owner of one Windows kernel handle (process, thread, token, event, file,
// section, pipe), closed when the owner goes out of scope.
//
// A handle value is valid when it is not null and its low 32 bits are below
// 0xFFFFFFF4: INVALID_HANDLE_VALUE and the pseudo-handles of the current
// process and thread (-1 to -12) are never stored and never closed. Storing,
// replacing or moving a handle leaves the thread's last error as it was, so
// callers may read GetLastError() after wrapping a failed call's result.
// Every close goes through the process's handle verifier
// (`CloseHandleThroughVerifier`). Movable, not copyable.

#include <windows.h>

#include <cstdint>

namespace base::win {

class ScopedWinHandle {
 public:
  static bool IsHandleValid(HANDLE handle) {
    return handle != nullptr &&
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)) <
               0xFFFFFFF4u;
  }

  ScopedWinHandle() = default;
  explicit ScopedWinHandle(HANDLE handle);
  ScopedWinHandle(ScopedWinHandle&& other) noexcept;
  ScopedWinHandle& operator=(ScopedWinHandle&& other) noexcept;
  ScopedWinHandle(const ScopedWinHandle&) = delete;
  ScopedWinHandle& operator=(const ScopedWinHandle&) = delete;
  ~ScopedWinHandle();

  bool IsValid() const { return IsHandleValid(handle_); }
  HANDLE Get() const { return handle_; }

  // Closes the held handle and keeps `handle` when it is valid.
  void Set(HANDLE handle);
  // Closes a valid held handle; the holder becomes null.
  void Close();
  // Gives the handle up without closing it; the holder becomes null.
  HANDLE TakePointer();

 private:
  HANDLE handle_ = nullptr;
};

// Closes `handle` through the process's handle verifier. A handle that is
// not open stops the process.
void CloseHandleThroughVerifier(HANDLE handle);

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_HANDLE_H_
