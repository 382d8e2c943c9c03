// Crash reporting as processes: the test-only updater program crashes on
// "--crash-me", its crash handler process dumps it into the user scope's
// crash database and uploads the report to the local test update server
// (started by the end-to-end tests' CTest fixture) when consent allows.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/process/process.h"
#include "base/process/process_iterator.h"
#include "base/string_split.h"
#include "base/time/time.h"
#include "base/uuid.h"
#include "base/values.h"
#include "components/named_system_lock/lock.h"
#include "gtest/gtest.h"
#include "updater/app/crash_database.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_constants.h"
#include "updater/updater_version.h"
#include "updater/util/named_lock.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

using test::FromBuildTree;

constexpr UpdaterScope kScope = UpdaterScope::kUser;
constexpr base::TimeDelta kWait = base::TimeDelta::FromSeconds(90);

class CrashProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    std::optional<base::ValueDict> info =
        test::ReadServerInfo(FromBuildTree(NORV_E2E_SERVER_INFO));
    ASSERT_TRUE(info) << "no server info at " << NORV_E2E_SERVER_INFO;
    server_ = std::move(*info);
    requests_log_ = *test::RequestLogOf(server_);
    std::optional<base::FilePath> database = GetCrashDatabasePath(kScope);
    ASSERT_TRUE(database);
    // Every test starts from an empty database with uploads off.
    base::DeletePathRecursively(*database);
    database_path_ = *database;
    marker_ = base::GenerateRandomUuid();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
  }

  void TearDown() override {
    SetEnvironmentVariableW(L"NORV_TEST_CONSTANTS", nullptr);
    SetEnvironmentVariableW(L"NORV_USAGE_STATS_ENABLED", nullptr);
  }

  // Points the program at the server, with `crash_path` as its crash
  // endpoint, and sets the consent variable (none when null).
  void Configure(const std::string& crash_path, const wchar_t* consent) {
    base::ValueDict constants;
    for (const char* key : {"url", "cup_public_key", "publisher_key_sha256"}) {
      constants.SetStringView(key, *server_.FindString(key));
    }
    constants.SetInt("cup_key_version", *server_.FindInt("cup_key_version"));
    constants.SetStringView("crash_upload_url",
                            *server_.FindString("url") + crash_path);
    const base::FilePath file =
        temp_.GetPath().AppendComponent(L"test_constants.json");
    ASSERT_TRUE(base::WriteFile(file, *base::ValueToJson(constants)));
    SetEnvironmentVariableW(L"NORV_TEST_CONSTANTS", file.value().c_str());
    SetEnvironmentVariableW(L"NORV_USAGE_STATS_ENABLED", consent);
  }

  // Runs the program with "--crash-me" and this test's marker; answers its
  // exit code.
  uint32_t Crash() {
    const std::optional<uint32_t> exit_code = test::RunWithoutConsole(
        FromBuildTree(UPDATER_TEST_PROGRAM),
        L"--crash-me --crash-test=" +
            std::wstring(marker_.begin(), marker_.end()),
        kWait);
    EXPECT_TRUE(exit_code);
    return exit_code.value_or(0);
  }

  // This test's report once the handler is done with it (not pending, or
  // pending after `attempts` uploads); nullopt when it did not get there.
  std::optional<CrashReport> WaitForReport(bool pending, int attempts) {
    const base::TimeTicks give_up = base::TimeTicksNow() + kWait;
    while (base::TimeTicksNow() < give_up) {
      std::optional<CrashReportDatabase> database =
          CrashReportDatabase::Open(database_path_);
      std::optional<std::vector<CrashReport>> reports =
          pending ? database->GetPendingReports()
                  : database->GetCompletedReports();
      for (const CrashReport& report :
           reports.value_or(std::vector<CrashReport>())) {
        const auto marker = report.annotations.find("switch-2");
        if (marker != report.annotations.end() &&
            marker->second.find(marker_) != std::string::npos &&
            report.upload_attempts == attempts) {
          return report;
        }
      }
      Sleep(200);
    }
    return std::nullopt;
  }

  // The server's records of this test's crash uploads.
  std::vector<base::ValueDict> Uploads() {
    std::vector<base::ValueDict> uploads;
    std::string text;
    base::ReadFileToString(requests_log_, &text);
    for (std::string_view line :
         base::SplitStringPiecesByChars(text, "\n", base::WhitespaceMode::Keep,
                                        base::SplitResultMode::WantNonEmpty)) {
      std::optional<base::ValueDict> entry = base::ReadJsonDict(line);
      if (!entry || !entry->FindString("kind") ||
          *entry->FindString("kind") != "crash") {
        continue;
      }
      const base::ValueDict* fields = entry->FindDict("fields");
      const std::string* marker =
          fields ? fields->FindString("switch-2") : nullptr;
      if (marker && marker->find(marker_) != std::string::npos) {
        uploads.push_back(std::move(*entry));
      }
    }
    return uploads;
  }

  base::ValueDict server_;
  base::FilePath requests_log_;
  base::FilePath database_path_;
  std::string marker_;
  base::ScopedTempDir temp_;
};

