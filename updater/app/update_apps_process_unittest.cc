// `updater.exe --update-apps` as a process of its own, end to end: the
// test-only build of the program (configured for the local test update
// server, see test_program/) updates an app registered at version 1 and
// installed by the test installer. The server is started by the CTest
// fixture of the end-to-end tests (updater/e2e_server_fixture.py).

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/task/single_thread_executor.h"
#include "base/time/time.h"
#include "base/values.h"
#include "gtest/gtest.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/constants.h"
#include "updater/e2e_test_constants.h"
#include "updater/persisted_state_test_util.h"
#include "updater/util/updater_paths.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

using test::FromBuildTree;

// The fixture's app whose version 2 is a full package.
constexpr char kApp[] = "{5e2a0d41-e2e-full}";

class UpdateAppsProcessTest : public testing::Test {
 protected:
  // Wine's process token is an administrator's of the full elevation
  // type: UAC counts as on, so the user scope rejects the user, and the
  // system scope is the one the mode can run in.
  static constexpr UpdaterScope kScope = UpdaterScope::kSystem;

  void SetUp() override {
    test::StartThreadPool();
    std::optional<base::ValueDict> info =
        test::ReadServerInfo(FromBuildTree(NORV_E2E_SERVER_INFO));
    ASSERT_TRUE(info) << "no server info at " << NORV_E2E_SERVER_INFO;
    server_ = std::move(*info);
    std::optional<base::FilePath> log = test::RequestLogOf(server_);
    ASSERT_TRUE(log);
    requests_log_ = *log;
    // Only this test's app is registered, and no package is cached.
    test::ResetScope(kScope);
  }

  void TearDown() override {
    test::StopThreadPool();
    test::ResetScope(kScope);
  }

  // The program reads the server's URL and keys from a file beside it.
  void WriteProgramConstants() {
    ASSERT_TRUE(test::WriteProgramConstants(
        server_, FromBuildTree(UPDATER_TEST_PROGRAM)));
  }

  uint32_t RunProgram(const std::wstring& arguments) {
    const std::optional<uint32_t> exit_code = test::RunWithoutConsole(
        FromBuildTree(UPDATER_TEST_PROGRAM), arguments,
        base::TimeDelta::FromSeconds(300));
    EXPECT_TRUE(exit_code) << "the program did not start or did not end";
    return exit_code.value_or(~0u);
  }

  base::SingleThreadExecutor executor_;
  base::ValueDict server_;
  base::FilePath requests_log_;
};

TEST_F(UpdateAppsProcessTest, UpdatesARegisteredAppToVersion2) {
  WriteProgramConstants();
  ASSERT_EQ(test::InstallAndRegister(
                kScope, FromBuildTree(NORV_TEST_INSTALLER), kApp, "1"),
            "");
  ASSERT_EQ(test::InstalledVersion(kScope, kApp), L"1");
  const std::optional<base::FilePath> history_file =
      GetHistoryLogFilePath(kScope);
  ASSERT_TRUE(history_file);
  const base::FilePath history = *history_file;
  const size_t history_offset = test::FileSize(history);
  const size_t requests_offset = test::FileSize(requests_log_);

  EXPECT_EQ(RunProgram(L"--update-apps --system"), 0u);

  EXPECT_EQ(test::RegisteredVersion(kScope, kApp), "2");
  EXPECT_EQ(test::InstalledVersion(kScope, kApp), L"2");
  EXPECT_EQ(test::InstallerRuns(kScope, kApp), 2u);

  // A signed check, the version 2 package, and pings of a successful
  // download and update.
  const test::ServerRecord server = test::ReadServerRecord(
      test::TextSince(requests_log_, requests_offset), kApp);
  EXPECT_EQ(server.checks, 1u);
  EXPECT_EQ(server.signed_checks, 1u);
  EXPECT_EQ(server.checks_for_app, 1u);
  ASSERT_EQ(server.downloads.size(), 1u);
  EXPECT_TRUE(server.downloads[0].ends_with("-2.crx")) << server.downloads[0];
  ASSERT_EQ(server.download_events.size(), 1u);
  EXPECT_EQ(server.download_events[0].FindInt("eventresult"), 1);
  ASSERT_EQ(server.update_events.size(), 1u);
  EXPECT_EQ(server.update_events[0].FindInt("eventresult"), 1);

  // The history: the process with its command line and exit code, and
  // one update of the app that ended without errors.
  const test::HistoryRecord record =
      test::ReadHistory(test::TextSince(history, history_offset), kApp);
  ASSERT_TRUE(record.command_line);
  EXPECT_NE(record.command_line->find("--update-apps"), std::string::npos);
  EXPECT_EQ(record.exit_code, 0);
  ASSERT_EQ(record.updates.size(), 1u);
  const test::HistoryRecord::Update& update = record.updates[0];
  // A person waits at the console: the update runs in the foreground.
  EXPECT_EQ(update.priority, "FOREGROUND");
  EXPECT_EQ(update.errors, 0u);
  EXPECT_EQ(update.result, "SUCCESS");
  EXPECT_EQ(update.next_version, "2");
  EXPECT_EQ(update.states,
            (std::vector<std::string>{"CHECKING_FOR_UPDATES",
                                      "UPDATE_AVAILABLE", "DOWNLOADING",
                                      "INSTALLING", "UPDATED"}));
}

// The program decides its scope from its command line, and without
// "--system" runs the user scope's check: under Wine the user does not fit
// (see kScope), and the mode ends with the full 32-bit code 75042.
TEST_F(UpdateAppsProcessTest, UserScopeAnswersTheScopeCheck) {
  WriteProgramConstants();
  EXPECT_EQ(RunProgram(L"--update-apps"),
            IsUserIncompatibleWithScope(UpdaterScope::kUser)
                ? static_cast<uint32_t>(kErrorWrongUser)
                : 0u);
}

}  // namespace
}  // namespace updater
