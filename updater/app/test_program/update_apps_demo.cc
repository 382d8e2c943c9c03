// The updater's main job, shown step by step as a user would follow it: a
// tagged setup program carrying the test-only updater program, pointed at
// the local test update server, installs the updater and the app at
// version 1 for the machine; the installed updater updates the app to
// version 2 and then removes itself. tools/run_main.sh starts the server
// and then this program; never installed or shipped.
//
//   update_apps_demo SERVER_INFO WORK_DIR
//
// SERVER_INFO is the server's info file, a path of the build machine;
// WORK_DIR the build machine's folder where the setup program is
// assembled (Debian's 7z, UpdateResourceW, osslsigncode). The
// mode's own console output cannot be read under Wine (it runs without a
// console of ours, see RunWithoutConsole), so every step is read back from
// what the run left: the server's request log, the registry, the
// preferences and the history file. Exits 0 when the app was updated, 1
// when any step is missing, 2 on a wrong command line.

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/win/registry.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_constants.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_paths.h"
#include "updater/win/installer/setup_test_util.h"

namespace updater {
namespace {

// The app the server offers at versions 1 and 2, a full package each.
constexpr char kApp[] = "{5e2a0d41-e2e-full}";
// Under Wine only the system scope can run the mode (see the process test).
constexpr UpdaterScope kScope = UpdaterScope::kSystem;
// The offline folder's name in the setup program's payload.
constexpr char kOfflineGuid[] = "{6C1E0F4A-83B2-4D5E-9A7C-2B3D4E5F6A7B}";

// Prints a step with the seconds it took since the one before.
void Step(const char* name, const std::string& text) {
  static base::TimeTicks last = base::TimeTicksNow();
  const base::TimeTicks now = base::TimeTicksNow();
  std::printf("%-9s %5.1f s  %s\n", name, (now - last).InSecondsF(),
              text.c_str());
  std::fflush(stdout);
  last = now;
}

// Says what is missing and answers the exit code of a failed run.
int Fail(const std::string& what) {
  std::printf("FAILED    %s\n", what.c_str());
  std::fflush(stdout);
  return 1;
}

// Waits for the updater's processes that the last step started (its
// servers end a second after their last client, as the constants below
// say) to end, so that they no longer hold the scope's preferences.
bool LetServersEnd(const base::FilePath& program) {
  if (test::WaitForProgramToEnd(program, base::TimeDelta::FromSeconds(60))) {
    return true;
  }
  Fail("the updater still runs a minute after the step");
  return false;
}

std::string Number(const base::ValueDict& event, const char* key) {
  const std::optional<double> value = event.FindDouble(key);
  return value ? std::to_string(static_cast<int64_t>(*value)) : "?";
}

std::string Text(const base::ValueDict& event, const char* key) {
  const std::string* value = event.FindString(key);
  return value ? *value : "?";
}

std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += " > ";
    text += part;
  }
  return text;
}

