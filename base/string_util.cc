/*
 * Implements the header's string helpers as templates in an anonymous namespace, and each public
 * function only chooses the character type. Case-insensitive matching goes through Fold, which
 * changes only 'A'-'Z' and leaves every other unit as it is. Trimming returns views into the
 * caller's text. Replacing, joining, appending and placeholder expansion build owned strings,
 * sizing them from the input before writing. No call keeps state; the only shared object is the
 * never-destroyed empty string.
 */
#include "base/string_util.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"

namespace base {

// The trailing 0 ends the array, so std::wstring_view(kWhitespaceWide) covers only the 25 units
// before it. Trimming and collapsing use that view as a membership set.
const wchar_t kWhitespaceWide[] = {
    0x0009, 0x000B, 0x000C, 0x0020, 0x000A, 0x000D, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0};

namespace {

// Adds 32 only inside 'A'-'Z', so 'A' (65) becomes 'a' (97). UTF-8 lead and continuation bytes are
// all at or above 0x80 and pass through unchanged.
inline unsigned char FoldByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

inline wchar_t FoldUnit(wchar_t c) {
  return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
}

template <typename Char>
inline Char Fold(Char c) {
  if constexpr (sizeof(Char) == 1)
    return static_cast<Char>(FoldByte(static_cast<unsigned char>(c)));
  else
    return static_cast<Char>(FoldUnit(static_cast<wchar_t>(c)));
}

// Callers pass views of equal length. The folding loop bounds itself by a.size() alone and indexes
// b at the same offsets.
template <typename Char>
bool EqualsWithMode(std::basic_string_view<Char> a,
                    std::basic_string_view<Char> b, CaseMode mode) {
  if (mode == CaseMode::Sensitive) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

template <typename Char>
bool StartsWithT(std::basic_string_view<Char> text,
                 std::basic_string_view<Char> prefix, CaseMode mode) {
  // Checking lengths first keeps the substr equal in length to the prefix, as EqualsWithMode
  // needs; an empty prefix always matches.
  if (text.size() < prefix.size()) return false;
  return EqualsWithMode(text.substr(0, prefix.size()), prefix, mode);
}

template <typename Char>
bool EndsWithT(std::basic_string_view<Char> text,
               std::basic_string_view<Char> suffix, CaseMode mode) {
  if (text.size() < suffix.size()) return false;
  return EqualsWithMode(text.substr(text.size() - suffix.size()), suffix, mode);
}

template <typename Char>
std::basic_string_view<Char> TrimT(std::basic_string_view<Char> text,
                                   std::basic_string_view<Char> set,
                                   TrimPositions positions) {
  // TrimPositions is a bit mask: Leading is 1, Trailing is 2 and All is 3, which sets both, so
  // each side is tested on its own.
  const int bits = static_cast<int>(positions);
  size_t begin = 0;
  size_t end = text.size();
  if (bits & static_cast<int>(TrimPositions::Leading)) {
    while (begin < end && set.find(text[begin]) != set.npos) ++begin;
  }
  // end never drops below begin, so text made only of set members yields an empty view instead of
  // the two scans crossing.
  if (bits & static_cast<int>(TrimPositions::Trailing)) {
    while (end > begin && set.find(text[end - 1]) != set.npos) --end;
  }
  return text.substr(begin, end - begin);
}

// Linear-time replacement of every element of `set` in `*s` by
// `replacement`, with at most one reallocation.
template <typename Char>
bool ReplaceCharsT(std::basic_string_view<Char> input,
                   std::basic_string_view<Char> set,
                   std::basic_string_view<Char> replacement,
                   std::basic_string<Char>* output) {
  using String = std::basic_string<Char>;
  // `input` may view `*output`: copy only when they differ.
  if (input.data() != output->data() || input.size() != output->size())
    output->assign(input.data(), input.size());
  String& s = *output;
  // With no characters to find there can be no match; *output already equals input, so false is
  // returned.
  if (set.empty()) return false;
  size_t first = s.find_first_of(set.data(), 0, set.size());
  if (first == String::npos) return false;

  const size_t rlen = replacement.size();
  if (rlen == 1) {
    for (size_t i = first; i < s.size(); ++i) {
      if (set.find(s[i]) != set.npos) s[i] = replacement[0];
    }
    return true;
  }
  // Removal compacts in place: write trails read, keeping unmatched units, and the string is then
  // cut to write. "a+b/c" with "+/" gives "abc".
  if (rlen == 0) {
    size_t write = first;
    for (size_t read = first; read < s.size(); ++read) {
      if (set.find(s[read]) == set.npos) s[write++] = s[read];
    }
    s.resize(write);
    return true;
  }

  size_t count = 0;
  for (size_t i = first; i < s.size(); ++i) {
    if (set.find(s[i]) != set.npos) ++count;
  }
  const size_t old_len = s.size();
  // Each match adds rlen - 1 units: "+++" with "ab" gives 3 + 3 * 1 = 6.
  const size_t final_len = old_len + count * (rlen - 1);
  // Without room, unmatched runs and replacements are appended to a fresh string reserved to
  // final_len, which then replaces s.
  if (s.capacity() < final_len) {
    String built;
    built.reserve(final_len);
    size_t run_start = 0;
    for (size_t i = 0; i < old_len; ++i) {
      if (set.find(s[i]) == set.npos) continue;
      built.append(s, run_start, i - run_start);
      built.append(replacement.data(), rlen);
      run_start = i + 1;
    }
    built.append(s, run_start, old_len - run_start);
    s = std::move(built);
    return true;
  }
  // In place: move the tail after the first match to the end, then walk
  // forward writing replacements and moving each unmatched run down. The
  // write offset never passes the read offset.
  s.resize(final_len);
  const size_t tail_len = old_len - first;
  // The copy runs backward because the destination ends at final_len, after the source and
  // possibly overlapping it.
  std::copy_backward(s.begin() + first, s.begin() + old_len, s.end());
  // Trace "x/y/z" with "::": old_len 5, count 2, final_len 7, first 1. The tail "/y/z" now sits at
  // 3 to 6, so read starts at 3 and write at 1. That gap of count * (rlen - 1) = 2 shrinks by rlen
  // - 1 at each match and reaches 0 as read reaches final_len.
  size_t read = final_len - tail_len;
  size_t write = first;
  while (read < final_len) {
    if (set.find(s[read]) != set.npos) {
      std::copy(replacement.begin(), replacement.end(), s.begin() + write);
      write += rlen;
      ++read;
    } else {
      s[write++] = s[read++];
    }
  }
  return true;
}

template <typename String, typename List, typename Sep>
String JoinT(const List& parts, Sep separator) {
  String result;
  // Besides giving an empty result, this keeps parts.size() - 1 below from wrapping around.
  if (parts.empty()) return result;
  size_t total = separator.size() * (parts.size() - 1);
  for (const auto& p : parts) total += p.size();
  result.reserve(total);
  result.append(parts[0].data(), parts[0].size());
  for (size_t i = 1; i < parts.size(); ++i) {
    result.append(separator.data(), separator.size());
    result.append(parts[i].data(), parts[i].size());
  }
  return result;
}

// Resizes target once to its old length plus every part, then copies each part at a running
// offset. That offset starts at the old end, so existing text is kept.
template <typename String, typename View>
void AppendT(String* target, const std::vector<View>& parts) {
  size_t total = target->size();
  for (const auto& p : parts) total += p.size();
  size_t pos = target->size();
  target->resize(total);
  for (const auto& p : parts) {
    std::copy(p.begin(), p.end(), target->begin() + pos);
    pos += p.size();
  }
}

template <typename Char>
size_t CopyTruncatedT(Char* dest, const Char* source, size_t size) {
  CHECK(source);
  size_t n = 0;
  while (source[n]) ++n;
  if (size == 0) return n;
  // One slot stays for the NUL: "abcdef" with size 4 copies "abc", ends it at dest[3] and returns
  // 6. Because 6 is at least size, the caller can tell the copy was cut.
  const size_t copy = std::min(n, size - 1);
  std::copy(source, source + copy, dest);
  dest[copy] = 0;
  return n;
}

}  // namespace

std::string ToLowerAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    c = static_cast<char>(FoldByte(static_cast<unsigned char>(c)));
  return result;
}

std::string ToUpperAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return result;
}

