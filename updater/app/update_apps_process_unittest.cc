// `updater.exe --update-apps` as a process of its own, end to end: the
// test-only build of the program (configured for the local test update
// server, see test_program/) updates an app registered at version 1 and
// installed by the test installer. The server is started by the CTest
// fixture of the end-to-end tests (updater/e2e_server_fixture.py).

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/task/single_thread_executor.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "updater/constants.h"
#include "updater/e2e_test_constants.h"
#include "updater/e2e_test_requests.h"
#include "updater/persisted_data.h"
#include "updater/persisted_state_test_util.h"
#include "updater/prefs.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_paths.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

using test::FromBuildTree;
using test::ParseJsonLines;
using test::PingEventResults;

// The fixture's app whose version 2 is a full package.
constexpr char kApp[] = "{5e2a0d41-e2e-full}";

// The part of a growing file written since `offset`.
std::string TextSince(const base::FilePath& path, size_t offset) {
  std::string text;
  base::ReadFileToString(path, &text);
  return offset < text.size() ? text.substr(offset) : std::string();
}

size_t FileSize(const base::FilePath& path) {
  return static_cast<size_t>(
      std::max<int64_t>(base::GetFileSizeOptional(path).value_or(0), 0));
}

class UpdateAppsProcessTest : public testing::Test {
 protected:
  // Wine's process token is an administrator's of the full elevation
  // type: UAC counts as on, so the user scope rejects the user, and the
  // system scope is the one the mode can run in.
  static constexpr UpdaterScope kScope = UpdaterScope::kSystem;
  static inline const HKEY kRoot = HKEY_LOCAL_MACHINE;

  void SetUp() override {
    test::StartThreadPool();
    std::string text;
    ASSERT_TRUE(
        base::ReadFileToString(FromBuildTree(NORV_E2E_SERVER_INFO), &text))
        << "no server info at " << NORV_E2E_SERVER_INFO;
    std::optional<base::ValueDict> info = base::ReadJsonDict(text);
    ASSERT_TRUE(info);
    server_ = std::move(*info);
    const std::string* log = server_.FindString("requests_log");
    ASSERT_TRUE(log);
    requests_log_ = FromBuildTree(*log);

    test::DeleteNorvKey(kRoot);
    install_folder_ = GetInstallDirectory(kScope);
    ASSERT_TRUE(install_folder_);
    // Only this test's app is registered, and no package is cached.
    base::DeleteFileOrEmptyDir(install_folder_->AppendComponent(L"prefs.json"));
    if (std::optional<base::FilePath> cache = GetCrxCacheDirectory(kScope)) {
      base::DeletePathRecursively(*cache);
    }
  }

  void TearDown() override {
    test::StopThreadPool();
    test::DeleteNorvKey(kRoot);
    if (install_folder_) {
      base::DeleteFileOrEmptyDir(
          install_folder_->AppendComponent(L"prefs.json"));
    }
  }

  // The program reads the server's URL and keys from a file beside it.
  void WriteProgramConstants() {
    base::ValueDict constants;
    for (const char* key :
         {"url", "cup_public_key", "publisher_key_sha256"}) {
      const std::string* value = server_.FindString(key);
      ASSERT_TRUE(value) << key;
      constants.SetStringView(key, *value);
    }
    const std::optional<int32_t> version = server_.FindInt("cup_key_version");
    ASSERT_TRUE(version);
    constants.SetInt("cup_key_version", *version);
    const std::optional<std::string> json = base::ValueToJson(constants);
    ASSERT_TRUE(json);
    ASSERT_TRUE(base::WriteFile(
        FromBuildTree(UPDATER_TEST_PROGRAM).DirName().AppendComponent(
            L"test_constants.json"),
        *json));
  }

