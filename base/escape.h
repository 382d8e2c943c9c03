#ifndef BASE_ESCAPE_H_
#define BASE_ESCAPE_H_

#include <cstdint>
#include <string>
#include <string_view>

// Percent-encoding of 8-bit text for URLs, and its reverse. None of these
// fails: a '%' without two hexadecimal digits after it is plain text.

namespace base {

// Escapes every byte except ASCII letters, digits and ! ( ) * , - . / : _ ~
// as '%' and two upper-case hex digits. An existing escape is escaped again.
std::string EscapeForUrl(std::string_view text);

// Decodes escapes, except where the result would hide what the text says:
// control characters and invisible, formatting or look-alike code points
// keep their escaped form. Escapes that do not form valid UTF-8 decode to
// their raw bytes. '+' stays '+'.
std::string UnescapeUrlComponent(std::string_view text);

// Decodes every escape to its byte, whatever it is.
std::string UnescapeUrlBytes(std::string_view text);

// As UnescapeUrlBytes, but refuses (false, `*output` empty) a text where any
// escape stands for a control character 0x00-0x1F.
bool UnescapeUrlBytesSafe(std::string_view text, std::string* output);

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
