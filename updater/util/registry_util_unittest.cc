/*
 * Exercises the registry helpers against real HKCU keys: key-path strings and flags, the EULA and
 * ap round trips, GUID text, and the legacy import. The import test uses a set of apps chosen to
 * hit each skip rule and each day-count boundary. Every test starts and ends with the whole update
 * subtree deleted in both views, so no test sees another's writes and a failed assertion leaves
 * nothing behind.
 */
#include "updater/util/registry_util.h"

#include <map>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Starts and ends with no update key of the user scope.
class RegistryUtilTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    // Both views are cleared, since the import under test also reads the 64-bit view.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      base::win::RegistryKey(HKEY_CURRENT_USER, L"Software",
                             KEY_ALL_ACCESS | view)
          .DeleteKey(L"Norv", /*recursive=*/true);
    }
  }
  static void WriteDword(const std::wstring& key, const wchar_t* name,
                         DWORD value) {
    // Writes in the 32-bit view like the code under test; a failing ASSERT here returns only from
    // the helper, not from the calling test.
    base::win::RegistryKey reg;
    ASSERT_EQ(
        reg.Create(HKEY_CURRENT_USER, key.c_str(), KEY_WRITE | KEY_WOW64_32KEY),
        ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteValueDW(name, value), ERROR_SUCCESS);
  }
  static void WriteString(const std::wstring& key, const wchar_t* name,
                          const wchar_t* value) {
    // Goes through WriteRegistryString itself, so test setup also depends on the writer being
    // tested.
    ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, key, name, value));
  }
};

