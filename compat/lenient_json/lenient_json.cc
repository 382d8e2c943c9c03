/*
 * Parses JSON text into caller-supplied callbacks instead of building a tree. Options can allow
 * comments, trailing commas, raw newlines in strings, \v and \x escapes, and replacement of bad
 * UTF-8 and lone surrogates. Parser::Run loops over three expectations (a value, what follows a
 * value, a dict key) with an explicit stack of open containers, so depth costs heap rather than
 * call stack and is capped by max_depth. Each value is routed through a Slot that appends it to a
 * list or sets it under a key; the root value is appended to root_list. Fail records a pointer and
 * a message, which Parse turns into a line and column.
 */
#include "compat/lenient_json/lenient_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "compat/lenient_json/log_facade.h"

namespace lenient_json {
namespace {

// Fail stores a pointer to one of these constants, which live for the whole program.
constexpr char kUnexpectedEnd[] = "Unexpected end of input.";
constexpr char kUnexpectedCharacter[] = "Unexpected character.";
constexpr char kTrailingData[] = "Unexpected data after the root value.";
constexpr char kExpectedListSeparator[] = "Expected ',' or ']'.";
constexpr char kExpectedDictSeparator[] = "Expected ',' or '}'.";
constexpr char kExpectedKey[] = "Expected a string as object key.";
constexpr char kExpectedColon[] = "Expected ':' after object key.";
constexpr char kTrailingComma[] = "Trailing comma not allowed.";
constexpr char kTooDeep[] = "Nesting too deep.";
constexpr char kInvalidLiteral[] = "Invalid literal.";
constexpr char kInvalidNumber[] = "Invalid number.";
constexpr char kNumberOutOfRange[] = "Number out of range.";
constexpr char kUnterminatedString[] = "Unterminated string.";
constexpr char kControlCharacter[] = "Control character in string.";
constexpr char kInvalidUtf8[] = "Invalid UTF-8 in string.";
constexpr char kInvalidEscape[] = "Invalid escape sequence.";
constexpr char kUnpairedSurrogate[] = "Unpaired surrogate in \\u escape.";
constexpr char kCommentsNotAllowed[] = "Comments not allowed.";
constexpr char kUnterminatedComment[] = "Unterminated comment.";

// U+FFFD in UTF-8, appended once for each ill-formed stretch or lone surrogate when replacement is
// on.
constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

// Bytes that stand for themselves inside a string: printable ASCII apart
// from the quote and the backslash. Everything else needs a closer look.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) {
    table[c] = c != '"' && c != '\\';
  }
  return table;
}
// Both string loops skip runs of these bytes with one table lookup each. 0x7F counts as plain;
// bytes below 0x20 do not.
constexpr std::array<bool, 256> kPlain = MakePlainTable();

inline uint8_t Byte(const char* p) { return static_cast<uint8_t>(*p); }

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Reads `count` hexadecimal digits at `p`; the caller has checked that they
// are in the input.
bool ReadHex(const char* p, int count, uint32_t* value) {
  // Accepts either case, e.g. "00e9" gives 0xE9.
  uint32_t result = 0;
  for (int i = 0; i < count; ++i) {
    int digit = HexValue(p[i]);
    if (digit < 0) {
      return false;
    }
    result = (result << 4) | static_cast<uint32_t>(digit);
  }
  *value = result;
  return true;
}

// For a non-ASCII lead byte at `p`: the length of the well-formed UTF-8
// sequence there, or the negated length of its maximal ill-formed subpart
// (which becomes one U+FFFD). Overlong forms, surrogates and values above
// U+10FFFF are ill-formed.
int Utf8Sequence(const char* p, const char* end) {
  const uint8_t b0 = Byte(p);
  const ptrdiff_t available = end - p;
  // Reading past `end` is ruled out here, so a sequence cut off by the end of input counts as an
  // ill-formed prefix.
  auto in = [&](ptrdiff_t i, uint8_t low, uint8_t high) {
    return i < available && Byte(p + i) >= low && Byte(p + i) <= high;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return in(1, 0x80, 0xBF) ? 2 : -1;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const uint8_t low = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t high = b0 == 0xED ? 0x9F : 0xBF;
    if (!in(1, low, high)) {
      return -1;
    }
    // E2 82 followed by a quote passes byte 1 and fails byte 2, giving -2, one U+FFFD for both
    // bytes. E0 80 fails at byte 1 (E0 needs A0 to BF), giving -1, and the 80 is then judged
    // alone, also -1.
    return in(2, 0x80, 0xBF) ? 3 : -2;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const uint8_t low = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t high = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!in(1, low, high)) {
      return -1;
    }
    if (!in(2, 0x80, 0xBF)) {
      return -2;
    }
    return in(3, 0x80, 0xBF) ? 4 : -3;
  }
  return -1;
}

