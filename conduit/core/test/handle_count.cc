#include "conduit/core/test/handle_count.h"

#include <cstdint>

namespace conduit::core::test {

DWORD CountOwnHandles() {
  DWORD count = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count > 0)
    return count;
  // Each handle value is tried in turn: a new handle takes the lowest free
  // value, so past the last one in use only free values follow. The
  // system's list of every process's handles is no way out: Wine's server
  // walks every process's table for it, and under load, with processes
  // coming and going, that walk crashed the server and every program of
  // the prefix with it.
  constexpr uintptr_t kFreeValuesAfterTheLast = 4096;
  count = 0;
  uintptr_t free_run = 0;
  for (uintptr_t value = 4; free_run < kFreeValuesAfterTheLast; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++count;
      free_run = 0;
    } else {
      ++free_run;
    }
  }
  return count;
}

}  // namespace conduit::core::test
