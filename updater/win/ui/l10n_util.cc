/*
 * Looks up localized messages in the string table built into the running program. A language tag
 * is matched against kTranslations to get an offset, and that offset is added to the message's
 * base id to form the string id. LoadStringResource then walks the RT_STRING block that holds that
 * id. When no string is found, GetLocalizedString logs the failure, sets crash keys, requests a
 * throttled dump and returns an empty string. The replacement helpers fill placeholders in
 * whatever GetLocalizedString returned, so a missing message yields an empty result.
 */
#include "updater/win/ui/l10n_util.h"

#include <windows.h>

#include <string_view>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/win/ui_languages.h"

namespace updater {
namespace {

// The languages of the string table, sorted; an entry's value is its
// offset from a message's base id. generate_resources.py lists the same
// languages in the same order.
#define L10N_ENTRY(tag, offset) \
  { L"" tag, sizeof(tag) - 1, offset }
// Offsets run from 0 to 81 in table order, so each base id is followed by 82 consecutive string
// ids, and the header's base ids step by 82. Example: "de" has offset 13, so base 1682 reads
// string 1695.
constexpr base::win::LocaleTableEntry kTranslations[] = {
    L10N_ENTRY("af", 0),      L10N_ENTRY("am", 1),
    L10N_ENTRY("ar", 2),      L10N_ENTRY("as", 3),
    L10N_ENTRY("az", 4),      L10N_ENTRY("be", 5),
    L10N_ENTRY("bg", 6),      L10N_ENTRY("bn", 7),
    L10N_ENTRY("bs", 8),      L10N_ENTRY("ca", 9),
    L10N_ENTRY("cs", 10),     L10N_ENTRY("cy", 11),
    L10N_ENTRY("da", 12),     L10N_ENTRY("de", 13),
    L10N_ENTRY("el", 14),     L10N_ENTRY("en-gb", 15),
    L10N_ENTRY("en-us", 16),  L10N_ENTRY("es", 17),
    L10N_ENTRY("es-419", 18), L10N_ENTRY("et", 19),
    L10N_ENTRY("eu", 20),     L10N_ENTRY("fa", 21),
    L10N_ENTRY("fi", 22),     L10N_ENTRY("fil", 23),
    L10N_ENTRY("fr", 24),     L10N_ENTRY("fr-ca", 25),
    L10N_ENTRY("gl", 26),     L10N_ENTRY("gu", 27),
    L10N_ENTRY("hi", 28),     L10N_ENTRY("hr", 29),
    L10N_ENTRY("hu", 30),     L10N_ENTRY("hy", 31),
    L10N_ENTRY("id", 32),     L10N_ENTRY("is", 33),
    L10N_ENTRY("it", 34),     L10N_ENTRY("iw", 35),
    L10N_ENTRY("ja", 36),     L10N_ENTRY("ka", 37),
    L10N_ENTRY("kk", 38),     L10N_ENTRY("km", 39),
    L10N_ENTRY("kn", 40),     L10N_ENTRY("ko", 41),
    L10N_ENTRY("ky", 42),     L10N_ENTRY("lo", 43),
    L10N_ENTRY("lt", 44),     L10N_ENTRY("lv", 45),
    L10N_ENTRY("mk", 46),     L10N_ENTRY("ml", 47),
    L10N_ENTRY("mn", 48),     L10N_ENTRY("mr", 49),
    L10N_ENTRY("ms", 50),     L10N_ENTRY("my", 51),
    L10N_ENTRY("ne", 52),     L10N_ENTRY("nl", 53),
    L10N_ENTRY("no", 54),     L10N_ENTRY("or", 55),
    L10N_ENTRY("pa", 56),     L10N_ENTRY("pl", 57),
    L10N_ENTRY("pt-br", 58),  L10N_ENTRY("pt-pt", 59),
    L10N_ENTRY("ro", 60),     L10N_ENTRY("ru", 61),
    L10N_ENTRY("si", 62),     L10N_ENTRY("sk", 63),
    L10N_ENTRY("sl", 64),     L10N_ENTRY("sq", 65),
    L10N_ENTRY("sr", 66),     L10N_ENTRY("sr-latn", 67),
    L10N_ENTRY("sv", 68),     L10N_ENTRY("sw", 69),
    L10N_ENTRY("ta", 70),     L10N_ENTRY("te", 71),
    L10N_ENTRY("th", 72),     L10N_ENTRY("tr", 73),
    L10N_ENTRY("uk", 74),     L10N_ENTRY("ur", 75),
    L10N_ENTRY("uz", 76),     L10N_ENTRY("vi", 77),
    L10N_ENTRY("zh-cn", 78),  L10N_ENTRY("zh-hk", 79),
    L10N_ENTRY("zh-tw", 80),  L10N_ENTRY("zu", 81),
};
#undef L10N_ENTRY
// Changing the number of languages fails to compile here until this count is updated.
static_assert(std::size(kTranslations) == 82);

// The string `id` of this program's own string table; false when the
// block is missing or the entry is empty. The block is walked within its
// size: a count that runs past the end reads as missing.
bool LoadStringResource(uint32_t id, std::wstring* text) {
  HMODULE module = ::GetModuleHandleW(nullptr);
  // String tables group ids in blocks of 16. A block's resource name is (id >> 4) + 1, and the
  // index within it is id & 15. Example: id 1698 is in block 107 at index 2.
  HRSRC info = ::FindResourceW(
      module, MAKEINTRESOURCEW(static_cast<WORD>((id >> 4) + 1)), RT_STRING);
  if (!info) return false;
  HGLOBAL handle = ::LoadResource(module, info);
  if (!handle) return false;
  const auto* units = static_cast<const wchar_t*>(::LockResource(handle));
  if (!units) return false;
  const size_t size = ::SizeofResource(module, info) / sizeof(wchar_t);
  size_t at = 0;
  // Each entry is a length unit followed by that many UTF-16 units, so skipping an entry advances
  // by 1 + length. An empty entry is a single zero unit.
  for (uint32_t skip = id & 15; skip > 0; --skip) {
    if (at >= size) return false;
    at += 1 + static_cast<uint16_t>(units[at]);
  }
  if (at >= size) return false;
  const size_t count = static_cast<uint16_t>(units[at]);
  // The count must fit in the units after the length unit. Because at < size here, size - at - 1
  // cannot wrap.
  if (count == 0 || count > size - at - 1) return false;
  text->assign(units + at + 1, count);
  return true;
}

void RecordMissingString(uint32_t base_message_id, uint32_t message_id,
                         uint32_t error_code, const std::wstring& lang) {
  const std::string lang_utf8 = base::WideToUtf8(lang);
  VLOG(2) << base_message_id << ", " << message_id << ", " << error_code << ", "
          << lang_utf8;
  using base::debug::AllocateCrashKey;
  using base::debug::CrashKeySize;
  using base::debug::ScopedCrashKey;
  // The keys are allocated once, on the first missing string, and later calls reuse them.
  static base::debug::CrashKey* const base_id_key =
      AllocateCrashKey("l10_util-base_message_id", CrashKeySize::Size32);
  static base::debug::CrashKey* const id_key =
      AllocateCrashKey("l10_util-message_id", CrashKeySize::Size32);
  static base::debug::CrashKey* const error_key =
      AllocateCrashKey("l10_util-error_code", CrashKeySize::Size32);
  static base::debug::CrashKey* const lang_key =
      AllocateCrashKey("l10_util-lang", CrashKeySize::Size32);
  // The scoped keys hold their values only until this function returns, so the values appear only
  // in the dump below.
  ScopedCrashKey scoped_base_id(base_id_key, std::to_string(base_message_id));
  ScopedCrashKey scoped_id(id_key, std::to_string(message_id));
  ScopedCrashKey scoped_error(error_key, std::to_string(error_code));
  // Only the first 15 bytes of the language are kept; a tag of "xx-CH-1996-very-long" is recorded
  // as "xx-CH-1996-very".
  ScopedCrashKey scoped_lang(lang_key,
                             std::string_view(lang_utf8).substr(0, 15));
  // Throttled so that repeated misses within a day produce at most one dump.
  base::debug::DumpWithoutCrashing(FROM_HERE, base::TimeDelta::FromDays(1));
}

}  // namespace

// Falls back to "en-us" when the UI languages cannot be listed, when the list is empty, or when
// its first entry is empty.
std::wstring GetPreferredLanguage() {
  std::vector<std::wstring> languages;
  if (!base::win::ListUserUiLanguages(&languages) || languages.empty() ||
      languages.front().empty()) {
    return L"en-us";
  }
  return languages.front();
}

std::wstring GetLocalizedString(uint32_t base_message_id,
                                const std::wstring& lang) {
  ::SetLastError(0);
  const std::wstring language = lang.empty() ? GetPreferredLanguage() : lang;
  // A language the table does not know still yields an offset; the tests expect en-us at offset
  // 16, and aliases such as "nb" reading "no".
  const base::win::LocaleMatch match = base::win::SelectUiLocale(
      language, kTranslations, std::size(kTranslations));
  const uint32_t message_id =
      base_message_id + static_cast<uint32_t>(match.value);
  std::wstring text;
  if (LoadStringResource(message_id, &text)) return text;
  // The recorded language is the one that was matched, so an empty lang argument reports the
  // preferred language.
  RecordMissingString(base_message_id, message_id,
                      static_cast<uint32_t>(::GetLastError()), language);
  return std::wstring();
}

std::wstring GetLocalizedStringWithReplacements(
    uint32_t base_message_id, const std::vector<std::wstring>& replacements,
    const std::wstring& lang) {
  const std::wstring text = GetLocalizedString(base_message_id, lang);
  // Each replacement becomes UTF-16 by reinterpreting its units, which relies on wchar_t being
  // 16-bit UTF-16 on Windows; no transcoding takes place.
  std::vector<std::u16string> substitutions;
  substitutions.reserve(replacements.size());
  for (const std::wstring& replacement : replacements) {
    substitutions.emplace_back(
        reinterpret_cast<const char16_t*>(replacement.data()),
        replacement.size());
  }
  // A missing message gives an empty template, and therefore an empty result whatever the
  // replacements.
  const std::u16string filled = base::ReplacePlaceholders(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()),
                          text.size()),
      substitutions, nullptr);
  return std::wstring(reinterpret_cast<const wchar_t*>(filled.data()),
                      filled.size());
}

std::wstring GetLocalizedStringWithReplacement(uint32_t base_message_id,
                                               const std::wstring& replacement,
                                               const std::wstring& lang) {
  return GetLocalizedStringWithReplacements(base_message_id, {replacement},
                                            lang);
}

}  // namespace updater
