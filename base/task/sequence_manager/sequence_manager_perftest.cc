// Posting and running 1,000,000 immediate tasks on one sequence, from one
// and from four posting threads: the sequence manager against the system's
// thread-pool work objects and against a plain mutex-and-condition-variable
// queue. Every variant does the same work per task: count it. The sequence
// manager and the plain queue both carry a OnceClosure bound to two pointers
// per task and stop when the task that counts the last one asks them to; the
// work objects carry only a function pointer (they have no per-submit
// payload) and stop when the pool has drained them. Each figure is the
// median of several single-iteration repetitions.

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/lock.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/thread_controller_for_testing.h"
#include "benchmark/benchmark.h"

namespace base::sequence_manager::internal {
namespace {

constexpr int kTasks = 1'000'000;

// Starts `posters` threads that each run post(count) and joins them on
// destruction.
class Posters {
 public:
  template <typename Post>
  Posters(int posters, Post post) {
    for (int i = 0; i < posters; ++i) {
      threads_.emplace_back([post, posters] { post(kTasks / posters); });
    }
  }
  ~Posters() {
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::vector<std::thread> threads_;
};

void CountTask(std::atomic<int>* ran, ThreadControllerForTesting* controller) {
  if (ran->fetch_add(1, std::memory_order_relaxed) + 1 == kTasks) {
    controller->Quit();
  }
}

void BM_SequenceManager(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    SequenceManagerSettings settings;
    auto owned = std::make_unique<ThreadControllerForTesting>(settings.clock);
    ThreadControllerForTesting* controller = owned.get();
    auto manager =
        SequenceManagerImpl::CreateUnbound(std::move(owned), settings);
    manager->BindToCurrentThread();
    TaskQueueHandle queue = manager->CreateTaskQueue(DefaultTaskQueueSpec());
    manager->SetDefaultTaskQueue(queue.get());
    controller->Bind();
    RefPtr<SingleThreadTaskRunner> runner = queue->task_runner();
    std::atomic<int> ran{0};
    state.ResumeTiming();
    {
      Posters threads(posters, [&](int count) {
        for (int i = 0; i < count; ++i) {
          runner->PostTask(FROM_HERE, BindOnce(&CountTask, &ran, controller));
        }
      });
      controller->Run();
    }
    state.PauseTiming();
    queue.reset();
    manager.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void CALLBACK CountWork(PTP_CALLBACK_INSTANCE, void* context, PTP_WORK) {
  static_cast<std::atomic<int>*>(context)->fetch_add(1,
                                                     std::memory_order_relaxed);
}

void BM_ThreadpoolWork(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<int> ran{0};
    PTP_WORK work = ::CreateThreadpoolWork(&CountWork, &ran, nullptr);
    {
      Posters threads(posters, [&](int count) {
        for (int i = 0; i < count; ++i) ::SubmitThreadpoolWork(work);
      });
    }
    ::WaitForThreadpoolWorkCallbacks(work, FALSE);
    ::CloseThreadpoolWork(work);
    if (ran.load() != kTasks) state.SkipWithError("lost work items");
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

// The plain queue: one deque under one mutex, a condition variable to wake
// the consumer.
class MutexQueue {
 public:
  void Push(OnceClosure task) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }
  void Run() {
    while (!quit_) {
      OnceClosure task;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        ready_.wait(hold, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      std::move(task).Run();
    }
  }
  // Called by a task, on the consuming thread.
  void Quit() { quit_ = true; }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<OnceClosure> tasks_;
  bool quit_ = false;
};

void CountPlain(std::atomic<int>* ran, MutexQueue* queue) {
  if (ran->fetch_add(1, std::memory_order_relaxed) + 1 == kTasks) {
    queue->Quit();
  }
}

void BM_MutexConditionQueue(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  for (auto _ : state) {
    MutexQueue queue;
    std::atomic<int> ran{0};
    {
      Posters threads(posters, [&](int count) {
        for (int i = 0; i < count; ++i) {
          queue.Push(BindOnce(&CountPlain, &ran, &queue));
        }
      });
      queue.Run();
    }
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

// What one uncontended acquire and release of each lock costs: every post
// to a task queue takes the queue's lock once, every push to the plain queue
// takes its mutex once.
void BM_LockAcquireRelease(benchmark::State& state) {
  Lock lock;
  for (auto _ : state) {
    AutoLock hold(lock);
    benchmark::ClobberMemory();
  }
}

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    std::lock_guard<std::mutex> hold(mutex);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_LockAcquireRelease);
BENCHMARK(BM_MutexLockUnlock);
BENCHMARK(BM_SequenceManager)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ThreadpoolWork)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MutexConditionQueue)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace base::sequence_manager::internal
