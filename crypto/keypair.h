#ifndef CRYPTO_KEYPAIR_H_
#define CRYPTO_KEYPAIR_H_

// Public keys parsed from DER SubjectPublicKeyInfo.

#include <cstdint>
#include <optional>
#include <span>

struct evp_pkey_st;

namespace crypto {

// One reference to a parsed public key of the crypto library. Only RSA,
// elliptic-curve, X25519, Ed25519 and ML-DSA-44 keys are ever held.
// Movable, not copyable.
class PublicKey {
 public:
  PublicKey(PublicKey&& other) noexcept;
  PublicKey& operator=(PublicKey&& other) noexcept;
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;
  ~PublicKey();

  bool IsRsa() const;
  bool IsEc() const;
  bool IsX25519() const;
  bool IsEd25519() const;
  bool IsMlDsa44() const;

  evp_pkey_st* key() const { return key_; }

 private:
  friend std::optional<PublicKey> FromSubjectPublicKeyInfo(
      std::span<const uint8_t> der);
  explicit PublicKey(evp_pkey_st* key) : key_(key) {}

  evp_pkey_st* key_;
};

// Empty when `der` is not exactly one DER SubjectPublicKeyInfo (trailing
// bytes count as malformed) or holds a key of another type; both are logged.
std::optional<PublicKey> FromSubjectPublicKeyInfo(std::span<const uint8_t> der);

namespace internal {
// The key of `der` when it is exactly one SubjectPublicKeyInfo, else null.
// The caller owns the result. Logs nothing.
evp_pkey_st* ParseSubjectPublicKeyInfo(std::span<const uint8_t> der);
}  // namespace internal

}  // namespace crypto

#endif  // CRYPTO_KEYPAIR_H_
