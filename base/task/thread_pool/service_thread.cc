/*
 * Runs a dedicated thread that executes closures posted to its single-thread runner in run-time
 * order. Posts push entries onto a heap under a lock and signal an auto-reset event only when the
 * new entry becomes the earliest. The loop pops ripe entries and runs them outside the lock;
 * otherwise it sleeps until the earliest run time or a signal. Start enables posting before it
 * creates the thread, and Stop sets the quit flag, joins the thread and destroys the leftover
 * entries.
 */
#include "base/task/thread_pool/service_thread.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/sequence_token.h"

namespace base::internal {

class ServiceThread::Runner : public SingleThreadTaskRunner {
 public:
  Runner() { wake_up_.declare_only_used_while_idle(); }

  bool PostDelayedTask(const Location& from_here, OnceClosure task,
                       TimeDelta delay) override {
    // A zero or negative delay maps to null TimeTicks, which sorts before any real time, so such
    // tasks run ahead of every delayed one.
    const TimeTicks run_time =
        delay.is_positive() ? TimeTicksNow() + delay : TimeTicks();
    bool wake = false;
    {
      AutoLock lock(lock_);
      if (!accepting_) return false;
      // The loop needs waking only when its current wait may now be too long: the heap was empty,
      // or the new entry is the earliest.
      wake = heap_.empty() || run_time < heap_.front().run_time;
      heap_.push_back(
          {run_time, next_sequence_num_++, from_here, std::move(task)});
      // Later is a greater-than comparison, so the heap keeps the earliest run time, then the
      // lowest sequence number, at front().
      std::push_heap(heap_.begin(), heap_.end(), &Later);
    }
    if (wake) wake_up_.Signal();
    return true;
  }

  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  TimeDelta delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }

  bool RunsTasksInCurrentSequence() const override {
    return thread_id_.load(std::memory_order_acquire) == GetCallingThreadId();
  }

  void SetAccepting(bool accepting) {
    AutoLock lock(lock_);
    accepting_ = accepting;
  }

  // Runs on the service thread until Quit().
  void RunLoop() {
    thread_id_.store(GetCallingThreadId(), std::memory_order_release);
    const SequenceToken token = SequenceToken::Create();
    while (true) {
      OnceClosure task;
      TimeDelta wait = TimeDelta::Max();
      {
        AutoLock lock(lock_);
        if (quit_) break;
        if (!heap_.empty()) {
          const TimeTicks now = TimeTicksNow();
          if (heap_.front().run_time <= now) {
            std::pop_heap(heap_.begin(), heap_.end(), &Later);
            task = std::move(heap_.back().task);
            heap_.pop_back();
          } else {
            wait = heap_.front().run_time - now;
          }
        }
      }
      if (task) {
        TaskScope scope(token, /*is_single_threaded=*/true);
        std::move(task).Run();
        continue;
      }
      // A signal that arrives while a task runs stays set until consumed, so this wait returns at
      // once and rechecks the heap.
      wake_up_.TimedWait(wait);
    }
    thread_id_.store(0, std::memory_order_release);
  }

  void Quit() {
    {
      AutoLock lock(lock_);
      quit_ = true;
      accepting_ = false;
    }
    wake_up_.Signal();
  }

  // Destroys the waiting tasks here, outside the lock.
  void DropPendingTasks() {
    // Swapping under the lock lets the closures be destroyed when `dropped` leaves scope, with
    // lock_ already released.
    std::vector<Entry> dropped;
    {
      AutoLock lock(lock_);
      dropped.swap(heap_);
    }
  }

 private:
  struct Entry {
    TimeTicks run_time;
    uint64_t sequence_num;
    Location posted_from;
    OnceClosure task;
  };

  ~Runner() override = default;

  static bool Later(const Entry& a, const Entry& b) {
    if (a.run_time != b.run_time) return a.run_time > b.run_time;
    return a.sequence_num > b.sequence_num;
  }

  Lock lock_;
  std::vector<Entry> heap_;
  uint64_t next_sequence_num_ = 0;
  bool accepting_ = false;
  bool quit_ = false;
  std::atomic<uint32_t> thread_id_{0};
  WaitableEvent wake_up_{WaitableEvent::ResetPolicy::kAutomatic,
                         WaitableEvent::InitialState::kNotSignaled};
};

ServiceThread::ServiceThread(std::string name)
    : name_(std::move(name)), runner_(MakeRefCounted<Runner>()) {}

ServiceThread::~ServiceThread() { Stop(); }

bool ServiceThread::Start() {
  CHECK(!thread_handle_);
  // Accepting is turned on before the thread exists, so posts made meanwhile queue up and run once
  // the loop starts.
  runner_->SetAccepting(true);
  if (!CreatePlatformThread(0, this, &thread_handle_)) {
    thread_handle_ = nullptr;
    runner_->SetAccepting(false);
    return false;
  }
  return true;
}

void ServiceThread::Stop() {
  if (!thread_handle_) {
    runner_->SetAccepting(false);
    runner_->DropPendingTasks();
    return;
  }
  runner_->Quit();
  Join(std::exchange(thread_handle_, nullptr));
  runner_->DropPendingTasks();
}

RefPtr<SingleThreadTaskRunner> ServiceThread::task_runner() const {
  return runner_;
}

void ServiceThread::RunThreadBody() {
  SetCallingThreadName(name_);
  SingleThreadTaskRunner::CurrentDefaultHandle handle(runner_);
  runner_->RunLoop();
}

}  // namespace base::internal