// Assembles a tagged setup program in `work_dir` (a Linux path) carrying
// the test-only updater, its script, its constants and the app's
// installer offering version 1 offline, and runs it as a person would.
// Answers the installed updater, or nullopt after saying what failed.
std::optional<base::FilePath> InstallWithSetupProgram(
    const base::ValueDict& info, const std::string& work_dir) {
  test::SetupPayload payload;
  payload.updater = UPDATER_TEST_PROGRAM;
  payload.script = UNINSTALL_SCRIPT;
  payload.app_id = kApp;
  payload.offline_guid = kOfflineGuid;
  payload.version = "1";
  payload.installer = NORV_TEST_INSTALLER;
  payload.arguments =
      std::string("app=") + kApp + " version=1 dword:InstallerResult=0";
  const std::string payload_dir = work_dir + "/payload";
  const std::string staged = test::StageSetupPayload(payload, payload_dir);
  if (!staged.empty()) {
    Fail("staging the setup program's payload: " + staged);
    return std::nullopt;
  }
  // Its servers end a second after their last client rather than ten,
  // so that the steps do not wait for the scope's preferences.
  base::ValueDict extra;
  extra.SetInt("server_keep_alive_ms", 1000);
  if (!test::WriteProgramConstants(
          info,
          base::FilePath(test::ToWindowsPath(payload_dir + "/bin/updater.exe")),
          nullptr, &extra)) {
    Fail("cannot write the program's constants");
    return std::nullopt;
  }
  const std::string tag =
      std::string("appguid=") + kApp + "&appname=Demo%20App&needsadmin=true";
  const std::string setup = work_dir + "/Quorvex.exe";
  const std::string made = test::MakeSetupProgram(
      QUORVEX_TEST_PROGRAM, payload_dir, MAKE_TAGGED_SETUP, tag, setup);
  if (!made.empty()) {
    Fail("assembling the setup program: " + made);
    return std::nullopt;
  }
  // The test-only setup program reads the server's URL (for its failure
  // ping) beside itself.
  const std::string* url = info.FindString("url");
  if (!url || !base::WriteFile(base::FilePath(test::ToWindowsPath(
                                   work_dir + "/test_constants.json")),
                               "{\"url\": \"" + *url + "\"}")) {
    Fail("cannot write the setup program's constants");
    return std::nullopt;
  }
  Step("setup", "Quorvex.exe signed with the tag \"" + tag +
                    "\"; its payload: updater.exe, uninstall.cmd and the "
                    "app's installer with its offline manifest (version 1)");

  test::ResetScope(kScope);
  // Silent, as an administrator deploys it: otherwise the install window
  // waits for a person to press Close.
  const std::optional<uint32_t> exit_code =
      test::RunWithoutConsole(base::FilePath(test::ToWindowsPath(setup)),
                              L"--silent", base::TimeDelta::FromSeconds(300));
  if (!exit_code) {
    Fail("Quorvex.exe did not start or did not end");
    return std::nullopt;
  }
  if (*exit_code != 0) {
    Fail("Quorvex.exe exited with " + std::to_string(*exit_code));
    return std::nullopt;
  }
  const std::optional<base::FilePath> versioned =
      GetVersionedInstallDirectory(kScope);
  const base::FilePath updater =
      versioned ? versioned->AppendComponent(L"updater.exe") : base::FilePath();
  if (updater.empty() || !base::PathExists(updater)) {
    Fail("no updater.exe in the machine's install folder");
    return std::nullopt;
  }
  if (!LetServersEnd(updater)) return std::nullopt;
  const std::string updater_version =
      test::RegisteredVersion(kScope, kUpdaterAppId);
  if (updater_version != GetUpdaterVersion().GetString()) {
    Fail("the updater is registered at '" + updater_version + "'");
    return std::nullopt;
  }
  Step("install", "updater " + updater_version +
                      " installed for the machine: " + updater.AsUtf8());
  const std::string installed =
      base::WideToUtf8(test::InstalledVersion(kScope, kApp));
  const std::string registered = test::RegisteredVersion(kScope, kApp);
  if (installed != "1" || registered != "1") {
    Fail("the app's installer reports version " + installed +
         ", the updater holds " + registered);
    return std::nullopt;
  }
  Step("app", std::string(kApp) +
                  " version 1, installed offline from the setup program and "
                  "registered; Quorvex.exe exited with 0");
  return updater;
}

