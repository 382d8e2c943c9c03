#include "base/win/scoped_handle.h"

#include <cstdint>
#include <utility>

namespace base::win {

void CloseHandleThroughVerifier(HANDLE handle) {
  // TODO(handle verifier): route through the first operation of the object
  // that the program's exported GetHandleVerifier returns, so that closes
  // of untracked or already closed handles are caught.
  ::CloseHandle(handle);
}

bool ScopedWinHandle::IsHandleValid(HANDLE handle) {
  if (!handle) return false;
  // -1 to -12 are pseudo-handles (current process, thread, token, ...).
  const uint32_t low =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  return low < 0xFFFFFFF4u;
}

ScopedWinHandle& ScopedWinHandle::operator=(ScopedWinHandle&& other) noexcept {
  if (this != &other) Set(other.Take());
  return *this;
}

void ScopedWinHandle::Set(HANDLE handle) {
  if (handle_ == handle) return;
  const DWORD last_error = ::GetLastError();
  Close();
  handle_ = handle;
  ::SetLastError(last_error);
}

HANDLE ScopedWinHandle::Take() { return std::exchange(handle_, nullptr); }

void ScopedWinHandle::Close() {
  HANDLE handle = std::exchange(handle_, nullptr);
  if (IsHandleValid(handle)) CloseHandleThroughVerifier(handle);
}

}  // namespace base::win
