#ifndef BASE_METRICS_BUCKET_LAYOUT_H_
#define BASE_METRICS_BUCKET_LAYOUT_H_

// The bucket boundaries of one bucketed histogram and a checksum over them.
//
// Boundary i is the inclusive lower end of bucket i and the exclusive upper
// end of bucket i - 1, so n boundaries make n - 1 buckets. A layout that a
// histogram uses starts at 0, ends at 2147483647, ascends strictly, and
// holds the histogram's minimum at boundary 1 and its maximum at boundary
// n - 2. Once handed to the statistics recorder a layout is shared by every
// histogram with equal boundaries and never changes again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/check.h"

namespace base {

inline constexpr int32_t kSampleValueMax = 2147483647;

class BucketLayout {
 public:
  // `count` boundaries, all 0, checksum 0.
  explicit BucketLayout(size_t count);
  BucketLayout(const BucketLayout&) = delete;
  BucketLayout& operator=(const BucketLayout&) = delete;
  ~BucketLayout();

  // The layout of a stored boundary array with its checksum set; empty
  // (no boundaries, checksum 0) unless the array is non-empty, starts at 0
  // or above and ascends strictly.
  static BucketLayout* FromBoundaries(std::span<const int32_t> boundaries);

  size_t size() const { return boundaries_.size(); }
  int32_t boundary(size_t i) const {
    CHECK(i < boundaries_.size());
    return boundaries_[i];
  }
  void set_boundary(size_t i, int32_t value) {
    CHECK(i < boundaries_.size());
    boundaries_[i] = value;
  }
  const std::vector<int32_t>& boundaries() const { return boundaries_; }
  uint32_t checksum() const { return checksum_; }

  // The boundary record of this layout in the process's histogram segment,
  // once written (0 before).
  uint32_t segment_ref() const { return segment_ref_.load(); }
  void set_segment_ref(uint32_t ref) const { segment_ref_.store(ref); }

  void UpdateChecksum();
  bool ChecksumMatches() const;
  bool SameAs(const BucketLayout& other) const;

  // The bucket that holds `value`; `value` must lie in 0 .. last boundary
  // - 1. Allocation-free, and free of any search for identity layouts.
  size_t IndexOf(int32_t value) const {
    const size_t n = boundaries_.size();
    CHECK(n >= 2 && value >= boundaries_[0] && value < boundaries_[n - 1]);
    // Boundaries 0, 1, ..., n - 2, 2147483647: the value is its own index.
    if (boundaries_[n - 2] == static_cast<int32_t>(n - 2)) {
      if (value <= 0) {
        return 0;
      }
      return value > boundaries_[n - 2] ? n - 2 : static_cast<size_t>(value);
    }
    return SearchIndexOf(value);
  }

 private:
  size_t SearchIndexOf(int32_t value) const;

  std::vector<int32_t> boundaries_;
  uint32_t checksum_ = 0;
  mutable std::atomic<uint32_t> segment_ref_{0};
};

// Checksum of boundaries: CRC-32 (reflected 0xEDB88320) over their
// little-endian bytes with the register starting at their number and no
// inversion at either end. Stored beside histograms: never change it.
uint32_t BucketLayoutChecksum(std::span<const int32_t> boundaries);

// Fills boundaries 1 .. n - 2 on a logarithmic scale from `minimum` to
// `maximum`, each at least one above the one before, then the checksum.
void FillExponentialBoundaries(int32_t minimum, int32_t maximum,
                               BucketLayout* layout);

BucketLayout* MakeExponentialLayout(int32_t minimum, int32_t maximum,
                                    size_t bucket_count);
BucketLayout* MakeLinearLayout(int32_t minimum, int32_t maximum,
                               size_t bucket_count);
// 0, 1, 2, 2147483647.
BucketLayout* MakeBooleanLayout();

}  // namespace base

#endif  // BASE_METRICS_BUCKET_LAYOUT_H_
