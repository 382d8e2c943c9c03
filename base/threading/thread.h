#ifndef BASE_THREADING_THREAD_H_
#define BASE_THREADING_THREAD_H_

// A named thread with its own message pump, sequence manager and task
// runner. Start creates the platform thread, which binds its executor, runs
// Init, then a RunLoop until StopSoon/Stop, then CleanUp; its executor is
// destroyed on the thread itself.
//
//   Thread io_thread("ipc!");
//   Thread::Options options;
//   options.message_pump_type = MessagePumpType::kIo;
//   io_thread.StartWithOptions(std::move(options));
//   io_thread.GetTaskRunner()->PostTask(FROM_HERE, ...);
//   io_thread.Stop();  // Runs what is ready, then joins.
//
// Start, Stop and destruction belong to the owning thread; StopSoon may be
// called from any thread. Stopping lets the thread finish every task that is
// ready before its loop goes idle; delayed tasks not yet due are dropped.
// Repeated stops, and stopping a thread never started, do nothing. A
// non-joinable thread is never joined, and its object must outlive it. A
// subclass that overrides Init, Run or CleanUp calls Stop in its own
// destructor, so that the thread never calls into a half-destroyed object.
// The executor is destroyed by the thread as it ends: ask GetTaskRunner
// while the thread runs, not while it stops.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/message_loop/message_pump.h"
#include "base/message_loop/message_pump_type.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/platform_thread.h"

namespace base {

class RunLoop;

// What a Thread runs: its executor, made on the new thread.
class ThreadDelegate {
 public:
  virtual ~ThreadDelegate() = default;
  virtual RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() = 0;
  // Called on the new thread before anything runs there.
  virtual void BindToCurrentThread() = 0;
  // Any thread: what the executor knows of its pending work and wake-ups,
  // for the report of a stop that takes long; empty when it knows nothing.
  virtual std::string DescribeWorkState() { return std::string(); }
};

class Thread : public ThreadEntryDelegate {
 public:
  using MessagePumpFactory = RepeatingCallback<std::unique_ptr<MessagePump>()>;

  struct Options {
    Options();
    Options(Options&& other) noexcept;
    Options& operator=(Options&& other) noexcept;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    ~Options();

    MessagePumpType message_pump_type = MessagePumpType::kDefault;
    // When set, makes the pump (of the custom kind).
    MessagePumpFactory message_pump_factory;
    size_t stack_size = 0;  // 0: the system default.
    ThreadType thread_type = ThreadType::kDefault;
    bool joinable = true;
    // Replaces the settings built from the pump type.
    std::unique_ptr<sequence_manager::SequenceManagerSettings>
        sequence_manager_settings;
    bool moved_from = false;
  };

  explicit Thread(const std::string& name);
  // `delegate` may be null: Start then makes the default one.
  Thread(const std::string& name, std::unique_ptr<ThreadDelegate> delegate);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() override;

  bool Start();
  // True when the platform thread was created.
  bool StartWithOptions(Options options);
  // Waits until the thread runs its loop; false for a thread never started.
  bool WaitUntilThreadStarted() const;
  void StopSoon();
  void Stop();

  // Null before the first start.
  RefPtr<SingleThreadTaskRunner> GetTaskRunner() const;
  // The thread's id; waits until the thread has stored it.
  uint32_t GetThreadId() const;
  const std::string& thread_name() const { return name_; }
  bool IsRunning() const { return state_.load() == kRunning; }

 protected:
  // On the new thread, before the start event and after the loop.
  virtual void Init() {}
  virtual void Run(RunLoop* run_loop);
  virtual void CleanUp() {}

 private:
  enum State : int32_t {
    kNotStarted = 0,
    kRunning = 1,
    kStopping = 2,
    kStopped = 3
  };

  // ThreadEntryDelegate:
  void RunThreadBody() override;

  // Logs, once, why a stop has waited long for the thread to end.
  void ReportSlowStop(TimeDelta waited);

  bool joinable_ = true;
  std::atomic<int32_t> state_{kNotStarted};
  PlatformThreadHandle handle_ = nullptr;
  Lock thread_lock_;
  std::atomic<uint32_t> id_{0};
  mutable WaitableEvent id_event_;
  // Held while the thread lets go of its delegate and while a slow stop
  // reports the delegate's state.
  Lock delegate_lock_;
  std::unique_ptr<ThreadDelegate> delegate_;
  RunLoop* run_loop_ = nullptr;
  const std::string name_;
  mutable WaitableEvent start_event_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_H_
