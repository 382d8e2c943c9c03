/*
 * Turns a byte string into a 32-letter crx id: SHA-256 the input, keep the first 16 bytes, write
 * them as uppercase hex, then shift each hex digit d to the letter 'a' + d. IsValidCrxId accepts
 * that same alphabet and length in either case.
 */
#include "components/crx_file/id_util.h"

#include "base/check_op.h"
#include "base/string_number_conversions.h"
#include "crypto/hash.h"

namespace crx_file::id_util {
namespace {

constexpr size_t kIdBytes = 16;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

std::string GenerateCrxId(std::string_view input) {
  return GenerateCrxIdFromHash(crypto::Sha256OfString(input));
}

std::string GenerateCrxIdFromHash(std::span<const uint8_t> hash) {
  CHECK_GE(hash.size(), kIdBytes);
  // Each byte gives two hex digits, so 16 bytes give 32 letters; the byte 0x1F becomes "1F" and
  // then "bp".
  return GenerateCrxIdFromHex(base::BytesToUpperHex(hash.first(kIdBytes)));
}

std::string GenerateCrxIdFromHex(std::string_view hex) {
  std::string id(hex.size(), 'a');
  // Characters that are not hex digits get 0 from HexValue, so they become 'a'.
  for (size_t i = 0; i < hex.size(); ++i) id[i] = char('a' + HexValue(hex[i]));
  return id;
}

bool IsValidCrxId(std::string_view id) {
  if (id.size() != 2 * kIdBytes) return false;
  for (char c : id) {
    // Upper case is folded first, so 'P' passes like 'p'; 'q' or 'Q' lies beyond 'p' and fails.
    const char lower = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    if (lower < 'a' || lower > 'p') return false;
  }
  return true;
}

}  // namespace crx_file::id_util
