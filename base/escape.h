#ifndef BASE_ESCAPE_H_
#define BASE_ESCAPE_H_

// Undoing the percent-encoding of URL text.
//
// UnescapeUrlText replaces "%XX" (two hexadecimal digits, either case) by
// the byte it names, but only where the rules allow it:
// - bytes 0x00 to 0x1F and 0x7F (controls) always stay encoded;
// - the space needs kSpaces, "/" and "\" need kPathSeparators, every other
//   printable character except letters, digits and "-._~" needs
//   kSpecialChars (letters, digits and "-._~" always decode);
// - an encoded multi-byte UTF-8 sequence decodes only as a whole, only when
//   it is a valid character, and never when that character is invisible or
//   easily mistaken for another (bidirectional controls, zero-width and
//   blank characters, tags and the like); otherwise its escapes stay;
// - "+" is never turned into a space, and a "%" without two hexadecimal
//   digits after it is copied unchanged.
// The result is a new string; nothing fails.

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

enum UnescapeRule : uint32_t {
  kUnescapeNone = 0,
  kUnescapeSpaces = 2,
  kUnescapePathSeparators = 4,
  kUnescapeSpecialChars = 8,
};

std::string UnescapeUrlText(std::string_view text, uint32_t rules);

// True for a code point that UnescapeUrlText refuses to produce from an
// encoded multi-byte sequence.
bool IsUnsafeUnescapedCodePoint(uint32_t code_point);

}  // namespace base

#endif  // BASE_ESCAPE_H_