TEST_F(CrashProcessTest, ConsentedCrashIsUploadedWithKeysAndAttachments) {
  Configure("crash", L"1");
  EXPECT_NE(Crash(), 0u);
  std::optional<CrashReport> report = WaitForReport(false, 1);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->uploaded);
  EXPECT_EQ(report->server_id.rfind("crash-", 0), 0u) << report->server_id;

  std::vector<base::ValueDict> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const base::ValueDict& fields = *uploads[0].FindDict("fields");
  EXPECT_EQ(*fields.FindString("ver"), kUpdaterVersion);
  EXPECT_EQ(*fields.FindString("prod"), "TarveluneUpdater");
  EXPECT_EQ(*fields.FindString("switch-1"), "--crash-me");
  ASSERT_TRUE(fields.FindString("num-switches"));
  const base::ValueDict& files = *uploads[0].FindDict("files");
  const base::ValueDict* dump = files.FindDict("upload_file_minidump");
  ASSERT_TRUE(dump);
  EXPECT_EQ(*dump->FindString("head"), "MDMP");
  EXPECT_TRUE(files.FindDict("updater.log"));
  EXPECT_TRUE(files.FindDict("updater_history.jsonl"));
}

TEST_F(CrashProcessTest, WithoutConsentNothingIsUploaded) {
  // "true" is not the consenting value.
  Configure("crash", L"true");
  EXPECT_NE(Crash(), 0u);
  std::optional<CrashReport> report = WaitForReport(false, 0);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->uploaded);
  EXPECT_TRUE(base::PathExists(report->file_path));
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(CrashProcessTest, RefusedUploadStaysPendingAndTheNextProcessLogsIt) {
  Configure("crash/status/503", L"1");
  EXPECT_NE(Crash(), 0u);
  std::optional<CrashReport> report = WaitForReport(true, 1);
  ASSERT_TRUE(report);
  EXPECT_EQ(Uploads().size(), 1u);

  // The next process (no mode: it ends with 75009) logs the report.
  const base::FilePath log = *GetLogFilePath(kScope);
  const size_t offset = test::FileSize(log);
  EXPECT_EQ(test::RunWithoutConsole(FromBuildTree(UPDATER_TEST_PROGRAM),
                                    L"--vmodule=*/updater/app/*=1", kWait),
            std::optional<uint32_t>(75009));
  const std::string text = test::TextSince(log, offset);
  EXPECT_NE(text.find("Crash since last run: (pending), created at "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("unique ID \"" + report->local_id + "\""),
            std::string::npos);
  // The filter ours replaced was the C run time's: nothing to report.
  EXPECT_EQ(text.find("Exception filter already present"), std::string::npos)
      << text;
}

// The crash handler child of `client` other than `previous`, or 0 when none
// appeared within kWait.
DWORD WaitForHandlerOf(const base::Process& client, DWORD previous) {
  const base::TimeTicks give_up = base::TimeTicksNow() + kWait;
  while (base::TimeTicksNow() < give_up) {
    base::NamedProcessIterator processes(L"updater.exe");
    while (const PROCESSENTRY32W* entry = processes.NextMatchingEntry()) {
      if (entry->th32ParentProcessID == client.GetPid() &&
          entry->th32ProcessID != previous) {
        return entry->th32ProcessID;
      }
    }
    Sleep(200);
  }
  return 0;
}

// A handler that dies is started again, and the new one dumps its client.
// The client waits in recover for the scope's preferences, which the test
// holds; one of its threads then crashes.
TEST_F(CrashProcessTest, KilledHandlerIsStartedAgainAndDumpsTheClient) {
  Configure("crash", L"1");
  std::unique_ptr<named_system_lock::NamedSystemLock> prefs =
      AcquireNamedLock(kPrefsAccessMutex, kScope, base::TimeDelta());
  ASSERT_TRUE(prefs);
  const base::FilePath log = *GetLogFilePath(kScope);
  const size_t offset = test::FileSize(log);
  const base::Process client = test::StartWithoutConsole(
      FromBuildTree(UPDATER_TEST_PROGRAM),
      L"--recover --crash-test=" +
          std::wstring(marker_.begin(), marker_.end()) +
          L" --vmodule=*/updater/app/*=1");
  ASSERT_TRUE(client.HasValidHandle());
  // Before the lock goes: recover must not go on to uninstall.
  const base::ClosureOnScopeExit end_client(base::BindOnce(
      [](const base::Process* client) { client->Terminate(1, true); },
      &client));

  // Until the client reaches its handler, killing it only fails the start.
  const auto wait_for_log = [&](const std::string& line) {
    const base::TimeTicks give_up = base::TimeTicksNow() + kWait;
    while (test::TextSince(log, offset).find(line) == std::string::npos) {
      if (base::TimeTicksNow() >= give_up) return false;
      Sleep(200);
    }
    return true;
  };
  ASSERT_TRUE(wait_for_log("Crash handler launched and ready."));
  const DWORD first = WaitForHandlerOf(client, 0);
  ASSERT_NE(first, 0u);
  const HANDLE handler = OpenProcess(PROCESS_TERMINATE, FALSE, first);
  ASSERT_TRUE(handler);
  EXPECT_TRUE(TerminateProcess(handler, 9));
  CloseHandle(handler);
  ASSERT_NE(WaitForHandlerOf(client, first), 0u);
  // The client takes the new handler once it is ready.
  ASSERT_TRUE(wait_for_log("Crash handler restarted."));

  // A thread that starts at an address where nothing is mapped.
  const HANDLE thread = CreateRemoteThread(
      client.GetHandle(), nullptr, 0,
      reinterpret_cast<LPTHREAD_START_ROUTINE>(uintptr_t{0x10}), nullptr, 0,
      nullptr);
  ASSERT_TRUE(thread);
  CloseHandle(thread);
  uint32_t exit_code = 0;
  EXPECT_TRUE(client.WaitForExitWithTimeout(kWait, &exit_code));
  EXPECT_NE(exit_code, 0u);
  std::optional<CrashReport> report = WaitForReport(false, 1);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->uploaded);
}

}  // namespace
}  // namespace updater
