/*
 * Percent-encodes bytes by looking each one up in a 256-bit set stored as eight 32-bit words, and
 * decodes escapes in three ways. UnescapeUrlComponent and UnescapeUrlText gather a UTF-8 sequence
 * from consecutive escapes and keep the escaped text when its code point lies in
 * IsNeverUnescaped's ranges; UnescapeUrlText also applies its rule bits to ASCII and refuses C1
 * controls. UnescapeUrlBytes decodes every escape, and UnescapeUrlBytesSafe checks the escapes
 * first and then hands the text to it. ReadEscape and EscapedByteAt both treat a '%' without two
 * hex digits as plain text.
 */
#include "base/escape.h"

#include <cstdint>

#include "base/string_number_conversions.h"
#include "base/utf_string_conversions.h"

namespace base {
namespace {

// Bit c % 32 of word c / 32 is set when byte c is escaped.
constexpr uint32_t kEscapeSet[8] = {
    0xffffffffu,  // 0x00-0x1F
    0xf80008fdu,  // space " # $ % & ' + ; < = > ?
    0x78000001u,  // @ [ \ ] ^
    0xb8000001u,  // ` { | } DEL
    0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};

// c >> 5 picks the word and c & 31 the bit within it; for example 'A' (0x41) tests bit 1 of
// kEscapeSet[2].
bool InEscapeSet(uint8_t c) { return (kEscapeSet[c >> 5] >> (c & 31)) & 1; }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Reads the escape at `i` into `*byte`; false when there is none.
bool ReadEscape(std::string_view text, size_t i, uint8_t* byte) {
  // An escape needs i + 2 to be a valid index: in "a%4" (size 3) i is 1 and i + 2 is 3, so it is
  // plain text. Testing the size first also keeps the reads in range when a caller passes i past
  // the end, as the lookahead at i + 3, i + 6 and i + 9 does.
  if (i + 2 >= text.size() || text[i] != '%' || !IsHexDigit(text[i + 1]) ||
      !IsHexDigit(text[i + 2])) {
    return false;
  }
  *byte = static_cast<uint8_t>(HexDigitValue(text[i + 1]) * 16 +
                               HexDigitValue(text[i + 2]));
  return true;
}

// Code points that could make a decoded text read as something else.
bool IsNeverUnescaped(uint32_t cp) {
  struct Range {
    uint32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x0000, 0x001F},   {0x0085, 0x0085},   {0x00A0, 0x00A0},
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x1680, 0x1680},
      {0x17B4, 0x17B5},   {0x180B, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x206F},   {0x2800, 0x2800},
      {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x13438},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x1F50F, 0x1F510},
      {0x1F512, 0x1F513}, {0xE0000, 0xE0FFF}};
  // The ranges are inclusive and scanned in order; a code point inside any of them keeps its
  // escaped form.
  for (const Range& r : kRanges) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

}  // namespace

// Each byte becomes either itself or three characters, so reserving three times the input avoids
// regrowth; the two nibbles index kHex, e.g. byte 0xC3 gives kHex[12] and kHex[3], "%C3".
std::string EscapeForUrl(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size() * 3);
  for (char ch : text) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (!InEscapeSet(c)) {
      result.push_back(ch);
      continue;
    }
    result.push_back('%');
    result.push_back(kHex[c >> 4]);
    result.push_back(kHex[c & 15]);
  }
  return result;
}

