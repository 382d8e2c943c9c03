/*
 * Tests PersistedData, which keeps per-app and global updater state in a pref service and mirrors
 * some of it into the registry keys that installers read. The fixture builds a fresh pref service
 * in a temporary directory for each test, with both the update_client and the updater prefs
 * registered. PersistedStateTest, the base, starts the thread pool and deletes the Norv key under
 * both registry roots around each test, so every test starts from an empty store and clean keys.
 * Each test then drives PersistedData through its setters or the registry and checks both sides.
 */
#include "updater/persisted_data.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/persisted_data.h"
#include "gtest/gtest.h"
#include "updater/persisted_state_test_util.h"
#include "updater/prefs.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"

namespace updater {
namespace {

class PersistedDataTest : public test::PersistedStateTest {
 protected:
  // The base SetUp runs first, so the registry is cleared and the thread pool exists before the
  // pref service is created.
  void SetUp() override {
    PersistedStateTest::SetUp();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    auto registry = base::MakeRefCounted<prefs::PrefRegistry>();
    update_client::RegisterPersistedDataPrefs(registry.get());
    RegisterUpdaterPersistedDataPrefs(registry.get());
    service_ = CreatePrefService(temp_.GetPath(), registry,
                                 base::TimeDelta::FromSeconds(10));
    ASSERT_TRUE(service_);
  }
  void TearDown() override {
    // The service is destroyed before the base TearDown flushes and joins the pool and deletes the
    // keys, so the service goes away while the pool still runs.
    service_.reset();
    PersistedStateTest::TearDown();
  }

  base::RefPtr<PersistedData> Make(UpdaterScope scope) {
    return base::MakeRefCounted<PersistedData>(scope, service_.get(), nullptr);
  }

