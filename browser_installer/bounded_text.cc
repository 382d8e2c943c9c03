/*
 * Bounded helpers for wide-character buffers. The length, copy and append helpers take the
 * capacity in characters, terminator included, and on failure leave the target empty or unchanged.
 * SafeStrCat builds on SafeStrLen to find the end of the existing text. The comparison helpers
 * fold only ASCII A–Z, and FindAfterLastBackslash splits a path at its last backslash.
 */
#include "browser_installer/bounded_text.h"

namespace browser_installer {
namespace {

// Only A–Z are folded; non-ASCII letters and all other characters compare exactly as they are.
wchar_t ToLowerAscii(wchar_t c) {
  return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

}  // namespace

// A capacity of 0 returns 0 without reading. For "abcd" with cap 4 and no terminator in reach, the
// answer is 3, the last slot, which SafeStrCat then checks for a terminator.
size_t SafeStrLen(const wchar_t* text, size_t cap) {
  if (cap == 0) return 0;
  for (size_t i = 0; i < cap; ++i) {
    if (text[i] == L'\0') return i;
  }
  return cap - 1;
}

// Copies one character at a time, terminator included. With capacity 3, "ab" fits as a, b, \0, but
// "abc" fills all three slots with no terminator, so slot 0 is cleared and the target reads as
// empty.
bool SafeStrCopy(wchar_t* target, size_t capacity, const wchar_t* source) {
  if (capacity == 0) return false;
  for (size_t i = 0; i < capacity; ++i) {
    target[i] = source[i];
    if (source[i] == L'\0') return true;
  }
  target[0] = L'\0';
  return false;
}

// Source characters are counted before anything is written, so a failed append leaves the target
// untouched. With capacity 6 and target "abc", appending "de" fills slots 3 to 5 and ends "abcde".
// Appending "def" stops at count 2, where 3 + 2 + 1 = 6 reaches the capacity.
bool SafeStrCat(wchar_t* target, size_t capacity, const wchar_t* source) {
  if (capacity == 0) return false;
  const size_t length = SafeStrLen(target, capacity);
  // SafeStrLen answered capacity - 1 with no terminator there, so the target is unterminated and
  // cannot be appended to.
  if (target[length] != L'\0') return false;
  size_t count = 0;
  while (source[count] != L'\0') {
    if (length + count + 1 >= capacity) return false;
    ++count;
  }
  // Copies count + 1 characters so that the terminator comes too.
  for (size_t i = 0; i <= count; ++i) target[length + i] = source[i];
  return true;
}

// An empty prefix matches anything. If the text is shorter, its terminator meets a non-null prefix
// character and the answer is false before reading past the text.
bool StrStartsWithIgnoreAsciiCase(const wchar_t* text, const wchar_t* prefix) {
  for (; *prefix != L'\0'; ++text, ++prefix) {
    if (ToLowerAscii(*text) != ToLowerAscii(*prefix)) return false;
  }
  return true;
}

// The loop stops at the first terminator on either side. The final test is true only when both
// ended together: "ab" against "abc" leaves 'c' on one side and gives false.
bool StrEqualsIgnoreAsciiCase(const wchar_t* a, const wchar_t* b) {
  for (; *a != L'\0' && *b != L'\0'; ++a, ++b) {
    if (ToLowerAscii(*a) != ToLowerAscii(*b)) return false;
  }
  return *a == *b;
}

// The answer points into `path`: "C:\d\x.exe" gives "x.exe", and a trailing backslash gives the
// empty text at the terminator.
const wchar_t* FindAfterLastBackslash(const wchar_t* path) {
  const wchar_t* after = nullptr;
  for (; *path != L'\0'; ++path) {
    if (*path == L'\\') after = path + 1;
  }
  return after;
}

}  // namespace browser_installer
