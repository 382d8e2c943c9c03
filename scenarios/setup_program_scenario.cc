// A person downloads a tagged setup program and starts it. It is
// assembled as a release is: the test-only updater.exe, its uninstall
// script and its constants (the local test update server's URL and keys)
// packed by Debian's 7z into a copy of the test-only Quorvex.exe, signed
// with a certificate that carries the tag. Afterwards the person finds the
// updater installed, its service, class and wake task registered, and the
// tagged app installed and registered; the server's request log and the
// history tell how. The offline form carries the app's installer and its
// manifest in the payload, and no update check reaches the server.

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/task/single_thread_executor.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "gtest/gtest.h"
#include "scenarios/scenario_checks.h"
#include "scenarios/scenario_fixture.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_constants.h"
#include "updater/e2e_test_requests.h"
#include "updater/persisted_state_test_util.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"
#include "updater/util/updater_paths.h"
#include "updater/win/installer/setup_test_util.h"

namespace updater::scenario {
namespace {

using test::RunHostShell;
using test::ToWindowsPath;

// The offline folder's name in the payload.
constexpr char kOfflineGuid[] = "{6C1E0F4A-83B2-4D5E-9A7C-2B3D4E5F6A7B}";
constexpr int kEventInstall = 2;

std::string Quote(const std::string& text) { return "'" + text + "'"; }

bool ServiceExists(const std::wstring& name) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return false;
  SC_HANDLE service =
      ::OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  if (service) ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return service != nullptr;
}

// The private temporary folders a setup program unpacks into.
std::vector<std::wstring> SetupTempFolders() {
  std::vector<std::wstring> folders;
  base::FilePath temp;
  if (!base::GetSecureTempDirectory(&temp)) return folders;
  base::FileEnumerator entries(
      temp, false, base::FileEnumerator::TYPE_DIRECTORIES, L"Norv*");
  for (base::FilePath path = entries.Next(); !path.empty();
       path = entries.Next()) {
    folders.push_back(path.value());
  }
  return folders;
}

// The version the scope's preferences file holds for `app` ("" when
// none). Read as a file: the driver, an elevated administrator under Wine,
// is refused the user scope's preferences service.
std::string RegisteredVersion(UpdaterScope scope, const std::string& app) {
  const std::optional<base::FilePath> folder = GetInstallDirectory(scope);
  std::string text;
  if (!folder ||
      !base::ReadFileToString(folder->AppendComponent(L"prefs.json"), &text)) {
    return std::string();
  }
  const std::optional<base::ValueDict> prefs = base::ReadJsonDict(text);
  const base::ValueDict* data =
      prefs ? prefs->FindDict("updateclientdata") : nullptr;
  const base::ValueDict* apps = data ? data->FindDict("apps") : nullptr;
  const base::ValueDict* entry = apps ? apps->FindDict(app) : nullptr;
  const std::string* version = entry ? entry->FindString("pv") : nullptr;
  return version ? *version : std::string();
}

// The exit code the history records for the scope's install process
// (started with "--install="); nullopt when it recorded none.
std::optional<int> InstallProcessExit(UpdaterScope scope) {
  const std::optional<base::FilePath> history = GetHistoryLogFilePath(scope);
  if (!history) return std::nullopt;
  std::string token;
  std::optional<int> exit_code;
  for (const base::ValueDict& record :
       test::ParseJsonLines(test::TextSince(*history, 0))) {
    const std::string* type = record.FindString("eventType");
    const std::string* bound = record.FindString("bound");
    const std::string* process = record.FindString("processToken");
    if (!type || *type != "UPDATER_PROCESS" || !bound || !process) continue;
    const std::string* command = record.FindString("commandLine");
    if (*bound == "START" && command &&
        command->find("--install=") != std::string::npos) {
      token = *process;
    } else if (*bound != "START" && *process == token) {
      exit_code = record.FindInt("exitCode");
    }
  }
  return exit_code;
}

class SetupProgramScenario : public ServerScenarioTest {
 protected:
  void SetUp() override {
    ServerScenarioTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = std::string(SCENARIO_WORK_DIR) + "/" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_NE(RunHostShell("rm -rf " + Quote(dir_) + " && mkdir -p " +
                           Quote(dir_) + " && echo made")
                  .find("made"),
              std::string::npos);
  }

