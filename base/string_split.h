#ifndef BASE_STRING_SPLIT_H_
#define BASE_STRING_SPLIT_H_

// Splitting text at separator characters or substrings, and parsing
// key-value lists. The `...Pieces...` forms return views into the input,
// which must outlive them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

enum class WhitespaceMode { Keep = 0, Trim = 1 };
enum class SplitResultMode { WantAll = 0, WantNonEmpty = 1 };

// Splits at any character of `separators`. An empty input gives an empty
// list in every mode.
std::vector<std::string> SplitStringByChars(std::string_view input,
                                            std::string_view separators,
                                            WhitespaceMode whitespace,
                                            SplitResultMode result_mode);
std::vector<std::string_view> SplitStringPiecesByChars(
    std::string_view input, std::string_view separators,
    WhitespaceMode whitespace, SplitResultMode result_mode);
std::vector<std::wstring_view> SplitWidePiecesByChars(
    std::wstring_view input, std::wstring_view separators,
    WhitespaceMode whitespace, SplitResultMode result_mode);

// Splits at every occurrence of `delimiter`. An empty delimiter gives the
// input as the only piece; an empty input gives one empty piece.
std::vector<std::string_view> SplitStringPiecesBySubstring(
    std::string_view input, std::string_view delimiter,
    WhitespaceMode whitespace, SplitResultMode result_mode);

// Splits at the first character of `separators`, which belongs to neither
// part; no result when there is none.
std::optional<std::pair<std::string_view, std::string_view>> SplitOnceByChars(
    std::string_view input, std::string_view separators);

// Parses "k1=v1,k2=v2" style text. Every pair gets an entry; false when a
// pair lacks the key-value delimiter or a value.
using StringPairs = std::vector<std::pair<std::string, std::string>>;
bool SplitKeyValuePairs(std::string_view input, char key_value_delimiter,
                        char pair_delimiter, StringPairs* output);

}  // namespace base

#endif  // BASE_STRING_SPLIT_H_
