#ifndef BASE_WIN_UI_LANGUAGES_H_
#define BASE_WIN_UI_LANGUAGES_H_

// The user's and the thread's preferred UI languages as Windows reports
// them (tags such as "en-US"), and the choice of a translation from a table
// of available locale tags, with the aliases and fallbacks of older and
// regional tags.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base::win {

// One available translation. A table is an array of entries sorted by tag
// in ascending order of UTF-16 code units (shorter first on a common
// prefix); tags are lower case, and the table must hold "en-us".
struct LocaleTableEntry {
  const wchar_t* tag;
  size_t tag_length;
  uintptr_t value;  // The caller's index of the translation.
};

struct LocaleMatch {
  // The candidate that matched, as it was given ("en-us" when none did).
  std::wstring candidate;
  // The chosen table tag and its entry's value.
  std::wstring tag;
  uintptr_t value = 0;
};

// Both append to `languages`; false (with whatever was appended before)
// when the system cannot answer.
bool ListUserUiLanguages(std::vector<std::wstring>* languages);
// The thread's languages merged with the user's and the system's
// fallbacks.
bool ListThreadUiLanguages(std::vector<std::wstring>* languages);

// The signature of GetUserPreferredUILanguages and its thread sibling.
using MuiLanguagesFunction = int(__stdcall*)(unsigned long flags,
                                             unsigned long* count,
                                             wchar_t* buffer,
                                             unsigned long* length);
bool ListMuiLanguages(MuiLanguagesFunction function, unsigned long flags,
                      std::vector<std::wstring>* languages);

// Matches `tag` (when not empty), then the thread's preferred languages,
// against `table`.
LocaleMatch SelectUiLocale(std::wstring_view tag, const LocaleTableEntry* table,
                           size_t table_size);

// The first pass tries every candidate for an exact (case-insensitive)
// entry or a known alias; the second tries their primary subtags for a
// regional default; "en-us" when neither finds one.
LocaleMatch MatchLocaleTable(const std::vector<std::wstring>& candidates,
                             const LocaleTableEntry* table, size_t table_size);

}  // namespace base::win

#endif  // BASE_WIN_UI_LANGUAGES_H_
