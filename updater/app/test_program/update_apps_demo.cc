// The updater's main job, shown step by step as a user would follow it:
// the test-only updater program, pointed at the local test update server,
// updates an app from version 1 to version 2. tools/run_main.sh starts the
// server and then this program; never installed or shipped.
//
//   update_apps_demo SERVER_INFO
//
// SERVER_INFO is the server's info file, a path of the build machine. The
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
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_constants.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

// The app the server offers at versions 1 and 2, a full package each.
constexpr char kApp[] = "{5e2a0d41-e2e-full}";
// Under Wine only the system scope can run the mode (see the process test).
constexpr UpdaterScope kScope = UpdaterScope::kSystem;

void Step(const char* name, const std::string& text) {
  std::printf("%-9s %s\n", name, text.c_str());
  std::fflush(stdout);
}

// Says what is missing and answers the exit code of a failed run.
int Fail(const std::string& what) {
  std::printf("FAILED    %s\n", what.c_str());
  std::fflush(stdout);
  return 1;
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

int Run(const base::FilePath& server_info) {
  const base::FilePath program = test::FromBuildTree(UPDATER_TEST_PROGRAM);
  std::optional<base::ValueDict> info = test::ReadServerInfo(server_info);
  if (!info) return Fail("no server info at " + server_info.AsUtf8());
  const std::optional<base::FilePath> requests_log = test::RequestLogOf(*info);
  const std::string* url = info->FindString("url");
  if (!requests_log || !url) return Fail("the server info is incomplete");
  if (!test::WriteProgramConstants(*info, program)) {
    return Fail("cannot write the program's constants beside it");
  }
  Step("server", *url + " (update checks signed with a key made at its "
                        "start)");

  test::ResetScope(kScope);
  const std::string installed = test::InstallAndRegister(
      kScope, test::FromBuildTree(NORV_TEST_INSTALLER), kApp, "1");
  if (!installed.empty()) return Fail("installing version 1: " + installed);
  Step("app", std::string(kApp) +
                  " version 1, installed by its installer and registered");

  const std::optional<base::FilePath> history_file =
      GetHistoryLogFilePath(kScope);
  if (!history_file) return Fail("no history file path");
  const size_t history_offset = test::FileSize(*history_file);
  const size_t requests_offset = test::FileSize(*requests_log);

  Step("run", "updater.exe --update-apps --system");
  const std::optional<uint32_t> exit_code = test::RunWithoutConsole(
      program, L"--update-apps --system", base::TimeDelta::FromSeconds(300));
  if (!exit_code) return Fail("updater.exe did not start or did not end");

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
  Step("check", std::to_string(server.checks) +
                    " signed update check; " + offered);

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

  const test::HistoryRecord history = test::ReadHistory(
      test::TextSince(*history_file, history_offset), kApp);
  if (history.updates.empty()) return Fail("no update in the history");
  const test::HistoryRecord::Update& last = history.updates.back();
  const std::string registered = test::RegisteredVersion(kScope, kApp);
  Step("result", last.result + ", " + Text(update, "previousversion") +
                     " to " + last.next_version + " (" + Join(last.states) +
                     "); registered version " + registered +
                     "; updater.exe exited with " +
                     std::to_string(*exit_code));
  if (last.result != "SUCCESS" || last.errors != 0) {
    return Fail("the history records the update as " + last.result);
  }
  if (registered != "2") return Fail("the app is registered at " + registered);
  if (*exit_code != 0) return Fail("updater.exe did not end with 0");
  return 0;
}

}  // namespace
}  // namespace updater

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: update_apps_demo SERVER_INFO\n");
    return 2;
  }
  base::SingleThreadExecutor executor;
  base::CreateGlobalThreadPool("UpdateAppsDemo");
  base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(2), nullptr);
  const int result = updater::Run(
      updater::test::FromBuildTree(base::WideToUtf8(argv[1])));
  base::GetGlobalThreadPool()->FlushForTesting();
  base::GetGlobalThreadPool()->JoinForTesting();
  base::SetGlobalThreadPool(nullptr);
  return result;
}
