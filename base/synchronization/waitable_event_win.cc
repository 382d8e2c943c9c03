/*
 * Implements WaitableEvent on Windows over a kernel event handle. Signal, Reset and IsSignaled map
 * to SetEvent, ResetEvent and a zero-timeout WaitForSingleObject. Wait and TimedWait go through
 * WaitForHandle, which waits again after each result that is not a success until the deadline
 * passes. Unless only_used_while_idle_ is set, a trace flow is keyed on the event's address:
 * Signal begins it, and a completed wait or a destructor that finds the event signalled ends it. A
 * failed wait stops the process, and unexpected results are recorded in crash keys.
 */
#include <windows.h>

#include <cstdint>
#include <optional>
#include <utility>

#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

// Both flow begin and flow end use this category with `this` as the id, which pairs a Signal with
// the wait that it wakes.
constexpr char kFlowCategory[] = "wakeup.flow,toplevel.flow";

// The function-local static allocates the key once, on first use, and every later call reuses it.
debug::CrashKey* ResultKey() {
  static debug::CrashKey* const key = debug::AllocateCrashKey(
      "WaitableEvent-result", debug::CrashKeySize::Size32);
  return key;
}

debug::CrashKey* LastErrorKey() {
  static debug::CrashKey* const key = debug::AllocateCrashKey(
      "WaitableEvent-last_error", debug::CrashKeySize::Size32);
  return key;
}

// Called for wait results other than success, time-out and failure (an
// abandoned wait): recorded for crash reports, and the process goes on.
void ReportInvalidWaitableEventResult(DWORD result) {
  // The last error is read first, before the crash-key calls below can overwrite it.
  const DWORD last_error = ::GetLastError();
  debug::SetCrashKey(ResultKey(), std::to_string(result));
  debug::SetCrashKey(LastErrorKey(), std::to_string(last_error));
  // The keys are set before the dump so that it carries them, and cleared afterwards so that later
  // dumps do not.
  debug::DumpWithoutCrashing(FROM_HERE, TimeDelta::FromDays(1));
  debug::ClearCrashKey(ResultKey());
  debug::ClearCrashKey(LastErrorKey());
}

[[noreturn]] void DieOfFailedWait() {
  const DWORD last_error = ::GetLastError();
  debug::SetCrashKey(LastErrorKey(), std::to_string(last_error));
  // The last error goes into both the crash key and the CHECK message. __builtin_unreachable
  // satisfies [[noreturn]] after CHECK(false).
  CHECK(false) << "WaitForSingleObject failed: " << last_error;
  __builtin_unreachable();
}

// Returns true once the handle is signalled and false when wait_delta runs out. A maximum delta
// waits with INFINITE, and any other delta is split into bounded waits against a fixed deadline.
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
      // Abandoned or other unexpected results are reported, and the loop then waits again.
      if (result != WAIT_TIMEOUT) {
        ReportInvalidWaitableEventResult(result);
      }
      if (PlatformTicksNow().is_max()) {
        return false;
      }
    }
  }

  // The deadline is fixed once, so each retry waits only for what is left. For example, with a 10
  // ms delta, a wait that times out after 10 ms leaves `remaining` at zero or below, and the
  // function returns false.
  const TimeTicks end = PlatformTicksNow() + wait_delta;
  for (TimeDelta remaining = wait_delta; remaining.is_positive();
       remaining = end - PlatformTicksNow()) {
    const DWORD result =
        ::WaitForSingleObject(handle, internal::ToWaitMilliseconds(remaining));
    if (result == WAIT_OBJECT_0) {
      return true;
    }
    // In this bounded branch, time-outs and any other result that is not a failure re-enter the
    // loop without a report.
    if (result == WAIT_FAILED) {
      DieOfFailedWait();
    }
  }
  return false;
}

}  // namespace

namespace internal {

// Rounds up so that a bounded wait never ends before its deadline. For example, 1.2 ms becomes 2
// ms and 1 µs becomes 1 ms. Any count at or above INFINITE is clamped to INFINITE, which makes
// that wait unbounded.
DWORD ToWaitMilliseconds(TimeDelta remaining) {
  if (remaining.is_max()) {
    return INFINITE;
  }
  const int64_t ms = remaining.InMillisecondsRoundedUp();
  return ms >= static_cast<int64_t>(INFINITE) ? INFINITE
                                              : static_cast<DWORD>(ms);
}

}  // namespace internal

