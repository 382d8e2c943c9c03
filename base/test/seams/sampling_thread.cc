/*
 * Keeps the sampling thread's idle-shutdown delay in microseconds, a minute by default, which
 * tests may replace. It also counts the thread's starts so that tests can read them back.
 */
#include "base/test/seams/sampling_thread.h"

#include <atomic>
#include <cstdint>

#include "base/profiler/stack_sampling_profiler.h"

namespace base {
namespace {

constexpr int64_t kShippedDelayUs = 60 * 1000 * 1000;

std::atomic<int64_t> g_idle_shutdown_delay_us{kShippedDelayUs};
std::atomic<int> g_starts{0};

}  // namespace

void SetSamplingThreadIdleShutdownDelayForTesting(TimeDelta delay) {
  // Stored as whole microseconds, so any finer part of `delay` is dropped.
  g_idle_shutdown_delay_us.store(delay.InMicroseconds());
}

int SamplingThreadStartsForTesting() { return g_starts.load(); }

namespace internal {

TimeDelta GetSamplingThreadIdleShutdownDelay() {
  return TimeDelta::FromMicroseconds(g_idle_shutdown_delay_us.load());
}

void OnSamplingThreadStarted() { g_starts.fetch_add(1); }

}  // namespace internal
}  // namespace base
