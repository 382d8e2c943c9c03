/*
 * Implements the error-queue guard, which clears the queue only in its destructor, and a
 * length-checked constant-time byte comparison.
 */
#include "crypto/openssl_util.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace crypto {

CryptoErrorStackGuard::CryptoErrorStackGuard(const base::Location& location)
    : location_(location) {}

CryptoErrorStackGuard::~CryptoErrorStackGuard() { ERR_clear_error(); }

bool SecureMemEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Two empty spans are equal without calling CRYPTO_memcmp on possibly null data pointers.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
