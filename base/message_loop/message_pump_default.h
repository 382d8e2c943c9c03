#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_

// The pump of threads that only run tasks: it sleeps on an automatic-reset
// event until the next delayed task is due or `ScheduleWork` signals it.
// Any number of signals while the thread is busy coalesce into one wake-up.

#include <atomic>
#include <cstdint>

#include "base/message_loop/message_pump.h"
#include "base/synchronization/waitable_event.h"
#include "base/win/scoped_handle.h"

namespace base {

class MessagePumpDefault : public MessagePump {
 public:
  MessagePumpDefault();
  ~MessagePumpDefault() override;

  void Run(Delegate* delegate) override;
  void Quit() override;
  void ScheduleWork() override;
  std::string DescribeWakeUpSource() const override;
  // Nothing to do: the wait is recomputed after every DoWork, and delayed
  // work is only ever set from the pump's own thread.
  void ScheduleDelayedWork(const NextWorkInfo& next_work_info) override;

 private:
  bool keep_running_ = true;
  WaitableEvent wake_event_;
  // A second handle of the wake event, for reports only: it tells whether
  // the event's handle value still names the event the thread sleeps on.
  win::ScopedWinHandle own_event_;
  // Signals the system refused (the handle no longer names an event).
  std::atomic<uint32_t> refused_signals_{0};
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
