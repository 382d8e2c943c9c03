#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_

// The pump of threads that only run tasks: it sleeps on an automatic-reset
// event until the next delayed task is due or `ScheduleWork` signals it.
// Any number of signals while the thread is busy coalesce into one wake-up.

#include "base/message_loop/message_pump.h"
#include "base/synchronization/waitable_event.h"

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
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
