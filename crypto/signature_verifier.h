#ifndef CRYPTO_SIGNATURE_VERIFIER_H_
#define CRYPTO_SIGNATURE_VERIFIER_H_

// Streaming verification of one signature over a message fed in pieces.

#include <cstdint>
#include <span>
#include <vector>

struct evp_md_ctx_st;

namespace crypto {

enum class SignatureAlgorithm : uint32_t {
  kRsaPkcs1Sha1 = 0,
  kRsaPkcs1Sha256 = 1,
  kEcdsaSha256 = 2,
  // MGF1 with SHA-256 and a salt as long as the digest.
  kRsaPssSha256 = 3,
};

// `VerifyInit` once, `VerifyUpdate` any number of times, then `VerifyFinal`;
// after `VerifyFinal` the verifier may start again. A verifier whose
// `VerifyInit` failed is not used further. One sequence at a time; the
// crypto library's error queue is left empty after every call.
class SignatureVerifier {
 public:
  SignatureVerifier();
  SignatureVerifier(SignatureVerifier&& other) noexcept;
  SignatureVerifier& operator=(SignatureVerifier&& other) noexcept;
  SignatureVerifier(const SignatureVerifier&) = delete;
  SignatureVerifier& operator=(const SignatureVerifier&) = delete;
  ~SignatureVerifier();

  // False when a verification is already in progress, when `public_key_info`
  // is not exactly one DER SubjectPublicKeyInfo of the key type the
  // algorithm needs, or when the library refuses to start.
  bool VerifyInit(SignatureAlgorithm algorithm,
                  std::span<const uint8_t> signature,
                  std::span<const uint8_t> public_key_info);
  // Failures show in `VerifyFinal`.
  void VerifyUpdate(std::span<const uint8_t> data);
  // Whether the signature verifies over everything fed; ends the
  // verification.
  bool VerifyFinal();

 private:
  void Reset();

  std::vector<uint8_t> signature_;
  evp_md_ctx_st* context_ = nullptr;
};

}  // namespace crypto

#endif  // CRYPTO_SIGNATURE_VERIFIER_H_
