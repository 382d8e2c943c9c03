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

void MessagePumpDefault::ScheduleWork() { wake_event_.Signal(); }

std::string MessagePumpDefault::DescribeWakeUpSource() const {
  // A handle closed behind the event's back would swallow every wake-up.
  DWORD flags = 0;
  const bool open = ::GetHandleInformation(wake_event_.handle(), &flags);
  return "wake event " +
         std::to_string(reinterpret_cast<uintptr_t>(wake_event_.handle())) +
         (open ? " open" : " not open");
}

void MessagePumpDefault::ScheduleDelayedWork(
    const NextWorkInfo& /*next_work_info*/) {}

}  // namespace base
