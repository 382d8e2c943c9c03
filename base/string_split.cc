/*
 * Splits text with one loop per splitting style. Each pass finds the next separator, cuts the
 * piece before it, optionally trims whitespace, keeps the piece unless empty pieces are unwanted,
 * and continues after the separator. The character splitters share a template over narrow and wide
 * characters and differ only in what they store. SplitKeyValuePairs reuses the substring splitter
 * for its pairs.
 */
#include "base/string_split.h"

#include "base/string_util.h"

namespace base {
namespace {

template <typename Char>
std::basic_string_view<Char> Whitespace() {
  // Narrow characters use the ASCII whitespace set and wide ones the wide set.
  if constexpr (sizeof(Char) == 1)
    return kWhitespaceAscii;
  else
    return kWhitespaceWide;
}

template <typename Char>
std::basic_string_view<Char> TrimBoth(std::basic_string_view<Char> piece) {
  const auto set = Whitespace<Char>();
  size_t begin = 0;
  size_t end = piece.size();
  while (begin < end && set.find(piece[begin]) != set.npos) ++begin;
  while (end > begin && set.find(piece[end - 1]) != set.npos) --end;
  return piece.substr(begin, end - begin);
}

// Calls `emit` with each piece of `input` split at any element of
// `separators`.
template <typename Char, typename Emit>
void SplitByChars(std::basic_string_view<Char> input,
                  std::basic_string_view<Char> separators,
                  WhitespaceMode whitespace, SplitResultMode result_mode,
                  Emit emit) {
  // An empty input yields no pieces even in WantAll mode, unlike the substring splitter.
  if (input.empty()) return;
  size_t start = 0;
  while (true) {
    // With no separators the whole input is one piece.
    const size_t end = separators.empty()
                           ? input.npos
                           : input.find_first_of(separators, start);
    auto piece =
        input.substr(start, end == input.npos ? input.npos : end - start);
    if (whitespace == WhitespaceMode::Trim) piece = TrimBoth(piece);
    // Adjacent separators give an empty piece: "a,,b" split at ',' gives "a", "", "b" in WantAll
    // mode and "a", "b" otherwise.
    if (result_mode == SplitResultMode::WantAll || !piece.empty()) emit(piece);
    if (end == input.npos) return;
    start = end + 1;
  }
}

}  // namespace

std::vector<std::string> SplitStringByChars(std::string_view input,
                                            std::string_view separators,
                                            WhitespaceMode whitespace,
                                            SplitResultMode result_mode) {
  std::vector<std::string> result;
  SplitByChars(input, separators, whitespace, result_mode,
               [&](std::string_view p) { result.emplace_back(p); });
  return result;
}

std::vector<std::string_view> SplitStringPiecesByChars(
    std::string_view input, std::string_view separators,
    WhitespaceMode whitespace, SplitResultMode result_mode) {
  std::vector<std::string_view> result;
  SplitByChars(input, separators, whitespace, result_mode,
               [&](std::string_view p) { result.push_back(p); });
  return result;
}

std::vector<std::wstring_view> SplitWidePiecesByChars(
    std::wstring_view input, std::wstring_view separators,
    WhitespaceMode whitespace, SplitResultMode result_mode) {
  std::vector<std::wstring_view> result;
  SplitByChars(input, separators, whitespace, result_mode,
               [&](std::wstring_view p) { result.push_back(p); });
  return result;
}

std::vector<std::string_view> SplitStringPiecesBySubstring(
    std::string_view input, std::string_view delimiter,
    WhitespaceMode whitespace, SplitResultMode result_mode) {
  std::vector<std::string_view> result;
  // An empty delimiter returns the input unsplit, with no trimming or empty-piece filtering.
  if (delimiter.empty()) {
    result.push_back(input);
    return result;
  }
  size_t start = 0;
  while (true) {
    // For an empty input find returns npos at once, so one empty piece is emitted in WantAll mode.
    const size_t end = input.find(delimiter, start);
    auto piece =
        input.substr(start, end == input.npos ? input.npos : end - start);
    if (whitespace == WhitespaceMode::Trim) piece = TrimBoth(piece);
    if (result_mode == SplitResultMode::WantAll || !piece.empty())
      result.push_back(piece);
    if (end == input.npos) return result;
    // Searching resumes past the whole delimiter, so "a::b" split at "::" gives "a" and "b".
    start = end + delimiter.size();
  }
}

std::optional<std::pair<std::string_view, std::string_view>> SplitOnceByChars(
    std::string_view input, std::string_view separators) {
  if (input.empty() || separators.empty()) return std::nullopt;
  const size_t pos = input.find_first_of(separators);
  if (pos == input.npos) return std::nullopt;
  // Only the first separator splits: "k=v=w" at "=" gives "k" and "v=w".
  return std::make_pair(input.substr(0, pos), input.substr(pos + 1));
}

bool SplitKeyValuePairs(std::string_view input, char key_value_delimiter,
                        char pair_delimiter, StringPairs* output) {
  output->clear();
  // Pairs are trimmed and empty ones dropped, so "a=1, ,b=2" split at ',' yields two pairs.
  const std::vector<std::string_view> pairs = SplitStringPiecesBySubstring(
      input, std::string_view(&pair_delimiter, 1), WhitespaceMode::Trim,
      SplitResultMode::WantNonEmpty);
  bool success = true;
  for (std::string_view pair : pairs) {
    // The entry is added before validation, so a pair without the delimiter stays as an empty key
    // and value.
    output->emplace_back();
    const size_t delim = pair.find(key_value_delimiter);
    if (delim == pair.npos) {
      success = false;
      continue;
    }
    output->back().first.assign(pair.substr(0, delim));
    // Runs of the key-value delimiter are skipped: "a==b" gives key "a" and value "b", while "a="
    // has no value and fails.
    const size_t value_start =
        pair.find_first_not_of(key_value_delimiter, delim);
    if (value_start == pair.npos) {
      success = false;
      continue;
    }
    output->back().second.assign(pair.substr(value_start));
  }
  return success;
}

}  // namespace base