  base::ScopedTempDir temp_;
  std::unique_ptr<prefs::PrefService> service_;
};

TEST_F(PersistedDataTest, RegisterAppStoresWhatTheRequestCarries) {
  base::RefPtr<PersistedData> data = Make(UpdaterScope::kUser);
  // An app that was never registered reads as -2; after registration without a dla the same getter
  // reads -1.
  EXPECT_EQ(data->GetDateLastActive("{ABC}"), -2);

  RegistrationRequest request;
  request.app_id = "{ABC}";
  request.version = "1.2.3";
  request.brand_code = "BRND";
  request.ap = "beta";
  request.lang = "fr";
  request.version_key = "pv2";
  request.existence_checker_path = base::FilePath(L"C:\\app\\app.exe");
  request.cohort = "c1";
  // The request's id is mixed-case, but the getters below look it up as "{abc}", and GetAppIds
  // lists it in lower case.
  data->RegisterApp(request);
  // An app without a valid version is kept but not listed.
  RegistrationRequest versionless;
  versionless.app_id = "{xyz}";
  versionless.version = "abc";
  // "abc" does not parse as a version, so the app is stored (HasApp) but left out of GetAppIds.
  data->RegisterApp(versionless);

  EXPECT_EQ(data->GetAppIds(), std::vector<std::string>{"{abc}"});
  EXPECT_TRUE(data->HasApp("{xyz}"));
  EXPECT_EQ(data->GetProductVersion("{abc}").GetString(), "1.2.3");
  EXPECT_EQ(data->GetDateLastActive("{abc}"), -1);
  EXPECT_EQ(data->GetDateLastCheck("{abc}"), -1);
  EXPECT_EQ(data->GetProductVersionKey("{abc}"), "pv2");
  EXPECT_EQ(data->GetExistenceCheckerPath("{abc}").value(),
            L"C:\\app\\app.exe");
  EXPECT_EQ(data->GetCohort("{abc}"), "c1");
  // Mirrors for installers, under the id as given.
  const std::wstring client_state = GetAppClientStateKey(L"{ABC}");
  EXPECT_EQ(test::ReadString(HKEY_CURRENT_USER, client_state, L"pv"), L"1.2.3");
  EXPECT_EQ(test::ReadString(HKEY_CURRENT_USER, client_state, L"brand"),
            L"BRND");
  EXPECT_EQ(test::ReadString(HKEY_CURRENT_USER, client_state, L"ap"), L"beta");
  EXPECT_EQ(test::ReadString(HKEY_CURRENT_USER, client_state, L"lang"), L"fr");
  // The cohort is written to the default (unnamed) value of the cohort key, which the empty name
  // reads back.
  EXPECT_EQ(test::ReadString(HKEY_CURRENT_USER, GetAppCohortKey(L"{ABC}"), L""),
            L"c1");

  // A second registration changes only what it carries, never the brand.
  RegistrationRequest again;
  again.app_id = "{abc}";
  again.brand_code = "OTHR";
  again.dla = 5000;
  // This request carries no version, ap or cohort, so those stored values stay; its brand is
  // ignored because one is already stored, while its dla of 5000 replaces -1.
  data->RegisterApp(again);
  EXPECT_EQ(data->GetBrandCode("{abc}"), "BRND");
  EXPECT_EQ(data->GetAP("{abc}"), "beta");
  EXPECT_EQ(data->GetDateLastActive("{abc}"), 5000);
  EXPECT_EQ(data->GetProductVersion("{abc}").GetString(), "1.2.3");
}

TEST_F(PersistedDataTest, TheRegistryWinsForBrandApAndLang) {
  base::RefPtr<PersistedData> data = Make(UpdaterScope::kUser);
  data->SetBrandCode("{a}", "OLD1");
  data->SetLang("{a}", "en");
  const std::wstring client_state = GetAppClientStateKey(L"{a}");

  // The installer changed its values.
  test::WriteString(HKEY_CURRENT_USER, client_state, L"brand", L"NEW1");
  test::WriteString(HKEY_CURRENT_USER, client_state, L"ap", L"stable");
  test::WriteString(HKEY_CURRENT_USER, GetAppClientsKey(L"{a}"), L"lang",
                    L"de");
  // Each getter reads the registry value and returns it in place of the stored "OLD1" and "en";
  // the lang comes from the Clients key, not ClientState.
  EXPECT_EQ(data->GetBrandCode("{a}"), "NEW1");
  EXPECT_EQ(data->GetAP("{a}"), "stable");
  EXPECT_EQ(data->GetLang("{a}"), "de");

  // The registry lost them: the stored values stand, the brand is written
  // back.
  test::DeleteNorvKey(HKEY_CURRENT_USER);
  EXPECT_EQ(data->GetBrandCode("{a}"), "NEW1");
  EXPECT_EQ(test::ReadString(HKEY_CURRENT_USER, client_state, L"brand"),
            L"NEW1");
  EXPECT_EQ(data->GetAP("{a}"), "stable");
  EXPECT_EQ(data->GetLang("{a}"), "de");
  EXPECT_EQ(test::ReadString(HKEY_CURRENT_USER, client_state, L"ap"),
            L"<none>");
}

TEST_F(PersistedDataTest, EulaRequiredIsMirrored) {
  base::RefPtr<PersistedData> data = Make(UpdaterScope::kUser);
  data->SetEulaRequired(true);
  EXPECT_TRUE(data->GetEulaRequired());
  base::win::RegistryKey update(HKEY_CURRENT_USER, kUpdateKey,
                                KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  // Starting at 1 means reading 0 proves the value was written as 0, not merely left alone.
  DWORD accepted = 1;
  EXPECT_EQ(update.ReadValueDW(L"eulaaccepted", &accepted), ERROR_SUCCESS);
  EXPECT_EQ(accepted, 0u);
  data->SetEulaRequired(false);
  EXPECT_FALSE(data->GetEulaRequired());
  // Clearing the requirement deletes the value rather than writing 1.
  EXPECT_FALSE(update.HasValue(L"eulaaccepted"));
}

TEST_F(PersistedDataTest, RemoveAppDeletesTheScopesKeys) {
  // The same steps run for both scopes, each against its own registry root.
  for (UpdaterScope scope : {UpdaterScope::kUser, UpdaterScope::kSystem}) {
    SCOPED_TRACE(static_cast<int>(scope));
    const HKEY root = ScopeToRegistryRoot(scope);
    base::RefPtr<PersistedData> data = Make(scope);
    data->SetProductVersion("{A}", base::Version::ConstructFromString("1"));
    // A value in a subkey proves the ClientState key is deleted recursively, not only when empty.
    test::WriteDword(root, GetAppClientStateKey(L"{A}") + L"\\sub", L"x", 1);
    test::WriteDword(root, GetAppClientStateMediumKey("{A}"), L"x", 1);
    EXPECT_TRUE(data->RemoveApp("{A}"));
    EXPECT_FALSE(data->HasApp("{a}"));
    EXPECT_FALSE(test::KeyExists(root, GetAppClientStateKey(L"{A}")));
    // The ClientStateMedium key is removed for the system scope only; under the user root it
    // survives.
    EXPECT_EQ(test::KeyExists(root, GetAppClientStateMediumKey("{A}")),
              scope == UpdaterScope::kUser);
    // A second removal of the same app finds nothing and returns false.
    EXPECT_FALSE(data->RemoveApp("{A}"));
  }
}

TEST_F(PersistedDataTest, GlobalFacts) {
  base::RefPtr<PersistedData> data = Make(UpdaterScope::kUser);
  EXPECT_FALSE(data->GetHadApps());
  data->SetHadApps();
  EXPECT_TRUE(data->GetHadApps());
  EXPECT_TRUE(data->GetLastChecked().is_null());
  const base::Time time = base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromSeconds(13000000000));
  data->SetLastChecked(time);
  EXPECT_EQ(data->GetLastChecked(), time);

  EXPECT_FALSE(data->GetRemoteLoggingCookie());
  data->SetRemoteLoggingCookie("cookie", time);
  ASSERT_TRUE(data->GetRemoteLoggingCookie());
  EXPECT_EQ(data->GetRemoteLoggingCookie()->value, "cookie");
  EXPECT_EQ(data->GetRemoteLoggingCookie()->expiration, time);
  service_->SetDict("remote_logging_cookie",
                    base::ValueDict().WithString("value", "only"));
  EXPECT_FALSE(data->GetRemoteLoggingCookie());
  data->ClearRemoteLoggingCookie();
  // Clearing leaves an empty dictionary under the pref name.
  EXPECT_TRUE(service_->GetDict("remote_logging_cookie").IsEmpty());

  EXPECT_FALSE(data->GetLastOSVersion());
  data->SetLastOSVersion();
  const std::optional<OSVERSIONINFOEXW> stored = data->GetLastOSVersion();
  const std::optional<OSVERSIONINFOEXW> running = GetOSVersion();
  ASSERT_TRUE(stored && running);
  // The stored version must match the running one byte for byte, not just in its major and minor
  // numbers.
  EXPECT_EQ(std::memcmp(&*stored, &*running, sizeof(OSVERSIONINFOEXW)), 0);
  for (const char* text : {"not base64!", "AAAA"}) {
    // Each of these strings is rejected, so a bad stored value reads as no version instead of a
    // partly filled structure.
    service_->SetString("last_os_version", text);
    EXPECT_FALSE(data->GetLastOSVersion()) << text;
  }
}

}  // namespace
}  // namespace updater
