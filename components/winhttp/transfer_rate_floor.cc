#include "components/winhttp/transfer_rate_floor.h"

namespace winhttp {

TransferRateFloor::TransferRateFloor(base::TimeDelta window,
                                     int64_t min_bytes_per_second)
    : window_(window), min_bytes_per_second_(min_bytes_per_second) {}

bool TransferRateFloor::IsBelowFloor(base::TimeTicks now, int64_t total_bytes) {
  if (window_ <= base::TimeDelta() || min_bytes_per_second_ <= 0) return false;
  samples_.emplace_back(now, total_bytes);
  // The oldest sample kept is the newest one at least a window old, so the
  // average always spans a whole window or more.
  while (samples_.size() >= 2 && now - samples_[1].first >= window_) {
    samples_.pop_front();
  }
  const auto& [start, start_bytes] = samples_.front();
  const base::TimeDelta span = now - start;
  if (span < window_) return false;
  // bytes / seconds < floor, without a division.
  return static_cast<double>(total_bytes - start_bytes) <
         static_cast<double>(min_bytes_per_second_) * span.InSecondsF();
}

}  // namespace winhttp