// Covers code points up to U+10FFFF. Callers pass a byte value, a unit outside the surrogates or a
// combined pair.
void AppendUtf8(uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// For a syntactically valid number that the double conversion found out of
// range: whether it is too small (rather than too large) for a double. Only
// the position of the first significant digit and the exponent matter, as
// every out-of-range value lies hundreds of decades away from 1.
bool IsUnderflow(const char* p, const char* end) {
  if (*p == '-') {
    ++p;
  }
  int64_t integer_digits = 0;
  bool seen_significant = false;
  for (; p != end && IsDigit(*p); ++p) {
    seen_significant |= *p != '0';
    integer_digits += seen_significant ? 1 : 0;
  }
  // The decimal exponent of the first significant digit.
  int64_t magnitude = integer_digits - 1;
  // For "123.4e5" magnitude is 2. For a value with no significant integer digit the fraction loop
  // sets it, e.g. "0.001" gives -3.
  if (p != end && *p == '.') {
    ++p;
    int64_t leading_zeros = 0;
    for (; p != end && IsDigit(*p); ++p) {
      if (!seen_significant && *p != '0') {
        seen_significant = true;
        magnitude = -leading_zeros - 1;
      }
      leading_zeros += seen_significant ? 0 : 1;
    }
  }
  int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
      ++p;
    }
    // Saturates far beyond any double exponent, far below int64 overflow.
    constexpr int64_t kCap = int64_t{1} << 40;
    for (; p != end && IsDigit(*p); ++p) {
      exponent = std::min(kCap, exponent * 10 + (*p - '0'));
    }
    if (negative) {
      exponent = -exponent;
    }
  }
  // For "1e-400", magnitude 0 plus exponent -400 is negative: underflow. For "1e400" the sum is
  // 400 and the number is reported out of range.
  return magnitude + exponent < 0;
}

// Where a value goes: appended to a list, or set under `key` in a dict.
struct Slot {
  void* context;
  bool is_dict;
  // A view into the input or key_scratch_, valid until the next key is parsed.
  std::string_view key;
};

class Parser {
 public:
  // Keeps references to the options and callbacks, which must outlive the parser; Parse holds both
  // for the whole call.
  Parser(std::string_view json, const ParseOptions& options,
         const Callbacks& callbacks)
      : begin_(json.data()),
        p_(json.data()),
        end_(json.data() + json.size()),
        options_(options),
        callbacks_(callbacks) {}

  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool Run(void* root_list);

  const char* error_message() const { return error_message_; }
  size_t error_offset() const {
    return static_cast<size_t>(error_at_ - begin_);
  }

 private:
  // One open container: the handle its Open callback returned, and whether its values need keys.
  struct Frame {
    void* context;
    bool is_dict;
  };

  bool Fail(const char* at, const char* message) {
    error_at_ = at;
    error_message_ = message;
    return false;
  }

  bool SkipSpace();
  bool SkipComment();
  bool ParseScalar(const Slot& slot);
  bool ParseLiteral(std::string_view literal);
  bool ParseNumber(const Slot& slot);
  bool ParseString(std::string& scratch, std::string_view* out);
  bool ParseEscape(const char*& p, std::string& scratch);

  void* OpenList(const Slot& slot) {
    return slot.is_dict ? callbacks_.dict_set_list(slot.context, slot.key)
                        : callbacks_.list_append_list(slot.context);
  }
  void* OpenDict(const Slot& slot) {
    return slot.is_dict ? callbacks_.dict_set_dict(slot.context, slot.key)
                        : callbacks_.list_append_dict(slot.context);
  }

