/*
 * Keeps timestamped samples in a deque and trims them to the window on each add. It estimates the
 * remaining time from the rate between the first and the last sample.
 */
#include "updater/util/progress_sampler.h"

#include <cmath>
#include <limits>

#include "base/check.h"

namespace updater {

ProgressSampler::ProgressSampler(base::TimeDelta sample_window,
                                 base::TimeDelta minimum_range)
    : sample_window_(sample_window), minimum_range_(minimum_range) {
  CHECK(minimum_range_.InMicroseconds() >= 1);
}

void ProgressSampler::AddSample(int64_t value) {
  AddSampleAt(base::TimeNow(), value);
}

void ProgressSampler::AddSampleAt(base::Time time, int64_t value) {
  // A sample earlier in time or lower in value clears all samples and is itself dropped.
  if (!samples_.empty() &&
      (value < samples_.back().second || time < samples_.back().first)) {
    samples_.clear();
    return;
  }
  samples_.emplace_back(time, value);
  // Trimming stops at two samples, so a pair far apart is kept. With a 5 s window, for example, a
  // sample at 6 s drops the one at 0 s.
  while (samples_.size() >= 3 &&
         samples_.back().first - samples_.front().first > sample_window_) {
    samples_.pop_front();
  }
}

std::optional<base::TimeDelta> ProgressSampler::GetRemainingTime(
    int64_t total) const {
  if (total == 0 || samples_.size() < 2) return std::nullopt;
  const base::TimeDelta span = samples_.back().first - samples_.front().first;
  if (span <= minimum_range_) return std::nullopt;
  const int64_t remaining = total - samples_.back().second;
  if (remaining < 0) return std::nullopt;
  if (remaining == 0) return base::TimeDelta();
  const int64_t span_ms = span.InMicroseconds() / 1000;
  // A span under a millisecond would divide by zero.
  if (span_ms <= 0) return std::nullopt;
  const double rate =
      static_cast<double>(samples_.back().second - samples_.front().second) /
      static_cast<double>(span_ms);
  if (!(rate > 0)) return std::nullopt;
  // The estimate in milliseconds is (remaining + rate - 1) / rate; for example, 2000 left at 0.5
  // per ms gives 3999 ms. It is then scaled to microseconds and truncated.
  const double estimate_us =
      std::trunc((static_cast<double>(remaining) + rate - 1) / rate * 1000);
  // 2^63 is the first double beyond the 64-bit range.
  constexpr double kLimit = 9223372036854775808.0;
  // Estimates at or beyond 2^63 µs saturate to the maximum delta instead of overflowing the cast.
  if (estimate_us >= kLimit) return base::TimeDelta::Max();
  return base::TimeDelta::FromMicroseconds(static_cast<int64_t>(estimate_us));
}

}  // namespace updater
