#ifndef CONDUIT_CORE_TEST_CHILD_PIPE_H_
#define CONDUIT_CORE_TEST_CHILD_PIPE_H_

// Test helpers: a pipe whose client end is opened by another process, the
// I/O thread that channels run on, and waiting on records that it fills.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "base/win/scoped_handle.h"

namespace conduit::core::test {

// A pipe name unique to this process and call.
std::wstring UniquePipeName(const wchar_t* purpose);

// Waits until a client has opened `server`; false when that fails.
bool WaitForClient(HANDLE server);

// Starts `thread` with an I/O message pump and waits until it runs; false
// when it cannot start.
bool StartIoThread(base::Thread& thread);

// Waits up to `seconds` for `done` to hold, checked under `lock` each time
// `changed` is signalled.
bool WaitUntil(base::Lock& lock, base::WaitableEvent& changed,
               const std::function<bool()>& done, int64_t seconds);

}  // namespace conduit::core::test

#endif  // CONDUIT_CORE_TEST_CHILD_PIPE_H_
