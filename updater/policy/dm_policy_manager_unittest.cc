/*
 * Checks the cloud policy manager in two ways. The first builds it straight from a settings
 * message through Manager. The second reads the policy back from a device-management storage that
 * the fixture builds over a per-process registry key and a temporary folder. The direct tests pin
 * how scalar settings map to answers, how the check period saturates, how app entries are matched
 * and fall back to defaults, and how numbers outside an enumeration are dropped at parse time. The
 * fixture tests persist the policy with Cache before CreateDMPolicyManager or IsCloudManagedBy is
 * asked.
 */
#include "updater/policy/dm_policy_manager.h"

#include <windows.h>

#include <limits>
#include <string>

#include "base/base64.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "updater/policy/service.h"

namespace updater {
namespace {

using tavik_settings::ApplicationSettings;
using tavik_settings::TavikSettingsClientProto;

// Wraps the settings in a ref-counted manager; active defaults to true so most tests need not
// mention it.
base::RefPtr<PolicyManagerInterface> Manager(
    const TavikSettingsClientProto& settings, bool active = true) {
  return base::MakeRefCounted<DMPolicyManager>(settings, active);
}

TEST(DMPolicyManagerTest, GlobalPolicies) {
  TavikSettingsClientProto settings;
  // An empty message gives no opinion on the scalar policies, yet the list of apps with policy is
  // still present and empty.
  base::RefPtr<PolicyManagerInterface> empty = Manager(settings);
  EXPECT_EQ(empty->GetSource(), "Device Management");
  EXPECT_FALSE(empty->GetLastCheckPeriod());
  EXPECT_FALSE(empty->GetCloudPolicyOverridesPlatformPolicy());
  EXPECT_FALSE(empty->GetAppInstallPolicy("{a}"));
  EXPECT_FALSE(empty->GetAppUpdatePolicy("{a}"));
  EXPECT_EQ(empty->GetAppsWithPolicy(), std::vector<std::string>());

  settings.set_auto_update_check_period_minutes(60);
  settings.set_download_preference("cacheable");
  settings.set_proxy_mode("direct");
  settings.set_proxy_pac_url("http://pac");
  settings.set_proxy_server("proxy:1");
  settings.set_cloud_policy_overrides_platform_policy(false);
  settings.mutable_updates_suppressed()->set_start_hour(1);
  settings.mutable_updates_suppressed()->set_start_minute(2);
  // Built inactive to show that HasActivePolicies follows the constructor flag alone, while every
  // value is still answered.
  base::RefPtr<PolicyManagerInterface> manager = Manager(settings, false);
  EXPECT_FALSE(manager->HasActivePolicies());
  // 60 minutes times 60,000,000 microseconds is 3,600,000,000.
  EXPECT_EQ(manager->GetLastCheckPeriod()->InMicroseconds(), 3'600'000'000);
  EXPECT_EQ(manager->GetDownloadPreference(), "cacheable");
  EXPECT_EQ(manager->GetProxyMode(), "direct");
  EXPECT_EQ(manager->GetProxyPacUrl(), "http://pac");
  EXPECT_EQ(manager->GetProxyServer(), "proxy:1");
  EXPECT_EQ(manager->GetCloudPolicyOverridesPlatformPolicy(), false);
  EXPECT_FALSE(manager->GetPackageCacheSizeLimit());
  // Two of three parts are no window.
  EXPECT_FALSE(manager->GetUpdatesSuppressedTimes());
  // The duration is 2^32 + 30 and the expected window holds 30, so only the low 32 bits reach the
  // int32 field.
  settings.mutable_updates_suppressed()->set_duration_minute(
      (int64_t{1} << 32) + 30);
  EXPECT_EQ(Manager(settings)->GetUpdatesSuppressedTimes(),
            (UpdatesSuppressedTimes{1, 2, 30}));
}

TEST(DMPolicyManagerTest, CheckPeriodSaturates) {
  struct Case {
    int64_t minutes;
    int64_t microseconds;
  } cases[] = {
      {0, 0},
      {-1, -60'000'000},
      {int64_t{1} << 62, std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<int64_t>::min(),
       std::numeric_limits<int64_t>::min()},
  };
  // -1 minute gives -60,000,000. 2^62 minutes overflows the product and is expected to clamp to
  // the int64 maximum, and the int64 minimum clamps to itself.
  for (const Case& c : cases) {
    TavikSettingsClientProto settings;
    settings.set_auto_update_check_period_minutes(c.minutes);
    EXPECT_EQ(Manager(settings)->GetLastCheckPeriod()->InMicroseconds(),
              c.microseconds)
        << c.minutes;
  }
}

TEST(DMPolicyManagerTest, AppPoliciesComeFromTheFirstMatchingEntry) {
  TavikSettingsClientProto settings;
  settings.set_install_default(
      tavik_settings::INSTALL_DEFAULT_ENABLED_MACHINE_ONLY);
  ApplicationSettings* first = settings.add_application_settings();
  first->set_app_id("{App}");
  first->set_update(tavik_settings::AUTOMATIC_UPDATES_ONLY);
  first->set_rollback_to_target_version(tavik_settings::ROLLBACK_DISABLED);
  ApplicationSettings* second = settings.add_application_settings();
  second->set_app_id("{APP}");
  second->set_install(tavik_settings::INSTALL_FORCED);
  second->set_target_channel("beta");
  ApplicationSettings* forced = settings.add_application_settings();
  forced->set_app_id("{forced}");
  forced->set_install(tavik_settings::INSTALL_FORCED);
  forced->set_rollback_to_target_version(tavik_settings::ROLLBACK_ENABLED);
  forced->set_major_version_rollout_policy(tavik_settings::ROLLOUT_FAST);
  forced->set_target_version_prefix("12.");
  settings.add_application_settings()->set_install(
      tavik_settings::INSTALL_FORCED);  // no app id

  base::RefPtr<PolicyManagerInterface> manager = Manager(settings);
  // The first entry is consulted alone; its unset fields fall back to the
  // defaults, never to the second entry.
  EXPECT_EQ(manager->GetAppUpdatePolicy("{app}"), 3);
  // The first entry sets no install value, so install_default ENABLED_MACHINE_ONLY gives 4, even
  // though the second entry, the same id ignoring case, forces install.
  EXPECT_EQ(manager->GetAppInstallPolicy("{app}"), 4);
  // "beta" is set only in the second entry, which is never consulted, so there is no channel.
  EXPECT_FALSE(manager->GetTargetChannel("{app}"));
  EXPECT_EQ(manager->GetRollbackToTargetVersionAllowed("{app}"), false);
  // "{FORCED}" matches "{forced}" ignoring case, and INSTALL_FORCED answers 5, the machine
  // force-install value.
  EXPECT_EQ(manager->GetAppInstallPolicy("{FORCED}"), 5);
  EXPECT_EQ(manager->GetRollbackToTargetVersionAllowed("{forced}"), true);
  // ROLLOUT_FAST is expected as 2; the minor rollout is unset and has no default, so it is absent.
  EXPECT_EQ(manager->GetMajorVersionRollout("{forced}"), 2);
  EXPECT_FALSE(manager->GetMinorVersionRollout("{forced}"));
  EXPECT_EQ(manager->GetTargetVersionPrefix("{forced}"), "12.");
  EXPECT_FALSE(manager->GetTargetVersionPrefix("{none}"));
  // An id with no entry still gets the install default 4, but no update answer, because
  // update_default is unset.
  EXPECT_EQ(manager->GetAppInstallPolicy("{none}"), 4);
  EXPECT_FALSE(manager->GetAppUpdatePolicy("{none}"));
  // Force-installed ids come in entry order, and the entry that forces install without an app id
  // is left out.
  EXPECT_EQ(manager->GetForceInstallApps(),
            (std::vector<std::string>{"{APP}", "{forced}"}));
  // Every entry's id is listed as stored, case kept, including both spellings of the same app and
  // the empty id.
  EXPECT_EQ(manager->GetAppsWithPolicy(),
            (std::vector<std::string>{"{App}", "{APP}", "{forced}", ""}));
}

TEST(DMPolicyManagerTest, ValuesOutsideAnEnumerationAreAbsent) {
  // update 7 and install_default 5 are not accepted: the fields stay unset
  // and the numbers are kept among the unknown fields.
  TavikSettingsClientProto settings;
  settings.set_update_default(tavik_settings::MANUAL_UPDATES_ONLY);
  std::string bytes = settings.SerializeAsString();
  bytes += std::string("\x88\x01\x05", 3);  // install_default = 5
  bytes += std::string("\x9a\x01\x05\x0a\x01X\x20\x07", 8);  // app X, update 7
  TavikSettingsClientProto parsed;
  // Parsing still succeeds; the rejected numbers are not parse errors.
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_FALSE(parsed.has_install_default());
  ASSERT_EQ(parsed.application_settings_size(), 1);
  EXPECT_FALSE(parsed.application_settings(0).has_update());
  // The re-serialized entry still carries the rejected update number, so it was kept as an unknown
  // field.
  EXPECT_NE(parsed.application_settings(0).SerializeAsString().find('\x07'),
            std::string::npos);
  base::RefPtr<PolicyManagerInterface> manager = Manager(parsed);
  // The entry for "X", matched ignoring case, has no update value, so the accepted update_default
  // MANUAL_UPDATES_ONLY answers 2.
  EXPECT_EQ(manager->GetAppUpdatePolicy("x"), 2);
  // Install has neither an entry value nor an accepted default, so there is no opinion.
  EXPECT_FALSE(manager->GetAppInstallPolicy("x"));
}

// The whole road from the cache: a storage over a test registry key and a
// temporary folder.
class DMPolicyManagerFromCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key name carries the process id, so test processes running at the same time use
    // different keys.
    const std::wstring path = L"Software\\NorvPolicyTest\\DmManager" +
                              std::to_wstring(::GetCurrentProcessId());
    ASSERT_EQ(root_.Create(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    ASSERT_TRUE(cache_.CreateUniqueTempDir());
    storage_ = base::MakeRefCounted<enterprise_companion::DMStorage>(
        cache_.GetPath(),
        enterprise_companion::CreateRegistryDMStorageBackend(root_.Handle()));
  }
  void TearDown() override {
    // The storage is released first, since its backend was built over root_'s handle. Then the
    // whole test tree under Software is deleted, not just this process's key.
    storage_.reset();
    root_.Close();
    base::win::RegistryKey(HKEY_CURRENT_USER, L"Software", KEY_ALL_ACCESS)
        .DeleteKey(L"NorvPolicyTest", /*recursive=*/true);
  }

  // Stores one fetch response under the updater's policy type. Without a payload, the policy data
  // carries only a timestamp, giving a cached response with nothing to parse. The tests rely on
  // each call replacing the earlier response.
  void Cache(std::optional<std::string> payload) {
    enterprise_management::PolicyData data;
    data.set_timestamp(1);
    if (payload) data.set_settings_payload(*payload);
    enterprise_management::PolicyFetchResponse response;
    response.set_policy_data(data.SerializeAsString());
    ASSERT_TRUE(storage_->PersistPolicies(
        {{kTavikPolicyType, response.SerializeAsString()}}));
  }

  base::win::RegistryKey root_;
  base::ScopedTempDir cache_;
  base::RefPtr<enterprise_companion::DMStorage> storage_;
};

TEST_F(DMPolicyManagerFromCacheTest, NeedsATokenAndAPayloadThatParses) {
  TavikSettingsClientProto settings;
  settings.set_proxy_mode("direct");
  Cache(settings.SerializeAsString());
  // A cached payload alone is not enough: no DM token is stored yet, so no manager is made.
  EXPECT_FALSE(CreateDMPolicyManager(*storage_, std::nullopt));

  ASSERT_TRUE(storage_->StoreDmToken("token"));
  base::RefPtr<PolicyManagerInterface> manager =
      CreateDMPolicyManager(*storage_, std::nullopt);
  ASSERT_TRUE(manager);
  // With no override, the manager is active.
  EXPECT_TRUE(manager->HasActivePolicies());
  EXPECT_EQ(manager->GetProxyMode(), "direct");
  // An override of false makes the same settings inactive; the manager is still returned.
  EXPECT_FALSE(CreateDMPolicyManager(*storage_, false)->HasActivePolicies());

  Cache(std::nullopt);
  // A cached response without a payload gives no manager either.
  EXPECT_FALSE(CreateDMPolicyManager(*storage_, std::nullopt));
  Cache(std::string("\x70\xff", 2));  // a truncated varint
  // A payload that fails to parse gives no manager, not an empty one.
  EXPECT_FALSE(CreateDMPolicyManager(*storage_, std::nullopt));
}

TEST_F(DMPolicyManagerFromCacheTest, CloudManagedNeedsAUsableToken) {
  // A null storage is answered as not managed.
  EXPECT_FALSE(IsCloudManagedBy(nullptr));
  EXPECT_FALSE(IsCloudManagedBy(storage_.get()));
  ASSERT_TRUE(storage_->StoreEnrollmentToken("enrollment"));
  // An enrollment token alone, with no DM token, counts as managed.
  EXPECT_TRUE(IsCloudManagedBy(storage_.get()));
  // A deregistered machine is not managed, whatever its enrollment token.
  ASSERT_TRUE(storage_->InvalidateDMToken());
  EXPECT_FALSE(IsCloudManagedBy(storage_.get()));
  ASSERT_TRUE(storage_->DeleteEnrollmentToken());
  ASSERT_TRUE(storage_->StoreDmToken("dm"));
  // Once the enrollment token is deleted, a newly stored DM token alone makes the machine managed
  // again.
  EXPECT_TRUE(IsCloudManagedBy(storage_.get()));
}

}  // namespace
}  // namespace updater
