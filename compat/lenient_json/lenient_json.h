#ifndef COMPAT_LENIENT_JSON_LENIENT_JSON_H_
#define COMPAT_LENIENT_JSON_LENIENT_JSON_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lenient_json {

// A single-pass, token-level JSON parser for untrusted text.
//
// `Parse` accepts RFC 8259 JSON plus exactly the extensions that
// `ParseOptions` turns on, and reports every value it reads through a table
// of callbacks; it builds nothing itself. It never recurses: nesting is
// tracked on an explicit stack bounded by `max_depth` and by the input
// length. Memory use beyond that stack is two scratch buffers for strings
// that need decoding, each no larger than the longest such string.
//
// Values:
// - Numbers without fraction or exponent that fit in a signed 32-bit
//   integer arrive as integers; every other number arrives as the nearest
//   double. A number whose magnitude is beyond the double range is an
//   error; one too small for the range arrives as a (signed) zero.
// - Strings and keys arrive as valid UTF-8 views. A view stays valid only
//   for the duration of the callback: it points into the input when the
//   string needed no decoding, and into a reused buffer otherwise.
//
// Depth: the root and each nested array or object are containers, the root
// at level 1. An array at level `max_depth` or deeper is an error even when
// it is empty; an object there is an error once it has a member.
//
// Errors: the first error stops the parse. Its line (counting '\n') and
// column (bytes since the line's start) are 1-based and point at the byte
// where the error was found, or just past the end for truncated input.

struct ParseOptions {
  // A ',' directly before ']' or '}'.
  bool allow_trailing_commas = false;
  // Invalid UTF-8 in strings, and unpaired surrogates from '\u' escapes,
  // become U+FFFD instead of errors.
  bool replace_invalid_characters = false;
  // "//" to the end of the line and "/* ... */" wherever white space may
  // stand.
  bool allow_comments = false;
  // Unescaped U+000A and U+000D inside strings.
  bool allow_newlines_in_strings = false;
  // The escape '\v' (U+000B).
  bool allow_vertical_tab_escape = false;
  // The escape '\x' with exactly two hexadecimal digits (U+0000-U+00FF).
  bool allow_hex_byte_escapes = false;
  // Containers at levels 1 to `max_depth` - 1 parse.
  size_t max_depth = 200;
};

// The value-building callbacks. All fourteen must be set. `list` and `dict`
// are the context of the container that receives the value: the context
// given to `Parse` for the root, else the one returned by the callback that
// opened the container. Members of a new container follow its callback, and
// the container ends before its parent's next member.
struct Callbacks {
  void (*list_append_none)(void* list);
  void (*list_append_bool)(void* list, bool value);
  void (*list_append_int)(void* list, int32_t value);
  void (*list_append_double)(void* list, double value);
  void (*list_append_string)(void* list, std::string_view value);
  void* (*list_append_list)(void* list);
  void* (*list_append_dict)(void* list);

  void (*dict_set_none)(void* dict, std::string_view key);
  void (*dict_set_bool)(void* dict, std::string_view key, bool value);
  void (*dict_set_int)(void* dict, std::string_view key, int32_t value);
  void (*dict_set_double)(void* dict, std::string_view key, double value);
  void (*dict_set_string)(void* dict, std::string_view key,
                          std::string_view value);
  void* (*dict_set_list)(void* dict, std::string_view key);
  void* (*dict_set_dict)(void* dict, std::string_view key);
};

// The first error of a failed parse. The message is fixed English text
// that never quotes the input; line and column are as described above.
struct ParseError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;
};

// Parses `json` and appends its root value to `root_list` through
// `callbacks`. Returns true when the whole text is one valid JSON value
// (with surrounding white space and, when allowed, comments). On failure
// the callbacks may already have built part of the tree, which the caller
// discards, and `*error` (when given) describes the first error; on success
// `*error` is left alone.
bool Parse(std::string_view json, const ParseOptions& options,
           const Callbacks& callbacks, void* root_list, ParseError* error);

}  // namespace lenient_json

#endif  // COMPAT_LENIENT_JSON_LENIENT_JSON_H_
