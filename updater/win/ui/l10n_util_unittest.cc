/*
 * Tests the localization helpers against the test program's own string table. Lookups are compared
 * with what LoadStringW reads, and placeholder filling is checked in two languages. A missing
 * string must return empty and produce exactly one throttled dump carrying the expected crash
 * keys. The last test installs a recording crash key implementation and dump function, then
 * restores the defaults.
 */
#include "updater/win/ui/l10n_util.h"

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/test/dump_throttle.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// What the program's own string table holds for `id`, read the way Windows
// reads string tables.
std::wstring LoadTableString(UINT id) {
  // With a buffer size of 0, LoadStringW stores a pointer to the read-only resource text instead
  // of copying it, and returns its length; the text is not null-terminated.
  const wchar_t* text = nullptr;
  const int length = ::LoadStringW(::GetModuleHandleW(nullptr), id,
                                   reinterpret_cast<LPWSTR>(&text), 0);
  return length > 0 ? std::wstring(text, length) : std::wstring();
}

TEST(L10nUtilTest, ReadsTheStringAtTheLanguagesOffset) {
  // Each string_id is the base id plus the language's table offset. For example, zu is 6848 + 81 =
  // 6929 and fr-ca is 3978 + 25 = 4003. The "EN-US" case checks that matching ignores letter case.
  const struct {
    uint32_t base_id;
    const wchar_t* lang;
    UINT string_id;
    const wchar_t* text;  // Null: only the id is checked.
  } kCases[] = {
      {IDS_GROUP_POLICY_BLOCKED_INSTALL_BASE, L"af", 1600, nullptr},
      {IDS_WRONG_USER_SCOPE_USER_BASE, L"zu", 6929,
       L"Startup error: please run the installer as administrator."},
      {IDS_INSTALLER_DISPLAY_NAME_BASE, L"fr-ca", 4003,
       L"Programme d'installation de $1"},
      {IDS_BUNDLE_INSTALLED_SUCCESSFULLY_BASE, L"EN-US", 1698,
       L"Installation complete."},
      {IDS_BUNDLE_INSTALLED_SUCCESSFULLY_BASE, L"de", 1695,
       L"Installation abgeschlossen."},
      {IDS_CLOSE_BUTTON_BASE, L"fr", 1952, L"Fermer"},
      // Aliases and regional defaults of the language table.
      {IDS_HELP_BASE, L"nb", 3650 + 54, nullptr},
      {IDS_HELP_BASE, L"pt", 3650 + 58, nullptr},
      {IDS_HELP_BASE, L"en-AU", 3650 + 15, L"Help"},
      // A language the table does not know reads en-US.
      {IDS_HELP_BASE, L"tlh", 3650 + 16, L"Help"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.base_id << " " << c.lang);
    const std::wstring text = GetLocalizedString(c.base_id, c.lang);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text, LoadTableString(c.string_id));
    if (c.text) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(L10nUtilTest, EmptyLanguageTakesThePreferredOne) {
  const std::wstring preferred = GetPreferredLanguage();
  ASSERT_FALSE(preferred.empty());
  EXPECT_EQ(GetLocalizedString(IDS_INSTALLING_BASE),
            GetLocalizedString(IDS_INSTALLING_BASE, preferred));
}

TEST(L10nUtilTest, FillsPlaceholders) {
  EXPECT_EQ(L"Tarvelune Installer",
            GetLocalizedStringWithReplacement(IDS_INSTALLER_DISPLAY_NAME_BASE,
                                              L"Tarvelune", L"en-us"));
  EXPECT_EQ(L"Setup error: 7. x",
            GetLocalizedStringWithReplacements(
                IDS_GENERIC_METAINSTALLER_ERROR_BASE, {L"7", L"x"}, L"en-us"));
  // With no replacements, both placeholders in the template are dropped, leaving only the literal
  // text around them.
  EXPECT_EQ(L"Setup error: . ",
            GetLocalizedStringWithReplacements(
                IDS_GENERIC_METAINSTALLER_ERROR_BASE, {}, L"en-us"));
  EXPECT_EQ(L"Einrichtungsfehler: 7. x",
            GetLocalizedStringWithReplacements(
                IDS_GENERIC_METAINSTALLER_ERROR_BASE, {L"7", L"x"}, L"de"));
}

// Records the crash keys' values and the values they held at each dump.
class RecordingCrashKeys : public base::debug::CrashKeyImplementation {
 public:
  // The keys are never freed, because the code under test caches the returned pointers in
  // function-level statics for the life of the process.
  base::debug::CrashKey* AllocateCrashKeyImpl(const char* name,
                                              size_t size) override {
    keys_.push_back(new base::debug::CrashKey{name, size});
    return keys_.back();
  }
  void SetCrashKeyValueImpl(base::debug::CrashKey* key,
                            std::string_view value) override {
    // Values are cut to the key's declared size.
    values[key->name] = std::string(value.substr(0, key->size));
  }
  void ClearCrashKeyValueImpl(base::debug::CrashKey* key) override {
    values.erase(key->name);
  }
  void OutputCrashKeysImpl(std::ostream&) override {}

  std::map<std::string, std::string> values;

 private:
  std::vector<base::debug::CrashKey*> keys_;
};

// Global because the installed dump function is a plain function pointer with no context.
// RecordDump snapshots the key values at the moment of each dump.
RecordingCrashKeys* g_crash_keys = nullptr;
std::vector<std::map<std::string, std::string>> g_dumps;

void RecordDump() { g_dumps.push_back(g_crash_keys->values); }

TEST(L10nUtilTest, MissingStringIsEmptyWithCrashKeysAndOneDumpADay) {
  auto crash_keys = std::make_unique<RecordingCrashKeys>();
  g_crash_keys = crash_keys.get();
  base::debug::SetCrashKeyImplementation(std::move(crash_keys));
  base::debug::InstallDumpFunction(&RecordDump);
  // Clears the throttle so that a dump from an earlier test in the same process cannot suppress
  // the one expected here.
  base::debug::ClearDumpThrottleForTesting();
  g_dumps.clear();

  // An unknown language reads en-US (offset 16) and is reported as given.
  EXPECT_EQ(L"", GetLocalizedString(7000, L"xx-CH-1996-very-long"));
  // This second miss falls within the throttle window and must not dump again; the single-dump
  // assertion below checks that.
  EXPECT_EQ(L"", GetLocalizedString(7000, L"en-us"));

  ASSERT_EQ(1u, g_dumps.size());
  // The dump's own keys (its call site) are not ours to check.
  std::map<std::string, std::string> ours;
  for (const auto& [name, value] : g_dumps[0]) {
    if (name.rfind("l10_util-", 0) == 0) ours[name] = value;
  }
  // The message id 7016 is 7000 plus en-us's offset 16. The language is the caller's tag cut to 15
  // characters, and the error code is what the resource lookup left when no string block exists
  // for the id.
  const std::map<std::string, std::string> expected = {
      {"l10_util-base_message_id", "7000"},
      {"l10_util-message_id", "7016"},
      {"l10_util-error_code", std::to_string(ERROR_RESOURCE_NAME_NOT_FOUND)},
      {"l10_util-lang", "xx-CH-1996-very"},
  };
  EXPECT_EQ(expected, ours);
  // The keys hold only while the dump is written.
  for (const auto& [name, value] : g_crash_keys->values) {
    EXPECT_NE(0u, name.rfind("l10_util-", 0)) << name;
  }

  // Restores the default dump function and crash key implementation so that later tests are
  // unaffected.
  base::debug::InstallDumpFunction(nullptr);
  base::debug::SetCrashKeyImplementation(nullptr);
  g_crash_keys = nullptr;
}

}  // namespace
}  // namespace updater
