#include "base/message_loop/message_pump_default.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>

namespace base {

MessagePumpDefault::MessagePumpDefault()
    : wake_event_(WaitableEvent::ResetPolicy::kAutomatic,
                  WaitableEvent::InitialState::kNotSignaled) {
  // The pump's thread has nothing else to do while it waits here.
  wake_event_.declare_only_used_while_idle();
  HANDLE own = nullptr;
  const DWORD last_error = ::GetLastError();
  if (::DuplicateHandle(::GetCurrentProcess(), wake_event_.handle(),
                        ::GetCurrentProcess(), &own, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
    own_event_.Set(own);
  }
  ::SetLastError(last_error);
}

MessagePumpDefault::~MessagePumpDefault() = default;

void MessagePumpDefault::Run(Delegate* delegate) {
  const bool outer_keep_running = std::exchange(keep_running_, true);
  for (;;) {
    const NextWorkInfo next = delegate->DoWork();
    if (!keep_running_) break;
    if (next.is_immediate()) continue;

    delegate->DoIdleWork();
    if (!keep_running_) break;

    // A time-out and a signal both lead back to DoWork.
    wake_event_.TimedWait(next.remaining_delay(), FROM_HERE);
  }
  keep_running_ = outer_keep_running;
}

void MessagePumpDefault::Quit() { keep_running_ = false; }

void MessagePumpDefault::ScheduleWork() {
  if (!::SetEvent(wake_event_.handle())) {
    refused_signals_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::string MessagePumpDefault::DescribeWakeUpSource() const {
  // A wake-up that was sent and never woke the thread is lost outside the
  // pump: its handle closed behind its back (and maybe given to another
  // object), or its signal taken by a wait that is not the pump's.
  const HANDLE handle = wake_event_.handle();
  DWORD flags = 0;
  const bool open = ::GetHandleInformation(handle, &flags);
  std::string text = "wake event " +
                     std::to_string(reinterpret_cast<uintptr_t>(handle)) +
                     (open ? " open" : " not open");
  if (open) {
    using CompareFn = BOOL(WINAPI*)(HANDLE, HANDLE);
    static const CompareFn compare = [] {
      HMODULE kernelbase = ::GetModuleHandleW(L"kernelbase.dll");
      return kernelbase
                 ? reinterpret_cast<CompareFn>(reinterpret_cast<void*>(
                       ::GetProcAddress(kernelbase, "CompareObjectHandles")))
                 : nullptr;
    }();
    if (!compare || !own_event_.IsValid()) {
      text += "; identity unknown";
    } else if (compare(handle, own_event_.Get())) {
      text += "; still the pump's event";
    } else {
      text += "; now another object";
    }
  }
  return text + "; refused signals " +
         std::to_string(refused_signals_.load(std::memory_order_relaxed));
}

void MessagePumpDefault::ScheduleDelayedWork(
    const NextWorkInfo& /*next_work_info*/) {}

}  // namespace base
