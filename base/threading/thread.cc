/*
 * Start builds, if none was given, an executor wrapping a sequence manager with a default queue,
 * then creates the platform thread, whose RunThreadBody publishes its id, binds the executor, runs
 * Init, a RunLoop and CleanUp, and finally destroys the executor on that thread. StopSoon moves
 * the state from running to stopping once and posts a quit-when-idle task; Stop also joins,
 * logging the executor's work state if the join outlasts kSlowStop. Two events let other threads
 * wait for the id and for the start; thread_lock_ keeps creation and joining apart, and
 * delegate_lock_ guards the executor's hand-off against the slow-stop report.
 */
#include "base/threading/thread.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/run_loop.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/thread_controller_impl.h"
#include "base/threading/thread_restrictions.h"

namespace base {

namespace {

// A stop that has waited this long for its thread is reported once, with
// what the thread's executor knows of its work, and then waits on.
constexpr TimeDelta kSlowStop = TimeDelta::FromSeconds(5);

using sequence_manager::SequenceManagerSettings;
using sequence_manager::internal::SequenceManagerImpl;
using sequence_manager::internal::TaskQueueImpl;
using sequence_manager::internal::ThreadControllerImpl;

// The executor of a Thread: a sequence manager made on the owning thread
// and bound, with its pump, on the new one.
class SequenceManagerThreadDelegate : public ThreadDelegate {
 public:
  // The manager is made unbound here, on the owning thread; the pump is made and bound later by
  // BindToCurrentThread on the new thread.
  SequenceManagerThreadDelegate(
      MessagePumpType type,
      OnceCallback<std::unique_ptr<MessagePump>()> make_pump,
      std::unique_ptr<SequenceManagerSettings> settings)
      : make_pump_(std::move(make_pump)) {
    SequenceManagerSettings effective;
    // Caller-given settings win entirely and `type` is ignored; otherwise only the pump type is
    // filled into default settings.
    if (settings) {
      effective = *settings;
    } else {
      effective.message_pump_type = static_cast<int32_t>(type);
    }
    std::unique_ptr<ThreadControllerImpl> controller =
        ThreadControllerImpl::Create(effective);
    // Raw pointer taken before ownership moves into the manager, for DescribeWorkState.
    controller_ = controller.get();
    sequence_manager_ =
        SequenceManagerImpl::CreateUnbound(std::move(controller), effective);
    default_task_queue_ = sequence_manager_->CreateTaskQueue(
        sequence_manager::DefaultTaskQueueSpec());
    // The default queue's runner becomes the manager's default, which GetDefaultTaskRunner returns
    // unless it is replaced.
    sequence_manager_->SetDefaultTaskRunner(default_task_queue_->task_runner());
  }

  ~SequenceManagerThreadDelegate() override {
    // The queue handle is released before the manager that owns the queue.
    default_task_queue_.reset();
    sequence_manager_.reset();
  }

  RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() override {
    // Someone may have replaced the default queue's runner.
    return sequence_manager_->GetDefaultTaskRunner();
  }

  void BindToCurrentThread() override {
    // make_pump_ is consumed by the first bind, so a second bind fails this check.
    CHECK(!make_pump_.is_null()) << "no way to make the thread's pump";
    sequence_manager_->BindToMessagePump(std::move(make_pump_).Run());
  }

  std::string DescribeWorkState() override {
    // Only atomics and the queue's own lock: safe while the thread runs.
    return "wake-up gate: " + controller_->DescribeWakeUpState() +
           "; default queue: " +
           static_cast<TaskQueueImpl*>(default_task_queue_.get())
               ->DescribeCrossThreadState();
  }

