#ifndef BASE_JSON_STRING_ESCAPE_H_
#define BASE_JSON_STRING_ESCAPE_H_

#include <string>
#include <string_view>

namespace base {

// Appends `text` to `*output` as the body of a JSON string, between quotes
// when `put_in_quotes` is set. '"', '\\', control characters, '<' and the
// line and paragraph separators U+2028 and U+2029 are escaped (so that the
// text is safe inside HTML script blocks); everything else is copied as
// UTF-8. Ill-formed UTF-8 becomes U+FFFD. Returns false when a replacement
// was needed; the whole input is always written.
bool EscapeJsonString(std::string_view text, bool put_in_quotes,
                      std::string* output);

}  // namespace base

#endif  // BASE_JSON_STRING_ESCAPE_H_
