/*
 * Launches an app's .exe or .msi installer and turns what it leaves behind into an error triple.
 * RunApplicationInstaller clears the app's reported values and builds the command line, then
 * loops. Each launch gets only the time left of the limit. After each launch, GetInstallerOutcome
 * reads the ClientState values and moves them aside, and MakeInstallerRunResult combines them with
 * the exit code. An answer of 1618 sends the loop round again after a doubling wait.
 * ReportInstallerProgress is bound as the launch's output callback, and it re-reads
 * InstallerProgress each time it is called.
 */
#include "updater/win/installer_api.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/threading/platform_thread.h"
#include "base/timer/timer.h"
#include "base/utf_string_conversions.h"
#include "updater/util/registry_util.h"
#include "updater/util/util.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

constexpr wchar_t kClientStateRoot[] = L"Software\\Norv\\Update\\ClientState";
constexpr wchar_t kUpdaterRoot[] = L"Software\\Norv\\Update";

constexpr wchar_t kInstallerProgress[] = L"InstallerProgress";
constexpr wchar_t kInstallerResult[] = L"InstallerResult";
constexpr wchar_t kInstallerError[] = L"InstallerError";
constexpr wchar_t kInstallerExtraCode1[] = L"InstallerExtraCode1";
constexpr wchar_t kInstallerResultUIString[] = L"InstallerResultUIString";
constexpr wchar_t kInstallerSuccessLaunchCmdLine[] =
    L"InstallerSuccessLaunchCmdLine";

// Each reported value and its "Last" copy, in the order they are moved.
constexpr struct {
  const wchar_t* value;
  const wchar_t* last;
} kMovedValues[] = {
    {kInstallerResult, L"LastInstallerResult"},
    {kInstallerError, L"LastInstallerError"},
    {kInstallerExtraCode1, L"LastInstallerExtraCode1"},
    {kInstallerResultUIString, L"LastInstallerResultUIString"},
    {kInstallerSuccessLaunchCmdLine, L"LastInstallerSuccessLaunchCmdLine"},
};

constexpr int kMaxAttempt = 3;

