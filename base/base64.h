#ifndef BASE_BASE64_H_
#define BASE_BASE64_H_

// Base64 in the standard alphabet (with '=' padding) and in the URL-safe one
// ('-' and '_', no padding). Decoding is strict: no whitespace, padding only
// at the end, and any malformed input gives no result.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string EncodeBase64(std::span<const uint8_t> bytes);
std::string EncodeBase64(std::string_view bytes);
std::string EncodeBase64Url(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view input);

}  // namespace base

#endif  // BASE_BASE64_H_
