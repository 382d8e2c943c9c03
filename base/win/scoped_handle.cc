#include "base/win/scoped_handle.h"

#include <utility>

#include "base/win/handle_verifier.h"

namespace base::win {
namespace {

// Keeps the thread's last error across the work of a scope.
class KeepLastError {
 public:
  KeepLastError() : error_(::GetLastError()) {}
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;
  ~KeepLastError() { ::SetLastError(error_); }

 private:
  const DWORD error_;
};

}  // namespace

ScopedWinHandle::ScopedWinHandle(HANDLE handle) { Set(handle); }

ScopedWinHandle::ScopedWinHandle(ScopedWinHandle&& other) noexcept {
  HANDLE handle = std::exchange(other.handle_, nullptr);
  if (!handle) return;
  KeepLastError keep;
  if (IsHandleValid(handle)) handle_ = handle;
}

ScopedWinHandle& ScopedWinHandle::operator=(ScopedWinHandle&& other) noexcept {
  if (this != &other) Set(other.TakePointer());
  return *this;
}

ScopedWinHandle::~ScopedWinHandle() { Close(); }

void ScopedWinHandle::Set(HANDLE handle) {
  if (handle == handle_) return;
  KeepLastError keep;
  Close();
  if (IsHandleValid(handle)) handle_ = handle;
}

void ScopedWinHandle::Close() {
  if (!IsHandleValid(handle_)) return;
  CloseHandleThroughVerifier(std::exchange(handle_, nullptr));
}

HANDLE ScopedWinHandle::TakePointer() {
  return std::exchange(handle_, nullptr);
}

void CloseHandleThroughVerifier(HANDLE handle) {
  GetHandleVerifier()->Close(handle);
}

}  // namespace base::win
