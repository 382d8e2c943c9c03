/*
 * Encodes bytes three at a time into four characters of the standard alphabet, with '=' filling a
 * short last group; the URL form swaps two characters and drops the padding. Decoding looks each
 * character up in a 256-entry table built at compile time, where -1 marks anything outside the
 * alphabet, and shifts six bits at a time into bytes.
 */
#include "base/base64.h"

#include <array>

#include "base/check.h"
#include "base/string_util.h"

namespace base {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

// Appends the encoding of `bytes` to `*output`.
// TODO(features): the "SimdutfBase64Encode" feature (off by default) would
// select a vectorised encoder; the table encoder serves both settings.
void AppendBase64(const uint8_t* in, size_t n, std::string* output) {
  // Four characters are written for each started group of three bytes: for 4 bytes, (4 + 2) / 3 *
  // 4 = 8.
  const size_t expected = (n + 2) / 3 * 4;
  const size_t start = output->size();
  output->resize(start + expected);
  char* out = output->data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v =
        uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  // One leftover byte gives 12 significant bits, so two characters and two '='; two leftover bytes
  // give 18 bits, so three characters and one '='.
  if (n - i == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (n - i == 2) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = '=';
  }
  CHECK(static_cast<size_t>(out - (output->data() + start)) == expected);
}

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> bytes) {
  std::string result;
  AppendBase64(bytes.data(), bytes.size(), &result);
  return result;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string result;
  AppendBase64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
               &result);
  return result;
}

std::string EncodeBase64Url(std::span<const uint8_t> bytes) {
  std::string result = EncodeBase64(bytes);
  ReplaceChars(result, "+", "-", &result);
  ReplaceChars(result, "/", "_", &result);
  while (!result.empty() && result.back() == '=') result.pop_back();
  return result;
}

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view input) {
  if (input.empty()) return std::vector<uint8_t>();
  // Only padded input is accepted, so the length must be a multiple of four.
  if (input.size() % 4 != 0) return std::nullopt;
  size_t n = input.size();
  if (input[n - 1] == '=') {
    --n;
    if (input[n - 1] == '=') --n;
  }
  // After dropping up to two '=', a lone leftover character carries six bits, less than a byte, so
  // it is rejected.
  if (n % 4 == 1) return std::nullopt;

  // Each group of four yields at most three bytes, so writes stay inside this size; the vector is
  // cut to the count written.
  std::vector<uint8_t> bytes(input.size() / 4 * 3 + 2, 0);
  size_t written = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const int8_t v = kDecodeTable[static_cast<uint8_t>(input[i])];
    if (v < 0) return std::nullopt;
    // For example, with "QQ==", n = 2 and each 'Q' is 16, so acc reaches 1040 with 12 bits and one
    // byte, 1040 >> 4 = 65, comes out.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes[written++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // The low bits left over in a short final group are ignored.
  bytes.resize(written);
  return bytes;
}

}  // namespace base
