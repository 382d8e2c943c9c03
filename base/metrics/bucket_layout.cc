/*
 * Builds and checks the boundary arrays of bucketed histograms. The factories allocate a layout,
 * fill its inner boundaries by a linear or logarithmic rule, leave boundary 0 at 0, set the last
 * boundary to kSampleValueMax, and then call UpdateChecksum; FromBoundaries instead validates a
 * stored array. The checksum is a CRC register run over the boundaries' little-endian bytes.
 * SameAs compares checksums first and then every boundary, and SearchIndexOf serves IndexOf for
 * layouts that lack the identity shape.
 */
#include "base/metrics/bucket_layout.h"

#include <array>
#include <cmath>
#include <cstring>

namespace base {
namespace {

// The table of the reflected CRC-32 polynomial, as zlib builds it.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    // Each of the eight steps shifts the register right by one bit and folds in the polynomial
    // when the dropped bit was 1.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// The CRC register run over `bytes` from `start`, with no inversion.
uint32_t Crc32Register(uint32_t start, const std::vector<uint8_t>& bytes) {
  uint32_t crc = start;
  for (uint8_t byte : bytes) {
    crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

}  // namespace

BucketLayout::BucketLayout(size_t count) : boundaries_(count, 0) {}

BucketLayout::~BucketLayout() = default;

BucketLayout* BucketLayout::FromBoundaries(
    std::span<const int32_t> boundaries) {
  auto* layout = new BucketLayout(0);
  // Any rejected array returns the empty layout built above, whose checksum stays 0, so
  // ChecksumMatches still holds for it.
  if (boundaries.empty() || boundaries[0] < 0) {
    return layout;
  }
  for (size_t i = 1; i < boundaries.size(); ++i) {
    if (boundaries[i] <= boundaries[i - 1]) {
      return layout;
    }
  }
  layout->boundaries_.assign(boundaries.begin(), boundaries.end());
  layout->UpdateChecksum();
  return layout;
}

void BucketLayout::UpdateChecksum() {
  checksum_ = boundaries_.empty() ? 0 : BucketLayoutChecksum(boundaries_);
}

bool BucketLayout::ChecksumMatches() const {
  if (boundaries_.empty()) {
    return checksum_ == 0;
  }
  return checksum_ == BucketLayoutChecksum(boundaries_);
}

bool BucketLayout::SameAs(const BucketLayout& other) const {
  return checksum_ == other.checksum_ && boundaries_ == other.boundaries_;
}

size_t BucketLayout::SearchIndexOf(int32_t value) const {
  // Binary search for the last boundary at or below `value`, written so
  // that the compiler selects rather than branches: the values recorded
  // into one histogram rarely follow a pattern a branch predictor learns.
  const int32_t* boundaries = boundaries_.data();
  size_t under = 0;
  size_t length = boundaries_.size() - 1;
  while (length > 1) {
    const size_t half = length / 2;
    // Example: with boundaries {0, 1, 2, 4, 10, 2147483647} and value 3, length 5 first probes
    // boundary 2 (2, taken, so under becomes 2 and length 3), then probes boundary 3 twice (4, not
    // taken) until length is 1, giving bucket 2.
    under = boundaries[under + half] <= value ? under + half : under;
    length -= half;
  }
  CHECK(boundaries[under + 1] > value);
  return under;
}

uint32_t BucketLayoutChecksum(std::span<const int32_t> boundaries) {
  const uint32_t seed = static_cast<uint32_t>(boundaries.size());
  if (boundaries.empty()) {
    return seed;
  }
  // Four bytes per boundary, lowest byte first, whatever the host's byte order.
  std::vector<uint8_t> bytes(boundaries.size() * 4);
  for (size_t i = 0; i < boundaries.size(); ++i) {
    const auto value = static_cast<uint32_t>(boundaries[i]);
    for (int b = 0; b < 4; ++b) {
      bytes[i * 4 + b] = static_cast<uint8_t>(value >> (8 * b));
    }
  }
  return Crc32Register(seed, bytes);
}

void FillExponentialBoundaries(int32_t minimum, int32_t maximum,
                               BucketLayout* layout) {
  const size_t n = layout->size();
  const size_t bucket_count = n - 1;
  const double log_max = std::log(static_cast<double>(maximum));
  layout->set_boundary(1, minimum);
  int32_t current = minimum;
  // Boundaries 1 and n - 1 are set outside the loop, and bucket_count - i is at least 1 because i
  // stops at n - 2. For 1, 10 and 5 buckets: ln 10 over 3 steps gives 2.15, rounded to 2; then
  // 4.47 gives 4; then exactly 10, so the layout is 0, 1, 2, 4, 10, 2147483647.
  for (size_t i = 2; i + 1 < n; ++i) {
    const double log_current = std::log(static_cast<double>(current));
    const double log_ratio =
        (log_max - log_current) / static_cast<double>(bucket_count - i);
    const auto next =
        static_cast<int32_t>(std::round(std::exp(log_current + log_ratio)));
    // Narrow ranges degenerate to consecutive integers.
    current = next > current ? next : current + 1;
    layout->set_boundary(i, current);
  }
  layout->set_boundary(n - 1, kSampleValueMax);
  layout->UpdateChecksum();
}

BucketLayout* MakeExponentialLayout(int32_t minimum, int32_t maximum,
                                    size_t bucket_count) {
  auto* layout = new BucketLayout(bucket_count + 1);
  FillExponentialBoundaries(minimum, maximum, layout);
  return layout;
}

BucketLayout* MakeLinearLayout(int32_t minimum, int32_t maximum,
                               size_t bucket_count) {
  const size_t n = bucket_count + 1;
  auto* layout = new BucketLayout(n);
  if (n == 3) {
    // A single inner boundary: the general rule would divide by zero.
    layout->set_boundary(1, minimum);
  } else if (n > 3) {
    const auto steps = static_cast<double>(n - 3);
    for (size_t i = 1; i + 1 < n; ++i) {
      const double low_weight = static_cast<double>(n - 3 - (i - 1));
      const double high_weight = static_cast<double>(i - 1);
      // The weights shift from minimum to maximum across boundaries 1 .. n - 2, and adding 0.5
      // before truncation rounds the result; for 1, 100 and 50 buckets, boundary 2 is (47 + 100) /
      // 48 + 0.5 = 3.56, which gives 3.
      const double value =
          (low_weight * minimum + high_weight * maximum) / steps + 0.5;
      layout->set_boundary(i, static_cast<int32_t>(value));
    }
  }
  layout->set_boundary(n - 1, kSampleValueMax);
  layout->UpdateChecksum();
  return layout;
}

// Three buckets, 0, 1 and 2 or above, all found through IndexOf's identity shortcut.
BucketLayout* MakeBooleanLayout() { return MakeLinearLayout(1, 2, 3); }

}  // namespace base
