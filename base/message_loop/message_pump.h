#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_

// The innermost loop of a task-running thread. `Run` asks its delegate (the
// thread controller) for work, sleeps until more work can exist and returns
// once `Quit` was called from inside the run. Runs nest: a task may call
// `Run` again, and `Quit` ends only the innermost run.
//
// Only `ScheduleWork` may be called from other threads; everything else runs
// on the thread that runs the pump. A pump is destroyed on its thread after
// its last run returned.

#include <memory>
#include <string>

#include "base/message_loop/message_pump_type.h"
#include "base/time/time.h"

namespace base {

class IOWatcher;

class MessagePump {
 public:
  // What the delegate answers after a batch of work: when to call it again.
  struct NextWorkInfo {
    // Time left until `delayed_run_time` (saturating); infinite for no work.
    TimeDelta remaining_delay() const;
    bool is_immediate() const { return delayed_run_time.is_null(); }

    // Null: immediate work; TimeTicks::Max(): no work at all.
    TimeTicks delayed_run_time;
    TimeDelta leeway;
    // When the delegate computed this answer.
    TimeTicks recent_now;
  };

  class Delegate {
   public:
    virtual ~Delegate() = default;

    virtual NextWorkInfo DoWork() = 0;
    virtual void DoIdleWork() = 0;
    // The pump is about to sleep.
    virtual void BeforeWait() = 0;
    // Native work that is not a task (an I/O completion) is about to run.
    virtual void BeforeDoInternalWork() = 0;
    virtual int RunDepth() = 0;
    virtual void OnBeginWorkItem() = 0;
    virtual void OnEndWorkItem(int run_depth) = 0;

    // Brackets one native work item run by the pump itself.
    class ScopedDoWorkItem {
     public:
      explicit ScopedDoWorkItem(Delegate* delegate);
      ScopedDoWorkItem(const ScopedDoWorkItem&) = delete;
      ScopedDoWorkItem& operator=(const ScopedDoWorkItem&) = delete;
      ~ScopedDoWorkItem();

     private:
      Delegate* const delegate_;
      const int run_depth_;
    };
  };

  // The leeway added to delayed tasks: 16 ms for the whole process.
  static TimeDelta GetLeewayIgnoringThreadOverride();
  // The calling thread's leeway; no thread overrides it in this system.
  static TimeDelta GetLeewayForCurrentThread();

  MessagePump();
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;
  virtual ~MessagePump();

  virtual void Run(Delegate* delegate) = 0;
  virtual void Quit() = 0;
  // Wakes the pump; callable from any thread.
  virtual void ScheduleWork() = 0;
  // Any thread: what wakes the pump and whether it can still do so, for
  // reports of a thread that does not end; empty when there is nothing to
  // tell.
  virtual std::string DescribeWakeUpSource() const { return std::string(); }
  virtual void ScheduleDelayedWork(const NextWorkInfo& next_work_info) = 0;
  // The time at which to wake for a delayed task; wake-up alignment is off,
  // so this is always `earliest_time`.
  virtual TimeTicks AdjustDelayedRunTime(TimeTicks earliest_time,
                                         TimeTicks run_time,
                                         TimeTicks latest_time);
  // False: no pump of this system runs native nested loops with tasks.
  virtual bool HandleNestedNativeLoopWithApplicationTasks(bool allowed);

  // The I/O watcher of an I/O thread (created on first use), null on other
  // threads.
  IOWatcher* GetIOWatcher();

 private:
  std::unique_ptr<IOWatcher> io_watcher_;
};

// A new pump of `type`: kDefault or kIo; other kinds are fatal.
std::unique_ptr<MessagePump> CreateMessagePump(MessagePumpType type);

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