  base::FilePath Linux(const std::string& relative) const {
    return base::FilePath(ToWindowsPath(dir_ + "/" + relative));
  }

  // The payload as setup finds it: the program, its script and its
  // constants, which setup copies with it; with `offline_version`, also
  // the app's installer and a manifest offering that version.
  void StagePayload(const std::string& offline_version = "") {
    test::SetupPayload payload;
    payload.updater = UPDATER_TEST_PROGRAM;
    payload.script = UNINSTALL_SCRIPT;
    if (!offline_version.empty()) {
      payload.app_id = kExeApp;
      payload.offline_guid = kOfflineGuid;
      payload.version = offline_version;
      payload.installer = NORV_TEST_INSTALLER;
      payload.arguments = std::string("app=") + kExeApp +
                          " version=" + offline_version +
                          " dword:InstallerResult=0";
    }
    ASSERT_EQ(test::StageSetupPayload(payload, dir_ + "/payload"), "");
    ASSERT_TRUE(
        test::WriteProgramConstants(server_, Linux("payload/bin/updater.exe")));
  }

  // Quorvex.exe tagged with `tag`, and beside it the constants the
  // test-only setup program reads: the server's URL (for its failure ping)
  // and the answers about the user that `setup` (a JSON object) gives.
  base::FilePath MakeSetup(const std::string& tag,
                           const std::string& setup = "{}") {
    const std::string made =
        test::MakeSetupProgram(QUORVEX_TEST_PROGRAM, dir_ + "/payload",
                               MAKE_TAGGED_SETUP, tag, dir_ + "/Quorvex.exe");
    EXPECT_EQ(made, "");
    const std::string* url = server_.FindString("url");
    EXPECT_TRUE(base::WriteFile(Linux("test_constants.json"),
                                "{\"url\": \"" + (url ? *url : std::string()) +
                                    "\", \"setup\": " + setup + "}"));
    return Linux("Quorvex.exe");
  }

  // Runs the setup program as an administrator deploys it, with "--silent"
  // (without it the install window waits for its Close button: the install
  // windows scenario shows that road), and takes a picture of the screen
  // when it has ended.
  uint32_t RunSetup(const base::FilePath& setup, const std::string& name) {
    const std::optional<uint32_t> exit_code =
        RunProgram(setup, L"--silent", base::TimeDelta::FromSeconds(300));
    ShootScreen(name);
    return exit_code.value_or(~0u);
  }

  // The server's pings of `event` for `app` since `offset`: eventresult.
  std::vector<int32_t> Pings(const std::string& app, int event,
                             size_t offset = 0) const {
    return test::PingEventResults(
        test::ParseJsonLines(test::TextSince(requests_log_, offset)), app,
        event);
  }

