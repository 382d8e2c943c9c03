/*
 * Helpers for tests that talk to another process over a named pipe: they make unique pipe names,
 * wait for the client end to connect, start an I/O thread, and wait on a condition with a
 * deadline. A per-process atomic counter keeps names unique across calls and threads.
 */
#include "conduit/core/test/child_pipe.h"

#include <atomic>
#include <utility>

#include "base/time/time.h"

namespace conduit::core::test {

std::wstring UniquePipeName(const wchar_t* purpose) {
  static std::atomic<int> counter{0};
  return L"\\\\.\\pipe\\norv_" + std::wstring(purpose) + L"_" +
         std::to_wstring(::GetCurrentProcessId()) + L"_" +
         std::to_wstring(++counter);
}

bool WaitForClient(HANDLE server) {
  OVERLAPPED overlapped = {};
  base::win::ScopedWinHandle event(
      ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  overlapped.hEvent = event.Get();
  if (::ConnectNamedPipe(server, &overlapped)) return true;
  const DWORD error = ::GetLastError();
  // The client connected before `ConnectNamedPipe` was called, which also counts as connected.
  if (error == ERROR_PIPE_CONNECTED) return true;
  if (error != ERROR_IO_PENDING) return false;
  DWORD ignored = 0;
  // Blocks until the pending overlapped connect completes.
  return ::GetOverlappedResult(server, &overlapped, &ignored, TRUE) != FALSE;
}

bool WaitUntil(base::Lock& lock, base::WaitableEvent& changed,
               const std::function<bool()>& done, int64_t seconds) {
  const base::TimeTicks end =
      base::TimeTicksNow() +
      base::TimeDelta::FromMicroseconds(seconds * 1'000'000);
  for (;;) {
    {
      base::AutoLock hold(lock);
      // `done` is checked under `lock`; the event only prompts another check.
      if (done()) return true;
    }
    const base::TimeDelta left = end - base::TimeTicksNow();
    if (left.InMicroseconds() <= 0) return false;
    // Waits at most the time that remains, so an early wake just loops again.
    changed.TimedWait(left);
  }
}

bool StartIoThread(base::Thread& thread) {
  base::Thread::Options options;
  options.message_pump_type = base::MessagePumpType::kIo;
  if (!thread.StartWithOptions(std::move(options))) return false;
  // Waits so the caller can post to the thread at once.
  thread.WaitUntilThreadStarted();
  return true;
}

}  // namespace conduit::core::test
