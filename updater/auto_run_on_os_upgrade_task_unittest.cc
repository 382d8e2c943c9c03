/*
 * Tests for the OS-upgrade task, run against a test persisted-data service and the real running
 * Windows version. The fixture reads the running version once, so that each test can record an
 * older, newer or equal copy of it. It can also register a marked command for one app that starts
 * a printing child program. The tests cover the first run, how versions compare, the upgrade text,
 * and starting commands once per upgrade.
 */
#include "updater/auto_run_on_os_upgrade_task.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/base64.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/string_util.h"
#include "base/task/run_loop.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "updater/persisted_data_test_fixture.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"

namespace updater {
namespace {

constexpr char kApp[] = "{cccccccc-0000-0000-0000-000000000001}";

class AutoRunOnOsUpgradeTaskTest : public test::PersistedDataTestBase {
 protected:
  // Without a readable running version no case can be built, so the test stops here rather than
  // comparing against a zeroed struct.
  void SetUp() override {
    PersistedDataTestBase::SetUp();
    const std::optional<OSVERSIONINFOEXW> current = GetOSVersion();
    ASSERT_TRUE(current);
    current_ = *current;
  }

  // Writes the recorded version as the task reads it back: the struct's raw bytes, base64-encoded,
  // under "last_os_version". HasOSUpgraded then sees this value as the version from the last run.
  void StoreOsVersion(const OSVERSIONINFOEXW& version) {
    service_->SetString(
        "last_os_version",
        base::EncodeBase64(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(&version), sizeof(version))));
  }

  // Each task shares `data_` with the fixture, so the tests can read what the task recorded.
  base::RefPtr<AutoRunOnOsUpgradeTask> MakeTask() {
    return base::MakeRefCounted<AutoRunOnOsUpgradeTask>(UpdaterScope::kUser,
                                                        data_);
  }

