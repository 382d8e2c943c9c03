#ifndef BROWSER_INSTALLER_BOUNDED_TEXT_H_
#define BROWSER_INSTALLER_BOUNDED_TEXT_H_

// Text routines on fixed wide-character buffers. The installer keeps every
// path and its command line in such buffers, so each routine takes the
// buffer's capacity in characters, terminator included, and never writes
// past it.

#include <cstddef>

namespace browser_installer {

// Every path buffer holds this many characters, terminator included.
inline constexpr size_t kMaxPathLength = 260;

// The length of `text`, or `cap` - 1 when no terminator lies within `cap`.
size_t SafeStrLen(const wchar_t* text, size_t cap);

// Copies `source` into `target` only when all of it and its terminator fit;
// otherwise `target` is left empty and the answer is false.
bool SafeStrCopy(wchar_t* target, size_t capacity, const wchar_t* source);

// Appends `source` only when the whole result and its terminator fit;
// otherwise `target` is left as it was and the answer is false.
bool SafeStrCat(wchar_t* target, size_t capacity, const wchar_t* source);

// Whether `text` begins with `prefix`, the ASCII letters A to Z compared
// without regard to case and every other character exactly.
bool StrStartsWithIgnoreAsciiCase(const wchar_t* text, const wchar_t* prefix);

// Whether the two texts are equal by the same rule.
bool StrEqualsIgnoreAsciiCase(const wchar_t* a, const wchar_t* b);

// The position just after the last backslash of `path`, or null when it has
// none.
const wchar_t* FindAfterLastBackslash(const wchar_t* path);

}  // namespace browser_installer

#endif  // BROWSER_INSTALLER_BOUNDED_TEXT_H_
