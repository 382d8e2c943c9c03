#ifndef COMPONENTS_CRX_FILE_ID_UTIL_H_
#define COMPONENTS_CRX_FILE_ID_UTIL_H_

// Crx ids: 32 letters 'a' to 'p', the first 16 bytes of a SHA-256 digest
// with each hexadecimal digit d written as 'a' + d.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace crx_file::id_util {

// The id of SHA-256 of `input` (a DER public key, as a rule).
std::string GenerateCrxId(std::string_view input);
// The id of the first 16 bytes of `hash`; fewer than 16 bytes stop the
// process.
std::string GenerateCrxIdFromHash(std::span<const uint8_t> hash);
// Maps each hexadecimal digit (either case) to 'a' + its value; any other
// character becomes 'a'. Keeps the length.
std::string GenerateCrxIdFromHex(std::string_view hex);
// Exactly 32 characters, each 'a'..'p' in either case.
bool IsValidCrxId(std::string_view id);

}  // namespace crx_file::id_util

#endif  // COMPONENTS_CRX_FILE_ID_UTIL_H_
