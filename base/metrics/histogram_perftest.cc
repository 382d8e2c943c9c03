// The cost of recording one sample into a hot histogram, against the
// physical floor of one relaxed atomic increment of a shared counter, from
// one and from eight threads.

#include <atomic>
#include <cstdint>

#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "benchmark/benchmark.h"

namespace {

std::atomic<int64_t> g_counter{0};

void BM_RelaxedIncrementFloor(benchmark::State& state) {
  for (auto _ : state) {
    g_counter.fetch_add(1, std::memory_order_relaxed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelaxedIncrementFloor)->Threads(1)->Threads(8)->UseRealTime();

// What the three counters of a histogram sample (its bucket, the sum and
// the sample count) cost at the least.
struct ThreeCounters {
  std::atomic<int32_t> bucket{0};
  std::atomic<int64_t> sum{0};
  std::atomic<int32_t> count{0};
};
ThreeCounters g_three;

void BM_ThreeRelaxedIncrements(benchmark::State& state) {
  for (auto _ : state) {
    g_three.bucket.fetch_add(1, std::memory_order_relaxed);
    g_three.sum.fetch_add(5, std::memory_order_relaxed);
    g_three.count.fetch_add(1, std::memory_order_relaxed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreeRelaxedIncrements)->Threads(1)->Threads(8)->UseRealTime();

base::HistogramBase* HotHistogram() {
  static base::HistogramBase* const histogram = [] {
    base::HistogramBase* made = base::Histogram::FactoryGet(
        "Perf.HotHistogram", 1, 1000000, 100, base::HistogramBase::kUmaFlag);
    // Two buckets mount the counts array: the steady state of a histogram
    // in use.
    made->Add(1);
    made->Add(1000);
    return made;
  }();
  return histogram;
}

void BM_HistogramAdd(benchmark::State& state) {
  base::HistogramBase* histogram = HotHistogram();
  int32_t value = 1 + state.thread_index();
  for (auto _ : state) {
    histogram->Add(value);
    // Walks values over many buckets without a division.
    value = (value * 5 + 3) & 0xFFFFF;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramAdd)->Threads(1)->Threads(8)->UseRealTime();

void BM_HistogramAddOneBucket(benchmark::State& state) {
  base::HistogramBase* histogram = HotHistogram();
  for (auto _ : state) {
    histogram->Add(250);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramAddOneBucket)->Threads(1)->Threads(8)->UseRealTime();

void BM_SparseHistogramAdd(benchmark::State& state) {
  base::HistogramBase* histogram = base::SparseHistogram::GetOrCreate(
      "Perf.HotSparseHistogram", base::HistogramBase::kUmaFlag);
  int32_t value = state.thread_index();
  for (auto _ : state) {
    histogram->Add(value);
    value = (value + 1) & 63;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SparseHistogramAdd)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
