/*
 * Holds the parts every message pump shares: the time left until the next wake-up, the bracket
 * around native work items, a fixed 16 ms leeway, the I/O watcher made on first use, and the
 * factory that picks a pump by type.
 */
#include "base/message_loop/message_pump.h"

#include "base/check.h"
#include "base/message_loop/io_watcher.h"
#include "base/message_loop/message_pump_default.h"
#include "base/message_loop/message_pump_win.h"
#include "base/notreached.h"
#include "base/task/current_thread.h"

namespace base {

TimeDelta MessagePump::NextWorkInfo::remaining_delay() const {
  // No work means an infinite wait. Otherwise, for example, a run time of 30 ms and a `recent_now`
  // of 20 ms give 10 ms.
  if (delayed_run_time.is_max()) return TimeDelta::Max();
  return delayed_run_time - recent_now;
}

// The comma runs `OnBeginWorkItem` before `RunDepth` is read, and the destructor hands that same
// depth to `OnEndWorkItem`.
MessagePump::Delegate::ScopedDoWorkItem::ScopedDoWorkItem(Delegate* delegate)
    : delegate_(delegate),
      run_depth_((delegate->OnBeginWorkItem(), delegate->RunDepth())) {}

MessagePump::Delegate::ScopedDoWorkItem::~ScopedDoWorkItem() {
  delegate_->OnEndWorkItem(run_depth_);
}

TimeDelta MessagePump::GetLeewayIgnoringThreadOverride() {
  return TimeDelta::FromMilliseconds(16);
}

TimeDelta MessagePump::GetLeewayForCurrentThread() {
  return GetLeewayIgnoringThreadOverride();
}

MessagePump::MessagePump() = default;
MessagePump::~MessagePump() = default;

TimeTicks MessagePump::AdjustDelayedRunTime(TimeTicks earliest_time,
                                            TimeTicks /*run_time*/,
                                            TimeTicks /*latest_time*/) {
  return earliest_time;
}

bool MessagePump::HandleNestedNativeLoopWithApplicationTasks(bool /*allowed*/) {
  return false;
}

IOWatcher* MessagePump::GetIOWatcher() {
  // Made only on an I/O thread. Elsewhere it stays null, and every call checks again.
  if (!io_watcher_ && IsCurrentThreadIOThread()) {
    io_watcher_ = std::make_unique<IOWatcher>();
  }
  return io_watcher_.get();
}

std::unique_ptr<MessagePump> CreateMessagePump(MessagePumpType type) {
  switch (type) {
    case MessagePumpType::kDefault:
      return std::make_unique<MessagePumpDefault>();
    case MessagePumpType::kIo:
      return std::make_unique<MessagePumpForIO>();
    case MessagePumpType::kUi:
    // These kinds have no pump here and fall through to `NOTREACHED`.
    case MessagePumpType::kCustom:
      break;
  }
  NOTREACHED();
}

// The watcher keeps no state: both calls go to the registration of the calling thread's current
// I/O thread.
bool IOWatcher::RegisterIOHandler(HANDLE file, IOHandler* handler) {
  return CurrentIOThreadRegisterIOHandler(file, handler);
}

bool IOWatcher::RegisterJobObject(HANDLE job, IOHandler* handler) {
  return CurrentIOThreadRegisterJobObject(job, handler);
}

}  // namespace base
