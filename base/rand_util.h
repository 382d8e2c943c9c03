#ifndef BASE_RAND_UTIL_H_
#define BASE_RAND_UTIL_H_

// Random numbers. `RandomBytes` and everything built on it draw from the
// system generator (ProcessPrng); `FastRandomGenerator` is a seeded
// xorshift128+ for sampling decisions, never for anything secret.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace base {

// Fills `output` from the system generator. Ends the process when the
// generator cannot be loaded or fails.
void RandomBytes(std::span<uint8_t> output);

// 64 bits from the system generator.
uint64_t RandomUInt64();

// `length` bytes from the system generator.
std::string RandomBytesString(size_t length);

// Uniform in [minimum, maximum]; `minimum` <= `maximum`.
int RandomIntInRange(int minimum, int maximum);

// Uniform in [0, 1).
double RandomDouble();

class FastRandomGenerator {
 public:
  // Seeded from the system generator.
  FastRandomGenerator();
  // A fixed state, so that tests can predict the sequence.
  FastRandomGenerator(uint64_t s0, uint64_t s1) : state_{s0, s1} {}

  uint64_t NextUint64();
  // Uniform in [0, 1).
  double NextDouble();

 private:
  uint64_t state_[2];
};

// Decides, per object, whether to sample an event.
class MetricsSubSampler {
 public:
  MetricsSubSampler() = default;
  // True with the given probability.
  bool ShouldSample(double probability);

 private:
  FastRandomGenerator generator_;
};

// True with the given probability, from a per-thread generator.
bool ShouldSampleOnThread(double probability);

}  // namespace base

#endif  // BASE_RAND_UTIL_H_
