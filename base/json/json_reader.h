#ifndef BASE_JSON_JSON_READER_H_
#define BASE_JSON_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/check.h"
#include "base/values.h"

// Reads JSON text into a value tree. The text is untrusted (it comes from
// the network and from disk): any input gives either a value or an error,
// never a crash, and memory stays proportional to the input.
//
// Strict RFC 8259 JSON is accepted, plus exactly the extensions the
// `JsonParseOption` bits turn on. A leading UTF-8 byte-order mark is
// skipped. Integers that fit in 32 bits become `Int` values, every other
// number the nearest `Double`; a number beyond the double range is an error.
// A key that repeats keeps its last value. With maximum depth M the root
// and nested containers at levels 1 to M - 1 parse: an array at level M
// fails even when empty, an object there fails once it has a member.

namespace base {

enum JsonParseOption : int {
  AllowTrailingCommas = 1 << 0,
  // Invalid UTF-8 and unpaired surrogate escapes become U+FFFD.
  ReplaceInvalidCharacters = 1 << 1,
  // "//" and "/* */" comments wherever white space may stand.
  AllowComments = 1 << 2,
  // The escape "\v".
  AllowVerticalTabEscape = 1 << 3,
  // The escape "\x" with two hexadecimal digits (U+0000 to U+00FF).
  AllowHexByteEscapes = 1 << 4,
  // Unescaped carriage returns and line feeds inside strings.
  AllowNewlinesInStrings = 1 << 5,
};

// The first error of a failed read. `line` and `column` are 1-based; -1
// when the parser's count does not fit in 31 bits.
struct JsonParseError {
  std::string message;
  int32_t line = 0;
  int32_t column = 0;
};

// Either the value read or the error that stopped the read.
class JsonReadResult {
 public:
  explicit JsonReadResult(Value value) : result_(std::move(value)) {}
  explicit JsonReadResult(JsonParseError error) : result_(std::move(error)) {}

  bool has_value() const { return result_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // Only when `has_value()`; otherwise the process ends.
  Value& value() {
    CHECK(has_value());
    return std::get<Value>(result_);
  }
  // Only when not `has_value()`; otherwise the process ends.
  const JsonParseError& error() const {
    CHECK(!has_value());
    return std::get<JsonParseError>(result_);
  }

 private:
  std::variant<Value, JsonParseError> result_;
};

std::optional<Value> ReadJson(std::string_view json, int options = 0,
                              size_t max_depth = 200);
// Also empty when the root is not a dictionary.
std::optional<ValueDict> ReadJsonDict(std::string_view json, int options = 0,
                                      size_t max_depth = 200);
// With maximum depth 200.
JsonReadResult ReadJsonWithError(std::string_view json, int options = 0);

}  // namespace base

#endif  // BASE_JSON_JSON_READER_H_
