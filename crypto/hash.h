#ifndef CRYPTO_HASH_H_
#define CRYPTO_HASH_H_

// Message digests over the crypto library: one-shot SHA-256 and streaming
// digest contexts. A digest the library cannot compute is a broken
// invariant and stops the process.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct evp_md_ctx_st;

namespace crypto {

inline constexpr size_t kSha256Length = 32;

std::array<uint8_t, kSha256Length> Sha256OfSpan(std::span<const uint8_t> data);
std::array<uint8_t, kSha256Length> Sha256OfString(std::string_view data);

enum class DigestKind : uint32_t {
  kSha1 = 0,
  kSha256 = 1,
  kSha384 = 2,
  kSha512 = 3,
};

// The digest length of `kind` in bytes.
size_t DigestLength(DigestKind kind);

// One streaming digest. `Update` any number of times, then `Finish` once
// into a span of exactly `DigestLength(kind)` bytes. One sequence at a time.
class DigestContext {
 public:
  explicit DigestContext(DigestKind kind);
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext();

  void Update(std::span<const uint8_t> data);
  void Finish(std::span<uint8_t> digest);

  DigestKind kind() const { return kind_; }

 private:
  DigestKind kind_;
  evp_md_ctx_st* context_;
};

}  // namespace crypto

#endif  // CRYPTO_HASH_H_
