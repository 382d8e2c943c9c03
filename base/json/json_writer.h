#ifndef BASE_JSON_JSON_WRITER_H_
#define BASE_JSON_JSON_WRITER_H_

#include <cstddef>
#include <optional>
#include <string>

#include "base/values.h"

// Turns a value tree into JSON text, compact or pretty.
//
// Writing fails (false, or no text) only for a binary value without
// `SkipBinaryValues` and for containers nested at or beyond the maximum
// depth; the output then holds partial text that callers discard. Strings
// and keys go through `EscapeJsonString`; ill-formed UTF-8 in them becomes
// U+FFFD without failing the write. Pretty text uses "\r\n" line breaks,
// indents dictionary entries by three spaces per level and writes each list
// on one line.

namespace base {

enum JsonWriteOption : int {
  // Binary values (and their keys) are left out instead of failing.
  SkipBinaryValues = 1 << 0,
  // Integral doubles in the signed 64-bit range are written as integers.
  IntegralDoublesAsIntegers = 1 << 1,
  PrettyPrint = 1 << 2,
};

// The deepest nesting any caller asks for and the most the writer accepts.
inline constexpr size_t kJsonMaxDepth = 200;

// Replaces `*output`. A `max_depth` above 200 ends the process.
bool WriteJsonWithOptions(ValueView root, int options, std::string* output,
                          size_t max_depth = kJsonMaxDepth);
bool WriteValueAsJson(ValueView root, std::string* output,
                      size_t max_depth = kJsonMaxDepth);
std::optional<std::string> ValueToJson(ValueView root,
                                       size_t max_depth = kJsonMaxDepth);

}  // namespace base

#endif  // BASE_JSON_JSON_WRITER_H_
