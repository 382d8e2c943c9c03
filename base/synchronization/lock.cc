/*
 * Times a sampled share of contended Lock acquisitions on the one registered sampling thread and
 * reports them to per-kind histograms. AcquireContended asks ShouldSampleContendedAcquisition,
 * times the blocking acquire, and stores the wait through AddLockSample into one of two rings.
 * FlushLockSamples later drains both rings through ReportSample. The shared thread id decides
 * which thread may sample, and the flushing flag keeps acquisitions made during a flush from being
 * timed.
 */
#include "base/synchronization/lock.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "base/check.h"
#include "base/metrics/histogram.h"
#include "base/rand_util.h"
#include "base/synchronization/lock_sampling.h"
#include "base/threading/thread_registry.h"
#include "base/time/time.h"

namespace base {

namespace {

// The process-wide sample record. Only the sampling thread creates and
// touches it, so apart from the thread id nothing in it is shared.
struct LockSamples {
  internal::LockSampleRing rings[2] = {};
  MetricsSubSampler sub_sampler;
  bool flushing = false;
  std::string histogram_names[2];
  HistogramBase* histograms[2] = {};
};

constinit std::atomic<uint32_t> g_sampling_thread_id{0};

LockSamples& GetLockSamples() {
  // Allocated once and never deleted, so it stays usable while the process exits.
  static LockSamples* const samples = new LockSamples();
  return *samples;
}

bool IsSamplingThread() {
  const uint32_t id = g_sampling_thread_id.load(std::memory_order_relaxed);
  // Zero means no thread has registered, so no thread samples.
  return id != 0 && id == ::GetCurrentThreadId();
}

void ReportSample(internal::LockKind kind, const std::string& histogram_name,
                  HistogramBase* histogram, uint64_t microseconds) {
  histogram->AddTimeMicroseconds(
      TimeDelta::FromMicroseconds(static_cast<int64_t>(microseconds)));
  internal::OnLockSampleFlushed(kind, histogram_name, microseconds);
}

}  // namespace

void Lock::AcquireContended() {
  if (!internal::ShouldSampleContendedAcquisition()) {
    ::AcquireSRWLockExclusive(&native_);
    return;
  }
  const TimeTicks start = PlatformTicksNow();
  ::AcquireSRWLockExclusive(&native_);
  // A wait of 2.5 ms is stored as 2500.
  const TimeDelta waited = PlatformTicksNow() - start;
  internal::AddLockSample(internal::LockKind::kBaseLock,
                          static_cast<uint64_t>(waited.InMicroseconds()));
}

void RegisterLockSamplingThread() {
  const uint32_t self = ::GetCurrentThreadId();
  // The exchange stores first and the check comes after, so the same thread may register again
  // without failing.
  const uint32_t previous = g_sampling_thread_id.exchange(self);
  CHECK(previous == 0 || previous == self)
      << "a second lock-sampling thread was registered";
}

void FlushLockSamples() {
  if (!IsSamplingThread()) {
    return;
  }
  LockSamples& samples = GetLockSamples();
  static constexpr const char* kPrefixes[] = {
      "Scheduling.ContendedLockAcquisitionTime.BaseLock.",
      "Scheduling.ContendedLockAcquisitionTime.AllocatorLock.",
  };
  for (int kind = 0; kind < 2; ++kind) {
    // Set around each drain so that a lock contended inside histogram code is not timed and cannot
    // add to the ring being drained.
    CHECK(!samples.flushing) << "lock samples flushed re-entrantly";
    samples.flushing = true;
    std::string& name = samples.histogram_names[kind];
    HistogramBase*& histogram = samples.histograms[kind];
    // Built on the first flush of each kind and then reused: the kind's prefix plus the sampling
    // thread's registered name, over 1 to 1,000,000 microseconds in 100 buckets.
    if (!histogram) {
      name = std::string(kPrefixes[kind]) +
             ThreadRegistry::Get().GetName(::GetCurrentThreadId());
      histogram = Histogram::GetOrCreateFromString(
          name, /*minimum=*/1, /*maximum=*/1'000'000, /*bucket_count=*/100,
          /*flags=*/1);
    }
    samples.rings[kind].Drain([&](uint64_t microseconds) {
      // Kind 0 and 1 cast to kBaseLock and kAllocatorLock, the same order as kPrefixes.
      ReportSample(static_cast<internal::LockKind>(kind), name, histogram,
                   microseconds);
    });
    samples.flushing = false;
  }
}

namespace internal {

bool ShouldSampleContendedAcquisition() {
  if (!IsSamplingThread()) {
    return false;
  }
  LockSamples& samples = GetLockSamples();
  // Never off the sampling thread or during a flush; otherwise a sub-sampled share, 1 in 1,000 by
  // default.
  return !samples.flushing &&
         samples.sub_sampler.ShouldSample(GetLockSamplingProbability());
}

void AddLockSample(LockKind kind, uint64_t microseconds) {
  // Writes the ring without a lock, so it is for the sampling thread only.
  GetLockSamples().rings[static_cast<int>(kind)].Add(microseconds);
}

}  // namespace internal

}  // namespace base
