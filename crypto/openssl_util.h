#ifndef CRYPTO_OPENSSL_UTIL_H_
#define CRYPTO_OPENSSL_UTIL_H_

// Small helpers around the crypto library's per-thread state.

#include <cstdint>
#include <span>

#include "base/location.h"

namespace crypto {

// Clears the calling thread's error queue of the crypto library when it goes
// out of scope, so that a failed parse or verification leaves nothing behind
// for the next caller on the thread to trip over. Made on entry to every
// operation that reads outside input.
class CryptoErrorStackGuard {
 public:
  explicit CryptoErrorStackGuard(const base::Location& location);
  CryptoErrorStackGuard(const CryptoErrorStackGuard&) = delete;
  CryptoErrorStackGuard& operator=(const CryptoErrorStackGuard&) = delete;
  ~CryptoErrorStackGuard();

 private:
  base::Location location_;
};

// Equality in time that depends only on the length, never on where the two
// differ. Spans of different lengths are unequal.
bool SecureMemEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace crypto

#endif  // CRYPTO_OPENSSL_UTIL_H_