  // Marks one command of kApp to run after an upgrade; it runs the
  // printing test program with the upgrade text.
  void AddMarkedCommand() {
    // The child program is looked for in the "win" folder beside the test executable; the test
    // stops if it is missing.
    base::FilePath folder;
    ASSERT_TRUE(base::PathService::Get(base::PathKey::ExecutableDir, &folder));
    const base::FilePath child = folder.AppendComponent(L"win").AppendComponent(
        L"app_command_test_child.exe");
    ASSERT_TRUE(base::PathExists(child));
    base::win::RegistryKey key(
        HKEY_CURRENT_USER,
        (GetAppClientsKeyUtf8(kApp) + L"\\Commands\\upgrade").c_str(),
        KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    ASSERT_TRUE(key.Valid());
    // The "%1" placeholder is where the upgrade text goes when the command starts.
    ASSERT_EQ(key.WriteValue(L"CommandLine",
                             (L"\"" + child.value() + L"\" %1").c_str()),
              ERROR_SUCCESS);
    // A value of 1 marks the command to run after an OS upgrade.
    ASSERT_EQ(key.WriteValueDW(L"AutoRunOnOSUpgrade", 1), ERROR_SUCCESS);
  }

  // Zero until SetUp fills it with the running version.
  OSVERSIONINFOEXW current_ = {};
};

TEST_F(AutoRunOnOsUpgradeTaskTest, FirstRunOnlyRecordsTheVersion) {
  // With nothing recorded, the task must answer false and record the running version, so that only
  // later upgrades count.
  EXPECT_FALSE(data_->GetLastOSVersion());
  EXPECT_FALSE(MakeTask()->HasOSUpgraded());
  const std::optional<OSVERSIONINFOEXW> stored = data_->GetLastOSVersion();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->dwBuildNumber, current_.dwBuildNumber);
}

TEST_F(AutoRunOnOsUpgradeTaskTest, NewerBuildsAndServicePacksAreUpgrades) {
  struct Case {
    const char* name;
    int major_delta;
    int build_delta;
    bool upgraded;
  };
  // Each delta is applied to the recorded copy. For example, major -1 with build +1000 is still an
  // upgrade, because the major version is compared before the build.
  const Case cases[] = {
      {"same version", 0, 0, false},
      {"older build stored", 0, -1, true},
      {"newer build stored (downgrade)", 0, 1, false},
      // The major, minor and service-pack fields decide before the build.
      {"older major stored with a newer build", -1, 1000, true},
      {"newer major stored with an older build", 1, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded version starts as the running one, so a zero delta means "same version".
    OSVERSIONINFOEXW stored = current_;
    stored.dwMajorVersion += c.major_delta;
    stored.dwBuildNumber += c.build_delta;
    StoreOsVersion(stored);
    auto task = MakeTask();
    EXPECT_EQ(task->HasOSUpgraded(), c.upgraded);
    // The upgrade text is filled only on an upgrade; it names the recorded version first and the
    // running one second.
    if (c.upgraded) {
      EXPECT_EQ(task->os_upgrade_string(),
                MakeOsUpgradeString(stored, current_));
    }
  }
}

TEST_F(AutoRunOnOsUpgradeTaskTest, MarkedCommandsStartOnceAfterAnUpgrade) {
  // The app is registered so that its marked command is found, and the recorded build is set one
  // lower so that the running version counts as an upgrade.
  Register(kApp, "1.0");
  AddMarkedCommand();
  OSVERSIONINFOEXW stored = current_;
  --stored.dwBuildNumber;
  StoreOsVersion(stored);

  auto task = MakeTask();
  ASSERT_TRUE(task->HasOSUpgraded());
  // One marked command starts for the registered app; an app id with no commands starts none.
  EXPECT_EQ(task->RunOnOsUpgradeForApp(kApp), 1u);
  EXPECT_EQ(
      task->RunOnOsUpgradeForApp("{cccccccc-0000-0000-0000-00000000000f}"), 0u);

  base::RunLoop run_loop;
  // A fresh task runs the whole flow. Afterwards the recorded build must be the running one.
  MakeTask()->Run(run_loop.MakeQuitClosure());
  run_loop.Run();
  const std::optional<OSVERSIONINFOEXW> now_stored = data_->GetLastOSVersion();
  ASSERT_TRUE(now_stored);
  EXPECT_EQ(now_stored->dwBuildNumber, current_.dwBuildNumber);
  // The recorded version is the running one: the next run starts nothing.
  EXPECT_FALSE(MakeTask()->HasOSUpgraded());
}

// 10.0.19045 is the base. A service-pack minor of 1 or build 19046 is newer. Minor 1 with build
// 100 beats build 19046, because the minor version decides before the build.
TEST(OsVersionGreaterTest, ServicePacksAndBuildsCountAsUpgrades) {
  OSVERSIONINFOEXW base = {};
  base.dwMajorVersion = 10;
  base.dwBuildNumber = 19045;
  OSVERSIONINFOEXW service_pack = base;
  service_pack.wServicePackMinor = 1;
  OSVERSIONINFOEXW build = base;
  build.dwBuildNumber = 19046;
  OSVERSIONINFOEXW minor_with_older_build = base;
  minor_with_older_build.dwMinorVersion = 1;
  minor_with_older_build.dwBuildNumber = 100;
  EXPECT_TRUE(IsOSVersionGreater(service_pack, base));
  EXPECT_TRUE(IsOSVersionGreater(build, base));
  EXPECT_TRUE(IsOSVersionGreater(minor_with_older_build, build));
  // Equal versions and an older service pack are not upgrades.
  EXPECT_FALSE(IsOSVersionGreater(base, base));
  EXPECT_FALSE(IsOSVersionGreater(base, service_pack));
}

// The text is major.minor.build.servicepackmajor.servicepackminor, old version then new, joined by
// "-". Here 10.0.19045.0.0 becomes 10.0.22631.1.0.
TEST(OsUpgradeStringTest, NamesTheOldAndTheNewVersion) {
  OSVERSIONINFOEXW old_version = {};
  old_version.dwMajorVersion = 10;
  old_version.dwBuildNumber = 19045;
  OSVERSIONINFOEXW new_version = old_version;
  new_version.dwBuildNumber = 22631;
  new_version.wServicePackMajor = 1;
  EXPECT_EQ(MakeOsUpgradeString(old_version, new_version),
            "10.0.19045.0.0-10.0.22631.1.0");
}

}  // namespace
}  // namespace updater
