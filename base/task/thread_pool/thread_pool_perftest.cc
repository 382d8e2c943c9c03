// Throughput and post-to-run latency of the thread pool, against the
// platform's own thread pool (SubmitThreadpoolWork) in the same run.
//
//   Throughput/<posters>: 1,000,000 small tasks posted from 1 or 8 threads;
//   items_per_second is the figure of merit.
//   Latency: one task at a time, post to start of run; the median in µs.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/system/sys_info.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/threading/thread_restrictions.h"
#include "base/time/time.h"
#include "benchmark/benchmark.h"

namespace base {
namespace {

// Posts per measured iteration of each throughput benchmark; with 1 or 8 posters it divides
// evenly, so 8 threads post 125,000 each.
constexpr int kTotalTasks = 1000000;
// Tasks timed one after another in each latency iteration; the median is taken over these samples.
constexpr int kLatencySamples = 2000;

// Foreground worker count given to the pool: one less than the processor count, but never under 3,
// so 8 processors give 7 and 2 processors give 3.
size_t ForegroundThreads() {
  return static_cast<size_t>(std::max(3, GetNumberOfProcessors() - 1));
}

// Counts finished tasks and signals when the last one is done.
struct Completion {
  explicit Completion(int expected) : remaining(expected) {}
  void Done() {
    // fetch_sub returns the value before the decrement, so only the call that takes it from 1 to 0
    // signals; acq_rel makes every earlier task's writes visible to the thread woken by the event.
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) all.Signal();
  }
  std::atomic<int> remaining;
  WaitableEvent all;
};

// Runs `post(i)` for kTotalTasks values of i split over `posters` threads.
template <typename PostFn>
void PostFromThreads(int posters, PostFn post) {
  std::vector<std::thread> threads;
  const int per_thread = kTotalTasks / posters;
  for (int t = 0; t < posters; ++t) {
    // Each thread refers to the caller's `post`, which stays valid because every thread is joined
    // before this function returns.
    threads.emplace_back([&post, per_thread] {
      for (int i = 0; i < per_thread; ++i) post();
    });
  }
  // After the joins every post has been made, though tasks may still be running when the caller
  // starts waiting.
  for (std::thread& thread : threads) thread.join();
}

// Sorts a copy; for an even size it returns the upper middle element, index 1000 of 2000 samples.
// The vector must not be empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class PoolFixture {
 public:
  // Created outside the timed loop, so pool start-up and teardown are not part of the measured
  // time.
  PoolFixture() : pool_(std::make_unique<ThreadPoolImpl>("")) {
    pool_->Start(ThreadPoolInitParams(ForegroundThreads()), nullptr);
  }
  ~PoolFixture() {
    pool_->FlushForTesting();
    pool_->JoinForTesting();
  }
  ThreadPoolImpl* pool() { return pool_.get(); }

 private:
  std::unique_ptr<ThreadPoolImpl> pool_;
};

void BM_PoolThroughput(benchmark::State& state) {
  PoolFixture fixture;
  const int posters = static_cast<int>(state.range(0));
  // Lets this thread block on WaitableEvent, which the waits below need.
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow;
  for (auto _ : state) {
    // Exactly the number of posts PostFromThreads makes: the rounded-down per-thread share times
    // the poster count.
    Completion completion(kTotalTasks / posters * posters);
    PostFromThreads(posters, [&] {
      fixture.pool()->PostDelayedTask(
          FROM_HERE, TaskTraits(),
          BindOnce([](Completion* c) { c->Done(); }, &completion), TimeDelta());
    });
    // An iteration ends only when the last task has run, so its time covers both posting and
    // running all tasks.
    completion.all.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kTotalTasks);
}
BENCHMARK(BM_PoolThroughput)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Runs once per SubmitThreadpoolWork on the iteration's work object; `context` is that iteration's
// Completion.
void CALLBACK PlatformWorkCallback(PTP_CALLBACK_INSTANCE, void* context,
                                   PTP_WORK) {
  static_cast<Completion*>(context)->Done();
}

void BM_PlatformThroughput(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow;
  for (auto _ : state) {
    Completion completion(kTotalTasks / posters * posters);
    // One work object per iteration, submitted a million times; each submission runs the callback
    // once.
    PTP_WORK work =
        ::CreateThreadpoolWork(&PlatformWorkCallback, &completion, nullptr);
    PostFromThreads(posters, [work] { ::SubmitThreadpoolWork(work); });
    // Done() may signal while callbacks are still returning, and `completion` lives on this
    // iteration's stack, so outstanding callbacks are waited for before the work object is closed.
    completion.all.Wait();
    ::WaitForThreadpoolWorkCallbacks(work, FALSE);
    ::CloseThreadpoolWork(work);
  }
  state.SetItemsProcessed(state.iterations() * kTotalTasks);
}
BENCHMARK(BM_PlatformThroughput)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The poster writes `posted`, the task writes `started` and then signals `ran`; waiting on `ran`
// orders the read of both after both writes.
struct LatencyProbe {
  TimeTicks posted;
  TimeTicks started;
  // Auto-reset, so each Wait consumes one Signal and one probe serves every sample.
  WaitableEvent ran{WaitableEvent::ResetPolicy::kAutomatic};
};

void BM_PoolLatency(benchmark::State& state) {
  PoolFixture fixture;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow;
  std::vector<double> samples;
  LatencyProbe probe;
  for (auto _ : state) {
    // Only the last iteration's samples reach the median; the benchmark runs a single iteration.
    samples.clear();
    for (int i = 0; i < kLatencySamples; ++i) {
      // Read just before posting, so a sample spans the post, a worker waking and the task
      // starting.
      probe.posted = TimeTicksNow();
      fixture.pool()->PostDelayedTask(FROM_HERE, TaskTraits(),
                                      BindOnce(
                                          [](LatencyProbe* p) {
                                            p->started = TimeTicksNow();
                                            p->ran.Signal();
                                          },
                                          &probe),
                                      TimeDelta());
      probe.ran.Wait();
      samples.push_back(
          static_cast<double>((probe.started - probe.posted).InMicroseconds()));
    }
  }
  // The wall time reported covers all 2000 round trips; this counter gives the per-task figure.
  state.counters["median_us"] = Median(samples);
}
BENCHMARK(BM_PoolLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

void CALLBACK PlatformLatencyCallback(PTP_CALLBACK_INSTANCE, void* context,
                                      PTP_WORK) {
  auto* probe = static_cast<LatencyProbe*>(context);
  probe->started = TimeTicksNow();
  probe->ran.Signal();
}

void BM_PlatformLatency(benchmark::State& state) {
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow;
  std::vector<double> samples;
  LatencyProbe probe;
  // One work object serves every sample, submitted once per sample.
  PTP_WORK work =
      ::CreateThreadpoolWork(&PlatformLatencyCallback, &probe, nullptr);
  for (auto _ : state) {
    samples.clear();
    for (int i = 0; i < kLatencySamples; ++i) {
      probe.posted = TimeTicksNow();
      ::SubmitThreadpoolWork(work);
      probe.ran.Wait();
      samples.push_back(
          static_cast<double>((probe.started - probe.posted).InMicroseconds()));
    }
  }
  ::WaitForThreadpoolWorkCallbacks(work, FALSE);
  ::CloseThreadpoolWork(work);
  state.counters["median_us"] = Median(samples);
}
BENCHMARK(BM_PlatformLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace base
