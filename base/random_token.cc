/*
 * Makes tokens from 16 RandomBytes bytes split into two 64-bit halves in machine byte order; the
 * all-zero pair is refused both when generating and when rebuilding from halves.
 */
#include "base/random_token.h"

#include <string.h>

#include <array>

#include "absl/strings/str_format.h"
#include "base/check.h"
#include "base/rand_util.h"

namespace base {

RandomToken RandomToken::Create() {
  std::array<uint8_t, 16> bytes;
  RandomBytes(bytes);
  uint64_t high;
  uint64_t low;
  memcpy(&high, bytes.data(), 8);
  memcpy(&low, bytes.data() + 8, 8);
  // Zero is the value of "no token"; a generator that yields it is broken.
  CHECK(high != 0 || low != 0);
  return RandomToken(high, low);
}

std::optional<RandomToken> RandomToken::FromHalves(uint64_t high,
                                                   uint64_t low) {
  if (high == 0 && low == 0) return std::nullopt;
  return RandomToken(high, low);
}

std::string RandomToken::ToString() const {
  // Each half is zero-padded to 16 digits: high 1 and low 0xAB print fifteen zeros and 1, then
  // fourteen zeros and AB.
  return absl::StrFormat("%016llX%016llX",
                         static_cast<unsigned long long>(high_),
                         static_cast<unsigned long long>(low_));
}

}  // namespace base
