#ifndef UPDATER_WIN_INSTALLER_STRING_H_
#define UPDATER_WIN_INSTALLER_STRING_H_

// Bounded routines on the setup program's fixed wide-character buffers.
// A capacity counts characters including the terminating NUL.

#include <cstddef>

namespace updater {

// Characters before the NUL, at most `capacity` - 1; 0 for a null text or a
// capacity below 2.
size_t SafeStrLen(const wchar_t* text, size_t capacity);

// Copies `source` with its NUL when it fits; otherwise leaves `destination`
// empty and returns false. False for a null destination or capacity 0.
bool SafeStrCopy(wchar_t* destination, size_t capacity, const wchar_t* source);

// Appends `source` when the result fits; otherwise changes nothing and
// returns false.
bool SafeStrCat(wchar_t* destination, size_t capacity, const wchar_t* source);

// Whether `text` begins with `prefix`, A-Z and a-z comparing equal; false
// when either is null.
bool StrStartsWithIgnoreAsciiCase(const wchar_t* text, const wchar_t* prefix);

}  // namespace updater

#endif  // UPDATER_WIN_INSTALLER_STRING_H_
