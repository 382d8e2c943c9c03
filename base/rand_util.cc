/*
 * Reads random bytes from ProcessPrng, loaded once from bcryptprimitives.dll, and builds integers,
 * ranges, strings and unit-interval doubles from them. A separate xorshift128+ generator, seeded
 * from those bytes, serves cheap sampling decisions.
 */
#include "base/rand_util.h"

#include <windows.h>

#include <cstring>
#include <limits>

#include "base/check.h"

namespace base {
namespace {

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFunction GetProcessPrng() {
  // The function-local static resolves the function once, and C++ makes that initialization
  // thread-safe; a missing library or export ends the process.
  static const ProcessPrngFunction function = [] {
    HMODULE module = ::LoadLibraryW(L"bcryptprimitives.dll");
    CHECK(module) << "bcryptprimitives.dll is missing";
    auto* address = reinterpret_cast<ProcessPrngFunction>(
        reinterpret_cast<void*>(::GetProcAddress(module, "ProcessPrng")));
    CHECK(address) << "ProcessPrng is missing";
    return address;
  }();
  return function;
}

double BitsToOpenEndedUnitInterval(uint64_t bits) {
  // The low 53 bits scaled by 2^-53: every value is a double below 1.
  return static_cast<double>(bits & ((uint64_t{1} << 53) - 1)) * 0x1.0p-53;
}

}  // namespace

void RandomBytes(std::span<uint8_t> output) {
  CHECK(GetProcessPrng()(output.data(), output.size()));
}

uint64_t RandomUInt64() {
  uint8_t bytes[8];
  RandomBytes(bytes);
  uint64_t value = 0;
  // bytes[0] becomes the lowest byte of the result and bytes[7] the highest.
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

std::string RandomBytesString(size_t length) {
  std::string bytes(length, '\0');
  RandomBytes({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
  return bytes;
}

int RandomIntInRange(int minimum, int maximum) {
  CHECK(minimum <= maximum);
  // Widened to 64 bits so that the full int range fits: INT32_MIN to INT32_MAX gives 2^32.
  const uint64_t range =
      static_cast<uint64_t>(static_cast<int64_t>(maximum) - minimum) + 1;
  // Draw until the value falls below the largest multiple of `range`, so
  // that every result is equally likely.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Only values from 0 to limit - 1 are kept, and their count is a multiple of `range`; for range
  // 2, limit is 2^64 - 2, so only the two highest values are drawn again.
  const uint64_t limit = max - (max % range);
  uint64_t value;
  do {
    value = RandomUInt64();
  } while (value > limit - 1);
  return static_cast<int>(static_cast<int64_t>(minimum) +
                          static_cast<int64_t>(value % range));
}

double RandomDouble() { return BitsToOpenEndedUnitInterval(RandomUInt64()); }

FastRandomGenerator::FastRandomGenerator() {
  // xorshift128+ must not start from all zeroes.
  do {
    state_[0] = RandomUInt64();
    state_[1] = RandomUInt64();
  } while (state_[0] == 0 && state_[1] == 0);
}

uint64_t FastRandomGenerator::NextUint64() {
  uint64_t s1 = state_[0];
  const uint64_t s0 = state_[1];
  state_[0] = s0;
  s1 ^= s1 << 23;
  // With state (1, 2), this step gives state (2, 8388675) and returns 8388677.
  state_[1] = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
  return state_[1] + s0;
}

double FastRandomGenerator::NextDouble() {
  // The high bits of xorshift128+ are its best ones.
  return static_cast<double>(NextUint64() >> 11) * 0x1.0p-53;
}

bool MetricsSubSampler::ShouldSample(double probability) {
  return generator_.NextDouble() < probability;
}

// Each thread seeds its own generator on first use, so no lock is needed.
bool ShouldSampleOnThread(double probability) {
  thread_local FastRandomGenerator generator;
  return generator.NextDouble() < probability;
}

}  // namespace base
