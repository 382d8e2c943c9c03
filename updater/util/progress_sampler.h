#ifndef UPDATER_UTIL_PROGRESS_SAMPLER_H_
#define UPDATER_UTIL_PROGRESS_SAMPLER_H_

// Estimates the time left until a growing value (downloaded bytes,
// installer percent) reaches a total, from the rate seen over the last few
// seconds of samples.
//
// Samples must not go backwards in time or value: one that does empties
// the sampler, and estimating starts over. While three or more samples are
// held, the oldest and the newest are at most the sample window apart; two
// are always kept, however far apart. Used on one sequence.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "base/time/time.h"

namespace updater {

class ProgressSampler {
 public:
  // `minimum_range`: the shortest span of samples that gives an estimate;
  // at least 1 microsecond.
  ProgressSampler(base::TimeDelta sample_window, base::TimeDelta minimum_range);

  // Adds `value` at the current wall-clock time.
  void AddSample(int64_t value);
  void AddSampleAt(base::Time time, int64_t value);

  // The time left until the value reaches `total` at the rate between the
  // oldest and the newest sample; nothing when no estimate can be made (no
  // total, too few or too close samples, no progress, or the value already past
  // the total).
  std::optional<base::TimeDelta> GetRemainingTime(int64_t total) const;

 private:
  const base::TimeDelta sample_window_;
  const base::TimeDelta minimum_range_;
  // Oldest first.
  std::deque<std::pair<base::Time, int64_t>> samples_;
};

}  // namespace updater

#endif  // UPDATER_UTIL_PROGRESS_SAMPLER_H_