std::wstring ToLowerAsciiWide(std::wstring_view text) {
  std::wstring result(text);
  for (wchar_t& c : result) c = FoldUnit(c);
  return result;
}

bool StringStartsWith(std::string_view text, std::string_view prefix,
                      CaseMode mode) {
  return StartsWithT(text, prefix, mode);
}

bool StringEndsWith(std::string_view text, std::string_view suffix,
                    CaseMode mode) {
  return EndsWithT(text, suffix, mode);
}

bool WideStartsWith(std::wstring_view text, std::wstring_view prefix,
                    CaseMode mode) {
  return StartsWithT(text, prefix, mode);
}

bool WideEndsWith(std::wstring_view text, std::wstring_view suffix,
                  CaseMode mode) {
  return EndsWithT(text, suffix, mode);
}

std::string_view TrimAsciiWhitespace(std::string_view text,
                                     TrimPositions positions) {
  return TrimT(text, std::string_view(kWhitespaceAscii), positions);
}

std::string_view TrimChars(std::string_view text, std::string_view chars,
                           TrimPositions positions) {
  return TrimT(text, chars, positions);
}

std::wstring_view TrimWhitespaceWide(std::wstring_view text,
                                     TrimPositions positions) {
  return TrimT(text, std::wstring_view(kWhitespaceWide), positions);
}

