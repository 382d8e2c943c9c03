/*
 * Makes throw-away key pairs with the OpenSSL one-shot key generator, caches each public half as
 * DER, and signs messages with them for tests. Generate picks the key type, and the private
 * constructor takes ownership of the EVP_PKEY and serializes its public key once, so spki() only
 * returns the stored bytes. Sign runs a digest-sign context, optionally switching RSA to PSS.
 * Every library failure stops the process through CHECK rather than returning an error.
 */
#include "crypto/test/test_keys.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <utility>

#include "base/check.h"

namespace crypto::test {
namespace {

// kNone passes no digest, which key types that sign the message directly, such as Ed25519,
// require.
const EVP_MD* DigestOf(TestDigest digest) {
  switch (digest) {
    case TestDigest::kNone:
      return nullptr;
    case TestDigest::kSha1:
      return EVP_sha1();
    case TestDigest::kSha256:
      return EVP_sha256();
    case TestDigest::kSha384:
      return EVP_sha384();
    case TestDigest::kSha512:
      return EVP_sha512();
  }
  // Reached only for values outside the enum.
  return nullptr;
}

}  // namespace

TestKeyPair TestKeyPair::Generate(TestKeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case TestKeyType::kRsa2048:
      // The size_t argument is the RSA modulus size in bits, so signatures from this key are 256
      // bytes long.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      break;
    case TestKeyType::kEcP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case TestKeyType::kX25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
      break;
    case TestKeyType::kEd25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case TestKeyType::kMlDsa44:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ML-DSA-44");
      break;
    case TestKeyType::kX448:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X448");
      break;
  }
  // The switch covers every enumerator, so key stays null only when generation itself fails.
  CHECK(key);
  return TestKeyPair(key);
}

TestKeyPair::TestKeyPair(EVP_PKEY* key) : key_(key) {
  unsigned char* der = nullptr;
  // Called with a null output pointer, i2d_PUBKEY allocates the buffer itself and returns its
  // length. That buffer must be released with OPENSSL_free, as done below.
  const int length = i2d_PUBKEY(key_, &der);
  CHECK(length > 0);
  spki_.assign(der, der + length);
  OPENSSL_free(der);
}

TestKeyPair::TestKeyPair(TestKeyPair&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), spki_(std::move(other.spki_)) {}

TestKeyPair& TestKeyPair::operator=(TestKeyPair&& other) noexcept {
  if (this != &other) {
    // Releases the key this object owned before taking the other's.
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    spki_ = std::move(other.spki_);
  }
  return *this;
}

TestKeyPair::~TestKeyPair() { EVP_PKEY_free(key_); }

std::vector<uint8_t> TestKeyPair::Sign(TestDigest digest,
                                       std::span<const uint8_t> message,
                                       int pss_salt) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  CHECK(context);
  EVP_PKEY_CTX* key_context = nullptr;
  CHECK(EVP_DigestSignInit(context, &key_context, DigestOf(digest), nullptr,
                           key_) == 1);
  // MGF1 uses the same digest as the signature itself. The verifier fixes MGF1 to SHA-256, so only
  // SHA-256 PSS signatures can match it.
  if (pss_salt >= 0) {
    CHECK(EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) >
              0 &&
          EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, DigestOf(digest)) > 0 &&
          EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, pss_salt) > 0);
  }
  size_t length = 0;
  // The first call, with a null buffer, reports only the largest possible signature length.
  CHECK(EVP_DigestSign(context, nullptr, &length, message.data(),
                       message.size()) == 1);
  std::vector<uint8_t> signature(length);
  CHECK(EVP_DigestSign(context, signature.data(), &length, message.data(),
                       message.size()) == 1);
  // The second call sets length to the bytes actually written, which can be shorter than the first
  // figure for ECDSA. For RSA-2048 both figures are 256.
  signature.resize(length);
  EVP_MD_CTX_free(context);
  return signature;
}

std::vector<uint8_t> TestKeyPair::Sign(TestDigest digest,
                                       std::string_view message,
                                       int pss_salt) const {
  // Views the string's bytes without copying them, and forwards to the span overload.
  return Sign(digest,
              std::span(reinterpret_cast<const uint8_t*>(message.data()),
                        message.size()),
              pss_salt);
}

}  // namespace crypto::test
