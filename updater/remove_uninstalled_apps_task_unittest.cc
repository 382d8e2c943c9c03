/*
 * Tests the task on a user-scope service fixture. SetUp registers four apps and the updater at
 * version 1.0. It creates Clients keys for two of the apps, one in each registry view, so the
 * other two count as uninstalled. Each test runs the task through a RunLoop until `done` quits it,
 * then checks which registrations remain, with and without a pending licence. Other tests cover
 * GetAppUninstallReason per view, a run with nothing to remove, and RemoveRegistration on an app
 * already removed.
 */
#include "updater/remove_uninstalled_apps_task.h"

#include <windows.h>

#include <string>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "updater/app_ids.h"
#include "updater/service_test_fixture.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

constexpr char kKept32[] = "{aaaaaaaa-0000-0000-0000-000000000001}";
constexpr char kKept64[] = "{aaaaaaaa-0000-0000-0000-000000000002}";
constexpr char kGoneA[] = "{aaaaaaaa-0000-0000-0000-000000000003}";
constexpr char kGoneB[] = "{aaaaaaaa-0000-0000-0000-000000000004}";

class RemoveUninstalledAppsTaskTest : public test::ServiceTestBase {
 protected:
  void SetUp() override {
    ServiceTestBase::SetUp();
    for (const char* app_id :
         {kKept32, kKept64, kGoneA, kGoneB,
          // The updater itself is never a candidate, whatever its case.
          "{6E8FFA8F-E7E2-4000-9884-589283C27015}"}) {
      Register(app_id, "1.0");
    }
    // RegisterApp writes the apps' ClientState keys; only Clients counts.
    CreateClientsKey(kKept32, KEY_WOW64_32KEY);
    CreateClientsKey(kKept64, KEY_WOW64_64KEY);
  }
  void TearDown() override {
    ServiceTestBase::TearDown();
    // Runs after the base teardown and removes the keys written under HKCU Software\Norv in the
    // 64-bit view, so they do not carry into later tests.
    base::win::RegistryKey(HKEY_CURRENT_USER, L"Software",
                           KEY_ALL_ACCESS | KEY_WOW64_64KEY)
        .DeleteKey(L"Norv", /*recursive=*/true);
  }

  // An ASSERT failure here returns from this helper only, and SetUp carries on after it.
  static void CreateClientsKey(const char* app_id, REGSAM view) {
    base::win::RegistryKey key;
    ASSERT_EQ(
        key.Create(HKEY_CURRENT_USER, GetAppClientsKeyUtf8(app_id).c_str(),
                   KEY_WRITE | view),
        ERROR_SUCCESS);
  }

  void RunTask() {
    auto task = base::MakeRefCounted<RemoveUninstalledAppsTask>(
        config_, UpdaterScope::kUser);
    base::RunLoop run_loop;
    task->Run(run_loop.MakeQuitClosure());
    run_loop.Run();
  }

  // Matches with AppIdsEqual, so differences in the case of an id do not matter.
  bool Registered(const std::string& app_id) {
    for (const std::string& id : data_->GetAppIds()) {
      if (AppIdsEqual(id, app_id)) return true;
    }
    return false;
  }

  void ExpectOnlyGoneAppsRemoved(bool eula_required) {
    data_->SetEulaRequired(eula_required);
    RunTask();
    EXPECT_TRUE(Registered(kKept32));
    EXPECT_TRUE(Registered(kKept64));
    EXPECT_TRUE(Registered(kUpdaterAppId));
    EXPECT_FALSE(Registered(kGoneA));
    EXPECT_FALSE(Registered(kGoneB));
  }
};

TEST_F(RemoveUninstalledAppsTaskTest, UninstallReasonLooksAtBothViews) {
  EXPECT_EQ(GetAppUninstallReason(UpdaterScope::kUser, kKept32, {}),
            std::nullopt);
  EXPECT_EQ(GetAppUninstallReason(UpdaterScope::kUser, kKept64, {}),
            std::nullopt);
  EXPECT_EQ(GetAppUninstallReason(UpdaterScope::kUser, kGoneA, {}), 0);
}

// The pings go out and fail (the configurator has no ping URL); the task
// still ends after the last one.
TEST_F(RemoveUninstalledAppsTaskTest, RemovesAppsWhoseClientsKeyIsGone) {
  ExpectOnlyGoneAppsRemoved(/*eula_required=*/false);
}

TEST_F(RemoveUninstalledAppsTaskTest, RemovesWithoutPingsBeforeTheLicence) {
  ExpectOnlyGoneAppsRemoved(/*eula_required=*/true);
}

// Both gone apps are removed first, so FindRemovals finds nothing and OnRemovals runs `done` at
// once. The three registrations left are the two kept apps and the updater.
TEST_F(RemoveUninstalledAppsTaskTest, NothingToRemoveStillEnds) {
  data_->RemoveApp(kGoneA);
  data_->RemoveApp(kGoneB);
  RunTask();
  EXPECT_EQ(data_->GetAppIds().size(), 3u);
}

// The first call succeeds because SetUp registered kGoneA. The second call finds nothing to remove
// and must return false.
TEST_F(RemoveUninstalledAppsTaskTest, RemovingAnUnregisteredAppFails) {
  RemoveUninstalledAppsTask::Removal removal{kGoneA, base::Version(), 0};
  EXPECT_TRUE(RemoveUninstalledAppsTask::RemoveRegistration(*data_, removal));
  EXPECT_FALSE(RemoveUninstalledAppsTask::RemoveRegistration(*data_, removal));
}

}  // namespace
}  // namespace updater
