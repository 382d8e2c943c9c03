/*
 * Reads the preferred UI language lists from Windows and picks the best translation from a
 * caller's sorted locale table. ListMuiLanguages calls a system list function twice, first for the
 * length and then for the double-NUL list, and appends each name. MatchLocaleTable first finds the
 * table entries that aliases and fallbacks point to. It then tries each lower-cased candidate for
 * an exact tag or an alias, then each candidate's primary subtag for a regional default, and
 * finally settles on en-us. SelectUiLocale puts a given tag ahead of the thread's languages and
 * hands them to that matcher.
 */
#include "base/win/ui_languages.h"

#include <windows.h>

#include <algorithm>
#include <optional>

#include "base/check.h"
#include "base/string_split.h"

namespace base::win {
namespace {

// Uses the stored length, so a table tag need not end with a NUL.
std::wstring_view TagOf(const LocaleTableEntry& entry) {
  return std::wstring_view(entry.tag, entry.tag_length);
}

// Only A-Z change, so "FR-ca" becomes "fr-ca" and compares exactly with lower-case table tags.
std::wstring AsciiLower(std::wstring_view text) {
  std::wstring result(text);
  for (wchar_t& c : result) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return result;
}

// The entries that aliases and fallbacks may choose; null when absent.
struct SpecialEntries {
  const LocaleTableEntry* es = nullptr;
  const LocaleTableEntry* iw = nullptr;
  const LocaleTableEntry* no = nullptr;
  const LocaleTableEntry* fil = nullptr;
  const LocaleTableEntry* zh_cn = nullptr;
  const LocaleTableEntry* zh_tw = nullptr;
  const LocaleTableEntry* pt_br = nullptr;
  const LocaleTableEntry* en_gb = nullptr;
  const LocaleTableEntry* en_us = nullptr;
  const LocaleTableEntry* es_419 = nullptr;
};

// A linear scan over the whole table: a missing tag leaves its slot null, and a tag listed twice
// keeps its last entry.
SpecialEntries FindSpecialEntries(const LocaleTableEntry* table,
                                  size_t table_size) {
  SpecialEntries found;
  const struct {
    std::wstring_view tag;
    const LocaleTableEntry** slot;
  } wanted[] = {
      {L"es", &found.es},       {L"iw", &found.iw},
      {L"no", &found.no},       {L"fil", &found.fil},
      {L"zh-cn", &found.zh_cn}, {L"zh-tw", &found.zh_tw},
      {L"pt-br", &found.pt_br}, {L"en-gb", &found.en_gb},
      {L"en-us", &found.en_us}, {L"es-419", &found.es_419},
  };
  for (size_t i = 0; i < table_size; ++i) {
    for (const auto& w : wanted) {
      if (TagOf(table[i]) == w.tag) *w.slot = &table[i];
    }
  }
  return found;
}

// Binary search that depends on the table being sorted as wstring_view's operator< orders UTF-16
// code units; lower_bound gives the first entry not below tag, which counts only when it is equal.
const LocaleTableEntry* FindExact(std::wstring_view tag,
                                  const LocaleTableEntry* table,
                                  size_t table_size) {
  const LocaleTableEntry* end = table + table_size;
  const LocaleTableEntry* it = std::lower_bound(
      table, end, tag, [](const LocaleTableEntry& entry, std::wstring_view t) {
        return TagOf(entry) < t;
      });
  return it != end && TagOf(*it) == tag ? it : nullptr;
}

const LocaleTableEntry* FindAlias(std::wstring_view tag,
                                  const SpecialEntries& special) {
  const struct {
    std::wstring_view alias;
    const LocaleTableEntry* entry;
  } aliases[] = {
      {L"en-au", special.en_gb},   {L"en-ca", special.en_gb},
      {L"en-nz", special.en_gb},   {L"en-za", special.en_gb},
      {L"es-es", special.es},      {L"he", special.iw},
      {L"nb", special.no},         {L"tl", special.fil},
      {L"zh-chs", special.zh_cn},  {L"zh-hans", special.zh_cn},
      {L"zh-sg", special.zh_cn},   {L"zh-cht", special.zh_tw},
      {L"zh-hant", special.zh_tw}, {L"zh-hk", special.zh_tw},
      {L"zh-mo", special.zh_tw},
  };
  for (const auto& a : aliases) {
    // An alias whose target is missing from the table yields null, which the caller treats as no
    // match; "he" with no "iw" entry, for example, finds nothing.
    if (tag == a.alias) return a.entry;
  }
  return nullptr;
}

const LocaleTableEntry* FindPrimaryFallback(std::wstring_view tag,
                                            const SpecialEntries& special) {
  // With no hyphen, find returns npos and substr keeps the whole tag: "zh-hans-cn" gives "zh",
  // while "pt" stays "pt".
  const std::wstring_view primary = tag.substr(0, tag.find(L'-'));
  if (primary == L"en") return special.en_us;
  if (primary == L"es") return special.es_419;
  if (primary == L"pt") return special.pt_br;
  if (primary == L"zh") return special.zh_cn;
  return nullptr;
}

// The candidate keeps the caller's casing; the tag is spelled as in the table.
LocaleMatch MakeMatch(std::wstring_view candidate,
                      const LocaleTableEntry& entry) {
  return LocaleMatch{std::wstring(candidate), std::wstring(TagOf(entry)),
                     entry.value};
}

}  // namespace

bool ListMuiLanguages(MuiLanguagesFunction function, unsigned long flags,
                      std::vector<std::wstring>* languages) {
  // Names, not numeric language IDs, are requested whatever flags the caller passed.
  flags |= MUI_LANGUAGE_NAME;
  ULONG count = 0;
  ULONG length = 0;
  // The call without a buffer only asks for the length in characters, and a zero length counts as
  // failure.
  if (!function(flags, &count, nullptr, &length) || length == 0) return false;
  // One extra NUL beyond the reported length keeps the buffer terminated even when all length
  // characters are filled.
  std::vector<wchar_t> buffer(length + 1, L'\0');
  // A list of zero languages is also failure; neither failure path appends anything.
  if (!function(flags, &count, buffer.data(), &length) || count == 0)
    return false;
  // The list ends with two NULs: drop the last and split at the others.
  const std::wstring_view text(buffer.data(), length - 1);
  for (std::wstring_view piece : SplitWidePiecesByChars(
           text, std::wstring_view(L"\0", 1), WhitespaceMode::Keep,
           SplitResultMode::WantNonEmpty)) {
    languages->emplace_back(piece);
  }
  return true;
}

bool ListUserUiLanguages(std::vector<std::wstring>* languages) {
  // Only the user's list, with no fallbacks merged in.
  return ListMuiLanguages(&::GetUserPreferredUILanguages, 0, languages);
}

bool ListThreadUiLanguages(std::vector<std::wstring>* languages) {
  return ListMuiLanguages(&::GetThreadPreferredUILanguages,
                          MUI_MERGE_SYSTEM_FALLBACK | MUI_MERGE_USER_FALLBACK,
                          languages);
}

LocaleMatch SelectUiLocale(std::wstring_view tag, const LocaleTableEntry* table,
                           size_t table_size) {
  std::vector<std::wstring> candidates;
  // An empty tag is not a candidate, and a failed listing is ignored, leaving only the given tag
  // (or none), so the match can fall through to en-us.
  if (!tag.empty()) candidates.emplace_back(tag);
  ListThreadUiLanguages(&candidates);
  return MatchLocaleTable(candidates, table, table_size);
}

LocaleMatch MatchLocaleTable(const std::vector<std::wstring>& candidates,
                             const LocaleTableEntry* table, size_t table_size) {
  const SpecialEntries special = FindSpecialEntries(table, table_size);
  // The last resort dereferences en_us, so a table without it stops the process here.
  CHECK(special.en_us) << "the locale table lacks en-us";

  // Every candidate gets its exact and alias chance before any fallback, so a later exact match
  // beats an earlier candidate's regional default.
  for (const std::wstring& candidate : candidates) {
    const std::wstring lower = AsciiLower(candidate);
    const LocaleTableEntry* entry = FindExact(lower, table, table_size);
    // Aliases come only after the exact lookup fails, so a table holding "zh-hk" matches it
    // directly rather than through zh-tw.
    if (!entry) entry = FindAlias(lower, special);
    if (entry) return MakeMatch(candidate, *entry);
  }
  for (const std::wstring& candidate : candidates) {
    // A fallback whose target entry is missing gives null, and the loop moves on to the next
    // candidate.
    if (const LocaleTableEntry* entry =
            FindPrimaryFallback(AsciiLower(candidate), special)) {
      return MakeMatch(candidate, *entry);
    }
  }
  // No given candidate matched, so the reported candidate is "en-us" itself.
  return MakeMatch(L"en-us", *special.en_us);
}

}  // namespace base::win
