#ifndef BASE_SYNCHRONIZATION_LOCK_SAMPLING_H_
#define BASE_SYNCHRONIZATION_LOCK_SAMPLING_H_

// Sampling of contended lock waits.
//
// One thread per process may be the sampling thread. On it, 1 in 1,000
// contended `Lock` acquisitions is timed and kept in a ring of the 256 most
// recent samples; `FlushLockSamples`, called on that thread when it goes
// idle, reports the pending samples (oldest first) to the histograms
// "Scheduling.ContendedLockAcquisitionTime.BaseLock." and
// "...AllocatorLock." followed by the sampling thread's name. Other threads
// pay nothing. The rings are written and flushed by the sampling thread
// alone and so need no lock.

#include <cstdint>
#include <string>

namespace base {

// Makes the calling thread the sampling thread. Registering a second,
// different thread is a fatal check; registering the same one again is not.
void RegisterLockSamplingThread();

// On the sampling thread, reports and clears both rings; elsewhere does
// nothing.
void FlushLockSamples();

namespace internal {

enum class LockKind { kBaseLock = 0, kAllocatorLock = 1 };

// The most recent samples of one lock kind, in microseconds.
struct LockSampleRing {
  static constexpr uint64_t kCapacity = 256;

  void Add(uint64_t microseconds) {
    samples[count % kCapacity] = microseconds;
    ++count;
  }

  // Hands every pending sample to `report`, oldest first (the newest 256 when
  // more were written), and empties the ring.
  template <typename Report>
  void Drain(Report report) {
    const uint64_t pending = count < kCapacity ? count : kCapacity;
    const uint64_t first = count > kCapacity ? count % kCapacity : 0;
    for (uint64_t i = 0; i < pending; ++i) {
      report(samples[(first + i) % kCapacity]);
    }
    count = 0;
  }

  uint64_t samples[kCapacity];
  uint64_t count;  // Written since the last flush.
};

// Records a timed contended acquisition on the sampling thread.
void AddLockSample(LockKind kind, uint64_t microseconds);

// Whether a contended acquisition on the calling thread is to be timed now.
bool ShouldSampleContendedAcquisition();

// The share of contended acquisitions on the sampling thread that is timed.
inline constexpr double kLockSamplingProbability = 0.001;

// The share that is timed (kLockSamplingProbability), and what sees each
// flushed sample after its histogram (nothing). Alone in
// lock_sampling_policy.cc so that a test program can time every
// acquisition and see the samples at link time.
double GetLockSamplingProbability();
void OnLockSampleFlushed(LockKind kind, const std::string& histogram_name,
                         uint64_t microseconds);

}  // namespace internal

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_SAMPLING_H_