  // Error offsets are measured from here; p_ only moves forward within the input.
  const char* const begin_;
  const char* p_;
  const char* const end_;
  const ParseOptions& options_;
  const Callbacks& callbacks_;

  std::vector<Frame> stack_;
  // Decoded strings: keys and values apart, because a key must stay valid
  // while its value is read.
  std::string key_scratch_;
  std::string value_scratch_;

  const char* error_at_ = nullptr;
  const char* error_message_ = nullptr;
};

bool Parser::Run(void* root_list) {
  enum class Expect { kValue, kAfterValue, kKey };
  Expect expect = Expect::kValue;
  // The root value is delivered as if appended to a list.
  Slot slot{root_list, false, {}};
  if (!SkipSpace()) {
    return false;
  }
  for (;;) {
    switch (expect) {
      case Expect::kValue: {
        if (p_ == end_) {
          return Fail(p_, kUnexpectedEnd);
        }
        if (*p_ == '[') {
          // Depth counts open containers: with max_depth 2, "[[]]" fails at the second '[' because
          // 1 + 1 >= 2.
          if (stack_.size() + 1 >= options_.max_depth) {
            return Fail(p_, kTooDeep);
          }
          void* list = OpenList(slot);
          stack_.push_back({list, false});
          ++p_;
          if (!SkipSpace()) {
            return false;
          }
          // An empty list is closed at once, but its Open callback has already run, so the caller
          // still receives an empty container.
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            stack_.pop_back();
            expect = Expect::kAfterValue;
          } else {
            // Later elements get their slot from the stack frame in kAfterValue.
            slot = {list, false, {}};
          }
          break;
        }
        if (*p_ == '{') {
          void* dict = OpenDict(slot);
          stack_.push_back({dict, true});
          ++p_;
          if (!SkipSpace()) {
            return false;
          }
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            stack_.pop_back();
            expect = Expect::kAfterValue;
          } else {
            expect = Expect::kKey;
          }
          break;
        }
        if (!ParseScalar(slot)) {
          return false;
        }
        expect = Expect::kAfterValue;
        break;
      }

      case Expect::kAfterValue: {
        if (!SkipSpace()) {
          return false;
        }
        if (stack_.empty()) {
          // Back at the root, trailing spaces and comments are already skipped, so anything left
          // over is trailing data.
          return p_ == end_ || Fail(p_, kTrailingData);
        }
        const Frame top = stack_.back();
        const char close = top.is_dict ? '}' : ']';
        if (p_ == end_) {
          return Fail(p_, kUnexpectedEnd);
        }
        if (*p_ == close) {
          ++p_;
          stack_.pop_back();
          // The expectation stays kAfterValue, so the enclosing container's separator or closing
          // bracket is checked next.
          break;
        }
        if (*p_ != ',') {
          return Fail(p_, top.is_dict ? kExpectedDictSeparator
                                      : kExpectedListSeparator);
        }
        ++p_;
        if (!SkipSpace()) {
          return false;
        }
        // A closing bracket right after a comma is a trailing comma, e.g. "[1,]"; it passes only
        // with the option set.
        if (p_ != end_ && *p_ == close) {
          if (!options_.allow_trailing_commas) {
            return Fail(p_, kTrailingComma);
          }
          ++p_;
          stack_.pop_back();
          break;
        }
        if (top.is_dict) {
          expect = Expect::kKey;
        } else {
          slot = {top.context, false, {}};
          expect = Expect::kValue;
        }
        break;
      }

      case Expect::kKey: {
        // An object at the depth limit may stay empty but takes no member.
        if (stack_.size() >= options_.max_depth) {
          // With max_depth 2, "{"a":{}}" parses, but "{"a":{"b":1}}" fails at "b" because the
          // inner object raises the stack size to 2.
          return Fail(p_, kTooDeep);
        }
        if (p_ == end_) {
          return Fail(p_, kUnexpectedEnd);
        }
        if (*p_ != '"') {
          return Fail(p_, kExpectedKey);
        }
        std::string_view key;
        if (!ParseString(key_scratch_, &key) || !SkipSpace()) {
          return false;
        }
        if (p_ == end_) {
          return Fail(p_, kUnexpectedEnd);
        }
        if (*p_ != ':') {
          return Fail(p_, kExpectedColon);
        }
        ++p_;
        if (!SkipSpace()) {
          return false;
        }
        // The key view, into key_scratch_ or the input, reaches the callback together with the
        // value.
        slot = {stack_.back().context, true, key};
        expect = Expect::kValue;
        break;
      }
    }
  }
}

