/*
 * Runs the task against user-scope Clients keys and checks which registrations it adds and which
 * stored versions it replaces.
 */
#include "updater/inconsistent_apps_task.h"

#include <windows.h>

#include <string>

#include "base/task/run_loop.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "updater/service_test_fixture.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

constexpr char kSame[] = "{bbbbbbbb-0000-0000-0000-000000000001}";
constexpr char kOverinstalled[] = "{bbbbbbbb-0000-0000-0000-000000000002}";
constexpr char kNoPv[] = "{bbbbbbbb-0000-0000-0000-000000000003}";
// kLegacyOnly is in upper case, unlike the ids registered directly.
constexpr char kLegacyOnly[] = "{BBBBBBBB-0000-0000-0000-00000000000A}";

class HandleInconsistentAppsTaskTest : public test::ServiceTestBase {
 protected:
  static void SetInstalledVersion(const char* app_id, const wchar_t* pv) {
    test::WriteString(HKEY_CURRENT_USER, GetAppClientsKeyUtf8(app_id), L"pv",
                      pv);
  }

  void RunTask() {
    auto task = base::MakeRefCounted<HandleInconsistentAppsTask>(
        config_, UpdaterScope::kUser);
    base::RunLoop run_loop;
    // The quit closure is the task's `done`, so run_loop.Run returns only after the last ping
    // step.
    task->Run(run_loop.MakeQuitClosure());
    run_loop.Run();
  }

  std::string Registered(const char* app_id) {
    return data_->GetProductVersion(app_id).GetString();
  }
};

TEST_F(HandleInconsistentAppsTaskTest, InstalledVersionReplacesRegisteredOne) {
  Register(kSame, "1.0");
  Register(kOverinstalled, "1.0");
  Register(kNoPv, "1.0");
  SetInstalledVersion(kSame, L"1.0.0");
  SetInstalledVersion(kOverinstalled, L"2.5");
  // A Clients key without "pv" is neither imported nor pinged.
  test::WriteString(HKEY_CURRENT_USER, GetAppClientsKeyUtf8(kNoPv), L"name",
                    L"x");

  RunTask();

  // Installed 1.0.0 equals registered 1.0 as a version, so nothing changes.
  EXPECT_EQ(Registered(kSame), "1.0");
  EXPECT_EQ(Registered(kOverinstalled), "2.5");
  // The test expects the stored version to be written as pv under the app's ClientState key as
  // well.
  EXPECT_EQ(test::ReadString(HKEY_CURRENT_USER,
                             GetAppClientStateKeyUtf8(kOverinstalled), L"pv"),
            L"2.5");
  EXPECT_EQ(Registered(kNoPv), "1.0");
  // Three ids confirm that the run added no registration at all.
  EXPECT_EQ(data_->GetAppIds().size(), 3u);
}

TEST_F(HandleInconsistentAppsTaskTest, LegacyAppsAreRegisteredOnce) {
  Register(kSame, "1.0");
  // Registered under its lower-case id, reported in upper case.
  const std::string upper_same = "{BBBBBBBB-0000-0000-0000-000000000001}";
  SetInstalledVersion(upper_same.c_str(), L"1.0");
  SetInstalledVersion(kLegacyOnly, L"3.1");

  RunTask();

  // Two ids, with kSame still at 1.0, show that the upper-case copy was matched and not imported;
  // only kLegacyOnly was added, with its pv 3.1.
  EXPECT_EQ(data_->GetAppIds().size(), 2u);
  EXPECT_EQ(Registered(kLegacyOnly), "3.1");
  EXPECT_EQ(Registered(kSame), "1.0");
}

}  // namespace
}  // namespace updater