std::wstring_view TrimCharsWide(std::wstring_view text, std::wstring_view chars,
                                TrimPositions positions) {
  return TrimT(text, chars, positions);
}

std::wstring CollapseWhitespaceWide(std::wstring_view text,
                                    bool trim_line_breaks) {
  const std::wstring_view whitespace(kWhitespaceWide);
  // Each whitespace run writes at most one space, so the result never outgrows the input. It is
  // allocated at that size and cut to count at the end.
  std::wstring result(text.size(), L'\0');
  size_t count = 0;
  // Starting inside whitespace drops leading whitespace. already_trimmed is false only after a
  // non-whitespace unit, until a line break in the run after it takes back that run's space.
  bool in_whitespace = true;
  bool already_trimmed = true;
  for (wchar_t c : text) {
    if (whitespace.find(c) != whitespace.npos) {
      if (!in_whitespace) result[count++] = L' ';
      in_whitespace = true;
      // The space written for this run is removed, so with trim_line_breaks "a \n b" becomes "ab".
      // Setting already_trimmed stops a second break in the same run from removing another unit.
      if (trim_line_breaks && !already_trimmed && (c == L'\n' || c == L'\r')) {
        --count;
        already_trimmed = true;
      }
    } else {
      result[count++] = c;
      in_whitespace = false;
      already_trimmed = false;
    }
  }
  // A trailing run left one space that no line break took back, and dropping it trims the end.
  // Input that is empty or only whitespace leaves count at 0.
  if (in_whitespace && !already_trimmed) --count;
  result.resize(count);
  return result;
}

bool ReplaceChars(std::string_view input, std::string_view chars,
                  std::string_view replacement, std::string* output) {
  return ReplaceCharsT(input, chars, replacement, output);
}

bool ReplaceCharsWide(std::wstring_view input, std::wstring_view chars,
                      std::wstring_view replacement, std::wstring* output) {
  return ReplaceCharsT(input, chars, replacement, output);
}

bool RemoveCharsWide(std::wstring_view input, std::wstring_view chars,
                     std::wstring* output) {
  return ReplaceCharsT(input, chars, std::wstring_view(), output);
}

std::string JoinStrings(const std::vector<std::string>& parts,
                        std::string_view separator) {
  return JoinT<std::string>(parts, separator);
}