// Creates an unnamed event with default security. The first flag selects manual reset and the
// second the initial signalled state. Failure stops the process.
WaitableEvent::WaitableEvent(ResetPolicy reset_policy,
                             InitialState initial_state)
    : handle_(::CreateEventW(nullptr, reset_policy == ResetPolicy::kManual,
                             initial_state == InitialState::kSignaled,
                             nullptr)) {
  CHECK(handle_.IsValid()) << "CreateEvent failed: " << ::GetLastError();
}

// Takes ownership of an existing event handle, which must be valid.
WaitableEvent::WaitableEvent(win::ScopedWinHandle event_handle)
    : handle_(std::move(event_handle)) {
  CHECK(handle_.IsValid());
}

WaitableEvent::~WaitableEvent() {
  // The poll consumes the signal of an automatic-reset event, which no one
  // can wait for any more.
  if (!only_used_while_idle_ &&
      trace_event::TraceCategoryEnabled(kFlowCategory) && IsSignaled()) {
    // This ends the flow begun by a Signal that no wait consumed. The poll runs only while the
    // category is being traced.
    trace_event::AddFlowEndEvent(kFlowCategory, "~WaitableEvent while Signaled",
                                 this);
  }
}

// The result of ResetEvent is ignored.
void WaitableEvent::Reset() { ::ResetEvent(handle()); }

void WaitableEvent::Signal() {
  // The flow begins before SetEvent, so a waiter that wakes at once cannot record its end before
  // the begin.
  if (!only_used_while_idle_) {
    TRACE_EVENT_FLOW_BEGIN(kFlowCategory, "WaitableEvent::Signal", this);
  }
  ::SetEvent(handle());
}

bool WaitableEvent::IsSignaled() const {
  // A zero timeout makes this a poll. On an automatic-reset event, a successful poll also clears
  // the signal.
  const DWORD result = ::WaitForSingleObject(handle(), 0);
  if (result != WAIT_OBJECT_0 && result != WAIT_TIMEOUT) {
    ReportInvalidWaitableEventResult(result);
  }
  // An unexpected result is reported and counts as not signalled.
  return result == WAIT_OBJECT_0;
}

void WaitableEvent::Wait(const Location& location) {
  // TimeDelta::Max() takes the INFINITE branch of WaitForHandle.
  TimedWait(TimeDelta::Max(), location);
}

bool WaitableEvent::TimedWait(TimeDelta wait_delta, const Location& location) {
  // A zero or negative delta only polls: there is no blocking scope and no flow end.
  if (!wait_delta.is_positive()) {
    return IsSignaled();
  }
  // The scope is optional so that idle-only events skip the blocking accounting entirely. Once
  // emplaced, it lasts until return and covers WaitForHandle.
  std::optional<ScopedBlockingCallWithBaseSyncPrimitives> blocking;
  if (!only_used_while_idle_) {
    // An event that is already signalled costs no blocking accounting.
    if (IsSignaled()) {
      return true;
    }
    blocking.emplace(location, BlockingKind::kWillBlock);
  }
  const bool signaled = WaitForHandle(handle(), wait_delta);
  // The flow ends only when the event was actually signalled, not on a time-out.
  if (signaled && !only_used_while_idle_) {
    TRACE_EVENT_FLOW_END(kFlowCategory, "WaitableEvent::Wait Complete", this);
  }
  return signaled;
}

// static
size_t WaitableEvent::WaitMany(WaitableEvent** events, size_t count) {
  // The scope is opened before the count CHECK, so it covers the whole call.
  ScopedBlockingCallWithBaseSyncPrimitives blocking(FROM_HERE,
                                                    BlockingKind::kMayBlock);
  CHECK(count >= 1 && count <= kMaxWaitObjects)
      << "WaitMany takes 1 to 64 events, not " << count;
  // The array is sized for the largest allowed count; only the first `count` slots are filled.
  HANDLE handles[kMaxWaitObjects];
  for (size_t i = 0; i < count; ++i) {
    handles[i] = events[i]->handle();
  }
  // FALSE waits for any one handle, and with several signalled Windows returns the lowest index.
  // Only that event's automatic reset is consumed.
  const DWORD result = ::WaitForMultipleObjects(static_cast<DWORD>(count),
                                                handles, FALSE, INFINITE);
  // A failure or an abandoned event gives index 0.
  const size_t index = result < WAIT_OBJECT_0 + count ? result : 0;
  // The flow end is attributed to the event at the returned index.
  if (!events[index]->only_used_while_idle_) {
    TRACE_EVENT_FLOW_END(kFlowCategory, "WaitableEvent::WaitMany Complete",
                         events[index]);
  }
  return index;
}

}  // namespace base
