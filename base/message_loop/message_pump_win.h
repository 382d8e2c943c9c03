#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_

// Pumps that sleep in a Windows wait. `MessagePumpForIO` sleeps on an I/O
// completion port: overlapped I/O on handles registered with it completes
// on the pump's thread through an `IOHandler`, and `ScheduleWork` posts one
// wake-up packet to the port (at most one is ever in flight per pump).
//
// Typical use on an I/O thread:
//   class Reader : public IOHandler {
//     Reader() : IOHandler(FROM_HERE) {}
//     void OnIOCompleted(IOContext* context, DWORD bytes,
//                        DWORD error) override;
//   };
//   pump->RegisterIOHandler(pipe, &reader);
//   ::ReadFile(pipe, buffer, size, nullptr, context.GetOverlapped());

#include <windows.h>

#include <atomic>

#include "base/location.h"
#include "base/message_loop/message_pump.h"
#include "base/win/scoped_handle.h"

namespace base {

class MessagePumpWin : public MessagePump {
 public:
  MessagePumpWin();
  ~MessagePumpWin() override;

  void Run(Delegate* delegate) override;
  void Quit() override;

 protected:
  struct RunState {
    Delegate* delegate;
    bool should_quit;
  };

  virtual void DoRunLoop() = 0;

  // Set while a wake-up message or packet is in flight.
  std::atomic<bool> work_scheduled_{false};
  // The innermost run's state; null outside Run.
  RunState* run_state_ = nullptr;
};

// An OVERLAPPED record, zeroed at construction. Its address goes to the
// overlapped call and comes back as the context of the completion.
struct IOContext {
  IOContext();
  OVERLAPPED* GetOverlapped() { return &overlapped; }

  OVERLAPPED overlapped;
};

// Receives the completions of the handles registered for it.
class IOHandler {
 public:
  explicit IOHandler(const Location& from_here) : from_here_(from_here) {}
  IOHandler(const IOHandler&) = delete;
  IOHandler& operator=(const IOHandler&) = delete;
  virtual ~IOHandler() = default;

  // `context` is the OVERLAPPED pointer the I/O was started with; `error`
  // is the Windows error of a failed I/O, 0 on success.
  virtual void OnIOCompleted(IOContext* context, DWORD bytes_transferred,
                             DWORD error) = 0;

  const Location& io_handler_location() const { return from_here_; }

 private:
  const Location from_here_;
};

class MessagePumpForIO : public MessagePumpWin {
 public:
  MessagePumpForIO();
  ~MessagePumpForIO() override;

  void ScheduleWork() override;
  // Nothing to do: the wait is recomputed on the pump's thread.
  void ScheduleDelayedWork(const NextWorkInfo& next_work_info) override;

  // Associates `file` with the port; its completions go to `handler`. A
  // failure is recorded for crash reports and answered with false.
  bool RegisterIOHandler(HANDLE file, IOHandler* handler);
  // Routes the job object's notifications to `handler`.
  bool RegisterJobObject(HANDLE job, IOHandler* handler);

  // Dequeues at most one completion within `timeout_ms` and dispatches it;
  // false when nothing was dequeued.
  bool WaitForIOCompletion(DWORD timeout_ms);

 private:
  void DoRunLoop() override;

  win::ScopedWinHandle port_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_
