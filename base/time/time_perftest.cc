// The clocks sit on the path of every posted task and timer.

#include "base/time/time.h"

#include "benchmark/benchmark.h"

namespace base {
namespace {

void BM_TimeTicksNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TimeTicksNow());
}
BENCHMARK(BM_TimeTicksNow);

void BM_TimeNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TimeNow());
}
BENCHMARK(BM_TimeNow);

void BM_ThreadTicksNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ThreadTicksNow());
}
BENCHMARK(BM_ThreadTicksNow);

}  // namespace
}  // namespace base
