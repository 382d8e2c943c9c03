#ifndef BASE_METRICS_METRICS_HASHES_H_
#define BASE_METRICS_METRICS_HASHES_H_

// Hashes of metric names. Their values are stored beside histograms and
// compared across processes, so they must never change:
// - `HistogramNameHash`: the first 8 bytes of the name's MD5 digest, read
//   big-endian; the 32-bit form is its upper half.
// - `HashName32`: the first 4 bytes of the SHA-1 digest, read little-endian.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

uint64_t HistogramNameHash(std::string_view name);
constexpr uint32_t HistogramNameHash32(uint64_t hash) {
  return static_cast<uint32_t>(hash >> 32);
}
uint32_t HashName32(std::string_view name);
std::array<uint8_t, 20> Sha1Digest(std::span<const uint8_t> bytes);

}  // namespace base

#endif  // BASE_METRICS_METRICS_HASHES_H_
