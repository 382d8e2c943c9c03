#ifndef UPDATER_WIN_INSTALLER_API_H_
#define UPDATER_WIN_INSTALLER_API_H_

// Running an app's own installer (an .exe or an .msi from its unpacked
// package) and the registry protocol through which it reports.
//
// An installer reports through its exit code and through values it writes
// under Software\Norv\Update\ClientState\<app id> (HKLM for system scope,
// HKCU for user scope, always the 32-bit view): "InstallerProgress",
// "InstallerResult", "InstallerError", "InstallerExtraCode1",
// "InstallerResultUIString" and "InstallerSuccessLaunchCmdLine". The
// updater deletes them before a run and, after it, moves the five result
// values to "Last..." copies in the app's key and in Software\Norv\Update.
// The app's key is only opened, never created.
//
// Everything here blocks and runs on the calling thread; callers run it on
// a thread-pool sequence that may block. The registry values are outside
// input: a value of the wrong type or size, or a text that does not
// convert, counts as absent.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "updater/util/updater_scope.h"

namespace updater {

// What was read about an installed app on a blocking thread.
struct AppInfo {
  AppInfo(UpdaterScope scope, const std::string& app_id);
  AppInfo(UpdaterScope scope, const std::string& app_id, const std::string& ap,
          const std::string& lang, const std::string& brand,
          const base::Version& version, const base::FilePath& ecp);
  AppInfo(const AppInfo&);
  AppInfo& operator=(const AppInfo&);
  ~AppInfo();

  UpdaterScope scope;
  std::string app_id;
  std::string ap;
  std::string lang;
  std::string brand;
  base::Version version;
  base::FilePath ecp;
};

// The result kinds an installer writes as "InstallerResult". 1 to 3 are
// reported alike; with 4 the exit code decides.
enum class InstallerResultKind : int32_t {
  kSuccess = 0,
  kFailedCustomError = 1,
  kFailedMsiError = 2,
  kFailedSystemError = 3,
  kExitCode = 4,
};

// What one run left in the registry.
struct InstallerOutcome {
  InstallerOutcome();
  InstallerOutcome(const InstallerOutcome&);
  InstallerOutcome& operator=(const InstallerOutcome&);
  ~InstallerOutcome();

  std::optional<InstallerResultKind> installer_result;
  std::optional<int32_t> installer_error;
  std::optional<int32_t> installer_extracode1;
  std::optional<std::string> installer_text;
  std::optional<std::string> installer_cmd_line;
};

// The answer of a run: the error triple (the category holds an
// `UpdateService::ErrorCategory`), a text for the user and the command
// line to launch after a successful install.
struct InstallerRunResult {
  InstallerRunResult();
  InstallerRunResult(int32_t category, int32_t code, int32_t extra = 0);
  InstallerRunResult(const InstallerRunResult&);
  InstallerRunResult& operator=(const InstallerRunResult&);
  ~InstallerRunResult();

  int32_t category = 0;
  int32_t code = 0;
  int32_t extra = 0;
  std::string installer_text;
  std::string installer_cmd_line;
};

// Codes of the install family.
inline constexpr int32_t kErrorApplicationInstallerFailed =
    static_cast<int32_t>(0x80040900);
inline constexpr int32_t kErrorApplicationInstallerLaunchFailed =
    static_cast<int32_t>(0x80040901);
inline constexpr int32_t kErrorApplicationInstallerTimedOut =
    static_cast<int32_t>(0x80040904);
inline constexpr int32_t kErrorMsiInstallAlreadyRunning =
    static_cast<int32_t>(0x80040907);
// Extra codes with kErrorApplicationInstallerFailed.
inline constexpr int32_t kExtraMissingInstallParams = 74101;
inline constexpr int32_t kExtraInvalidFileExtension = 74104;
inline constexpr int32_t kExtraInstallerPathOutsidePackage = 75084;
// The code of a failure that named neither an error nor an exit code.
inline constexpr int32_t kErrorInstallerFailedWithoutCode = 74103;
// Windows Installer: another installation is in progress.
inline constexpr int32_t kErrorInstallAlreadyRunning = 1618;

// The environment variables an installer receives.
inline constexpr wchar_t kEnvIsMachine[] = L"NorvUpdateIsMachine";
inline constexpr wchar_t kEnvUsageStatsEnabled[] = L"NORV_USAGE_STATS_ENABLED";

// Receives the installer's progress in percent, or -1.
using InstallProgressCallback = base::RepeatingCallback<void(int)>;

// Runs the installer hidden with `arguments` (UTF-8) and, when given, the
// installer-data file, and blocks until it ends, `timeout` passes or it
// fails to start. An installer that answers 1618 is run again, at most
// four times in all, after 5, 10 and 20 seconds. An installer still
// running at the time limit is left running. `progress` is required.
InstallerRunResult RunApplicationInstaller(
    const AppInfo& app_info, const base::FilePath& installer_path,
    const std::string& arguments,
    const std::optional<base::FilePath>& install_data_file,
    bool usage_stats_enabled, base::TimeDelta timeout,
    InstallProgressCallback progress);

// The first wait between runs after 1618: `kInstallerRetryDelay`, from a
// file of its own (installer_retry_delay.cc) that test programs replace at
// link time; each later one doubles. Read once per run.
inline constexpr base::TimeDelta kInstallerRetryDelay =
    base::TimeDelta::FromSeconds(5);
base::TimeDelta InstallerRetryDelay();

// Reads what the last run left and moves it to the "Last..." values. None
// when the app's key does not open.
std::optional<InstallerOutcome> GetInstallerOutcome(UpdaterScope scope,
                                                    const std::string& app_id);

// Deletes the six installer values; true when each is gone.
bool ClearInstallerOutcome(UpdaterScope scope, const std::string& app_id);

InstallerRunResult MakeInstallerRunResult(
    const std::optional<InstallerOutcome>& outcome, int exit_code);

// Reads "InstallerProgress" (limited to 100, -1 when unreadable), logs it
// with `output` and hands it to `callback`.
void ReportInstallerProgress(UpdaterScope scope, const std::string& app_id,
                             const InstallProgressCallback& callback,
                             const base::Process& installer,
                             std::string_view output);

// The app's ClientState key in the 32-bit view; none when the app id does
// not convert or the key does not open.
std::optional<base::win::RegistryKey> OpenAppClientStateKey(
    UpdaterScope scope, const std::string& app_id, REGSAM access);
bool ClientStateAppKeyExists(UpdaterScope scope, const std::string& app_id);

// Copies a value with its type and bytes; false when it does not exist or
// cannot be written.
bool CopyRegistryValue(HKEY from_key, const std::wstring& from_name,
                       HKEY to_key, const std::wstring& to_name);

// The valid "pv" of the app's Clients key, else `default_version`. The
// path and key are not used here.
base::Version LookupAppVersion(UpdaterScope scope, const std::string& app_id,
                               const base::FilePath& version_path,
                               const std::string& version_key,
                               const base::Version& default_version);
// `default_string`; the path and key are not used here.
std::string LookupAppString(const base::FilePath& path, const std::string& key,
                            const std::string& default_string);

}  // namespace updater

#endif  // UPDATER_WIN_INSTALLER_API_H_
