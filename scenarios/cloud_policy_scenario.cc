// Enterprise policy from the cloud: an administrator enrols the machine and
// installs the enterprise companion (the test-only one, which answers as
// the device-management server would have: a device token and a policy
// that turns updates off for one app). The updater's wake fetches the
// policies through the companion and updates the other app only; the
// policies it applied are read back from the history's policy-load event,
// and an app reading the legacy policy status object over COM finds the
// same values.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/json/json_writer.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/string_split.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/win/registry.h"
#include "enterprise_companion/device_management_storage/dm_storage.h"
#include "gtest/gtest.h"
#include "scenarios/installed_updater_fixture.h"
#include "scenarios/scenario_checks.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_requests.h"
#include "updater/policy/policy_fetcher.h"

namespace updater::scenario {
namespace {

// The values of the proto's update policy.
constexpr int kUpdatesDisabled = 0;
constexpr int kUpdatesEnabled = 1;
constexpr char kCloudSource[] = "Device Management";

// Where the enrolment token an administrator sets lives (32-bit view).
constexpr wchar_t kCloudManagementKey[] =
    L"Software\\Policies\\Norv\\CloudManagement";

// One app's update policy in a policy-load event: the source that
// prevails and the value it gives, as text.
struct Applied {
  std::string source;
  std::string value;
};

// The update policy of `app` as the last policy-load event of `history`
// records it.
std::optional<Applied> LastLoadedUpdatePolicy(const std::string& history,
                                              const std::string& app) {
  std::optional<Applied> found;
  for (const base::ValueDict& event : test::ParseJsonLines(history)) {
    const std::string* type = event.FindString("eventType");
    const base::ValueDict* set = event.FindDict("policySet");
    const base::ValueDict* apps =
        set ? set->FindDict("policiesByAppId") : nullptr;
    if (!type || *type != "LOAD_POLICY" || !apps) continue;
    const base::ValueDict* policies = apps->FindDict(app);
    const base::ValueDict* update =
        policies ? policies->FindDict("Update") : nullptr;
    const std::string* source =
        update ? update->FindString("prevailingSource") : nullptr;
    const base::ValueDict* values =
        update ? update->FindDict("valuesBySource") : nullptr;
    const base::Value* value =
        values && source ? values->Find(*source) : nullptr;
    if (!value) {
      found.reset();
      continue;
    }
    found = Applied{*source, value->is_int()
                                 ? std::to_string(value->GetInt())
                                 : base::ValueToJson(*value).value_or("")};
  }
  return found;
}

class CloudPolicyScenario : public InstalledUpdaterTest {
 protected:
  // As an administrator: the enrolment token in the machine's policies,
  // and the companion in its install folder, registered with the updater.
  void EnrolWithCompanion(const base::ValueDict& policies) {
    base::win::RegistryKey enrolment;
    ASSERT_EQ(enrolment.Create(HKEY_LOCAL_MACHINE, kCloudManagementKey,
                               KEY_SET_VALUE | KEY_WOW64_32KEY),
              ERROR_SUCCESS);
    ASSERT_EQ(enrolment.WriteValue(L"EnrollmentToken", L"scenario-enrolment"),
              ERROR_SUCCESS);

    const std::optional<base::FilePath> folder = GetCompanionInstallDirectory();
    ASSERT_TRUE(folder);
    ASSERT_TRUE(base::CreateDirectoryWithParents(*folder));
    ASSERT_TRUE(
        base::CopyFile(test::FromBuildTree(TEST_COMPANION_PROGRAM),
                       folder->AppendComponent(L"enterprise_companion.exe")));
    base::ValueDict config = policies.Clone();
    config.SetStringView("server_name", base::WideToUtf8(kCompanionServerName));
    config.SetStringView("behaviour", "status");
    config.SetStringView(
        "cache_folder",
        enterprise_companion::GetDefaultPolicyCacheFolder().AsUtf8());
    config.SetStringView("dm_token", "scenario-device-token");
    config.SetStringView(
        "record", ArtifactsDir().AppendComponent(L"companion.txt").AsUtf8());
    ASSERT_TRUE(base::WriteFile(folder->AppendComponent(L"test_companion.json"),
                                base::ValueToJson(config).value_or("")));
    InstallApp(kEnterpriseCompanionAppId, "1.0.0.0");
  }
};

TEST_F(CloudPolicyScenario, CloudPolicyDecidesWhatUpdates) {
  base::ValueDict app_updates;
  app_updates.SetInt(kXzApp, kUpdatesDisabled);
  base::ValueDict policies;
  policies.SetInt("update_default", kUpdatesEnabled);
  policies.SetDict("app_updates", std::move(app_updates));
  EnrolWithCompanion(policies);
  InstallApp(kExeApp, "1");
  InstallApp(kXzApp, "1");

  EXPECT_EQ(WakeUp(), 0u);

  // The companion was started and asked to fetch.
  std::string companion;
  base::ReadFileToString(ArtifactsDir().AppendComponent(L"companion.txt"),
                         &companion);
  EXPECT_NE(companion.find(" reason="), std::string::npos) << companion;
  EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"2");
  EXPECT_EQ(test::InstalledVersion(kScope, kXzApp), L"1");
  EXPECT_EQ(test::RegisteredVersion(kScope, kXzApp), "1");
  const test::ServerRecord xz =
      test::ReadServerRecord(test::TextSince(requests_log_, 0), kXzApp);
  for (const std::string& path : xz.downloads) {
    EXPECT_FALSE(path.ends_with(".xz")) << path;
  }

  // What the wake applied, from its history.
  const std::string history = test::TextSince(history_, 0);
  const std::optional<Applied> xz_policy =
      LastLoadedUpdatePolicy(history, kXzApp);
  ASSERT_TRUE(xz_policy);
  EXPECT_EQ(xz_policy->source, kCloudSource);
  EXPECT_EQ(xz_policy->value, std::to_string(kUpdatesDisabled));
  Keep(TakeSnapshot(kScope), "after_wake");

  // An app reads the same through the legacy policy status object: the
  // app the cloud turned off, and another under the cloud's default.
  const auto [status_exit, status] =
      RunComApp(L"policy " + base::Utf8ToWide(kXzApp));
  EXPECT_EQ(status_exit, 0u) << status;
  EXPECT_NE(status.find(std::string("updates ") + kCloudSource + " " +
                        xz_policy->value + "\n"),
            std::string::npos)
      << status;
  const std::optional<Applied> exe_policy =
      LastLoadedUpdatePolicy(history, kExeApp);
  const auto [exe_exit, exe_status] =
      RunComApp(L"policy " + base::Utf8ToWide(kExeApp));
  EXPECT_EQ(exe_exit, 0u) << exe_status;
  if (exe_policy) {
    EXPECT_NE(exe_status.find("updates " + exe_policy->source + " " +
                              exe_policy->value + "\n"),
              std::string::npos)
        << exe_status;
  }
  EXPECT_NE(exe_status.find(std::string("updates ") + kCloudSource + " " +
                            std::to_string(kUpdatesEnabled) + "\n"),
            std::string::npos)
      << exe_status;
}

}  // namespace
}  // namespace updater::scenario
