// Test-prefix stand-in for the system's bcryptprimitives.dll, which Wine
// lacks: ProcessPrng over BCryptGenRandom. Installed into the prefix's
// system32 only; never shipped.
#include <windows.h>

#include <bcrypt.h>

extern "C" __declspec(dllexport) BOOL WINAPI
    ProcessPrng(PBYTE data, SIZE_T size) {
  // BCryptGenRandom takes a 32-bit length.
  constexpr SIZE_T kChunk = 1u << 30;
  while (size > 0) {
    const ULONG n = static_cast<ULONG>(size < kChunk ? size : kChunk);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, data, n,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      // The real function never fails; neither may its callers' data be
      // left predictable.
      __builtin_trap();
    }
    data += n;
    size -= n;
  }
  return TRUE;
}
