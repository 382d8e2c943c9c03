#ifndef CRYPTO_TEST_TEST_KEYS_H_
#define CRYPTO_TEST_TEST_KEYS_H_

// Throw-away key pairs that tests make while they run, and signatures made
// with them. No private key is ever stored.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace crypto::test {

// X448 is a type the parser knows but the system never accepts.
enum class TestKeyType {
  kRsa2048,
  kEcP256,
  kX25519,
  kEd25519,
  kMlDsa44,
  kX448,
};

enum class TestDigest { kNone, kSha1, kSha256, kSha384, kSha512 };

class TestKeyPair {
 public:
  // A fresh key pair; stops the process when the library cannot make one.
  static TestKeyPair Generate(TestKeyType type);

  TestKeyPair(TestKeyPair&& other) noexcept;
  TestKeyPair& operator=(TestKeyPair&& other) noexcept;
  ~TestKeyPair();

  // DER SubjectPublicKeyInfo of the public half.
  const std::vector<uint8_t>& spki() const { return spki_; }
  std::string spki_string() const {
    return std::string(spki_.begin(), spki_.end());
  }

  // A signature of `message`. `pss_salt` >= 0 signs RSA-PSS with MGF1 over
  // the same digest and that salt length; -1 signs PKCS#1 v1.5 (or the
  // key's only scheme).
  std::vector<uint8_t> Sign(TestDigest digest, std::span<const uint8_t> message,
                            int pss_salt = -1) const;
  std::vector<uint8_t> Sign(TestDigest digest, std::string_view message,
                            int pss_salt = -1) const;

 private:
  explicit TestKeyPair(evp_pkey_st* key);

  evp_pkey_st* key_;
  std::vector<uint8_t> spki_;
};

}  // namespace crypto::test

#endif  // CRYPTO_TEST_TEST_KEYS_H_
