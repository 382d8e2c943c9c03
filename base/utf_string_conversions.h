#ifndef BASE_UTF_STRING_CONVERSIONS_H_
#define BASE_UTF_STRING_CONVERSIONS_H_

// Conversions between the three text kinds of the system: UTF-8 in
// std::string, UTF-16 in std::wstring (the Windows wide string) and
// std::u16string (the same units, used by a few user-interface interfaces).
//
// Conversions never fail: each maximal ill-formed UTF-8 subpart and each
// unpaired surrogate becomes one U+FFFD, and the boolean result of the
// `...Into` forms tells whether any was met. Pure ASCII input is copied
// without decoding. Every function is re-entrant.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace base {

// UTF-8 to UTF-16. Replaces `output`; true when the input was well formed.
// A null `src` with a non-zero length ends the process.
bool Utf8ToWideInto(const char* src, size_t src_len, std::wstring* output);
std::wstring Utf8ToWide(std::string_view utf8);

// UTF-16 to UTF-8. Replaces `output`; true when no unpaired surrogate was met.
bool WideToUtf8Into(const wchar_t* src, size_t src_len, std::string* output);
bool Utf16ToUtf8Into(const char16_t* src, size_t src_len, std::string* output);
std::string WideToUtf8(std::wstring_view wide);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Unit-for-unit copies between the two UTF-16 string types.
std::wstring CopyToWideString(std::u16string_view utf16);

// ASCII only: each byte widens to one unit and each unit narrows to its low
// 8 bits. Defined for text below 0x80.
std::wstring AsciiToWide(std::string_view ascii);
std::string WideToAscii(std::wstring_view wide);

// True when no element has a bit above 0x7F set. The empty text is ASCII.
bool StringIsAllAscii(std::string_view text);
bool WideIsAllAscii(std::wstring_view text);

// True when `text` is well-formed UTF-8 holding no noncharacter
// (U+FDD0-U+FDEF and code points whose low 16 bits are FFFE or FFFF).
bool StringIsUtf8(std::string_view text);

// Reads the code point that starts at `*position`, leaves `*position` on its
// last element (the caller advances by one) and answers whether it was a
// well-formed valid code point. See the .cc file for the exact rules on
// ill-formed input.
bool ReadUtf8CodePoint(std::string_view text, size_t* position,
                       uint32_t* code_point);
bool ReadUtf16CodePoint(std::u16string_view text, size_t* position,
                        uint32_t* code_point);

// Appends the UTF-8 form of a valid code point; returns the bytes appended.
size_t AppendUtf8CodePoint(uint32_t code_point, std::string* output);

// Conversions through the Windows code-page functions. An empty input or a
// failing system call gives an empty result.
std::string WideToCodePage(const std::wstring& wide, uint32_t code_page);
std::wstring CodePageToWide(std::string_view text, uint32_t code_page);
std::string WideToUtf8Sys(const std::wstring& wide);
std::wstring Utf8ToWideSys(std::string_view utf8);

// What `NamedEncodingToWide` does with input it cannot convert.
enum class EncodingErrorMode {
  Fail = 0,        // Stop with an error.
  Skip = 1,        // Drop the input.
  Substitute = 2,  // Write one U+FFFD per bad sequence.
};

// Converts text in a legacy encoding known to ICU by `encoding_name` (such as
// "Shift_JIS" or "windows-1252"). Returns false, with `output` empty, when
// the encoding is unknown or the conversion ends with an error.
bool NamedEncodingToWide(std::string_view text, const char* encoding_name,
                         EncodingErrorMode mode, std::wstring* output);

// Write the UTF-8 form of wide text to an 8-bit stream. A null `text` writes
// nothing.
std::ostream& WriteWideCStringToStream(std::ostream& out, const wchar_t* text);
std::ostream& WriteWideStringToStream(std::ostream& out,
                                      const std::wstring& text);
std::ostream& WriteUtf16StringToStream(std::ostream& out,
                                       const std::u16string& text);

}  // namespace base

#endif  // BASE_UTF_STRING_CONVERSIONS_H_
