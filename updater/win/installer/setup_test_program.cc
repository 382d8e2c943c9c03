// What the test-only build of Quorvex.exe has in place of the shipped
// configuration: the local test update server's URL, read once from
// test_constants.json beside the program ({"url": "http://127.0.0.1:PORT/"}),
// and answers about the user that tests choose, since under Wine every
// process is an elevated administrator with no shell window. The file may
// hold a "setup" object:
//   "admin": "yes" (the system's answer, the default), "no", or
//            "until-elevated" (no, except in a copy started with
//            "--expect-elevated": the one an accepted prompt would run);
//   "uac_on": 1 or 0 (the system's answer when absent);
//   "shell_execute_error": a Windows error every shell launch fails with
//            (1223 stands for a declined prompt).
// The shipped program never contains this file.

#include <windows.h>

#include <shlobj.h>

#include <optional>
#include <string>

#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/path_service.h"
#include "base/values.h"
#include "updater/e2e_test_constants.h"
#include "updater/external_constants.h"
#include "updater/util/win_util.h"
#include "updater/win/installer/elevation.h"
#include "updater/win/installer/test/scoped_elevation_queries.h"

namespace updater {
namespace {

struct TestSettings {
  std::string url;
  std::string admin = "yes";
  std::optional<bool> uac_on;
  std::optional<DWORD> shell_execute_error;
};

const TestSettings& Settings() {
  static const TestSettings* const settings = [] {
    auto* settings = new TestSettings();
    base::FilePath folder;
    CHECK(base::PathService::Get(base::PathKey::ExecutableDir, &folder));
    std::string text;
    CHECK(base::ReadFileToString(folder.AppendComponent(L"test_constants.json"),
                                 &text))
        << "no test_constants.json beside the test program";
    std::optional<base::ValueDict> file = base::ReadJsonDict(text);
    CHECK(file) << "test constants are not a JSON object";
    if (const std::string* url = file->FindString("url")) settings->url = *url;
    if (const base::ValueDict* setup = file->FindDict("setup")) {
      if (const std::string* admin = setup->FindString("admin")) {
        settings->admin = *admin;
      }
      if (std::optional<int32_t> uac_on = setup->FindInt("uac_on")) {
        settings->uac_on = *uac_on != 0;
      }
      if (std::optional<int32_t> error =
              setup->FindInt("shell_execute_error")) {
        settings->shell_execute_error = static_cast<DWORD>(*error);
      }
    }
    return settings;
  }();
  return *settings;
}

bool IsUserAnAdminForTesting() {
  const std::string& admin = Settings().admin;
  if (admin == "no") return false;
  if (admin == "until-elevated") {
    return base::CommandLine::FromString(::GetCommandLineW())
        .HasSwitch(kExpectElevatedSwitch);
  }
  return ::IsUserAnAdmin();
}

bool IsUacOnForTesting() { return Settings().uac_on.value_or(IsUACOn()); }

BOOL ShellExecuteExForTesting(SHELLEXECUTEINFOW* info) {
  if (Settings().shell_execute_error) {
    ::SetLastError(*Settings().shell_execute_error);
    return FALSE;
  }
  return ::ShellExecuteExW(info);
}

const ElevationQueries kTestQueries = {
    &IsUserAnAdminForTesting, &IsUacOnForTesting, &ShellExecuteExForTesting};
// Set before the program's entry runs; the settings are read on first use.
[[maybe_unused]] const bool kTestQueriesSet = [] {
  SetElevationQueriesForTesting(&kTestQueries);
  return true;
}();

}  // namespace

base::RefPtr<ExternalConstants> CreateExternalConstants() {
  return base::MakeRefCounted<test::E2eConstants>(Settings().url);
}

}  // namespace updater