  // Version 1 installed by the test installer and registered in the
  // scope's preferences, which are released before the program runs.
  void InstallVersion1() {
    const std::wstring command =
        base::QuoteProgramForCommandLine(
            FromBuildTree(NORV_TEST_INSTALLER).value()) +
        L" " +
        base::QuoteArgumentForCommandLine(base::Utf8ToWide(
            std::string("app=") + kApp)) +
        L" sz:TestVersion=1";
    base::ProcessLaunchOptions options;
    // Where the updater's installer runner tells it the scope.
    options.environment_changes[L"NorvUpdateIsMachine"] =
        kScope == UpdaterScope::kSystem ? L"1" : L"0";
    base::Process process = base::LaunchProcess(command, options);
    ASSERT_TRUE(process.HasValidHandle());
    uint32_t exit_code = 1;
    ASSERT_TRUE(process.WaitForExitWithTimeout(
        base::TimeDelta::FromSeconds(60), &exit_code));
    ASSERT_EQ(exit_code, 0u);

    base::RefPtr<GlobalPrefs> prefs = CreateGlobalPrefs(kScope);
    ASSERT_TRUE(prefs);
    auto data = base::MakeRefCounted<PersistedData>(
        kScope, prefs->GetPrefService(), nullptr);
    RegistrationRequest request;
    request.app_id = kApp;
    request.version = "1";
    data->RegisterApp(request);
    data = nullptr;
    prefs = nullptr;
    base::GetGlobalThreadPool()->FlushForTesting();
    ASSERT_EQ(RegisteredVersion(), "1");
  }

  std::string RegisteredVersion() {
    base::RefPtr<GlobalPrefs> prefs = CreateGlobalPrefs(kScope);
    if (!prefs) return "<no prefs>";
    auto data = base::MakeRefCounted<PersistedData>(
        kScope, prefs->GetPrefService(), nullptr);
    return data->GetProductVersion(kApp).GetString();
  }

  std::wstring InstalledVersion() {
    return test::ReadString(kRoot, GetAppClientStateKeyUtf8(kApp),
                            L"TestVersion");
  }
  DWORD InstallerRuns() {
    base::win::RegistryKey key(kRoot,
                               GetAppClientStateKeyUtf8(kApp).c_str(),
                               KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    DWORD runs = 0;
    key.ReadValueDW(L"TestRunCount", &runs);
    return runs;
  }

  base::SingleThreadExecutor executor_;
  base::ValueDict server_;
  base::FilePath requests_log_;
  std::optional<base::FilePath> install_folder_;
};

// Runs the program and answers its exit code. The mode needs a console:
// it attaches to its parent's or makes one. Under Wine this test holds a
// console handle with no usable console behind it (from its runner), and
// a GUI child inherits it, so both calls fail with ERROR_ACCESS_DENIED;
// on Windows a GUI program starts without one. Started with
// CREATE_NO_WINDOW the child has none, and its AllocConsole makes a
// window-less console.
uint32_t RunProgram(const std::wstring& arguments) {
  std::wstring command = base::QuoteProgramForCommandLine(
                             FromBuildTree(UPDATER_TEST_PROGRAM).value()) +
                         L" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "cannot start " << base::WideToUtf8(command) << ": "
                  << ::GetLastError();
    return ~0u;
  }
  ::CloseHandle(info.hThread);
  base::Process process(info.hProcess);
  uint32_t exit_code = ~0u;
  EXPECT_TRUE(process.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(300),
                                             &exit_code));
  return exit_code;
}

