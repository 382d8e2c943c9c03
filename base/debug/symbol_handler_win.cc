/*
 * Starts the symbol handler with a bounded retry. The latest set-up error is kept in an atomic
 * that the getter and setter share.
 */
#include "base/debug/symbol_handler_win.h"

#include <atomic>

namespace base::debug {

namespace {

constexpr DWORD kFacilityDelayLoad = 109;
constexpr DWORD kStatusInfoLengthMismatch = 0xC0000004;
constexpr int kMaxAttempts = 3;

std::atomic<DWORD> g_last_symbolization_error{0};

}  // namespace

int DelayLoadFailureFilter(const EXCEPTION_POINTERS* exception) {
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  // Bits 16 to 28 of the code hold the facility: 0xC06D007E gives 0x6D, which is 109.
  return ((code >> 16) & 0x1FFF) == kFacilityDelayLoad ? 1 : 0;
}

bool StartSymbolHandler(HANDLE process, SymInitializeFunction sym_initialize) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (sym_initialize(process, nullptr, TRUE)) return true;
    const DWORD error = ::GetLastError();
    SetLastSymbolizationError(error);
    // Only the length mismatch is retried; any other error ends the attempts at once.
    if (error != kStatusInfoLengthMismatch) return false;
  }
  return false;
}

DWORD GetLastSymbolizationError() { return g_last_symbolization_error.load(); }

void SetLastSymbolizationError(DWORD error) {
  g_last_symbolization_error.store(error);
}

}  // namespace base::debug
