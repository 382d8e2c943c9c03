/*
 * Parses DER SubjectPublicKeyInfo bytes into a library key owned by a move-only PublicKey.
 * FromSubjectPublicKeyInfo parses through internal::ParseSubjectPublicKeyInfo, which refuses
 * trailing bytes. It then keeps only keys that pass one of the five type tests, and the key is
 * freed whenever either step refuses it. The type tests return false on a moved-from PublicKey,
 * whose pointer is null.
 */
#include "crypto/keypair.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <limits>
#include <utility>

#include "base/location.h"
#include "base/logging.h"
#include "crypto/openssl_util.h"

namespace crypto {

namespace internal {

EVP_PKEY* ParseSubjectPublicKeyInfo(std::span<const uint8_t> der) {
  // d2i_PUBKEY takes its length as a long, so larger spans are refused rather than narrowed. Empty
  // input is refused up front.
  if (der.empty() ||
      der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) {
    return nullptr;
  }
  const unsigned char* cursor = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
  if (!key) return nullptr;
  // d2i_PUBKEY leaves cursor after the bytes it consumed, so a valid key followed by even one
  // extra byte is freed and refused.
  if (cursor != der.data() + der.size()) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

}  // namespace internal

PublicKey::PublicKey(PublicKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)) {}

PublicKey& PublicKey::operator=(PublicKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

PublicKey::~PublicKey() { EVP_PKEY_free(key_); }

bool PublicKey::IsRsa() const { return key_ && EVP_PKEY_is_a(key_, "RSA"); }
bool PublicKey::IsEc() const { return key_ && EVP_PKEY_is_a(key_, "EC"); }
bool PublicKey::IsX25519() const {
  return key_ && EVP_PKEY_is_a(key_, "X25519");
}
bool PublicKey::IsEd25519() const {
  return key_ && EVP_PKEY_is_a(key_, "ED25519");
}
bool PublicKey::IsMlDsa44() const {
  return key_ && EVP_PKEY_is_a(key_, "ML-DSA-44");
}

std::optional<PublicKey> FromSubjectPublicKeyInfo(
    std::span<const uint8_t> der) {
  // Clears the thread's library error queue on every return, including the refusals below.
  CryptoErrorStackGuard guard(FROM_HERE);
  EVP_PKEY* parsed = internal::ParseSubjectPublicKeyInfo(der);
  if (!parsed) {
    LOG(ERROR) << "Malformed PublicKeyInfo or trailing data";
    return std::nullopt;
  }
  // From here the wrapper owns parsed, so returning nullopt frees it.
  PublicKey key(parsed);
  if (!key.IsRsa() && !key.IsEc() && !key.IsX25519() && !key.IsEd25519() &&
      !key.IsMlDsa44()) {
    LOG(ERROR) << "Unsupported key type (EVP ID: "
               << EVP_PKEY_get_base_id(parsed) << ")";
    return std::nullopt;
  }
  return key;
}

}  // namespace crypto
