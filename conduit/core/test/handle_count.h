#ifndef CONDUIT_CORE_TEST_HANDLE_COUNT_H_
#define CONDUIT_CORE_TEST_HANDLE_COUNT_H_

#include <windows.h>

namespace conduit::core::test {

// The number of handles this process holds. Wine answers 0 to
// GetProcessHandleCount, so the handle values in use are counted instead
// when that gives nothing.
DWORD CountOwnHandles();

}  // namespace conduit::core::test

#endif  // CONDUIT_CORE_TEST_HANDLE_COUNT_H_
