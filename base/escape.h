#ifndef BASE_ESCAPE_H_
#define BASE_ESCAPE_H_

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

}  // namespace base

#endif  // BASE_ESCAPE_H_
