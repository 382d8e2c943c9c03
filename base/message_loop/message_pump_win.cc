/*
 * Runs a task loop on an I/O completion port. Run installs a per-call RunState so nested runs each
 * keep their own quit flag, and DoRunLoop alternates the delegate's DoWork with dequeuing
 * completions. ScheduleWork, callable from any thread, posts a wake-up packet tagged with the
 * pump's own address as both key and OVERLAPPED; WaitForIOCompletion recognises and consumes it.
 * Any other packet carries an IOHandler as its key and is dispatched to that handler as one work
 * item.
 */
#include "base/message_loop/message_pump_win.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/synchronization/waitable_event.h"
#include "base/trace_event/trace_event.h"

namespace base {

MessagePumpWin::MessagePumpWin() = default;
MessagePumpWin::~MessagePumpWin() = default;

void MessagePumpWin::Run(Delegate* delegate) {
  RunState run_state{delegate, /*should_quit=*/false};
  // The outer run's state is kept and restored after DoRunLoop returns, so a Quit during a nested
  // run ends only that run and the outer one continues with its own flag.
  RunState* const previous_state = std::exchange(run_state_, &run_state);
  DoRunLoop();
  run_state_ = previous_state;
}

void MessagePumpWin::Quit() {
  CHECK(run_state_);
  run_state_->should_quit = true;
}

IOContext::IOContext() { std::memset(&overlapped, 0, sizeof(overlapped)); }

MessagePumpForIO::MessagePumpForIO() {
  // Constructing a pump must not disturb the caller's view of the last
  // error.
  const DWORD last_error = ::GetLastError();
  port_.Set(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  CHECK(port_.IsValid()) << "no I/O completion port";
  ::SetLastError(last_error);
}

MessagePumpForIO::~MessagePumpForIO() = default;

void MessagePumpForIO::ScheduleWork() {
  bool expected = false;
  // Only the caller that flips the flag from false to true posts, so many concurrent calls yield
  // one packet until the pump dequeues it.
  if (!work_scheduled_.compare_exchange_strong(expected, true)) {
    return;  // A wake-up packet is already in flight.
  }
  // Key and OVERLAPPED both equal to this pump form a pair that no registered handler's completion
  // carries, which is how WaitForIOCompletion tells a wake-up apart.
  if (::PostQueuedCompletionStatus(port_.Get(), 0,
                                   reinterpret_cast<ULONG_PTR>(this),
                                   reinterpret_cast<OVERLAPPED*>(this))) {
    return;
  }
  // Let the next ScheduleWork try again.
  work_scheduled_.store(false);
  TRACE_EVENT_BEGIN("base", "Quiren.MessageLoopProblem.COMPLETION_POST_ERROR");
  TRACE_EVENT_END("base");
}

void MessagePumpForIO::ScheduleDelayedWork(
    const NextWorkInfo& /*next_work_info*/) {}

bool MessagePumpForIO::RegisterIOHandler(HANDLE file, IOHandler* handler) {
  if (::CreateIoCompletionPort(file, port_.Get(),
                               reinterpret_cast<ULONG_PTR>(handler), 1)) {
    return true;
  }
  const DWORD error = ::GetLastError();
  static debug::CrashKey* const crash_key = debug::AllocateCrashKey(
      "RegisterIOHandlerError", debug::CrashKeySize::Size32);
  debug::SetCrashKey(crash_key, std::to_string(error));
  debug::DumpWithoutCrashing(FROM_HERE, TimeDelta::FromDays(1));
  return false;
}

bool MessagePumpForIO::RegisterJobObject(HANDLE job, IOHandler* handler) {
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT info = {};
  info.CompletionKey = handler;
  info.CompletionPort = port_.Get();
  return ::SetInformationJobObject(job,
                                   JobObjectAssociateCompletionPortInformation,
                                   &info, sizeof(info)) != FALSE;
}

void MessagePumpForIO::DoRunLoop() {
  NextWorkInfo next = run_state_->delegate->DoWork();
  if (run_state_->should_quit) return;
  for (;;) {
    // Completions first, so that I/O is not starved by a stream of tasks.
    const bool more_work_is_plausible = WaitForIOCompletion(0);
    if (run_state_->should_quit) break;

    // Idle work and a blocking wait happen only when the zero-timeout poll found nothing and
    // DoWork asked for no immediate run; otherwise the loop returns straight to DoWork.
    if (!more_work_is_plausible && !next.is_immediate()) {
      run_state_->delegate->DoIdleWork();
      if (run_state_->should_quit) break;
      run_state_->delegate->BeforeWait();
      WaitForIOCompletion(internal::ToWaitMilliseconds(next.remaining_delay()));
    }

    next = run_state_->delegate->DoWork();
    if (run_state_->should_quit) break;
  }
}

bool MessagePumpForIO::WaitForIOCompletion(DWORD timeout_ms) {
  DWORD bytes_transferred = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  DWORD error = 0;
  if (!::GetQueuedCompletionStatus(port_.Get(), &bytes_transferred, &key,
                                   &overlapped, timeout_ms)) {
    // With no OVERLAPPED nothing was dequeued; with one, the dequeued I/O failed, and its error is
    // passed on to the handler rather than dropped.
    if (!overlapped) return false;  // Time-out or a failing port.
    error = ::GetLastError();       // A failed I/O was dequeued.
  }

  if (key == reinterpret_cast<ULONG_PTR>(this) &&
      overlapped == reinterpret_cast<OVERLAPPED*>(this)) {
    // Cleared on dequeue, not on post, so ScheduleWork calls made while the packet waited in the
    // port post nothing more.
    work_scheduled_.store(false);
    return true;
  }

  Delegate* const delegate = run_state_->delegate;
  delegate->BeforeDoInternalWork();
  Delegate::ScopedDoWorkItem work_item(delegate);
  trace_event::ScopedTraceEvent trace("base,toplevel",
                                      "IOHandler::OnIOCompleted");
  reinterpret_cast<IOHandler*>(key)->OnIOCompleted(
      reinterpret_cast<IOContext*>(overlapped), bytes_transferred, error);
  return true;
}

}  // namespace base
