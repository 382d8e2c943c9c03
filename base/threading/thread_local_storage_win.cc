// The native layer under ThreadLocalStorage and the loader hook that runs
// slot destructors when a thread ends.

#include <windows.h>

#include "base/threading/thread_local_storage.h"

namespace base::internal {

bool AllocateNativeTlsIndex(NativeTlsIndex* index) {
  const DWORD value = ::TlsAlloc();
  if (value == TLS_OUT_OF_INDEXES) {
    return false;
  }
  *index = value;
  return true;
}

void FreeNativeTlsIndex(NativeTlsIndex index) { ::TlsFree(index); }

void SetNativeTlsValue(NativeTlsIndex index, void* value) {
  ::TlsSetValue(index, value);
}

void* GetNativeTlsValue(NativeTlsIndex index) {
  // TlsGetValue resets the last error on success; callers read slots between
  // a failing system call and their GetLastError.
  const DWORD last_error = ::GetLastError();
  void* value = ::TlsGetValue(index);
  ::SetLastError(last_error);
  return value;
}

namespace {

void NTAPI OnTlsCallback(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
  if (reason == DLL_THREAD_DETACH || reason == DLL_PROCESS_DETACH) {
    ThreadLocalStorage::OnThreadExit();
  }
}

}  // namespace

}  // namespace base::internal

// The loader calls the entries between the C run-time's ".CRT$XLA" and
// ".CRT$XLZ" markers in name order; ".CRT$XLAB" puts ours before the run
// time's own callbacks (thread_local destructors, pthread keys), so slot
// destructors still see a thread whose other per-thread data is intact.
// This object is linked whenever the slot code is, since that code calls the
// functions above.
extern "C" {
__attribute__((section(".CRT$XLAB"), used))
PIMAGE_TLS_CALLBACK norv_thread_exit_tls_callback =
    base::internal::OnTlsCallback;
}