bool Parser::SkipSpace() {
  for (;;) {
    while (p_ != end_ && IsSpace(*p_)) {
      ++p_;
    }
    // A '/' may start a comment. SkipComment fails on anything else, so a '/' is never left for
    // the caller.
    if (p_ == end_ || *p_ != '/') {
      return true;
    }
    if (!SkipComment()) {
      return false;
    }
  }
}

bool Parser::SkipComment() {
  const char* start = p_;
  // "/x" or a final '/' is an unexpected character, checked before the option, so it is reported
  // that way even with comments off.
  if (end_ - p_ < 2 || (p_[1] != '/' && p_[1] != '*')) {
    return Fail(p_, kUnexpectedCharacter);
  }
  if (!options_.allow_comments) {
    return Fail(p_, kCommentsNotAllowed);
  }
  if (p_[1] == '/') {
    p_ += 2;
    // A line comment stops before the newline, which SkipSpace then consumes as whitespace; the
    // end of input also ends it.
    while (p_ != end_ && *p_ != '\n' && *p_ != '\r') {
      ++p_;
    }
    return true;
  }
  std::string_view rest(start + 2, static_cast<size_t>(end_ - start - 2));
  size_t close = rest.find("*/");
  if (close == std::string_view::npos) {
    return Fail(end_, kUnterminatedComment);
  }
  p_ = rest.data() + close + 2;
  return true;
}

bool Parser::ParseScalar(const Slot& slot) {
  switch (*p_) {
    case '"': {
      std::string_view value;
      if (!ParseString(value_scratch_, &value)) {
        return false;
      }
      if (slot.is_dict) {
        callbacks_.dict_set_string(slot.context, slot.key, value);
      } else {
        callbacks_.list_append_string(slot.context, value);
      }
      return true;
    }
    case 't':
    case 'f': {
      // Only the first letter is seen here; ParseLiteral checks the rest.
      const bool value = *p_ == 't';
      if (!ParseLiteral(value ? "true" : "false")) {
        return false;
      }
      if (slot.is_dict) {
        callbacks_.dict_set_bool(slot.context, slot.key, value);
      } else {
        callbacks_.list_append_bool(slot.context, value);
      }
      return true;
    }
    case 'n':
      if (!ParseLiteral("null")) {
        return false;
      }
      if (slot.is_dict) {
        callbacks_.dict_set_none(slot.context, slot.key);
      } else {
        callbacks_.list_append_none(slot.context);
      }
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return ParseNumber(slot);
    default:
      return Fail(p_, kUnexpectedCharacter);
  }
}

bool Parser::ParseLiteral(std::string_view literal) {
  for (char c : literal) {
    if (p_ == end_) {
      return Fail(p_, kUnexpectedEnd);
    }
    if (*p_ != c) {
      // "tru" at the end fails as an unexpected end and a wrong letter as an invalid literal.
      // "trueX" passes here and fails on the X in the caller.
      return Fail(p_, kInvalidLiteral);
    }
    ++p_;
  }
  return true;
}