int Run(const base::FilePath& server_info, const std::string& work_dir) {
  std::optional<base::ValueDict> info = test::ReadServerInfo(server_info);
  if (!info) return Fail("no server info at " + server_info.AsUtf8());
  const std::optional<base::FilePath> requests_log = test::RequestLogOf(*info);
  const std::string* url = info->FindString("url");
  if (!requests_log || !url) return Fail("the server info is incomplete");
  Step("server", *url +
                     " (update checks signed with a key made at its "
                     "start)");
  const size_t setup_requests = test::FileSize(*requests_log);
  const std::optional<base::FilePath> program =
      InstallWithSetupProgram(*info, work_dir);
  if (!program) return 1;
  if (test::ReadServerRecord(test::TextSince(*requests_log, setup_requests),
                             kApp)
          .checks != 0) {
    return Fail("the offline install checked for updates");
  }

  const std::optional<base::FilePath> history_file =
      GetHistoryLogFilePath(kScope);
  if (!history_file) return Fail("no history file path");
  const size_t history_offset = test::FileSize(*history_file);
  const size_t requests_offset = test::FileSize(*requests_log);

  Step("run", "updater.exe --update-apps --system");
  const std::optional<uint32_t> exit_code = test::RunWithoutConsole(
      *program, L"--update-apps --system", base::TimeDelta::FromSeconds(300));
  if (!exit_code) return Fail("updater.exe did not start or did not end");
  if (!LetServersEnd(*program)) return 1;

  const test::ServerRecord server = test::ReadServerRecord(
      test::TextSince(*requests_log, requests_offset), kApp);
  if (server.checks_for_app == 0) return Fail("no update check for the app");
  if (server.signed_checks != server.checks) {
    return Fail("an update check carried no valid request proof");
  }
  std::string offered = "no update offered";
  if (!server.update_events.empty()) {
    offered = "version " + Text(server.update_events.back(), "nextversion") +
              " offered";
  }
  Step("check",
       std::to_string(server.checks) + " signed update check; " + offered);

  if (server.downloads.empty() || server.download_events.empty()) {
    return Fail("nothing downloaded");
  }
  const base::ValueDict& download = server.download_events.back();
  if (download.FindInt("eventresult") != 1) {
    return Fail("the download failed: error " + Number(download, "errorcode"));
  }
  Step("download", server.downloads.back() + ": " +
                       Number(download, "downloaded") + " bytes in " +
                       Number(download, "download_time_ms") + " ms");

  if (server.update_events.empty()) return Fail("no update result reported");
  const base::ValueDict& update = server.update_events.back();
  if (update.FindInt("eventresult") != 1) {
    return Fail("the update failed: error category " +
                Number(update, "errorcat") + ", code " +
                Number(update, "errorcode"));
  }
  // The package reaches its installer only once its hash and signature
  // have been checked.
  Step("verify", "answer's proof, package's SHA-256 and signature accepted");

  const std::string installed_now =
      base::WideToUtf8(test::InstalledVersion(kScope, kApp));
  if (installed_now != "2") {
    return Fail("the app's installer reports version " + installed_now);
  }
  Step("install", "the app's installer ran and reports version 2");

  const test::HistoryRecord history =
      test::ReadHistory(test::TextSince(*history_file, history_offset), kApp);
  if (history.updates.empty()) return Fail("no update in the history");
  const test::HistoryRecord::Update& last = history.updates.back();
  const std::string registered = test::RegisteredVersion(kScope, kApp);
  Step("result", last.result + ", " + Text(update, "previousversion") + " to " +
                     last.next_version + " (" + Join(last.states) +
                     "); registered version " + registered +
                     "; updater.exe exited with " + std::to_string(*exit_code));
  if (last.result != "SUCCESS" || last.errors != 0) {
    return Fail("the history records the update as " + last.result);
  }
  if (registered != "2") return Fail("the app is registered at " + registered);
  if (*exit_code != 0) return Fail("updater.exe did not end with 0");

  // The first wake of the installed updater: it finds the app installed
  // and keeps itself.
  Step("run", "updater.exe --wake --system");
  const std::optional<uint32_t> woken = test::RunWithoutConsole(
      *program, L"--wake --system", base::TimeDelta::FromSeconds(300));
  if (!woken) return Fail("the wake did not start or did not end");
  if (!LetServersEnd(*program)) return 1;
  const std::string kept_app = test::RegisteredVersion(kScope, kApp);
  const std::string kept_updater =
      test::RegisteredVersion(kScope, kUpdaterAppId);
  if (!base::PathExists(*program) || kept_app != "2" ||
      kept_updater != GetUpdaterVersion().GetString()) {
    return Fail("after the wake the app is registered at '" + kept_app +
                "', the updater at '" + kept_updater + "'");
  }
  Step("wake", "the updater and the app stay registered (app version " +
                   kept_app + "); --wake exited with " +
                   std::to_string(*woken));

  Step("run", "updater.exe --uninstall --system");
  const std::optional<uint32_t> uninstalled = test::RunWithoutConsole(
      *program, L"--uninstall --system", base::TimeDelta::FromSeconds(300));
  if (uninstalled != 0u) {
    return Fail("the uninstall ended with " +
                (uninstalled ? std::to_string(*uninstalled) : "no exit code"));
  }
  if (base::win::RegistryKey(HKEY_LOCAL_MACHINE,
                             GetAppClientStateKeyUtf8(kUpdaterAppId).c_str(),
                             KEY_QUERY_VALUE | KEY_WOW64_32KEY)
          .Valid()) {
    return Fail("the updater's ClientState key is still there");
  }
  Step("removed",
       "the updater unregistered itself and removed its service; "
       "its uninstall script deletes its files");
  return 0;
}

}  // namespace
}  // namespace updater

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: update_apps_demo SERVER_INFO WORK_DIR\n");
    return 2;
  }
  base::SingleThreadExecutor executor;
  base::CreateGlobalThreadPool("UpdateAppsDemo");
  base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(2), nullptr);
  const int result =
      updater::Run(updater::test::FromBuildTree(base::WideToUtf8(argv[1])),
                   base::WideToUtf8(argv[2]));
  base::GetGlobalThreadPool()->FlushForTesting();
  base::GetGlobalThreadPool()->JoinForTesting();
  base::SetGlobalThreadPool(nullptr);
  return result;
}
