/*
 * Sends unrecoverable failures to an immediate crash: the C run time's invalid-parameter and
 * pure-call handlers, and AbortOnFailedHresult. AbortOnFailedHresult keeps the HRESULT in a
 * volatile local and sends E_OUTOFMEMORY to the out-of-memory termination path instead.
 */
#include "base/win/fatal_failures.h"

#include <stdlib.h>

#include "base/immediate_crash.h"
#include "base/process/memory.h"

namespace base::win {
namespace {

void __cdecl InvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*,
                              unsigned int, uintptr_t) {
  IMMEDIATE_CRASH();
}

void __cdecl PureCall() { IMMEDIATE_CRASH(); }

// Keeps a value alive in the frame of the stopping function.
template <typename T>
void KeepForCrashDump(const T& value) {
  // The empty asm takes the value's address and clobbers memory, so the compiler must keep the
  // value in memory.
  __asm__ volatile("" : : "r"(&value) : "memory");
}

}  // namespace

void AbortOnFailedHresult(HRESULT hr) {
  volatile HRESULT failed_hr = hr;
  KeepForCrashDump(failed_hr);
  if (hr == E_OUTOFMEMORY) TerminateForOutOfMemory(0);
  IMMEDIATE_CRASH();
}

void InstallCrtFailureHandlers() {
  _set_invalid_parameter_handler(&InvalidParameter);
  _set_purecall_handler(&PureCall);
}

}  // namespace base::win
