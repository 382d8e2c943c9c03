// How punctual the task-running machinery is: how late timers fire for
// delays from 1 ms to 100 ms, and how long a task posted from another thread
// waits before a sleeping pump runs it (default pump and I/O pump).
//
// Each benchmark reports the distribution of its samples in microseconds
// (p50, p90, p99, max) as counters.

#include <algorithm>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/timer/timer.h"
#include "benchmark/benchmark.h"

namespace base {
namespace {

void ReportDistribution(benchmark::State& state,
                        std::vector<double> samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  auto at = [&](double fraction) {
    const size_t index = std::min(
        samples_us.size() - 1,
        static_cast<size_t>(fraction * static_cast<double>(samples_us.size())));
    return samples_us[index];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p90_us"] = at(0.90);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = samples_us.back();
}

// Lateness of a one-shot timer: when its task ran, minus when it was due.
void BM_TimerLateness(benchmark::State& state) {
  const TimeDelta delay = TimeDelta::FromMilliseconds(state.range(0));
  SingleThreadExecutor executor(MessagePumpType::kDefault);
  std::vector<double> lateness_us;
  for (auto _ : state) {
    OneShotTaskTimer timer;
    RunLoop loop;
    TimeTicks fired;
    const TimeTicks due = TimeTicksNow() + delay;
    timer.Start(FROM_HERE, delay,
                BindOnce(
                    [](TimeTicks* fired, RunLoop* loop) {
                      *fired = TimeTicksNow();
                      loop->Quit();
                    },
                    &fired, &loop));
    loop.Run();
    lateness_us.push_back(static_cast<double>((fired - due).InMicroseconds()));
  }
  ReportDistribution(state, std::move(lateness_us));
}
BENCHMARK(BM_TimerLateness)
    ->Arg(1)
    ->Arg(2)
    ->Arg(5)
    ->Arg(10)
    ->Arg(16)
    ->Arg(50)
    ->Arg(100)
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

// From the post on this thread to the start of the task on a thread whose
// pump was asleep.
void BM_CrossThreadWakeUpLatency(benchmark::State& state) {
  Thread thread("wake-up target");
  Thread::Options options;
  options.message_pump_type = static_cast<MessagePumpType>(state.range(0));
  thread.StartWithOptions(std::move(options));
  thread.WaitUntilThreadStarted();
  RefPtr<SingleThreadTaskRunner> runner = thread.GetTaskRunner();

  std::vector<double> latency_us;
  WaitableEvent ran(WaitableEvent::ResetPolicy::kAutomatic,
                    WaitableEvent::InitialState::kNotSignaled);
  for (auto _ : state) {
    state.PauseTiming();
    // Let the target go back to sleep.
    SleepForDuration(TimeDelta::FromMilliseconds(3));
    state.ResumeTiming();
    TimeTicks started;
    const TimeTicks posted = TimeTicksNow();
    runner->PostTask(FROM_HERE, BindOnce(
                                    [](TimeTicks* started, WaitableEvent* ran) {
                                      *started = TimeTicksNow();
                                      ran->Signal();
                                    },
                                    &started, &ran));
    ran.Wait();
    latency_us.push_back(
        static_cast<double>((started - posted).InMicroseconds()));
  }
  thread.Stop();
  ReportDistribution(state, std::move(latency_us));
}
BENCHMARK(BM_CrossThreadWakeUpLatency)
    ->Arg(static_cast<int>(MessagePumpType::kDefault))
    ->Arg(static_cast<int>(MessagePumpType::kIo))
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace base
