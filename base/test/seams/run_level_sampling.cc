/*
 * Counts live ScopedAlwaysSampleForTesting objects in an atomic. SampleEveryActiveInterval is true
 * while any of them exists, so scopes that nest or overlap on any threads keep it on until the
 * last one ends.
 */
#include "base/test/seams/run_level_sampling.h"

#include <atomic>

#include "base/task/sequence_manager/run_level_tracker.h"

namespace base::sequence_manager::internal {
namespace {

std::atomic<int> g_always_sample_count{0};

}  // namespace

ScopedAlwaysSampleForTesting::ScopedAlwaysSampleForTesting() {
  g_always_sample_count.fetch_add(1);
}

ScopedAlwaysSampleForTesting::~ScopedAlwaysSampleForTesting() {
  g_always_sample_count.fetch_sub(1);
}

bool SampleEveryActiveInterval() { return g_always_sample_count.load() > 0; }

}  // namespace base::sequence_manager::internal
