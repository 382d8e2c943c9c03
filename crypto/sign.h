#ifndef CRYPTO_SIGN_H_
#define CRYPTO_SIGN_H_

// One-shot signature checks by kind.

#include <cstdint>
#include <span>

#include "crypto/keypair.h"

namespace crypto {

enum class SignatureKind : uint32_t {
  kRsaPkcs1Sha1 = 0,
  kRsaPkcs1Sha256 = 1,
  kRsaPkcs1Sha384 = 2,
  kRsaPkcs1Sha512 = 3,
  // MGF1 with the same digest, a salt as long as the digest.
  kRsaPssSha256 = 4,
  kRsaPssSha384 = 5,
  kRsaPssSha512 = 6,
  kEcdsaSha1 = 7,
  kEcdsaSha256 = 8,
  kEcdsaSha384 = 9,
  kEcdsaSha512 = 10,
  // The message is signed as it is.
  kEd25519 = 11,
  kMlDsa44 = 12,
};

// Whether `signature` verifies over `message` under `key`. A kind outside
// the list, or a key whose type does not fit the kind, is a broken
// invariant of the caller and stops the process.
bool VerifySignature(SignatureKind kind, const PublicKey& key,
                     std::span<const uint8_t> message,
                     std::span<const uint8_t> signature);

}  // namespace crypto

#endif  // CRYPTO_SIGN_H_
