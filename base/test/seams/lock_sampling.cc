/*
 * Keeps the lock-sampling probability and an optional reporter in atomics that tests may change at
 * any time. The probability starts at kLockSamplingProbability. OnLockSampleFlushed passes a
 * sample on only while a reporter is set, and does nothing otherwise.
 */
#include "base/test/seams/lock_sampling.h"

#include <atomic>

namespace base::internal {
namespace {

constinit std::atomic<double> g_probability{kLockSamplingProbability};
constinit std::atomic<LockSampleReporter> g_reporter{nullptr};

}  // namespace

void SetLockSampleReporterForTesting(LockSampleReporter reporter) {
  g_reporter.store(reporter);
}

void SetLockSamplingProbabilityForTesting(double probability) {
  g_probability.store(probability);
}

double GetLockSamplingProbability() { return g_probability.load(); }

void OnLockSampleFlushed(LockKind kind, const std::string& histogram_name,
                         uint64_t microseconds) {
  if (LockSampleReporter reporter = g_reporter.load()) {
    reporter(kind, histogram_name, microseconds);
  }
}

}  // namespace base::internal
