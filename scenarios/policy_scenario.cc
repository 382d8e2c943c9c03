// Enterprise policy on a managed machine: an administrator's group policy
// turns updates off for one app; the periodic run updates the other app
// only, and the policies it applied are read back from the history's
// policy-load event.

#include <windows.h>

#include <string>

#include "base/values.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "scenarios/scenario_checks.h"
#include "scenarios/scenario_fixture.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_requests.h"
#include "updater/policy/win/group_policy_manager.h"

namespace updater::scenario {
namespace {

class PolicyScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    if (HasFatalFailure()) return;
    base::ValueDict managed;
    managed.SetBool("managed_device", true);
    InstallWith(managed);
  }

  void TearDown() override {
    base::win::RegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Policies",
                           KEY_ALL_ACCESS)
        .DeleteKey(L"Norv", /*recursive=*/true);
    ScenarioTest::TearDown();
  }
};

TEST_F(PolicyScenario, GroupPolicyDecidesWhatUpdates) {
  base::win::RegistryKey policies;
  ASSERT_EQ(policies.Create(HKEY_LOCAL_MACHINE, kGroupPolicyKey, KEY_SET_VALUE),
            ERROR_SUCCESS);
  ASSERT_EQ(policies.WriteValueDW(L"UpdateDefault", 1), ERROR_SUCCESS);
  ASSERT_EQ(policies.WriteValueDW(
                (L"Update" + std::wstring(kXzApp, kXzApp + sizeof(kXzApp) - 1))
                    .c_str(),
                0),
            ERROR_SUCCESS);
  InstallApp(kExeApp, "1");
  InstallApp(kXzApp, "1");

  EXPECT_EQ(Wake(), 0u);

  EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"2");
  EXPECT_EQ(test::InstalledVersion(kScope, kXzApp), L"1");
  EXPECT_EQ(test::RegisteredVersion(kScope, kXzApp), "1");
  const test::ServerRecord xz =
      test::ReadServerRecord(test::TextSince(requests_log_, 0), kXzApp);
  for (const std::string& path : xz.downloads) {
    EXPECT_FALSE(path.ends_with(".xz")) << path;
  }
  const test::HistoryRecord history =
      test::ReadHistory(test::TextSince(history_, 0), kXzApp);
  ASSERT_EQ(history.updates.size(), 1u);
  EXPECT_NE(history.updates[0].result, "SUCCESS");

  // The policies the run loaded, as its history records them: the group
  // policy prevails for the app it names and for the default.
  std::string prevailing_for_app;
  std::string prevailing_default;
  for (const base::ValueDict& event :
       test::ParseJsonLines(test::TextSince(history_, 0))) {
    const std::string* type = event.FindString("eventType");
    const base::ValueDict* set = event.FindDict("policySet");
    const base::ValueDict* apps =
        set ? set->FindDict("policiesByAppId") : nullptr;
    if (!type || *type != "LOAD_POLICY" || !apps) continue;
    auto source = [apps](const char* app) {
      const base::ValueDict* policies = apps->FindDict(app);
      const base::ValueDict* update =
          policies ? policies->FindDict("Update") : nullptr;
      const std::string* text =
          update ? update->FindString("prevailingSource") : nullptr;
      return text ? *text : std::string();
    };
    prevailing_for_app = source(kXzApp);
    prevailing_default = source("default");
  }
  EXPECT_EQ(prevailing_for_app, "Group Policy");
  EXPECT_EQ(prevailing_default, "Group Policy");
  Keep(TakeSnapshot(kScope), "after");
}

}  // namespace
}  // namespace updater::scenario
