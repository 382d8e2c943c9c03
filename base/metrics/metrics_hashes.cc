/*
 * Derives fixed metric-name hashes from OpenSSL one-shot digests: MD5 feeds the 64-bit histogram
 * hash, and SHA-1 through Sha1Digest feeds the 32-bit name hash.
 */
#include "base/metrics/metrics_hashes.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

namespace base {

uint64_t HistogramNameHash(std::string_view name) {
  uint8_t digest[MD5_DIGEST_LENGTH];
  // The one-shot digest needs none of the library's provider machinery.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
#pragma GCC diagnostic pop
  uint64_t hash = 0;
  // Each step shifts the earlier bytes up, so digest[0] lands in the top byte: digest bytes 01 02
  // 03 04 05 06 07 08 give 0x0102030405060708.
  for (int i = 0; i < 8; ++i) hash = hash << 8 | digest[i];
  return hash;
}

uint32_t HashName32(std::string_view name) {
  const std::array<uint8_t, 20> digest =
      Sha1Digest({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  // Byte order is reversed here: digest bytes 01 02 03 04 give 0x04030201.
  return static_cast<uint32_t>(digest[0]) |
         static_cast<uint32_t>(digest[1]) << 8 |
         static_cast<uint32_t>(digest[2]) << 16 |
         static_cast<uint32_t>(digest[3]) << 24;
}

// SHA-1 always yields 20 bytes, which fills the returned array exactly.
std::array<uint8_t, 20> Sha1Digest(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 20> digest;
  SHA1(bytes.data(), bytes.size(), digest.data());
  return digest;
}

}  // namespace base