 private:
  ThreadControllerImpl* controller_ = nullptr;  // Owned by the manager.
  std::unique_ptr<SequenceManagerImpl> sequence_manager_;
  sequence_manager::TaskQueueHandle default_task_queue_;
  OnceCallback<std::unique_ptr<MessagePump>()> make_pump_;
};

}  // namespace

Thread::Options::Options() = default;

Thread::Options::Options(Options&& other) noexcept
    : message_pump_type(other.message_pump_type),
      message_pump_factory(std::move(other.message_pump_factory)),
      stack_size(other.stack_size),
      thread_type(other.thread_type),
      joinable(other.joinable),
      sequence_manager_settings(std::move(other.sequence_manager_settings)) {
  // Marks the source so StartWithOptions refuses it.
  other.moved_from = true;
}

Thread::Options& Thread::Options::operator=(Options&& other) noexcept {
  if (this != &other) {
    message_pump_type = other.message_pump_type;
    message_pump_factory = std::move(other.message_pump_factory);
    stack_size = other.stack_size;
    thread_type = other.thread_type;
    joinable = other.joinable;
    sequence_manager_settings = std::move(other.sequence_manager_settings);
    // An assigned-to object is usable again even if it had been moved from.
    moved_from = false;
    other.moved_from = true;
  }
  return *this;
}

Thread::Options::~Options() = default;

Thread::Thread(const std::string& name) : Thread(name, nullptr) {}

Thread::Thread(const std::string& name,
               std::unique_ptr<ThreadDelegate> delegate)
    : id_event_(WaitableEvent::ResetPolicy::kManual,
                WaitableEvent::InitialState::kNotSignaled),
      delegate_(std::move(delegate)),
      name_(name),
      start_event_(WaitableEvent::ResetPolicy::kManual,
                   WaitableEvent::InitialState::kNotSignaled) {}

Thread::~Thread() { Stop(); }

bool Thread::Start() { return StartWithOptions(Options()); }

bool Thread::StartWithOptions(Options options) {
  // Moved-from options have lost their factory and settings.
  CHECK(!options.moved_from) << "starting with moved-from options";
  // Cleared so that on a restart GetThreadId waits for the new thread's id.
  id_event_.Reset();
  id_.store(0);

  // Only a missing executor is made from these options; one passed to the constructor is used as
  // is, and the pump type, factory and settings are ignored.
  if (!delegate_) {
    OnceCallback<std::unique_ptr<MessagePump>()> make_pump;
    MessagePumpType type = options.message_pump_type;
    if (!options.message_pump_factory.is_null()) {
      // A factory overrides message_pump_type and makes the pump custom.
      type = MessagePumpType::kCustom;
      make_pump = std::move(options.message_pump_factory);
    } else {
      make_pump = BindOnce(&CreateMessagePump, type);
    }
    delegate_ = std::make_unique<SequenceManagerThreadDelegate>(
        type, std::move(make_pump),
        std::move(options.sequence_manager_settings));
  }

  start_event_.Reset();
  // Set before the thread exists, so a StopSoon right after Start finds it running.
  state_.store(kRunning);

  bool created;
  {
    // Stop takes the same lock, so it cannot join while handle_ is being written.
    AutoLock hold(thread_lock_);
    created = options.joinable
                  ? CreatePlatformThread(options.stack_size, this, &handle_,
                                         options.thread_type)
                  : CreateNonJoinableThreadWithType(options.stack_size, this,
                                                    options.thread_type);
  }
  if (!created) return false;
  joinable_ = options.joinable;
  return true;
}

bool Thread::WaitUntilThreadStarted() const {
  // Without an executor nothing will signal the start event.
  if (!delegate_) return false;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
  start_event_.Wait(FROM_HERE);
  return true;
}

void Thread::StopSoon() {
  int32_t expected = kRunning;
  // Only the first caller that finds kRunning posts the quit; later calls and never-started
  // threads return here.
  if (!state_.compare_exchange_strong(expected, kStopping)) return;
  // Everything ready before this task reaches the end of the queue runs
  // first.
  delegate_->GetDefaultTaskRunner()->PostTask(
      FROM_HERE,
      BindOnce([](Thread* thread) { thread->run_loop_->QuitWhenIdle(); },
               this));
}

void Thread::Stop() {
  AutoLock hold(thread_lock_);
  StopSoon();
  // Non-joinable and never-started threads have no handle and are not joined.
  if (!handle_) return;
  // Waits up to kSlowStop (5 s), reports once, then joins with no limit.
  if (!JoinWithin(handle_, kSlowStop)) {
    ReportSlowStop(kSlowStop);
    Join(handle_);
  }
  handle_ = nullptr;
  // kStopped only after the join; IsRunning has been false since StopSoon set kStopping.
  state_.store(kStopped);
}

void Thread::ReportSlowStop(TimeDelta waited) {
  std::string state;
  {
    // The thread moves delegate_ out under this lock, so the report sees either the live executor
    // or null.
    AutoLock hold(delegate_lock_);
    state = delegate_ ? delegate_->DescribeWorkState()
                      : std::string("executor already gone");
  }
  LOG(ERROR) << "stopping thread \"" << name_ << "\" (" << id_.load()
             << ") has waited " << waited.InSeconds() << " s for it to end; "
             << state;
}

RefPtr<SingleThreadTaskRunner> Thread::GetTaskRunner() const {
  return delegate_ ? delegate_->GetDefaultTaskRunner() : nullptr;
}

uint32_t Thread::GetThreadId() const {
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
  // Blocks until RunThreadBody signals; id_ reads 0 until then.
  id_event_.Wait(FROM_HERE);
  return id_.load();
}

void Thread::Run(RunLoop* run_loop) { run_loop->Run(FROM_HERE); }

void Thread::RunThreadBody() {
  SetCallingThreadName(name_);
  // Stored before signalling, so waiters in GetThreadId read the real id.
  id_.store(GetCallingThreadId());
  id_event_.Signal();

  // The pump is made here, and the thread's current defaults installed.
  delegate_->BindToCurrentThread();
  // start_event_ follows Init, so WaitUntilThreadStarted returns only after Init has finished.
  Init();
  start_event_.Signal();

  {
    RunLoop run_loop;
    // Published for the quit task StopSoon posts, which runs on this thread.
    run_loop_ = &run_loop;
    Run(&run_loop);
    CleanUp();
    // The executor is destroyed on its own thread, outside the lock: its
    // tasks' destructors may do anything.
    std::unique_ptr<ThreadDelegate> ending;
    {
      AutoLock hold(delegate_lock_);
      ending = std::move(delegate_);
    }
    ending.reset();
    // Cleared before the RunLoop it points to leaves scope.
    run_loop_ = nullptr;
  }
}

}  // namespace base
