/*
 * Fills a span with system random bytes through ProcessPrng, which is resolved once and kept in a
 * function-local static.
 */
#include "base/random_bytes.h"

#include <windows.h>

#include "base/check.h"

namespace base {

namespace {

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFunction LoadProcessPrng() {
  HMODULE library = LoadLibraryW(L"bcryptprimitives.dll");
  CHECK(library) << "bcryptprimitives.dll is missing";
  auto function = reinterpret_cast<ProcessPrngFunction>(
      reinterpret_cast<void*>(GetProcAddress(library, "ProcessPrng")));
  CHECK(function) << "ProcessPrng is missing";
  return function;
}

}  // namespace

void RandomBytes(std::span<uint8_t> output) {
  // A function-local static is initialized exactly once, even when first calls race, so the lookup
  // and its CHECKs run a single time.
  static const ProcessPrngFunction process_prng = LoadProcessPrng();
  // Predictable bytes would be worse than no process at all.
  CHECK(process_prng(output.data(), output.size()));
}

}  // namespace base
