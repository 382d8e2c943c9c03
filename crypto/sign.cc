/*
 * Verifies signatures with the library's one-shot EVP verify. TraitsOf maps each SignatureKind to
 * a digest, a PSS flag and the PublicKey type test the key must pass. VerifySignature checks that
 * the key fits and builds a verify context with that digest. It adds PSS parameters when needed
 * and reports success only when verification returns 1.
 */
#include "crypto/sign.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/check.h"

namespace crypto {
namespace {

// When pss is set, PSS padding uses MGF1 and a salt length both taken from the same digest. fits
// names the PublicKey type test that must be true for the key.
struct KindTraits {
  const EVP_MD* digest;  // null: the message is signed as it is
  bool pss;
  bool (PublicKey::*fits)() const;
};

KindTraits TraitsOf(SignatureKind kind) {
  switch (kind) {
    case SignatureKind::kRsaPkcs1Sha1:
      return {EVP_sha1(), false, &PublicKey::IsRsa};
    case SignatureKind::kRsaPkcs1Sha256:
      return {EVP_sha256(), false, &PublicKey::IsRsa};
    case SignatureKind::kRsaPkcs1Sha384:
      return {EVP_sha384(), false, &PublicKey::IsRsa};
    case SignatureKind::kRsaPkcs1Sha512:
      return {EVP_sha512(), false, &PublicKey::IsRsa};
    case SignatureKind::kRsaPssSha256:
      return {EVP_sha256(), true, &PublicKey::IsRsa};
    case SignatureKind::kRsaPssSha384:
      return {EVP_sha384(), true, &PublicKey::IsRsa};
    case SignatureKind::kRsaPssSha512:
      return {EVP_sha512(), true, &PublicKey::IsRsa};
    case SignatureKind::kEcdsaSha1:
      return {EVP_sha1(), false, &PublicKey::IsEc};
    case SignatureKind::kEcdsaSha256:
      return {EVP_sha256(), false, &PublicKey::IsEc};
    case SignatureKind::kEcdsaSha384:
      return {EVP_sha384(), false, &PublicKey::IsEc};
    case SignatureKind::kEcdsaSha512:
      return {EVP_sha512(), false, &PublicKey::IsEc};
    case SignatureKind::kEd25519:
      return {nullptr, false, &PublicKey::IsEd25519};
    case SignatureKind::kMlDsa44:
      return {nullptr, false, &PublicKey::IsMlDsa44};
  }
  // Only a value outside the enum, such as 13, gets here; the empty return only satisfies the
  // compiler.
  CHECK(false) << "signature kind " << static_cast<uint32_t>(kind);
  return {};
}

}  // namespace

bool VerifySignature(SignatureKind kind, const PublicKey& key,
                     std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) {
  const KindTraits traits = TraitsOf(kind);
  // A mismatched key, such as an X25519 key with kEcdsaSha256, stops the process instead of
  // returning false.
  CHECK((key.*traits.fits)())
      << "key type does not fit signature kind " << static_cast<uint32_t>(kind);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  CHECK(context);
  EVP_PKEY_CTX* key_context = nullptr;
  CHECK(EVP_DigestVerifyInit(context, &key_context, traits.digest, nullptr,
                             key.key()) == 1);
  // The PSS settings go on the key context filled in by EVP_DigestVerifyInit, so they must follow
  // it. For kRsaPssSha384 this sets MGF1-SHA-384 and a 48-byte salt.
  if (traits.pss) {
    CHECK(
        EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) > 0 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, traits.digest) > 0 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) >
            0);
  }
  // Any result other than 1 counts as failure, and the context is freed before returning on both
  // paths.
  const int result =
      EVP_DigestVerify(context, signature.data(), signature.size(),
                       message.data(), message.size());
  EVP_MD_CTX_free(context);
  return result == 1;
}

}  // namespace crypto