// Checks the number grammar fully before converting. "01" fails at its second digit, and "1." and
// "1e" fail at the byte after, so from_chars only sees valid JSON numbers.
bool Parser::ParseNumber(const Slot& slot) {
  const char* const start = p_;
  const char* p = p_;
  const bool negative = *p == '-';
  if (negative) {
    ++p;
  }
  const char* const digits = p;
  if (p == end_) {
    return Fail(p, kUnexpectedEnd);
  }
  if (!IsDigit(*p)) {
    return Fail(p, kInvalidNumber);
  }
  if (*p == '0') {
    ++p;
    // No leading zeros.
    if (p != end_ && IsDigit(*p)) {
      return Fail(p, kInvalidNumber);
    }
  } else {
    while (p != end_ && IsDigit(*p)) {
      ++p;
    }
  }
  const char* const integer_end = p;
  bool integral = true;
  if (p != end_ && *p == '.') {
    ++p;
    if (p == end_) {
      return Fail(p, kUnexpectedEnd);
    }
    if (!IsDigit(*p)) {
      return Fail(p, kInvalidNumber);
    }
    while (p != end_ && IsDigit(*p)) {
      ++p;
    }
    integral = false;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) {
      ++p;
    }
    if (p == end_) {
      return Fail(p, kUnexpectedEnd);
    }
    if (!IsDigit(*p)) {
      return Fail(p, kInvalidNumber);
    }
    while (p != end_ && IsDigit(*p)) {
      ++p;
    }
    integral = false;
  }
  // Errors above point at the offending byte; p_ advances only once the whole grammar is
  // satisfied.
  p_ = p;

  double value;
  // Up to 18 digits fit in an int64 exactly, and converting that to double
  // rounds correctly.
  if (integral && integer_end - digits <= 18) {
    uint64_t magnitude = 0;
    for (const char* d = digits; d != integer_end; ++d) {
      magnitude = magnitude * 10 + static_cast<uint64_t>(*d - '0');
    }
    // Only int32 values take the int callbacks: "-2147483648" does, while "2147483648" continues
    // as the double 2147483648.0. "-0" reaches them as 0.
    if (magnitude <= (negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1)) {
      const int64_t signed_value = negative ? -static_cast<int64_t>(magnitude)
                                            : static_cast<int64_t>(magnitude);
      if (slot.is_dict) {
        callbacks_.dict_set_int(slot.context, slot.key,
                                static_cast<int32_t>(signed_value));
      } else {
        callbacks_.list_append_int(slot.context,
                                   static_cast<int32_t>(signed_value));
      }
      return true;
    }
    value = static_cast<double>(static_cast<int64_t>(magnitude));
    if (negative) {
      value = -value;
    }
  } else {
    // Fractions, exponents and integers of 19 or more digits are converted by from_chars over
    // exactly the validated text.
    const std::from_chars_result result = std::from_chars(start, p, value);
    if (result.ec == std::errc::result_out_of_range) {
      if (!IsUnderflow(start, p)) {
        return Fail(start, kNumberOutOfRange);
      }
      // Underflow becomes zero with the sign kept; overflow is an error.
      value = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != p) {
      // from_chars must stop exactly where the grammar did.
      return Fail(start, kInvalidNumber);
    }
  }
  if (slot.is_dict) {
    callbacks_.dict_set_double(slot.context, slot.key, value);
  } else {
    callbacks_.list_append_double(slot.context, value);
  }
  return true;
}

bool Parser::ParseString(std::string& scratch, std::string_view* out) {
  // Starts just past the opening quote, which the caller has already seen.
  const char* const start = p_ + 1;
  const char* p = start;
  // Fast path: a string without escapes and without invalid UTF-8 is
  // handed over as a view of the input.
  for (;;) {
    while (p != end_ && kPlain[Byte(p)]) {
      ++p;
    }
    if (p == end_) {
      return Fail(p, kUnterminatedString);
    }
    const uint8_t c = Byte(p);
    // The view points into the input, with no copy, and is valid as long as the input is.
    if (c == '"') {
      *out = std::string_view(start, static_cast<size_t>(p - start));
      p_ = p + 1;
      return true;
    }
    if (c == '\\') {
      break;
    }
    if (c < 0x20) {
      // A raw CR or LF is kept as it is when the option allows it; every other byte below 0x20
      // fails.
      if ((c == '\n' || c == '\r') && options_.allow_newlines_in_strings) {
        ++p;
        continue;
      }
      return Fail(p, kControlCharacter);
    }
    const int length = Utf8Sequence(p, end_);
    if (length > 0) {
      p += length;
      continue;
    }
    if (!options_.replace_invalid_characters) {
      return Fail(p, kInvalidUtf8);
    }
    // Ill-formed UTF-8 with replacement on leaves the fast path at that byte, so the slow path
    // replaces it.
    break;
  }

  // Slow path: decode into `scratch`, a run of plain bytes at a time.
  scratch.assign(start, p);
  // Everything checked so far is copied as it is, and decoding resumes at the escape or the bad
  // byte.
  for (;;) {
    const char* run = p;
    while (p != end_ && kPlain[Byte(p)]) {
      ++p;
    }
    scratch.append(run, p);
    if (p == end_) {
      return Fail(p, kUnterminatedString);
    }
    const uint8_t c = Byte(p);
    // The view points into `scratch`, which the next string of the same kind overwrites, so a
    // callback that needs the text later must copy it.
    if (c == '"') {
      *out = scratch;
      p_ = p + 1;
      return true;
    }
    if (c == '\\') {
      if (!ParseEscape(p, scratch)) {
        return false;
      }
      continue;
    }
    if (c < 0x20) {
      if ((c == '\n' || c == '\r') && options_.allow_newlines_in_strings) {
        scratch.push_back(static_cast<char>(c));
        ++p;
        continue;
      }
      return Fail(p, kControlCharacter);
    }
    const int length = Utf8Sequence(p, end_);
    if (length > 0) {
      scratch.append(p, static_cast<size_t>(length));
      p += length;
      continue;
    }
    if (!options_.replace_invalid_characters) {
      return Fail(p, kInvalidUtf8);
    }
    scratch.append(kReplacementCharacter);
    // Skips the whole ill-formed subpart, which produced one U+FFFD.
    p += -length;
  }
}

