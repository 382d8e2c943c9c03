#ifndef BASE_UUID_H_
#define BASE_UUID_H_

// UUIDs are held as their 36-character lower-case text in the
// 8-4-4-4-12 form; the empty text is the invalid UUID.

#include <string>
#include <string_view>

namespace base {

// A random version-4 UUID from the system generator.
std::string GenerateRandomUuid();

// `text` in lower case when it has the 8-4-4-4-12 form of hexadecimal
// digits (any case), else the empty text. Version and variant bits are not
// examined.
std::string ParseUuid(std::string_view text);

}  // namespace base

#endif  // BASE_UUID_H_
