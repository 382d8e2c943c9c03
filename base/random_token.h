#ifndef BASE_RANDOM_TOKEN_H_
#define BASE_RANDOM_TOKEN_H_

// RandomToken: 128 random bits (high and low halves), never all zero,
// written as 32 upper-case hexadecimal digits. A plain value.

#include <stdint.h>

#include <compare>
#include <optional>
#include <string>

namespace base {

class RandomToken {
 public:
  // A new token from the system generator.
  static RandomToken Create();
  // No token when both halves are zero.
  static std::optional<RandomToken> FromHalves(uint64_t high, uint64_t low);

  uint64_t high() const { return high_; }
  uint64_t low() const { return low_; }
  std::string ToString() const;

  friend auto operator<=>(const RandomToken&, const RandomToken&) = default;

 private:
  RandomToken(uint64_t high, uint64_t low) : high_(high), low_(low) {}

  uint64_t high_;
  uint64_t low_;
};

}  // namespace base

#endif  // BASE_RANDOM_TOKEN_H_
