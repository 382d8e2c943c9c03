#ifndef COMPONENTS_WINHTTP_TRANSFER_RATE_FLOOR_H_
#define COMPONENTS_WINHTTP_TRANSFER_RATE_FLOOR_H_

// TransferRateFloor: judges whether a transfer's average rate over a
// sliding window stays under a floor. It is fed the transfer's running byte
// count at points in time and keeps only the samples the window needs. The
// rate comes from bytes over time between samples, never from one read: a
// read may return only once its whole buffer is full, however slowly the
// bytes came. Until a whole window has passed the transfer is not judged.
// One sequence at a time.

#include <cstdint>
#include <deque>
#include <utility>

#include "base/time/time.h"

namespace winhttp {

class TransferRateFloor {
 public:
  // A zero window or floor judges nothing slow.
  TransferRateFloor(base::TimeDelta window, int64_t min_bytes_per_second);

  // Records `total_bytes` at `now` (neither goes back) and answers whether
  // the average rate over the last `window` fell under the floor.
  bool IsBelowFloor(base::TimeTicks now, int64_t total_bytes);

 private:
  const base::TimeDelta window_;
  const int64_t min_bytes_per_second_;
  std::deque<std::pair<base::TimeTicks, int64_t>> samples_;
};

}  // namespace winhttp

#endif  // COMPONENTS_WINHTTP_TRANSFER_RATE_FLOOR_H_
