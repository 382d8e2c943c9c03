/*
 * Computes message digests through the crypto library's EVP interface. The one-shot SHA-256
 * helpers call the library directly. DigestContext maps its DigestKind to a library digest through
 * DigestOf and initialises it on construction; Update feeds data, and Finish writes the result.
 * Every library failure or size mismatch is a CHECK, so callers never see an error value.
 */
#include "crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/check.h"
#include "base/check_op.h"

namespace crypto {
namespace {

const EVP_MD* DigestOf(DigestKind kind) {
  switch (kind) {
    case DigestKind::kSha1:
      return EVP_sha1();
    case DigestKind::kSha256:
      return EVP_sha256();
    case DigestKind::kSha384:
      return EVP_sha384();
    case DigestKind::kSha512:
      return EVP_sha512();
  }
  // Only a value outside the enum, such as static_cast<DigestKind>(4), reaches this line; the
  // return after it only satisfies the compiler.
  CHECK(false) << "digest kind " << static_cast<uint32_t>(kind);
  return nullptr;
}

}  // namespace

std::array<uint8_t, kSha256Length> Sha256OfSpan(std::span<const uint8_t> data) {
  std::array<uint8_t, kSha256Length> digest;
  CHECK(SHA256(data.data(), data.size(), digest.data()));
  return digest;
}

std::array<uint8_t, kSha256Length> Sha256OfString(std::string_view data) {
  return Sha256OfSpan(
      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

size_t DigestLength(DigestKind kind) {
  return static_cast<size_t>(EVP_MD_get_size(DigestOf(kind)));
}

DigestContext::DigestContext(DigestKind kind)
    : kind_(kind), context_(EVP_MD_CTX_new()) {
  CHECK(context_);
  CHECK(EVP_DigestInit_ex(context_, DigestOf(kind), nullptr) == 1);
}

DigestContext::~DigestContext() { EVP_MD_CTX_free(context_); }

void DigestContext::Update(std::span<const uint8_t> data) {
  CHECK(EVP_MD_CTX_get0_md(context_));
  CHECK(EVP_DigestUpdate(context_, data.data(), data.size()) == 1);
}

void DigestContext::Finish(std::span<uint8_t> digest) {
  CHECK(EVP_MD_CTX_get0_md(context_));
  // The output span must match the kind exactly, so for kSha256 a 31-byte span stops the process
  // before anything is written.
  CHECK_EQ(digest.size(), DigestLength(kind_));
  unsigned int length = 0;
  CHECK(EVP_DigestFinal_ex(context_, digest.data(), &length) == 1);
  CHECK_EQ(length, digest.size());
}

}  // namespace crypto