bool Parser::ParseEscape(const char*& p, std::string& scratch) {
  const char* const escape = p;
  // A backslash as the last byte leaves the string unterminated.
  if (end_ - p < 2) {
    return Fail(end_, kUnterminatedString);
  }
  char simple = 0;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
      simple = p[1];
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'v':
      if (!options_.allow_vertical_tab_escape) {
        return Fail(escape, kInvalidEscape);
      }
      simple = '\v';
      break;
    case 'x': {
      uint32_t value;
      if (!options_.allow_hex_byte_escapes || end_ - p < 4 ||
          !ReadHex(p + 2, 2, &value)) {
        return Fail(escape, kInvalidEscape);
      }
      // The byte is taken as a code point, so "\xE9" appends C3 A9, not the raw byte E9.
      AppendUtf8(value, scratch);
      p += 4;
      return true;
    }
    case 'u': {
      uint32_t unit;
      if (end_ - p < 6 || !ReadHex(p + 2, 4, &unit)) {
        return Fail(escape, kInvalidEscape);
      }
      p += 6;
      if (unit < 0xD800 || unit > 0xDFFF) {
        AppendUtf8(unit, scratch);
        return true;
      }
      uint32_t trail;
      if (unit <= 0xDBFF && end_ - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
          ReadHex(p + 2, 4, &trail) && trail >= 0xDC00 && trail <= 0xDFFF) {
        AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00),
                   scratch);
        p += 6;
        return true;
      }
      // A lone trail, or a lead without its trail (which is read again as
      // an escape of its own).
      if (!options_.replace_invalid_characters) {
        return Fail(escape, kUnpairedSurrogate);
      }
      scratch.append(kReplacementCharacter);
      return true;
    }
    default:
      return Fail(escape, kInvalidEscape);
  }
  // Simple escapes take two bytes of input.
  scratch.push_back(simple);
  p += 2;
  return true;
}

}  // namespace

// On failure the error pointer is turned into a position here, so the parser itself never counts
// lines.
bool Parse(std::string_view json, const ParseOptions& options,
           const Callbacks& callbacks, void* root_list, ParseError* error) {
  Parser parser(json, options, callbacks);
  if (parser.Run(root_list)) {
    return true;
  }

  const size_t offset = parser.error_offset();
  const std::string_view before = json.substr(0, offset);
  // Lines count '\n' only, so a lone '\r' starts none, and columns count bytes from 1. An error at
  // offset 10 with the last newline at offset 4 is at column 1 + 10 - 4 - 1 = 6.
  const uint64_t line =
      1 + static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t line_start = before.rfind('\n');
  const uint64_t column =
      1 +
      (line_start == std::string_view::npos ? offset : offset - line_start - 1);
  if (error) {
    error->message = parser.error_message();
    error->line = line;
    error->column = column;
  }
  // The message is built only when logging is on.
  if (IsLogEnabled()) {
    Log(LogLevel::kDebug, "JSON parse error at line " + std::to_string(line) +
                              ", column " + std::to_string(column) + ": " +
                              parser.error_message());
  }
  return false;
}

}  // namespace lenient_json
