/*
 * Escapes text for a JSON string by scanning bytes and copying runs of plain ASCII in bulk,
 * stopping only at bytes that need work. ASCII bytes that need an escape go through
 * `AppendEscapedAscii`. Bytes from 0x80 are decoded as UTF-8: the two separators are escaped,
 * ill-formed sequences are replaced and the rest are copied.
 */
#include "base/json/string_escape.h"

#include <cstdint>

#include "base/utf_string_conversions.h"

namespace base {
namespace {

// 1 for ASCII bytes that need an escape; bytes from 0x80 are handled by the
// decoder.
constexpr bool NeedsEscape(uint8_t c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<';
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendEscapedAscii(uint8_t c, std::string* output) {
  switch (c) {
    case '\b':
      output->append("\\b");
      return;
    case '\t':
      output->append("\\t");
      return;
    case '\n':
      output->append("\\n");
      return;
    case '\f':
      output->append("\\f");
      return;
    case '\r':
      output->append("\\r");
      return;
    case '"':
      output->append("\\\"");
      return;
    case '\\':
      output->append("\\\\");
      return;
    case '<':
      output->append("\\u003C");
      return;
  }
  const char escape[] = {
      '\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
  output->append(escape, sizeof(escape));
}

}  // namespace

bool EscapeJsonString(std::string_view text, bool put_in_quotes,
                      std::string* output) {
  if (put_in_quotes) output->push_back('"');
  bool well_formed = true;
  const size_t size = text.size();
  // `run_start` marks the first byte not yet copied; every path that writes an escape moves it
  // past the consumed bytes, so no plain run is copied twice.
  size_t run_start = 0;
  size_t i = 0;
  while (i < size) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c < 0x80 && !NeedsEscape(c)) {
      ++i;
      continue;
    }
    // Copy the run of plain bytes before this one in one step.
    output->append(text.data() + run_start, i - run_start);
    if (c < 0x80) {
      AppendEscapedAscii(c, output);
      run_start = ++i;
      continue;
    }
    // After the read, the code treats `last` as the index of the sequence's final byte: `last + 1
    // - i` is the copied length and `last + 1` is where scanning resumes, whether the read
    // succeeded or not.
    size_t last = i;
    uint32_t code_point = 0;
    if (!ReadUtf8CodePoint(text, &last, &code_point)) {
      well_formed = false;
      AppendUtf8CodePoint(0xFFFD, output);
    } else if (code_point == 0x2028) {
      output->append("\\u2028");
    } else if (code_point == 0x2029) {
      output->append("\\u2029");
    } else {
      // A well-formed sequence re-encodes to the bytes it came from.
      output->append(text.data() + i, last + 1 - i);
    }
    i = last + 1;
    run_start = i;
  }
  // Copies the trailing plain run; for text with nothing to escape, this single append writes the
  // whole input.
  output->append(text.data() + run_start, size - run_start);
  if (put_in_quotes) output->push_back('"');
  return well_formed;
}

}  // namespace base