TEST_F(RegistryUtilTest, KeyPaths) {
  EXPECT_EQ(GetAppClientStateKeyUtf8("{ABC}"),
            L"Software\\Norv\\Update\\ClientState\\{ABC}");
  EXPECT_EQ(GetAppClientsKey(L"{a}"), L"Software\\Norv\\Update\\Clients\\{a}");
  EXPECT_EQ(GetAppClientStateMediumKey("{a}"),
            L"Software\\Norv\\Update\\ClientStateMedium\\{a}");
  EXPECT_EQ(GetAppCohortKeyUtf8("{a}"),
            L"Software\\Norv\\Update\\ClientState\\{a}\\cohort");
  EXPECT_EQ(GetAppCommandKey(L"{a}", L"cmd"),
            L"Software\\Norv\\Update\\Clients\\{a}\\Commands\\cmd");
  EXPECT_EQ(GetUpdaterAppClientsKey(),
            L"Software\\Norv\\Update\\Clients\\"
            L"{6e8ffa8f-e7e2-4000-9884-589283c27015}");
  EXPECT_EQ(AddWow6432Flag(KEY_READ), KEY_READ | KEY_WOW64_32KEY);
  EXPECT_EQ(ScopeToRegistryRoot(UpdaterScope::kSystem), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(ScopeToRegistryRoot(UpdaterScope::kUser), HKEY_CURRENT_USER);
}

TEST_F(RegistryUtilTest, ValuesLiveInThe32BitView) {
  // Accepting on a machine without the key creates nothing.
  EXPECT_TRUE(SetEulaAccepted(UpdaterScope::kUser, true));
  EXPECT_FALSE(base::win::RegistryKey(HKEY_CURRENT_USER, kUpdateKey,
                                      KEY_READ | KEY_WOW64_32KEY)
                   .Valid());
  EXPECT_TRUE(SetEulaAccepted(UpdaterScope::kUser, false));
  base::win::RegistryKey update(HKEY_CURRENT_USER, kUpdateKey,
                                KEY_READ | KEY_WOW64_32KEY);
  // Starts at 1, so the check fails if the read leaves it untouched instead of reading the stored
  // 0.
  DWORD value = 1;
  EXPECT_EQ(update.ReadValueDW(L"eulaaccepted", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(SetEulaAccepted(UpdaterScope::kUser, true));
  // `update` was opened before the deletion and still sees it, because HasValue queries through
  // the live handle.
  EXPECT_FALSE(update.HasValue(L"eulaaccepted"));
  // Deleting a value that never existed still reports success.
  EXPECT_TRUE(DeleteRegistryValue(HKEY_CURRENT_USER, kUpdateKey, L"none"));

  WriteString(GetAppClientStateKeyUtf8("{a}"), L"ap", L"beta");
  EXPECT_EQ(GetAppApValue(UpdaterScope::kUser, "{a}"), "beta");
  // An app with no ClientState key reads back as "".
  EXPECT_EQ(GetAppApValue(UpdaterScope::kUser, "{b}"), "");
}

TEST_F(RegistryUtilTest, GuidText) {
  const GUID guid = {0x6e8ffa8f,
                     0xe7e2,
                     0x4000,
                     {0x98, 0x84, 0x58, 0x92, 0x83, 0xc2, 0x70, 0x15}};
  const std::wstring text = StringFromGuid(guid);
  EXPECT_EQ(text, L"{6E8FFA8F-E7E2-4000-9884-589283C27015}");
  EXPECT_TRUE(IsGuidText(text));
  // Braces are required: the same GUID text without them is rejected.
  EXPECT_FALSE(IsGuidText(L"6E8FFA8F-E7E2-4000-9884-589283C27015"));
  EXPECT_FALSE(IsGuidText(L"{not a guid}"));
}

TEST_F(RegistryUtilTest, ImportsLegacyRegistrations) {
  WriteString(GetAppClientsKey(L"{A}"), L"pv", L"1.2.3");
  WriteString(GetAppClientStateKey(L"{A}"), L"brand", L"BRND");
  WriteString(GetAppClientStateKey(L"{A}"), L"ap", L"x64");
  WriteDword(GetAppClientStateKey(L"{A}"), L"DayOfLastActivity", 3000);
  // Just above the accepted upper bound, so it must come back as std::nullopt, while the 3000
  // before it sits on the lower bound and is kept.
  WriteDword(GetAppClientStateKey(L"{A}"), L"DayOfLastRollCall", 50001);
  // All ones must come back as -1, not be dropped as out of range.
  WriteDword(GetAppClientStateKey(L"{A}"), L"DayOfInstall", 0xFFFFFFFF);
  WriteString(GetAppCohortKey(L"{A}"), L"", L"1:a:");
  WriteString(GetAppCohortKey(L"{A}"), L"name", L"Stable");
  // {B} and {D} must be skipped, the first for a "pv" that does not parse and the second for
  // having none.
  WriteString(GetAppClientsKey(L"{B}"), L"pv", L"abc");
  WriteString(GetAppClientsKey(L"{C}"), L"pv", L"2.0");
  WriteString(GetAppClientsKey(L"{D}"), L"name", L"no version");
  // Both updater ids are written in the opposite letter case from the constants, to show that the
  // skip ignores case.
  WriteString(GetAppClientsKey(L"{8b2b92a3-1ba2-4154-a89c-da74c9c505e4}"),
              L"pv", L"1.0");
  WriteString(GetAppClientsKey(L"{6E8FFA8F-E7E2-4000-9884-589283C27015}"),
              L"pv", L"1.0");

  std::map<std::string, std::vector<RegistrationRequest>> found;
  EXPECT_TRUE(ImportLegacyAppRegistrations(
      UpdaterScope::kUser,
      base::BindRepeating(
          [](std::map<std::string, std::vector<RegistrationRequest>>* found,
             const RegistrationRequest& request) {
            (*found)[request.app_id].push_back(request);
          },
          &found)));
  // Only {A} and {C} survive the skip rules.
  ASSERT_EQ(found.size(), 2u);
  ASSERT_TRUE(found.contains("{A}"));
  // Index 0 is used because an app may be reported once per registry view.
  const RegistrationRequest& a = found["{A}"][0];
  EXPECT_EQ(a.version, "1.2.3");
  EXPECT_EQ(a.brand_code, "BRND");
  EXPECT_EQ(a.ap, "x64");
  EXPECT_EQ(a.dla, 3000);
  EXPECT_EQ(a.dlrc, std::nullopt);
  EXPECT_EQ(a.install_date, -1);
  EXPECT_EQ(a.cohort, "1:a:");
  EXPECT_EQ(a.cohort_name, "Stable");
  EXPECT_EQ(a.cohort_hint, std::nullopt);
  const RegistrationRequest& c = found["{C}"][0];
  EXPECT_EQ(c.version, "2.0");
  EXPECT_EQ(c.brand_code, "");
  // {C} has no ClientState key, so its brand stays empty and its day counts stay unset.
  EXPECT_EQ(c.install_date, std::nullopt);
}

}  // namespace
}  // namespace updater
