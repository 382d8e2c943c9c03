#include "base/escape.h"

#include "base/utf_string_conversions.h"

namespace base {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of "%XX" at `pos`, or -1 when there is none.
int EscapedByteAt(std::string_view text, size_t pos) {
  if (pos + 2 >= text.size() || text[pos] != '%') return -1;
  const int high = HexValue(text[pos + 1]);
  const int low = HexValue(text[pos + 2]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

bool MayUnescapeAscii(unsigned char c, uint32_t rules) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c == ' ') return (rules & kUnescapeSpaces) != 0;
  if (c == '/' || c == '\\') return (rules & kUnescapePathSeparators) != 0;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
    return true;
  }
  return (rules & kUnescapeSpecialChars) != 0;
}

// The number of bytes of a UTF-8 sequence that starts with `lead`, or 0.
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

bool IsUnsafeUnescapedCodePoint(uint32_t cp) {
  struct Range {
    uint32_t first;
    uint32_t last;
  };
  // C1 controls, blanks, joiners, direction marks and overrides, variation
  // selectors, fillers and tag characters.
  static constexpr Range kUnsafe[] = {
      {0x0080, 0x00A0}, {0x00AD, 0x00AD},   {0x034F, 0x034F},
      {0x061C, 0x061C}, {0x115F, 0x1160},   {0x1680, 0x1680},
      {0x17B4, 0x17B5}, {0x180B, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F}, {0x205F, 0x206F},   {0x2800, 0x2800},
      {0x3000, 0x3000}, {0x3164, 0x3164},   {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const Range& range : kUnsafe) {
    if (cp >= range.first && cp <= range.last) return true;
  }
  return false;
}

std::string UnescapeUrlText(std::string_view text, uint32_t rules) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const int byte = EscapedByteAt(text, i);
    if (byte < 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      if (MayUnescapeAscii(static_cast<unsigned char>(byte), rules)) {
        out.push_back(static_cast<char>(byte));
      } else {
        out.append(text.substr(i, 3));
      }
      i += 3;
      continue;
    }
    // A multi-byte character decodes only when every byte is escaped.
    const size_t length = Utf8SequenceLength(static_cast<unsigned char>(byte));
    std::string bytes;
    for (size_t k = 0; k < length; ++k) {
      const int next = EscapedByteAt(text, i + 3 * k);
      if (next < 0) break;
      bytes.push_back(static_cast<char>(next));
    }
    size_t position = 0;
    uint32_t code_point = 0;
    if (length != 0 && bytes.size() == length &&
        ReadUtf8CodePoint(bytes, &position, &code_point) &&
        position + 1 == length && !IsUnsafeUnescapedCodePoint(code_point)) {
      out.append(bytes);
      i += 3 * length;
      continue;
    }
    out.append(text.substr(i, 3));
    i += 3;
  }
  return out;
}

}  // namespace base