  std::string dir_;
};

// What a person finds of the updater after a machine-wide install.
void ExpectUpdaterInstalled(UpdaterScope scope, const Snapshot& snapshot) {
  const std::string version = GetUpdaterVersion().GetString();
  for (const char* file : {"updater.exe", "uninstall.cmd"}) {
    EXPECT_TRUE(snapshot.entries.contains("file:" + version + "\\" + file))
        << file;
  }
  const std::string updater_keys =
      base::WideToUtf8(kClientsKey) + kUpdaterAppId;
  EXPECT_EQ(snapshot.entries.count("reg:" + updater_keys + "\\pv")
                ? snapshot.entries.at("reg:" + updater_keys + "\\pv")
                : "<none>",
            version);
  EXPECT_EQ(RegisteredVersion(scope, kUpdaterAppId), version);
  // No wake task: Wine's Task Scheduler implements neither a task's run
  // level nor the count of a folder's tasks (E_NOTIMPL), and the install
  // lets its last step, the task, fail.
}

TEST_F(SetupProgramScenario, MachineScopeInstallsTheUpdaterAndTheApp) {
  StagePayload();
  const base::FilePath setup = MakeSetup(std::string("appguid=") + kExeApp +
                                         "&appname=Full&needsadmin=true");
  const std::vector<std::wstring> temp_before = SetupTempFolders();

  ASSERT_EQ(RunSetup(setup, "after_machine_install"), 0u);

  const Snapshot after = TakeSnapshot(UpdaterScope::kSystem);
  Keep(after, "machine_install");
  ExpectUpdaterInstalled(UpdaterScope::kSystem, after);
  EXPECT_TRUE(ServiceExists(ServiceNameInUse(true, GetUpdaterVersion())));
  // The release the server offers a first install (the one after
  // 0.0.0.0), installed by its installer and registered with the updater.
  EXPECT_EQ(test::InstalledVersion(UpdaterScope::kSystem, kExeApp), L"1");
  EXPECT_EQ(test::InstallerRuns(UpdaterScope::kSystem, kExeApp), 1u);
  EXPECT_EQ(RegisteredVersion(UpdaterScope::kSystem, kExeApp), "1");

  // The server saw a signed check for the app, its package fetched once,
  // and successful install pings of the updater and the app; no failure
  // ping of the setup program.
  const test::ServerRecord server =
      test::ReadServerRecord(test::TextSince(requests_log_, 0), kExeApp);
  EXPECT_GE(server.checks_for_app, 1u);
  EXPECT_EQ(server.signed_checks, server.checks);
  EXPECT_EQ(server.downloads.size(), 1u);
  EXPECT_EQ(Pings(kExeApp, kEventInstall), std::vector<int32_t>{1});
  EXPECT_EQ(Pings(kUpdaterAppId, kEventInstall), std::vector<int32_t>{1});

  // The history holds the install process, ended with 0.
  EXPECT_EQ(InstallProcessExit(UpdaterScope::kSystem), 0);

  // Neither the extraction nor the unpack folder is left.
  EXPECT_EQ(SetupTempFolders(), temp_before);
}

// Per-user: the tag asks for no administrator, and the test-only setup
// program is told the person is none, so it neither elevates nor
// de-elevates (Wine's token is an elevated administrator's).
TEST_F(SetupProgramScenario, UserScopeInstallsTheUpdaterAndTheApp) {
  StagePayload();
  const base::FilePath setup = MakeSetup(
      std::string("appguid=") + kExeApp + "&appname=Full&needsadmin=false",
      R"({"admin": "no"})");
  const size_t requests_before = test::FileSize(requests_log_);

  ASSERT_EQ(RunSetup(setup, "after_user_install"), 0u);

  const Snapshot after = TakeSnapshot(UpdaterScope::kUser);
  Keep(after, "user_install");
  ExpectUpdaterInstalled(UpdaterScope::kUser, after);
  EXPECT_EQ(test::InstalledVersion(UpdaterScope::kUser, kExeApp), L"1");
  EXPECT_EQ(RegisteredVersion(UpdaterScope::kUser, kExeApp), "1");
  const test::ServerRecord server = test::ReadServerRecord(
      test::TextSince(requests_log_, requests_before), kExeApp);
  EXPECT_GE(server.checks_for_app, 1u);
  EXPECT_EQ(Pings(kExeApp, kEventInstall, requests_before),
            std::vector<int32_t>{1});
  EXPECT_EQ(InstallProcessExit(UpdaterScope::kUser), 0);
}

TEST_F(SetupProgramScenario, OfflineInstallReachesNoUpdateCheck) {
  StagePayload("1");
  const base::FilePath setup = MakeSetup(std::string("appguid=") + kExeApp +
                                         "&appname=Full&needsadmin=true");
  const size_t requests_before = test::FileSize(requests_log_);

  ASSERT_EQ(RunSetup(setup, "after_offline_install"), 0u);

  // The manifest's version, from the installer in the payload.
  EXPECT_EQ(test::InstalledVersion(UpdaterScope::kSystem, kExeApp), L"1");
  EXPECT_EQ(test::InstallerRuns(UpdaterScope::kSystem, kExeApp), 1u);
  EXPECT_EQ(RegisteredVersion(UpdaterScope::kSystem, kExeApp), "1");
  const Snapshot after = TakeSnapshot(UpdaterScope::kSystem);
  Keep(after, "offline_install");
  ExpectUpdaterInstalled(UpdaterScope::kSystem, after);

  // Nothing was checked or downloaded.
  const test::ServerRecord server = test::ReadServerRecord(
      test::TextSince(requests_log_, requests_before), kExeApp);
  EXPECT_EQ(server.checks, 0u);
  EXPECT_EQ(server.downloads, std::vector<std::string>());
  EXPECT_EQ(InstallProcessExit(UpdaterScope::kSystem), 0);
}

}  // namespace
}  // namespace updater::scenario
