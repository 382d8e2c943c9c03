// The COM API as apps meet it, against the updater installed for the
// machine: an app registers itself, checks and updates itself through
// IUpdater; a legacy client creates a bundle and installs another app; an
// app command of that app runs and its end reaches the server as a ping.
// The apps are one test-only program (com_client_app.cc) that COM connects
// to the updater's services.

#include <windows.h>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "scenarios/installed_updater_fixture.h"
#include "scenarios/scenario_checks.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_requests.h"
#include "updater/util/registry_util.h"

namespace updater::scenario {
namespace {

constexpr wchar_t kCommandId[] = L"scenariocmd";
// The event type of an app command's ping.
constexpr int kAppCommandEvent = 41;

using ComApiScenario = InstalledUpdaterTest;

TEST_F(ComApiScenario, AppsDriveTheUpdaterOverCom) {
  // The wake that follows an install: the new version takes over and
  // registers the classes apps create.
  ASSERT_EQ(WakeUp(), 0u);
  const std::vector<size_t> routed = ServeInstalledClassesUnderWine();
  ASSERT_EQ(routed.size(), 2u);
  ASSERT_GT(routed[1], 0u) << "no class names the updater's service";
  {
    SCOPED_TRACE("an app registers, checks and updates itself");
    const auto [exit_code, lines] =
        RunComApp(L"updater " + base::Utf8ToWide(kExeApp) + L" 1");
    EXPECT_EQ(exit_code, 0u) << lines;
    EXPECT_NE(lines.find("register 0\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("check 0\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("update 0 "), std::string::npos) << lines;
    WaitForServicesToStop();
    EXPECT_EQ(test::RegisteredVersion(kScope, kExeApp), "2");
    EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"2");
    const test::ServerRecord server =
        test::ReadServerRecord(test::TextSince(requests_log_, 0), kExeApp);
    EXPECT_EQ(server.signed_checks, server.checks);
    // The check's ping, then the update's.
    ASSERT_FALSE(server.update_events.empty());
    EXPECT_EQ(server.update_events.back().FindInt("eventresult"), 1);
  }

  {
    SCOPED_TRACE("a legacy client installs through a bundle");
    const auto [exit_code, lines] =
        RunComApp(L"bundle " + base::Utf8ToWide(kXzApp));
    EXPECT_EQ(exit_code, 0u) << lines;
    // A new install gets the server's first release.
    EXPECT_NE(lines.find("installed 1\n"), std::string::npos) << lines;
    WaitForServicesToStop();
    EXPECT_EQ(test::RegisteredVersion(kScope, kXzApp), "1");
    EXPECT_EQ(test::InstalledVersion(kScope, kXzApp), L"1");
  }

  {
    SCOPED_TRACE("an app command runs and pings");
    // A machine-wide command must live under Program Files.
    base::FilePath program_files;
    ASSERT_TRUE(
        base::PathService::Get(base::PathKey::ProgramFilesDir, &program_files));
    const base::FilePath folder =
        program_files.AppendComponent(L"NorvScenarioCommand");
    ASSERT_TRUE(base::CreateDirectoryWithParents(folder));
    const base::FilePath child = folder.AppendComponent(L"command_child.exe");
    ASSERT_TRUE(
        base::CopyFile(test::FromBuildTree(APP_COMMAND_TEST_CHILD), child));
    const std::wstring app = base::Utf8ToWide(kXzApp);
    base::win::RegistryKey command(HKEY_LOCAL_MACHINE,
                                   GetAppCommandKey(app, kCommandId).c_str(),
                                   AddWow6432Flag(KEY_ALL_ACCESS));
    ASSERT_TRUE(command.Valid());
    ASSERT_EQ(command.WriteValue(L"CommandLine",
                                 (L"\"" + child.value() + L"\" %1").c_str()),
              ERROR_SUCCESS);
    // Usage statistics on: the command's end is pinged.
    base::win::RegistryKey state(HKEY_LOCAL_MACHINE,
                                 (kClientStateKey + app).c_str(),
                                 AddWow6432Flag(KEY_ALL_ACCESS));
    ASSERT_TRUE(state.Valid());
    ASSERT_EQ(state.WriteValueDW(L"usagestats", 1), ERROR_SUCCESS);

    const size_t offset = test::FileSize(requests_log_);
    const auto [exit_code, lines] =
        RunComApp(L"command " + app + L" " + kCommandId + L" " +
                  base::QuoteArgumentForCommandLine(L"two words"));
    EXPECT_EQ(exit_code, 0u) << lines;
    EXPECT_NE(lines.find("two words"), std::string::npos) << lines;
    WaitForServicesToStop();
    const std::vector<base::ValueDict> pings = test::PingEvents(
        test::ParseJsonLines(test::TextSince(requests_log_, offset)), kXzApp,
        kAppCommandEvent);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].FindInt("eventresult"), 1);
    const std::string* command_id = pings[0].FindString("appcommandid");
    ASSERT_TRUE(command_id);
    EXPECT_EQ(*command_id, base::WideToUtf8(kCommandId));
  }
  Keep(TakeSnapshot(kScope), "after");
}

}  // namespace
}  // namespace updater::scenario
