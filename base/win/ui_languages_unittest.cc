/*
 * Tests locale matching against a small sorted table and the splitting of the system's double-NUL
 * language list. A case list checks which candidate wins and which tag and value it gets through
 * the exact, alias, fallback and default paths. A second test removes alias targets to show those
 * aliases then fail. A fake list function driven by globals checks splitting, the added name flag
 * and the failure returns, and the last test calls the real system lists.
 */
#include "base/win/ui_languages.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base::win {
namespace {

// The length is the literal's element count less its NUL: L"en-us" has 6 wide characters, so
// tag_length is 5.
#define ENTRY(tag, value) \
  { tag, sizeof(tag) / sizeof(wchar_t) - 1, value }

// Sorted by UTF-16 code units, shorter first on a common prefix.
constexpr LocaleTableEntry kTable[] = {
    ENTRY(L"de", 0),     ENTRY(L"en-gb", 1),  ENTRY(L"en-us", 2),
    ENTRY(L"es", 3),     ENTRY(L"es-419", 4), ENTRY(L"fil", 5),
    ENTRY(L"fr", 6),     ENTRY(L"fr-ca", 7),  ENTRY(L"iw", 8),
    ENTRY(L"no", 9),     ENTRY(L"pt-br", 10), ENTRY(L"pt-pt", 11),
    ENTRY(L"zh-cn", 12), ENTRY(L"zh-hk", 13), ENTRY(L"zh-tw", 14),
};

LocaleMatch Match(std::vector<std::wstring> candidates) {
  return MatchLocaleTable(candidates, kTable, std::size(kTable));
}

TEST(UiLanguagesTest, MatchingTable) {
  const struct {
    std::vector<std::wstring> candidates;
    const wchar_t* matched;
    const wchar_t* tag;
  } cases[] = {
      {{L"FR-ca"}, L"FR-ca", L"fr-ca"},
      {{L"en-AU"}, L"en-AU", L"en-gb"},
      {{L"en-ZA"}, L"en-ZA", L"en-gb"},
      {{L"en-IN"}, L"en-IN", L"en-us"},
      {{L"es-MX"}, L"es-MX", L"es-419"},
      {{L"es-ES"}, L"es-ES", L"es"},
      {{L"he"}, L"he", L"iw"},
      {{L"nb"}, L"nb", L"no"},
      {{L"tl"}, L"tl", L"fil"},
      {{L"zh-HK"}, L"zh-HK", L"zh-hk"},
      {{L"zh-MO"}, L"zh-MO", L"zh-tw"},
      {{L"zh-Hant"}, L"zh-Hant", L"zh-tw"},
      {{L"zh-SG"}, L"zh-SG", L"zh-cn"},
      {{L"zh-Hans-CN"}, L"zh-Hans-CN", L"zh-cn"},
      {{L"pt"}, L"pt", L"pt-br"},
      // An exact or alias match of a later candidate beats a fallback of an
      // earlier one.
      {{L"xx", L"pt-PT"}, L"pt-PT", L"pt-pt"},
      {{L"en-IN", L"de-AT", L"de"}, L"de", L"de"},
      {{L"ja-Latn", L"en-IN"}, L"en-IN", L"en-us"},
      {{}, L"en-us", L"en-us"},
      {{L"ja-Latn"}, L"en-us", L"en-us"},
      {{L""}, L"en-us", L"en-us"},
  };
  for (const auto& c : cases) {
    const LocaleMatch match = Match(c.candidates);
    // Names the first candidate in each failure message, empty for the empty list.
    const std::wstring first = c.candidates.empty() ? L"" : c.candidates[0];
    EXPECT_EQ(c.matched, match.candidate) << first;
    EXPECT_EQ(c.tag, match.tag) << first;
    // Finds the entry whose tag was reported and checks that value came from that same entry.
    for (const LocaleTableEntry& entry : kTable) {
      if (match.tag == std::wstring_view(entry.tag, entry.tag_length)) {
        EXPECT_EQ(entry.value, match.value) << first;
      }
    }
  }
}

TEST(UiLanguagesTest, AliasesNeedTheirTarget) {
  // Without "iw", "he" finds nothing; without "es-419", es-MX falls to the
  // default.
  constexpr LocaleTableEntry kSmall[] = {ENTRY(L"en-us", 0), ENTRY(L"es", 1)};
  auto match = [&](const wchar_t* tag) {
    return MatchLocaleTable({tag}, kSmall, std::size(kSmall)).tag;
  };
  EXPECT_EQ(L"en-us", match(L"he"));
  EXPECT_EQ(L"en-us", match(L"es-MX"));
  EXPECT_EQ(L"es", match(L"es-ES"));
  // A one-entry table holding only "es" lacks en-us and must hit the CHECK.
  EXPECT_DEATH(MatchLocaleTable({L"es"}, kSmall + 1, 1), "");
}

// A stand-in for the system's list function.
const wchar_t* g_list = nullptr;
size_t g_list_length = 0;
ULONG g_count = 0;
DWORD g_flags_seen = 0;

// Follows the two-call pattern: without a buffer it reports only the length and fails on zero;
// with one it copies g_list_length characters and reports g_count.
BOOL WINAPI FakeLanguages(DWORD flags, ULONG* count, PZZWSTR buffer,
                          ULONG* length) {
  g_flags_seen = flags;
  if (!buffer) {
    *length = static_cast<ULONG>(g_list_length);
    return g_list_length != 0;
  }
  std::memcpy(buffer, g_list, g_list_length * sizeof(wchar_t));
  *count = g_count;
  *length = static_cast<ULONG>(g_list_length);
  return TRUE;
}

TEST(UiLanguagesTest, ListSplitsTheDoubleNulList) {
  static const wchar_t kList[] = L"fr-CA\0en-US\0\0";
  g_list = kList;
  // Thirteen characters, "fr-CA", NUL, "en-US", NUL, NUL, leaving out the literal's own
  // terminating NUL.
  g_list_length = 13;
  g_count = 2;
  // A prefilled entry shows that listing appends rather than replaces.
  std::vector<std::wstring> languages = {L"kept"};
  ASSERT_TRUE(
      ListMuiLanguages(&FakeLanguages, MUI_MERGE_USER_FALLBACK, &languages));
  EXPECT_EQ((std::vector<std::wstring>{L"kept", L"fr-CA", L"en-US"}),
            languages);
  // MUI_LANGUAGE_NAME arrives even though the caller passed only MUI_MERGE_USER_FALLBACK.
  EXPECT_EQ(static_cast<DWORD>(MUI_LANGUAGE_NAME | MUI_MERGE_USER_FALLBACK),
            g_flags_seen);

  // A zero count fails at the second call and a zero length at the first; neither appends, so the
  // size stays 3.
  g_count = 0;
  EXPECT_FALSE(ListMuiLanguages(&FakeLanguages, 0, &languages));
  g_list_length = 0;
  EXPECT_FALSE(ListMuiLanguages(&FakeLanguages, 0, &languages));
  EXPECT_EQ(3u, languages.size());
}

// Relies on the running system reporting at least one language for the user and for the thread.
TEST(UiLanguagesTest, SystemLists) {
  std::vector<std::wstring> user;
  ASSERT_TRUE(ListUserUiLanguages(&user));
  ASSERT_FALSE(user.empty());
  for (const std::wstring& tag : user) EXPECT_FALSE(tag.empty());
  std::vector<std::wstring> thread;
  EXPECT_TRUE(ListThreadUiLanguages(&thread));
  EXPECT_FALSE(thread.empty());

  // The given tag comes first.
  EXPECT_EQ(L"fr-ca", SelectUiLocale(L"fr-CA", kTable, std::size(kTable)).tag);
  // With no given tag the result still names a table entry, en-us at worst.
  EXPECT_FALSE(SelectUiLocale(L"", kTable, std::size(kTable)).tag.empty());
}

}  // namespace
}  // namespace base::win
