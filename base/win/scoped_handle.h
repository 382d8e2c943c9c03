#ifndef BASE_WIN_SCOPED_HANDLE_H_
#define BASE_WIN_SCOPED_HANDLE_H_

// `ScopedWinHandle` owns one Windows handle and closes it (through the
// process's handle verifier) when replaced or destroyed. Null and the
// pseudo-handles -1 to -12 (judged on the low 32 bits) are not valid handles
// and are never closed. Storing a handle leaves the thread's last Windows
// error as it was, so a caller can store a failed call's result and then
// read the error.

#include <windows.h>

namespace base::win {

// Closes `handle` through the process's handle verifier.
void CloseHandleThroughVerifier(HANDLE handle);

class ScopedWinHandle {
 public:
  ScopedWinHandle() = default;
  explicit ScopedWinHandle(HANDLE handle) { Set(handle); }
  ScopedWinHandle(const ScopedWinHandle&) = delete;
  ScopedWinHandle& operator=(const ScopedWinHandle&) = delete;
  ScopedWinHandle(ScopedWinHandle&& other) noexcept : handle_(other.Take()) {}
  ScopedWinHandle& operator=(ScopedWinHandle&& other) noexcept;
  ~ScopedWinHandle() { Close(); }

  static bool IsHandleValid(HANDLE handle);

  bool IsValid() const { return IsHandleValid(handle_); }
  HANDLE Get() const { return handle_; }
  // Closes the held handle, then holds `handle`.
  void Set(HANDLE handle);
  // Gives up ownership without closing.
  HANDLE Take();
  void Close();

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_HANDLE_H_
