#include <windows.h>

#include <cstdint>
#include <optional>

#include "base/check.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {

namespace {

bool IsValidHandle(HANDLE handle) {
  // Null and the pseudo handles -1 to -12 are not events.
  const auto low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  return handle != nullptr && low < 0xFFFFFFF4u;
}

// Called for wait results other than success, time-out and failure (an
// abandoned wait): the process goes on.
void ReportInvalidWaitableEventResult(DWORD result) {
  // The crash annotations "WaitableEvent-result" and
  // "WaitableEvent-last_error" and the throttled dump need the crash-key
  // services; until they exist the result is dropped.
  static_cast<void>(result);
}

[[noreturn]] void DieOfFailedWait() {
  const DWORD last_error = ::GetLastError();
  CHECK(false) << "WaitForSingleObject failed: " << last_error;
  __builtin_unreachable();
}

bool WaitForHandle(HANDLE handle, TimeDelta wait_delta) {
  if (wait_delta.is_max()) {
    for (;;) {
      const DWORD result = ::WaitForSingleObject(handle, INFINITE);
      if (result == WAIT_OBJECT_0) {
        return true;
      }
      if (result == WAIT_FAILED) {
        DieOfFailedWait();
      }
      if (result != WAIT_TIMEOUT) {
        ReportInvalidWaitableEventResult(result);
      }
      if (PlatformTicksNow().is_max()) {
        return false;
      }
    }
  }

  const TimeTicks end = PlatformTicksNow() + wait_delta;
  for (TimeDelta remaining = wait_delta; remaining.is_positive();
       remaining = end - PlatformTicksNow()) {
    const DWORD result =
        ::WaitForSingleObject(handle, internal::ToWaitMilliseconds(remaining));
    if (result == WAIT_OBJECT_0) {
      return true;
    }
    if (result == WAIT_FAILED) {
      DieOfFailedWait();
    }
  }
  return false;
}

}  // namespace

namespace internal {

DWORD ToWaitMilliseconds(TimeDelta remaining) {
  if (remaining.is_max()) {
    return INFINITE;
  }
  const int64_t ms = remaining.InMillisecondsRoundedUp();
  return ms >= static_cast<int64_t>(INFINITE) ? INFINITE
                                              : static_cast<DWORD>(ms);
}

}  // namespace internal

WaitableEvent::WaitableEvent(ResetPolicy reset_policy,
                             InitialState initial_state)
    : handle_(::CreateEventW(nullptr, reset_policy == ResetPolicy::kManual,
                             initial_state == InitialState::kSignaled,
                             nullptr)) {
  CHECK(IsValidHandle(handle_)) << "CreateEvent failed: " << ::GetLastError();
}

WaitableEvent::WaitableEvent(HANDLE owned_event) : handle_(owned_event) {
  CHECK(IsValidHandle(handle_));
}

WaitableEvent::~WaitableEvent() { ::CloseHandle(handle_); }

void WaitableEvent::Reset() { ::ResetEvent(handle_); }

void WaitableEvent::Signal() { ::SetEvent(handle_); }

bool WaitableEvent::IsSignaled() const {
  const DWORD result = ::WaitForSingleObject(handle_, 0);
  if (result != WAIT_OBJECT_0 && result != WAIT_TIMEOUT) {
    ReportInvalidWaitableEventResult(result);
  }
  return result == WAIT_OBJECT_0;
}

void WaitableEvent::Wait(const Location& location) {
  TimedWait(TimeDelta::Max(), location);
}

bool WaitableEvent::TimedWait(TimeDelta wait_delta, const Location& location) {
  if (!wait_delta.is_positive()) {
    return IsSignaled();
  }
  std::optional<ScopedBlockingCallWithBaseSyncPrimitives> blocking;
  if (!only_used_while_idle_) {
    // An event that is already signalled costs no blocking accounting.
    if (IsSignaled()) {
      return true;
    }
    blocking.emplace(location, BlockingKind::kWillBlock);
  }
  return WaitForHandle(handle_, wait_delta);
}

// static
size_t WaitableEvent::WaitMany(WaitableEvent** events, size_t count) {
  ScopedBlockingCallWithBaseSyncPrimitives blocking(FROM_HERE,
                                                    BlockingKind::kMayBlock);
  CHECK(count >= 1 && count <= kMaxWaitObjects)
      << "WaitMany takes 1 to 64 events, not " << count;
  HANDLE handles[kMaxWaitObjects];
  for (size_t i = 0; i < count; ++i) {
    handles[i] = events[i]->handle();
  }
  const DWORD result = ::WaitForMultipleObjects(static_cast<DWORD>(count),
                                                handles, FALSE, INFINITE);
  // A failure or an abandoned event gives index 0.
  return result < WAIT_OBJECT_0 + count ? result - WAIT_OBJECT_0 : 0;
}

}  // namespace base
