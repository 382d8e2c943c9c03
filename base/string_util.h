#ifndef BASE_STRING_UTIL_H_
#define BASE_STRING_UTIL_H_

// General string utilities over the three text kinds (UTF-8 std::string,
// UTF-16 std::wstring and std::u16string). ASCII case handling folds only
// 'A'-'Z'; everything else is compared unit for unit. All functions are
// re-entrant; results that are views point into their input.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class CaseMode { Sensitive = 0, InsensitiveAscii = 1 };
enum class TrimPositions { Leading = 1, Trailing = 2, All = 3 };

// "\t\v\f \n\r", in this order.
inline constexpr char kWhitespaceAscii[] = "\t\v\f \n\r";
// The 25 units that count as wide whitespace.
extern const wchar_t kWhitespaceWide[];

std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);
std::wstring ToLowerAsciiWide(std::wstring_view text);

bool StringStartsWith(std::string_view text, std::string_view prefix,
                      CaseMode mode = CaseMode::Sensitive);
bool StringEndsWith(std::string_view text, std::string_view suffix,
                    CaseMode mode = CaseMode::Sensitive);
bool WideStartsWith(std::wstring_view text, std::wstring_view prefix,
                    CaseMode mode = CaseMode::Sensitive);
bool WideEndsWith(std::wstring_view text, std::wstring_view suffix,
                  CaseMode mode = CaseMode::Sensitive);

std::string_view TrimAsciiWhitespace(std::string_view text,
                                     TrimPositions positions);
std::string_view TrimChars(std::string_view text, std::string_view chars,
                           TrimPositions positions);
std::wstring_view TrimWhitespaceWide(std::wstring_view text,
                                     TrimPositions positions);
std::wstring_view TrimCharsWide(std::wstring_view text, std::wstring_view chars,
                                TrimPositions positions);

// Drops leading and trailing whitespace and turns each inner run into one
// space; with `trim_line_breaks`, runs holding '\r' or '\n' vanish entirely.
std::wstring CollapseWhitespaceWide(std::wstring_view text,
                                    bool trim_line_breaks);

// `*output` = `input` with every element found in `chars` replaced by
// `replacement`; true when at least one was replaced. `input` may view
// `*output` itself.
bool ReplaceChars(std::string_view input, std::string_view chars,
                  std::string_view replacement, std::string* output);
bool ReplaceCharsWide(std::wstring_view input, std::wstring_view chars,
                      std::wstring_view replacement, std::wstring* output);
bool RemoveCharsWide(std::wstring_view input, std::wstring_view chars,
                     std::wstring* output);

std::string JoinStrings(const std::vector<std::string>& parts,
                        std::string_view separator);
std::string JoinStringViews(const std::vector<std::string_view>& parts,
                            std::string_view separator);
std::wstring JoinWideStrings(const std::vector<std::wstring>& parts,
                             std::wstring_view separator);
std::u16string JoinUtf16Strings(const std::vector<std::u16string>& parts,
                                std::u16string_view separator);

std::string ConcatStrings(const std::vector<std::string_view>& parts);
std::wstring ConcatWideStrings(const std::vector<std::wstring_view>& parts);
void AppendStrings(std::string* target,
                   const std::vector<std::string_view>& parts);
void AppendWideStrings(std::wstring* target,
                       const std::vector<std::wstring_view>& parts);

// Substitutes "$1" to "$9" in `format` with `substitutions[0..8]`; "$$"
// runs lose one '$'. When `offsets` is given, the output offset of every
// placeholder is appended to it in placeholder-index order.
std::u16string ReplacePlaceholders(
    std::u16string_view format,
    const std::vector<std::u16string>& substitutions,
    std::vector<size_t>* offsets);

// Copies at most `size` - 1 characters of the NUL-terminated `source` and a
// NUL into `dest` (nothing when `size` is 0); returns the length of `source`,
// so a result of `size` or more means the copy was cut. A null `source` ends
// the process.
size_t CopyStringTruncated(char* dest, const char* source, size_t size);
size_t CopyWideStringTruncated(wchar_t* dest, const wchar_t* source,
                               size_t size);

// Gives `text` room for `length_with_nul` units, sets its length to one less
// and returns its buffer, for a Windows call to fill.
wchar_t* ResizeForWrite(std::wstring* text, size_t length_with_nul);

// One process-wide empty string, for functions that return a reference and
// have nothing to return.
const std::string& SharedEmptyString();

}  // namespace base

#endif  // BASE_STRING_UTIL_H_
