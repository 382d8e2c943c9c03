/*
 * Bounded length, copy, append and prefix routines for wide strings. The append is built on the
 * copy, and both measure with the bounded length, so a source too long for the room left is
 * refused rather than cut short.
 */
#include "updater/win/installer/string.h"

#include <cstring>

namespace updater {
namespace {

wchar_t ToLowerAscii(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + (L'a' - L'A')) : c;
}

}  // namespace

size_t SafeStrLen(const wchar_t* text, size_t capacity) {
  // Capacity 0 would make capacity - 1 wrap around, so any capacity below 2 gives 0.
  if (!text || capacity < 2) return 0;
  size_t length = 0;
  while (length < capacity - 1 && text[length] != L'\0') ++length;
  return length;
}

bool SafeStrCopy(wchar_t* destination, size_t capacity, const wchar_t* source) {
  if (!destination || capacity == 0) return false;
  destination[0] = L'\0';
  if (!source) return false;
  // Scanning one character past the room exposes a source that is too long: with capacity 6,
  // "abcdef" measures 6 and is refused, while "abcde" measures 5 and fits.
  const size_t length = SafeStrLen(source, capacity + 1);
  if (length >= capacity) return false;
  std::memcpy(destination, source, length * sizeof(wchar_t));
  destination[length] = L'\0';
  return true;
}

bool SafeStrCat(wchar_t* destination, size_t capacity, const wchar_t* source) {
  if (!destination || capacity == 0 || !source) return false;
  const size_t used = SafeStrLen(destination, capacity);
  if (destination[used] != L'\0') return false;
  // A failed copy empties its destination: the old text ends there again.
  return SafeStrCopy(destination + used, capacity - used, source);
}

bool StrStartsWithIgnoreAsciiCase(const wchar_t* text, const wchar_t* prefix) {
  if (!text || !prefix) return false;
  // A shorter text fails at its NUL, which never equals a prefix character, so the loop stops
  // without reading past the text.
  for (; *prefix; ++text, ++prefix) {
    if (ToLowerAscii(*text) != ToLowerAscii(*prefix)) return false;
  }
  return true;
}

}  // namespace updater