// Gives none when the value is missing or does not read as a DWORD; callers then treat that name
// as unreported.
std::optional<DWORD> ReadDword(const base::win::RegistryKey& key,
                               const wchar_t* name) {
  DWORD value = 0;
  if (key.ReadValueDW(name, &value) != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// A text that does not read (wrong type, too long) or does not convert
// counts as absent.
std::optional<std::string> ReadUtf8(const base::win::RegistryKey& key,
                                    const wchar_t* name) {
  std::wstring wide;
  if (key.ReadValue(name, &wide) != ERROR_SUCCESS) return std::nullopt;
  std::string utf8;
  if (!base::WideToUtf8Into(wide.data(), wide.size(), &utf8)) {
    VLOG(1) << "Installer value " << base::WideToUtf8(name)
            << " is not valid text; ignored.";
    return std::nullopt;
  }
  return utf8;
}

// Logs only when no valid result kind was read, because MakeInstallerRunResult then drops the
// whole outcome. The value is still stored in the outcome.
void LogIgnored(bool has_result, const char* name, const auto& value) {
  if (has_result) return;
  VLOG(1) << "No `InstallerResult` found in the registry. `" << name
          << "` will be ignored: " << value;
}

// Hides the installer's first window and passes two variables: "1" or "0" for system scope, and
// "1" or "0" for usage stats on or off.
base::ProcessLaunchOptions InstallerLaunchOptions(UpdaterScope scope,
                                                  bool usage_stats_enabled) {
  base::ProcessLaunchOptions options;
  options.hide_first_window = true;
  options.environment_changes[kEnvIsMachine] =
      scope == UpdaterScope::kSystem ? L"1" : L"0";
  options.environment_changes[kEnvUsageStatsEnabled] =
      usage_stats_enabled ? L"1" : L"0";
  return options;
}

}  // namespace

AppInfo::AppInfo(UpdaterScope scope, const std::string& app_id)
    : scope(scope), app_id(app_id) {}
AppInfo::AppInfo(UpdaterScope scope, const std::string& app_id,
                 const std::string& ap, const std::string& lang,
                 const std::string& brand, const base::Version& version,
                 const base::FilePath& ecp)
    : scope(scope),
      app_id(app_id),
      ap(ap),
      lang(lang),
      brand(brand),
      version(version),
      ecp(ecp) {}
AppInfo::AppInfo(const AppInfo&) = default;
AppInfo& AppInfo::operator=(const AppInfo&) = default;
AppInfo::~AppInfo() = default;

InstallerOutcome::InstallerOutcome() = default;
InstallerOutcome::InstallerOutcome(const InstallerOutcome&) = default;
InstallerOutcome& InstallerOutcome::operator=(const InstallerOutcome&) =
    default;
InstallerOutcome::~InstallerOutcome() = default;

InstallerRunResult::InstallerRunResult() = default;
InstallerRunResult::InstallerRunResult(int32_t category, int32_t code,
                                       int32_t extra)
    : category(category), code(code), extra(extra) {}
InstallerRunResult::InstallerRunResult(const InstallerRunResult&) = default;
InstallerRunResult& InstallerRunResult::operator=(const InstallerRunResult&) =
    default;
InstallerRunResult::~InstallerRunResult() = default;

std::optional<base::win::RegistryKey> OpenAppClientStateKey(
    UpdaterScope scope, const std::string& app_id, REGSAM access) {
  std::wstring app_id_wide;
  // An empty id is refused outright, as is one that does not convert to UTF-16.
  if (app_id.empty() ||
      !base::Utf8ToWideInto(app_id.data(), app_id.size(), &app_id_wide)) {
    return std::nullopt;
  }
  // The ClientState key itself is made when writing; the app's never is.
  base::win::RegistryKey key(ScopeToRegistryRoot(scope), kClientStateRoot,
                             AddWow6432Flag(access));
  if (!key.Valid() || key.OpenSubkey(app_id_wide.c_str(),
                                     AddWow6432Flag(access)) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return key;
}

bool ClientStateAppKeyExists(UpdaterScope scope, const std::string& app_id) {
  return OpenAppClientStateKey(scope, app_id, KEY_QUERY_VALUE).has_value();
}

// Queries twice: first without a buffer, to learn the size and type, then into a buffer of that
// size. The type and byte count are written unchanged, so a REG_BINARY value stays REG_BINARY
// under the new name.
bool CopyRegistryValue(HKEY from_key, const std::wstring& from_name,
                       HKEY to_key, const std::wstring& to_name) {
  DWORD size = 0;
  DWORD type = REG_NONE;
  if (RegQueryValueExW(from_key, from_name.c_str(), nullptr, &type, nullptr,
                       &size) != ERROR_SUCCESS) {
    return false;
  }
  std::vector<BYTE> data(size);
  if (RegQueryValueExW(from_key, from_name.c_str(), nullptr, &type, data.data(),
                       &size) != ERROR_SUCCESS) {
    return false;
  }
  const LONG error =
      RegSetValueExW(to_key, to_name.c_str(), 0, type, data.data(), size);
  if (error != ERROR_SUCCESS) {
    LOG(WARNING) << "could not write: " << base::WideToUtf8(to_name) << ": "
                 << logging::SystemErrorCodeToText(error);
    return false;
  }
  return true;
}

bool ClearInstallerOutcome(UpdaterScope scope, const std::string& app_id) {
  // A missing app key means there is nothing to clear and counts as success. Without this check,
  // the writable open below would fail and the function would return false.
  if (!ClientStateAppKeyExists(scope, app_id)) return true;
  std::optional<base::win::RegistryKey> key =
      OpenAppClientStateKey(scope, app_id, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!key) return false;
  bool all_gone = true;
  for (const wchar_t* name :
       {kInstallerProgress, kInstallerResult, kInstallerError,
        kInstallerExtraCode1, kInstallerResultUIString,
        kInstallerSuccessLaunchCmdLine}) {
    // Absent values are skipped. Only a failed delete of a present value makes the result false,
    // and the loop still tries the remaining names.
    if (key->HasValue(name) && key->DeleteValue(name) != ERROR_SUCCESS) {
      all_gone = false;
    }
  }
  return all_gone;
}

std::optional<InstallerOutcome> GetInstallerOutcome(UpdaterScope scope,
                                                    const std::string& app_id) {
  std::optional<base::win::RegistryKey> key =
      OpenAppClientStateKey(scope, app_id, KEY_READ);
  if (!key) return std::nullopt;

  InstallerOutcome outcome;
  // InstallerResult is read first because each later value is logged as ignored when no valid kind
  // was found.
  if (std::optional<DWORD> kind = ReadDword(*key, kInstallerResult)) {
    // Only the five known kinds count; anything else leaves the exit code
    // to decide.
    if (*kind <= static_cast<DWORD>(InstallerResultKind::kExitCode)) {
      // Kinds 0 to 4 are accepted; a value such as 4000000000 is logged and dropped.
      outcome.installer_result = static_cast<InstallerResultKind>(*kind);
    } else {
      VLOG(1) << "Unknown `InstallerResult` ignored: " << *kind;
    }
  }
  const bool has_result = outcome.installer_result.has_value();
  if (std::optional<DWORD> error = ReadDword(*key, kInstallerError)) {
    // The DWORD is reinterpreted as signed, so 0xFFFFFFFF becomes -1.
    outcome.installer_error = static_cast<int32_t>(*error);
    LogIgnored(has_result, "InstallerError", *outcome.installer_error);
  }
  if (std::optional<DWORD> extra = ReadDword(*key, kInstallerExtraCode1)) {
    outcome.installer_extracode1 = static_cast<int32_t>(*extra);
    LogIgnored(has_result, "InstallerExtraCode1",
               *outcome.installer_extracode1);
  }
  outcome.installer_text = ReadUtf8(*key, kInstallerResultUIString);
  if (outcome.installer_text) {
    LogIgnored(has_result, "InstallerResultUIString", *outcome.installer_text);
  }
  outcome.installer_cmd_line = ReadUtf8(*key, kInstallerSuccessLaunchCmdLine);
  if (outcome.installer_cmd_line) {
    LogIgnored(has_result, "InstallerSuccessLaunchCmdLine",
               *outcome.installer_cmd_line);
  }

  // Move what was reported to the "Last" copies, also when it could not be
  // read, so the next run starts clean and the updater keeps the evidence.
  std::optional<base::win::RegistryKey> writable = OpenAppClientStateKey(
      scope, app_id, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
  // If the key does not open for writing, the outcome is still returned and the values stay in
  // place until the next clear.
  if (writable) {
    for (const auto& moved : kMovedValues) {
      // A reported value is deleted only after its copy succeeds. A value this run did not write
      // fails the copy, so the Last copy from an earlier run is left as it was.
      if (CopyRegistryValue(writable->Handle(), moved.value, writable->Handle(),
                            moved.last)) {
        writable->DeleteValue(moved.value);
      }
    }
    // Each Last value in the app's key, whether fresh or older, is then copied to the updater's
    // own key. Failures there are ignored.
    base::win::RegistryKey updater_key(ScopeToRegistryRoot(scope), kUpdaterRoot,
                                       AddWow6432Flag(KEY_SET_VALUE));
    if (updater_key.Valid()) {
      for (const auto& moved : kMovedValues) {
        CopyRegistryValue(writable->Handle(), moved.last, updater_key.Handle(),
                          moved.last);
      }
    }
  }
  return outcome;
}

InstallerRunResult MakeInstallerRunResult(
    const std::optional<InstallerOutcome>& outcome, int exit_code) {
  // Starts from an empty outcome. The reported outcome is taken only when it holds a valid kind,
  // so an error, extra code, text or command written without a kind is dropped.
  InstallerOutcome taken;
  if (outcome && outcome->installer_result) {
    taken = *outcome;
    // Kind 4 with exit code 0 counts as success. With a nonzero exit code and no named error, that
    // exit code becomes the code below: kind 4 with exit 5 gives {7, 5, 0}.
    if (*taken.installer_result == InstallerResultKind::kExitCode &&
        exit_code == 0) {
      taken.installer_result = InstallerResultKind::kSuccess;
    }
  } else if (exit_code != 0) {
    // Nothing usable was reported, so a nonzero exit code is the error: exit 5 gives category 7,
    // code 5.
    taken.installer_result = InstallerResultKind::kExitCode;
    taken.installer_error = exit_code;
  } else {
    taken.installer_result = InstallerResultKind::kSuccess;
  }

  InstallerRunResult result;
  // The extra code is kept on success and on failure alike.
  if (taken.installer_extracode1) result.extra = *taken.installer_extracode1;
  // On success the text is dropped and only the launch command is passed on.
  if (*taken.installer_result == InstallerResultKind::kSuccess) {
    if (taken.installer_cmd_line) {
      result.installer_cmd_line = *taken.installer_cmd_line;
    }
    return result;
  }
  // A named error wins over the exit code: kind 1 with error 1641 and exit 9 gives code 1641. Code
  // 0 on a failure kind, as with kind 3, error 0 and exit 0, becomes 74103.
  result.code = taken.installer_error ? *taken.installer_error : exit_code;
  if (result.code == 0) result.code = kErrorInstallerFailedWithoutCode;
  // Success that asks for a restart keeps its code.
  const bool restart =
      result.code == 1641 || result.code == 3010 || result.code == 3011;
  // Codes 1641, 3010 and 3011 get category 0, and every other failure gets category 7. A failure
  // never passes on the command line.
  result.category = restart ? 0 : 7;
  if (taken.installer_text) result.installer_text = *taken.installer_text;
  return result;
}

void ReportInstallerProgress(UpdaterScope scope, const std::string& app_id,
                             const InstallProgressCallback& callback,
                             const base::Process& installer,
                             std::string_view output) {
  // Output is logged only when there is some.
  if (!output.empty()) {
    VLOG(1) << "Installer pid: " << installer.GetPid()
            << ", output: " << output;
  }
  // Stays -1 when the key is missing or the value is absent or not a DWORD.
  int progress = -1;
  if (std::optional<base::win::RegistryKey> key =
          OpenAppClientStateKey(scope, app_id, KEY_READ)) {
    if (std::optional<DWORD> value = ReadDword(*key, kInstallerProgress)) {
      // A written 250 is reported as 100.
      progress = static_cast<int>(std::min<DWORD>(*value, 100));
    }
  }
  VLOG(1) << "Installer pid: " << installer.GetPid()
          << ", installer progress: " << progress;
  callback.Run(progress);
}

InstallerRunResult RunApplicationInstaller(
    const AppInfo& app_info, const base::FilePath& installer_path,
    const std::string& arguments,
    const std::optional<base::FilePath>& install_data_file,
    bool usage_stats_enabled, base::TimeDelta timeout,
    InstallProgressCallback progress) {
  // ReportInstallerProgress runs this callback on every call, so a null callback is refused up
  // front.
  CHECK(!progress.is_null());
  // Only .msi and .exe pass. Anything else fails before the registry is touched or anything
  // launches.
  const bool is_msi = installer_path.MatchesFinalExtension(L".msi");
  if (!is_msi && !installer_path.MatchesFinalExtension(L".exe")) {
    return {3, kErrorApplicationInstallerFailed, kExtraInvalidFileExtension};
  }
  // Clears values left by an earlier run so they are not taken as this run's answer; the result of
  // the clear is not checked. Retries need no clear of their own, because GetInstallerOutcome
  // moves the result values after each run.
  ClearInstallerOutcome(app_info.scope, app_info.app_id);

  const std::wstring wide_arguments = base::Utf8ToWide(arguments);
  const std::wstring command_line =
      is_msi ? MakeMsiInstallCommandLine(wide_arguments, install_data_file,
                                         installer_path)
             : MakeExeInstallCommandLine(wide_arguments, install_data_file,
                                         installer_path);
  if (command_line.empty()) {
    // A path that cannot be quoted would change what the command runs.
    VLOG(1) << "Installer failed to launch: unusable path " << installer_path;
    return {3, kErrorApplicationInstallerLaunchFailed, E_INVALIDARG};
  }
  VLOG(1) << "Running application installer: "
          << base::WideToUtf8(command_line);

  const base::ProcessLaunchOptions options =
      InstallerLaunchOptions(app_info.scope, usage_stats_enabled);
  // Binds the scope, app id and callback; the launcher supplies the process and its output on each
  // call.
  const base::AppOutputProgressCallback on_output = base::BindRepeating(
      &ReportInstallerProgress, app_info.scope, app_info.app_id, progress);

  base::Stopwatch stopwatch;
  stopwatch.Start();
  // Read once per run. With 5 seconds, the waits before the second, third and fourth runs are 5,
  // 10 and 20 seconds.
  base::TimeDelta retry_delay = InstallerRetryDelay();
  for (int attempt = 0;; ++attempt) {
    // Checked before any wait. Attempt 4 is the fifth, so at most four runs, attempts 0 to 3,
    // happen before the in-progress error.
    if (stopwatch.Elapsed() >= timeout || attempt > kMaxAttempt) {
      return {3, kErrorMsiInstallAlreadyRunning, 0};
    }
    if (attempt > 0) {
      VLOG(1) << "Retrying: " << attempt;
      base::SleepForDuration(retry_delay);
      retry_delay = retry_delay * 2;
    }
    // Each run gets only what is left of the whole limit, not a fresh timeout. With a 3-second
    // delay and a 2-second limit, the wait alone uses up the time and no second run starts.
    const base::TimeDelta remaining = timeout - stopwatch.Elapsed();
    if (!remaining.is_positive()) {
      // Starting an installer only to abandon it at once helps nobody.
      return {3, kErrorMsiInstallAlreadyRunning, 0};
    }
    uint32_t exit_code = static_cast<uint32_t>(-1);
    base::AppOutputStatus status = base::AppOutputStatus::kNotStarted;
    base::GetProcessOutputWithTimeout(command_line, /*include_stderr=*/true,
                                      nullptr, &exit_code, remaining, options,
                                      on_output, &status);
    if (status == base::AppOutputStatus::kTimedOut) {
      VLOG(1) << "Installer timed out";
      // Nothing here ends the installer; it is left running.
      return {3, kErrorApplicationInstallerTimedOut, 0};
    }
    if (status == base::AppOutputStatus::kNotStarted) {
      // The last error is read before logging, since logging may make system calls of its own.
      const HRESULT error = HResultFromLastError();
      VLOG(1) << "Installer failed to launch";
      return {3, kErrorApplicationInstallerLaunchFailed,
              static_cast<int32_t>(error)};
    }
    // Reading the outcome after each run also moves the result values, so the next attempt starts
    // without them.
    InstallerRunResult result = MakeInstallerRunResult(
        GetInstallerOutcome(app_info.scope, app_info.app_id),
        static_cast<int>(exit_code));
    VLOG(1) << "Installer exit code: " << result.code;
    // Only 1618 loops. Because the triple's code is compared, an installer that writes kind 1 with
    // InstallerError 1618 is retried as well.
    if (result.code != kErrorInstallAlreadyRunning) return result;
  }
}

// An id that does not convert, a missing key or value, or a pv that does not parse as a version
// all give default_version.
base::Version LookupAppVersion(UpdaterScope scope, const std::string& app_id,
                               const base::FilePath& /*version_path*/,
                               const std::string& /*version_key*/,
                               const base::Version& default_version) {
  std::wstring app_id_wide;
  if (!base::Utf8ToWideInto(app_id.data(), app_id.size(), &app_id_wide)) {
    return default_version;
  }
  base::win::RegistryKey key(ScopeToRegistryRoot(scope),
                             GetAppClientsKey(app_id_wide).c_str(),
                             AddWow6432Flag(KEY_READ));
  std::wstring pv;
  if (key.Valid() && key.ReadValue(L"pv", &pv) == ERROR_SUCCESS) {
    const base::Version version =
        base::Version::ConstructFromString(base::WideToUtf8(pv));
    if (version.IsValid()) return version;
  }
  return default_version;
}

std::string LookupAppString(const base::FilePath& /*path*/,
                            const std::string& /*key*/,
                            const std::string& default_string) {
  return default_string;
}

}  // namespace updater