std::string UnescapeUrlComponent(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Zeros are not continuation bytes, so a sequence cut short fails to decode instead of reading
    // leftover data.
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (!ReadEscape(text, i, &bytes[0])) {
      result.push_back(text[i]);
      ++i;
      continue;
    }
    // A possible UTF-8 lead byte: collect the continuation escapes.
    if (bytes[0] >= 0xC2 && bytes[0] <= 0xF4) {
      uint8_t next;
      // Each continuation must fall in 0x80-0xBF before the next one is looked at; the fourth is
      // taken unchecked and left for ReadUtf8CodePoint to validate. For "%C3%41" the lookahead
      // stops at 0x41, so bytes stay C3 00 00 00.
      if (ReadEscape(text, i + 3, &next) && next >= 0x80 && next <= 0xBF) {
        bytes[1] = next;
        if (ReadEscape(text, i + 6, &next) && next >= 0x80 && next <= 0xBF) {
          bytes[2] = next;
          if (ReadEscape(text, i + 9, &next)) bytes[3] = next;
        }
      }
    }
    const std::string_view candidate(reinterpret_cast<const char*>(bytes),
                                     sizeof(bytes));
    size_t last = 0;
    uint32_t cp = 0;
    // n = last + 1 is the number of bytes the code point used, and the input advances three
    // characters per byte. A single ASCII escape also lands here with n = 1, so "%0A" keeps its
    // escape while "%2F" decodes to "/".
    if (ReadUtf8CodePoint(candidate, &last, &cp)) {
      const size_t n = last + 1;
      if (IsNeverUnescaped(cp)) {
        result.append(text.substr(i, 3 * n));
      } else {
        result.append(candidate.substr(0, n));
      }
      i += 3 * n;
      continue;
    }
    // No valid code point starts here, e.g. "%80" or "%C0%80": only this one escape is emitted as
    // its raw byte, and the next escape is examined on its own.
    result.push_back(static_cast<char>(bytes[0]));
    i += 3;
  }
  return result;
}

std::string UnescapeUrlBytes(std::string_view text) {
  // Decoding never lengthens the text, so the result is sized to the input and trimmed to
  // `written` afterwards; a text without '%' is returned as a copy.
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string result(text.size(), '\0');
  size_t written = 0;
  size_t i = 0;
  while (i < text.size()) {
    uint8_t byte;
    if (ReadEscape(text, i, &byte)) {
      result[written++] = static_cast<char>(byte);
      i += 3;
    } else {
      result[written++] = text[i++];
    }
  }
  result.resize(written);
  return result;
}

bool UnescapeUrlBytesSafe(std::string_view text, std::string* output) {
  output->clear();
  size_t i = 0;
  while (i < text.size()) {
    uint8_t byte;
    if (!ReadEscape(text, i, &byte)) {
      ++i;
      continue;
    }
    // Only real escapes are checked, and the scan skips three characters past each, so in "%250A"
    // the "0A" after the escaped '%' is never read as an escape. Returning here leaves `output`
    // cleared.
    if (byte < 0x20) return false;
    i += 3;
  }
  *output = UnescapeUrlBytes(text);
  return true;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of "%XX" at `pos`, or -1 when there is none.
int EscapedByteAt(std::string_view text, size_t pos) {
  // Same bounds rule as ReadEscape, but -1 replaces false so callers can test byte < 0.
  if (pos + 2 >= text.size() || text[pos] != '%') return -1;
  const int high = HexValue(text[pos + 1]);
  const int low = HexValue(text[pos + 2]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

bool MayUnescapeAscii(unsigned char c, uint32_t rules) {
  // Controls never decode, whatever the rules; unreserved characters always do; other printable
  // ASCII needs kUnescapeSpecialChars. With rules 14 (all three bits), "%26" decodes to '&'.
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
  // Continuation bytes, 0xC0, 0xC1 and 0xF5-0xFF give 0, so a stray continuation escape or an
  // overlong lead stays escaped.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

bool IsUnsafeUnescapedCodePoint(uint32_t cp) {
  // C1 controls as well.
  return IsNeverUnescaped(cp) || (cp >= 0x80 && cp <= 0x9F);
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
    // The loop starts at k = 0, so it reads the lead again, and it stops at the first position
    // that is not an escape; bytes.size() < length means the sequence was cut short, and a length
    // of 0 reads nothing.
    for (size_t k = 0; k < length; ++k) {
      const int next = EscapedByteAt(text, i + 3 * k);
      if (next < 0) break;
      bytes.push_back(static_cast<char>(next));
    }
    size_t position = 0;
    uint32_t code_point = 0;
    // Decoding needs every byte present, a valid code point that uses exactly `length` bytes, and
    // a code point outside the unsafe set. For "%F0%9F%98" only three of four bytes arrive, so
    // "%F0" is kept, and each later escape is then tried as a lead on its own and kept too.
    if (length != 0 && bytes.size() == length &&
        ReadUtf8CodePoint(bytes, &position, &code_point) &&
        position + 1 == length && !IsUnsafeUnescapedCodePoint(code_point)) {
      out.append(bytes);
      i += 3 * length;
      continue;
    }
    // Only the lead's three characters are copied; the escapes after it are handled on later
    // iterations.
    out.append(text.substr(i, 3));
    i += 3;
  }
  return out;
}

}  // namespace base
