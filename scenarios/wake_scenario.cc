// The periodic road as a machine meets it: the updater installed for the
// machine by its own install mode, from the folder the setup program
// unpacks it to, two apps registered, and "updater.exe --wake --system" as
// the wake task or the internal service starts it. The wake reaches the
// updater's server, which checks, downloads, verifies, unpacks and runs one
// app's .exe installer and the other's per-machine .msi installer and
// records the result and its pings. An administrator's group policy
// shortens the check period: a wake within it does not check, one after it
// checks again.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "base/string_util.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "scenarios/installed_updater_fixture.h"
#include "scenarios/scenario_checks.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/policy/win/group_policy_manager.h"

namespace updater::scenario {
namespace {

// The check period the administrator sets, and the longest delay the
// updater makes of it (a tenth of its checks wait 1.2 periods).
constexpr int kCheckPeriodMinutes = 1;
constexpr base::TimeDelta kLongestCheckDelay =
    base::TimeDelta::FromSeconds(kCheckPeriodMinutes * 72 + 2);

// The packages of the apps' new versions (updater/e2e_server_fixture.py):
// the server numbers its apps in the order of their ids, and the updater's
// qualification app sorts first.
constexpr char kExePackage[] = "/download/app1-2.crx";
constexpr char kMsiPackage[] = "/download/app7-2.crx";

using WakeScenario = InstalledUpdaterTest;

TEST_F(WakeScenario, WakeUpdatesAnExeAppThenAnMsiApp) {
  base::win::RegistryKey policies;
  ASSERT_EQ(policies.Create(HKEY_LOCAL_MACHINE, kGroupPolicyKey, KEY_SET_VALUE),
            ERROR_SUCCESS);
  ASSERT_EQ(policies.WriteValueDW(L"AutoUpdateCheckPeriodMinutes",
                                  kCheckPeriodMinutes),
            ERROR_SUCCESS);
  InstallApp(kExeApp, "1");
  InstallApp(kMachineMsiApp, "1");
  Keep(TakeSnapshot(kScope), "before");

  EXPECT_EQ(WakeUp(), 0u);
  const base::TimeTicks checked = base::TimeTicksNow();
  ShootScreen("after_wake");
  Keep(TakeSnapshot(kScope), "after_wake");

  EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"2");
  EXPECT_EQ(test::RegisteredVersion(kScope, kExeApp), "2");
  EXPECT_EQ(test::InstalledVersion(kScope, kMachineMsiApp), L"2");
  EXPECT_EQ(test::RegisteredVersion(kScope, kMachineMsiApp), "2");
  // The .exe app's package came first.
  const std::vector<std::string> downloads =
      test::ReadServerRecord(test::TextSince(requests_log_, 0), kExeApp)
          .downloads;
  EXPECT_EQ(downloads, (std::vector<std::string>{kExePackage, kMsiPackage}));
  EXPECT_EQ(test::DownloadLeftovers(), std::vector<std::wstring>());

  const std::string requests = test::TextSince(requests_log_, 0);
  const std::string history = test::TextSince(history_, 0);
  for (const char* app : {kExeApp, kMachineMsiApp}) {
    SCOPED_TRACE(app);
    const test::ServerRecord server = test::ReadServerRecord(requests, app);
    EXPECT_GE(server.checks_for_app, 1u);
    EXPECT_EQ(server.signed_checks, server.checks);
    ASSERT_EQ(server.download_events.size(), 1u);
    EXPECT_EQ(server.download_events[0].FindInt("eventresult"), 1);
    ASSERT_EQ(server.update_events.size(), 1u);
    EXPECT_EQ(server.update_events[0].FindInt("eventresult"), 1);
    const test::HistoryRecord record = test::ReadHistory(history, app);
    ASSERT_EQ(record.updates.size(), 1u);
    EXPECT_EQ(record.updates[0].result, "SUCCESS");
    EXPECT_EQ(record.updates[0].next_version, "2");
  }

  // Within the period a wake does not check.
  const size_t checks_after_update =
      test::ReadServerRecord(test::TextSince(requests_log_, 0), kExeApp).checks;
  EXPECT_EQ(WakeUp(), 0u);
  EXPECT_EQ(
      test::ReadServerRecord(test::TextSince(requests_log_, 0), kExeApp).checks,
      checks_after_update);

  // Once it has passed, the next wake checks again and finds nothing newer.
  const base::TimeDelta left =
      kLongestCheckDelay - (base::TimeTicksNow() - checked);
  if (left.InMilliseconds() > 0) {
    ::Sleep(static_cast<DWORD>(left.InMilliseconds()));
  }
  const size_t offset = test::FileSize(requests_log_);
  EXPECT_EQ(WakeUp(), 0u);
  const test::ServerRecord again =
      test::ReadServerRecord(test::TextSince(requests_log_, offset), kExeApp);
  EXPECT_GE(again.checks_for_app, 1u);
  EXPECT_EQ(again.downloads, std::vector<std::string>());
  EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"2");
  EXPECT_EQ(test::InstallerRuns(kScope, kExeApp), 2u);
  Keep(TakeSnapshot(kScope), "after_last_wake");
}

}  // namespace
}  // namespace updater::scenario