std::string JoinStringViews(const std::vector<std::string_view>& parts,
                            std::string_view separator) {
  return JoinT<std::string>(parts, separator);
}

std::wstring JoinWideStrings(const std::vector<std::wstring>& parts,
                             std::wstring_view separator) {
  return JoinT<std::wstring>(parts, separator);
}

std::u16string JoinUtf16Strings(const std::vector<std::u16string>& parts,
                                std::u16string_view separator) {
  return JoinT<std::u16string>(parts, separator);
}

std::string ConcatStrings(const std::vector<std::string_view>& parts) {
  std::string result;
  AppendT(&result, parts);
  return result;
}

std::wstring ConcatWideStrings(const std::vector<std::wstring_view>& parts) {
  std::wstring result;
  AppendT(&result, parts);
  return result;
}

void AppendStrings(std::string* target,
                   const std::vector<std::string_view>& parts) {
  AppendT(target, parts);
}

void AppendWideStrings(std::wstring* target,
                       const std::vector<std::wstring_view>& parts) {
  AppendT(target, parts);
}

std::u16string ReplacePlaceholders(
    std::u16string_view format,
    const std::vector<std::u16string>& substitutions,
    std::vector<size_t>* offsets) {
  // A placeholder used twice, or never used, makes this a size estimate rather than a limit.
  size_t total = format.size();
  for (const auto& s : substitutions) total += s.size();
  std::u16string result;
  result.reserve(total);

  // (placeholder index, output offset), ordered by index; equal indexes keep
  // their order of appearance.
  std::vector<std::pair<size_t, size_t>> recorded;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != u'$') {
      result.push_back(format[i]);
      continue;
    }
    // A lone '$' at the very end has nothing after it and is dropped.
    if (i + 1 == format.size()) break;
    const char16_t next = format[i + 1];
    if (next == u'$') {
      // Counts the whole '$' run from here and emits one fewer, so "$$5" gives "$5" and "$$$x"
      // gives "$$x". i then moves to the run's last '$'.
      size_t run = 1;
      while (i + run < format.size() && format[i + run] == u'$') ++run;
      result.append(run - 1, u'$');
      i += run - 1;
      continue;
    }
    if (next >= u'1' && next <= u'9') {
      const size_t index = static_cast<size_t>(next - u'1');
      if (offsets) {
        // upper_bound places a new entry after those with the same index, so entries stay sorted
        // by index and, within an index, in order of appearance. "$2-$1-$2" yields offsets 2, 0,
        // 4. An offset is recorded even when index has no substitution.
        auto pos =
            std::upper_bound(recorded.begin(), recorded.end(), index,
                             [](size_t v, const std::pair<size_t, size_t>& e) {
                               return v < e.first;
                             });
        recorded.insert(pos, {index, result.size()});
      }
      if (index < substitutions.size()) result.append(substitutions[index]);
    }
    ++i;  // The unit after '$' is consumed either way.
  }
  if (offsets) {
    // Offsets are appended after whatever offsets already holds; it is not cleared here.
    for (const auto& r : recorded) offsets->push_back(r.second);
  }
  return result;
}

size_t CopyStringTruncated(char* dest, const char* source, size_t size) {
  return CopyTruncatedT(dest, source, size);
}

size_t CopyWideStringTruncated(wchar_t* dest, const wchar_t* source,
                               size_t size) {
  return CopyTruncatedT(dest, source, size);
}

// length_with_nul counts the terminator, so 4 gives size 3. The CHECK rejects 0, which would wrap
// the resize argument.
wchar_t* ResizeForWrite(std::wstring* text, size_t length_with_nul) {
  CHECK(length_with_nul > 0);
  text->reserve(length_with_nul);
  text->resize(length_with_nul - 1);
  return text->data();
}

// Created on the first call and never deleted, so the reference stays valid during static
// destruction; every call returns the same object.
const std::string& SharedEmptyString() {
  static const std::string* const empty = new std::string();
  return *empty;
}

}  // namespace base
