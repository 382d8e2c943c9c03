/*
 * Checks one signature at a time over a message fed in pieces, using the OpenSSL digest-verify
 * calls. VerifyInit maps the algorithm to a digest and a required key type, parses and type-checks
 * the public key, and sets up a digest context, adding PSS parameters for the PSS algorithm.
 * VerifyUpdate feeds bytes into that context, and VerifyFinal checks the stored copy of the
 * signature and then resets. The context pointer is also the in-progress flag: it is non-null from
 * a successful VerifyInit until VerifyFinal and null otherwise, so resetting after a failure or a
 * finish lets the same object start again.
 */
#include "crypto/signature_verifier.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <utility>

#include "base/location.h"
#include "crypto/keypair.h"
#include "crypto/openssl_util.h"

namespace crypto {
namespace {

struct AlgorithmTraits {
  const EVP_MD* digest;
  const char* key_type;  // as the library names it; null: none fits
};

// Each algorithm gets a digest and the key type that EVP_PKEY_is_a must accept. PSS shares the RSA
// key type, and its padding is set later in VerifyInit.
AlgorithmTraits TraitsOf(SignatureAlgorithm algorithm) {
  switch (algorithm) {
    case SignatureAlgorithm::kRsaPkcs1Sha1:
      return {EVP_sha1(), "RSA"};
    case SignatureAlgorithm::kRsaPkcs1Sha256:
      return {EVP_sha256(), "RSA"};
    case SignatureAlgorithm::kEcdsaSha256:
      return {EVP_sha256(), "EC"};
    case SignatureAlgorithm::kRsaPssSha256:
      return {EVP_sha256(), "RSA"};
  }
  // Reached only for a value outside the enum. The null key type makes VerifyInit fail before the
  // null digest is ever passed to the library.
  return {nullptr, nullptr};
}

}  // namespace

SignatureVerifier::SignatureVerifier() = default;

// Exchanging in nullptr leaves the source without a context, so its destructor frees nothing the
// new object now owns.
SignatureVerifier::SignatureVerifier(SignatureVerifier&& other) noexcept
    : signature_(std::move(other.signature_)),
      context_(std::exchange(other.context_, nullptr)) {}

SignatureVerifier& SignatureVerifier::operator=(
    SignatureVerifier&& other) noexcept {
  if (this != &other) {
    // Frees this object's own context before it takes the other one's; otherwise that context
    // would leak.
    Reset();
    signature_ = std::move(other.signature_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

SignatureVerifier::~SignatureVerifier() { Reset(); }

// EVP_MD_CTX_free accepts null, so Reset is harmless on an idle verifier. Setting the pointer back
// to null is what marks the verifier idle.
void SignatureVerifier::Reset() {
  EVP_MD_CTX_free(context_);
  context_ = nullptr;
  signature_.clear();
}

bool SignatureVerifier::VerifyInit(SignatureAlgorithm algorithm,
                                   std::span<const uint8_t> signature,
                                   std::span<const uint8_t> public_key_info) {
  CryptoErrorStackGuard guard(FROM_HERE);
  const AlgorithmTraits traits = TraitsOf(algorithm);
  // A second start is refused before anything is touched, so the running context and stored
  // signature stay intact and the first verification can still finish.
  if (context_) return false;
  context_ = EVP_MD_CTX_new();
  if (!context_) return false;
  // The signature is copied because the caller's span need not live until VerifyFinal, which reads
  // it.
  signature_.assign(signature.begin(), signature.end());

  EVP_PKEY* key = internal::ParseSubjectPublicKeyInfo(public_key_info);
  // A key of the wrong family fails here, for example an EC key with an RSA algorithm, or an
  // X25519 key with any algorithm.
  bool ok = key && traits.key_type && EVP_PKEY_is_a(key, traits.key_type);
  EVP_PKEY_CTX* key_context = nullptr;
  // key_context receives the per-key context that context_ owns. It is used only to set the PSS
  // parameters and is not freed here.
  ok = ok && EVP_DigestVerifyInit(context_, &key_context, traits.digest,
                                  nullptr, key) == 1;
  // RSA_PSS_SALTLEN_DIGEST makes the salt as long as the digest, which is 32 bytes for SHA-256. A
  // signature made with a 20-byte salt therefore starts fine but fails at VerifyFinal.
  if (ok && algorithm == SignatureAlgorithm::kRsaPssSha256) {
    ok = EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) >
             0;
  }
  // The context holds its own reference to the key.
  EVP_PKEY_free(key);
  // Without this Reset, a failed start would leave a non-null context behind, and every later
  // VerifyInit would be refused.
  if (!ok) Reset();
  return ok;
}

void SignatureVerifier::VerifyUpdate(std::span<const uint8_t> data) {
  CryptoErrorStackGuard guard(FROM_HERE);
  // Bytes fed before VerifyInit or after VerifyFinal are dropped silently.
  if (!context_) return;
  EVP_DigestVerifyUpdate(context_, data.data(), data.size());
}

bool SignatureVerifier::VerifyFinal() {
  CryptoErrorStackGuard guard(FROM_HERE);
  if (!context_) return false;
  const bool ok = EVP_DigestVerifyFinal(context_, signature_.data(),
                                        signature_.size()) == 1;
  // Resets on success and on failure alike, so every call ends the sequence and clears the stored
  // signature.
  Reset();
  return ok;
}

}  // namespace crypto
