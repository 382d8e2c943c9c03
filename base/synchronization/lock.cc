#include "base/synchronization/lock.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "base/check.h"
#include "base/random_bytes.h"
#include "base/synchronization/lock_sampling.h"
#include "base/threading/thread_registry.h"
#include "base/time/time.h"

namespace base {

namespace {

constexpr double kSamplingProbability = 0.001;

// xorshift128+, seeded from the system generator: cheap draws for the
// sub-sampling of contended acquisitions.
class SubSampler {
 public:
  SubSampler() {
    RandomBytes(std::span(reinterpret_cast<uint8_t*>(state_), sizeof(state_)));
    if (state_[0] == 0 && state_[1] == 0) {
      state_[1] = 1;
    }
  }

  bool ShouldSample(double probability) {
    uint64_t s1 = state_[0];
    const uint64_t s0 = state_[1];
    state_[0] = s0;
    s1 ^= s1 << 23;
    state_[1] = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
    const uint64_t value = state_[1] + s0;
    // The top 53 bits as a double in [0, 1).
    return static_cast<double>(value >> 11) * 0x1.0p-53 < probability;
  }

 private:
  uint64_t state_[2];
};

// The process-wide sample record. Only the sampling thread creates and
// touches it, so apart from the thread id nothing in it is shared.
struct LockSamples {
  internal::LockSampleRing rings[2] = {};
  SubSampler sub_sampler;
  bool flushing = false;
  std::string histogram_names[2];
};

constinit std::atomic<uint32_t> g_sampling_thread_id{0};
constinit std::atomic<double> g_sampling_probability{kSamplingProbability};
constinit std::atomic<internal::LockSampleReporter> g_reporter{nullptr};

LockSamples& GetLockSamples() {
  static LockSamples* const samples = new LockSamples();
  return *samples;
}

bool IsSamplingThread() {
  const uint32_t id = g_sampling_thread_id.load(std::memory_order_relaxed);
  return id != 0 && id == ::GetCurrentThreadId();
}

void ReportSample(internal::LockKind kind, const std::string& histogram_name,
                  uint64_t microseconds) {
  // TODO: record into the exponential histogram (1 us to 1 s, 100 buckets)
  // once the histogram services exist.
  if (internal::LockSampleReporter reporter = g_reporter.load()) {
    reporter(kind, histogram_name, microseconds);
  }
}

}  // namespace

void Lock::AcquireContended() {
  if (!internal::ShouldSampleContendedAcquisition()) {
    ::AcquireSRWLockExclusive(&native_);
    return;
  }
  const TimeTicks start = PlatformTicksNow();
  ::AcquireSRWLockExclusive(&native_);
  const TimeDelta waited = PlatformTicksNow() - start;
  internal::AddLockSample(internal::LockKind::kBaseLock,
                          static_cast<uint64_t>(waited.InMicroseconds()));
}

void RegisterLockSamplingThread() {
  const uint32_t self = ::GetCurrentThreadId();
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
    CHECK(!samples.flushing) << "lock samples flushed re-entrantly";
    samples.flushing = true;
    std::string& name = samples.histogram_names[kind];
    if (name.empty()) {
      name = std::string(kPrefixes[kind]) +
             ThreadRegistry::Get().GetName(::GetCurrentThreadId());
    }
    samples.rings[kind].Drain([&](uint64_t microseconds) {
      ReportSample(static_cast<internal::LockKind>(kind), name, microseconds);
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
  return !samples.flushing &&
         samples.sub_sampler.ShouldSample(g_sampling_probability.load());
}

void AddLockSample(LockKind kind, uint64_t microseconds) {
  GetLockSamples().rings[static_cast<int>(kind)].Add(microseconds);
}

void SetLockSampleReporterForTesting(LockSampleReporter reporter) {
  g_reporter.store(reporter);
}

void SetLockSamplingProbabilityForTesting(double probability) {
  g_sampling_probability.store(probability);
}

}  // namespace internal

}  // namespace base