TEST_F(UpdateAppsProcessTest, UpdatesARegisteredAppToVersion2) {
  WriteProgramConstants();
  InstallVersion1();
  if (HasFatalFailure()) return;
  ASSERT_EQ(InstalledVersion(), L"1");
  const std::optional<base::FilePath> history_file =
      GetHistoryLogFilePath(kScope);
  ASSERT_TRUE(history_file);
  const base::FilePath history = *history_file;
  const size_t history_offset = FileSize(history);
  const size_t requests_offset = FileSize(requests_log_);

  EXPECT_EQ(RunProgram(L"--update-apps --system"), 0u);

  EXPECT_EQ(RegisteredVersion(), "2");
  EXPECT_EQ(InstalledVersion(), L"2");
  EXPECT_EQ(InstallerRuns(), 2u);

  // A signed check, the version 2 package, and pings of a successful
  // download (event 14) and update (event 3).
  const std::vector<base::ValueDict> requests =
      ParseJsonLines(TextSince(requests_log_, requests_offset));
  size_t checks = 0;
  std::vector<std::string> downloads;
  for (const base::ValueDict& entry : requests) {
    const std::string* kind = entry.FindString("kind");
    if (kind && *kind == "update") {
      ++checks;
      const base::Value* matches = entry.Find("cup2hreq_matches_body");
      EXPECT_TRUE(matches && matches->is_bool() && matches->GetBool());
      const std::string* body = entry.FindString("body");
      EXPECT_TRUE(body && body->find(kApp) != std::string::npos);
    }
    if (kind && *kind == "download") {
      const std::string* path = entry.FindString("path");
      downloads.push_back(path ? *path : "");
    }
  }
  EXPECT_EQ(checks, 1u);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_TRUE(downloads[0].ends_with("-2.crx")) << downloads[0];
  EXPECT_EQ(PingEventResults(requests, kApp, 14), std::vector<int32_t>{1});
  EXPECT_EQ(PingEventResults(requests, kApp, 3), std::vector<int32_t>{1});

  // The history: the process with its command line and exit code, and
  // one update of the app that ended without errors.
  const std::vector<base::ValueDict> records =
      ParseJsonLines(TextSince(history, history_offset));
  bool process_started = false;
  std::optional<int> process_exit;
  std::vector<std::string> update_ids;
  std::vector<const base::ValueDict*> update_ends;
  for (const base::ValueDict& record : records) {
    const std::string* type = record.FindString("eventType");
    const std::string* bound = record.FindString("bound");
    const std::string* id = record.FindString("eventId");
    if (!type || !bound || !id) continue;
    if (*type == "UPDATER_PROCESS" && *bound == "START") {
      const std::string* command = record.FindString("commandLine");
      process_started =
          command && command->find("--update-apps") != std::string::npos;
    } else if (*type == "UPDATER_PROCESS" && *bound == "END") {
      process_exit = record.FindInt("exitCode");
    } else if (*type == "UPDATE" && *bound == "START") {
      const std::string* app = record.FindString("appId");
      if (!app || *app != kApp) continue;
      update_ids.push_back(*id);
      // A person waits at the console: the update runs in the foreground.
      const std::string* priority = record.FindString("priority");
      EXPECT_EQ(priority ? *priority : "", "FOREGROUND");
    } else if (*type == "UPDATE" && *bound == "END" &&
               std::find(update_ids.begin(), update_ids.end(), *id) !=
                   update_ids.end()) {
      update_ends.push_back(&record);
    }
  }
  EXPECT_TRUE(process_started);
  EXPECT_EQ(process_exit, 0);
  ASSERT_EQ(update_ends.size(), 1u);
  const base::ValueDict& end = *update_ends[0];
  const base::ValueList* errors = end.FindList("errors");
  EXPECT_TRUE(!errors || errors->empty());
  const std::string* result = end.FindString("result");
  EXPECT_EQ(result ? *result : "", "SUCCESS");
  const std::string* next_version = end.FindString("nextVersion");
  EXPECT_EQ(next_version ? *next_version : "", "2");
  // The states handed on to the mode, repeats folded.
  std::vector<std::string> states;
  if (const base::ValueList* list = end.FindList("updateStates")) {
    for (const base::Value& item : *list) {
      const std::string* state =
          item.is_dict() ? item.GetDict().FindString("state") : nullptr;
      if (state && (states.empty() || states.back() != *state)) {
        states.push_back(*state);
      }
    }
  }
  EXPECT_EQ(states,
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
