#ifndef BASE_TEST_SEAMS_RUN_LEVEL_SAMPLING_H_
#define BASE_TEST_SEAMS_RUN_LEVEL_SAMPLING_H_

// The test programs' `SampleEveryActiveInterval`: false unless a test holds
// a ScopedAlwaysSampleForTesting. Shipped programs link false alone.

namespace base::sequence_manager::internal {

// While alive, every active interval is sampled (on any thread).
class ScopedAlwaysSampleForTesting {
 public:
  ScopedAlwaysSampleForTesting();
  ScopedAlwaysSampleForTesting(const ScopedAlwaysSampleForTesting&) = delete;
  ScopedAlwaysSampleForTesting& operator=(const ScopedAlwaysSampleForTesting&) =
      delete;
  ~ScopedAlwaysSampleForTesting();
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TEST_SEAMS_RUN_LEVEL_SAMPLING_H_
