/*
 * Runs the metainstaller again under a different token and reports how the new run ended. Admin
 * and UAC answers come from a table of function pointers returned by `GetElevationQueries`. An
 * elevated run goes through `ShellExecuteEx` with the "runas" verb and waits for the child. A
 * de-elevated run copies the desktop shell's token and starts the child with
 * `CreateProcessWithTokenW`. Each relaunch adds a marker switch, so a child that gets the same
 * switch again reports a loop instead of relaunching. Integrity levels are read from a process
 * token's mandatory label.
 */
#include "updater/win/installer/elevation.h"

#include <shellapi.h>
#include <shlobj.h>

#include <utility>
#include <vector>

#include "base/check.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/utf_string_conversions.h"
#include "base/win/scoped_com_initializer.h"
#include "base/win/scoped_handle.h"
#include "updater/constants.h"
#include "updater/tag.h"

namespace updater {
namespace {

// Plain functions the system query table can point to.
bool SystemIsUserAnAdmin() { return ::IsUserAnAdmin(); }
BOOL SystemShellExecuteEx(SHELLEXECUTEINFOW* info) {
  return ::ShellExecuteExW(info);
}

// A failing call that left the last error at 0 still yields a failure (E_FAIL) rather than S_OK;
// for example, 5 becomes 0x80070005.
HRESULT HResultFromError(DWORD error) {
  if (error == 0) return E_FAIL;
  return HRESULT_FROM_WIN32(error);
}

// HRESULT_FROM_WIN32 as the Windows headers define it: 0 and values that
// already read as failures pass unchanged.
uint32_t Win32ErrorToHResult(DWORD error) {
  // Example: 5 becomes 0x80070005, while 0 stays 0 and 0x80004005 is already negative as an int32,
  // so it passes unchanged.
  if (static_cast<int32_t>(error) <= 0) return error;
  return 0x80070000u | (error & 0xFFFF);
}

// Puts a privilege back as it was when the guard was made.
class ScopedPrivilege {
 public:
  // `token` must outlive the guard; `was_enabled` is the state reported by the `SetPrivilege` call
  // that enabled the privilege.
  ScopedPrivilege(const base::win::SecurityToken* token, const wchar_t* name,
                  bool was_enabled)
      : token_(token), name_(name), was_enabled_(was_enabled) {}
  ScopedPrivilege(const ScopedPrivilege&) = delete;
  ScopedPrivilege& operator=(const ScopedPrivilege&) = delete;
  ~ScopedPrivilege() { token_->SetPrivilege(name_, was_enabled_); }

 private:
  const base::win::SecurityToken* const token_;
  const wchar_t* const name_;
  const bool was_enabled_;
};

// The error is read right after the failed launch, before any other call can overwrite it.
std::variant<base::Process, DWORD> LaunchOrdinary(
    const base::CommandLine& command_line) {
  base::ProcessLaunchOptions options;
  options.allow_foreground = true;
  base::Process process =
      base::LaunchProcessFromCommandLine(command_line, options);
  if (!process.HasValidHandle()) return ::GetLastError();
  return process;
}

}  // namespace

const ElevationQueries& SystemElevationQueries() {
  // Binds the queries to the real system calls.
  static constexpr ElevationQueries kSystemQueries = {
      &SystemIsUserAnAdmin, &IsUACOn, &SystemShellExecuteEx};
  return kSystemQueries;
}

bool SetupIsUserAnAdmin() { return GetElevationQueries().is_user_an_admin(); }
bool SetupIsUacOn() { return GetElevationQueries().is_uac_on(); }

// Callers must not already be admin. A child started by this function carries
// `kExpectElevatedSwitch`; seeing it here means the child came up unelevated, so relaunching would
// repeat forever. With `/silent` no UAC prompt may be shown, so the function stops instead.
MetainstallerResult HandleRunElevated(const base::CommandLine& command_line) {
  CHECK(!SetupIsUserAnAdmin());
  if (command_line.HasSwitch(kExpectElevatedSwitch)) {
    VLOG(1) << "HandleRunElevated"
            << "Unexpected elevation loop! "
            << base::WideToUtf8(command_line.ToCommandLineText());
    return {ExitCode::kUnexpectedElevationLoop, 0};
  }
  if (command_line.HasSwitch(kSilentSwitch)) {
    VLOG(1) << "HandleRunElevated"
            << ": cannot show an elevation prompt with `/silent`: "
            << base::WideToUtf8(command_line.ToCommandLineText());
    return {ExitCode::kUnexpectedElevationLoopSilent, 0};
  }
  base::CommandLine elevated = command_line;
  elevated.AppendSwitch(kExpectElevatedSwitch);
  const HResultOr<uint32_t> result =
      RunElevated(elevated.GetProgram().value(), elevated.ArgumentsToText());
  // A failed elevation carries its HRESULT, reinterpreted as unsigned, in the second field;
  // otherwise the second field is the child's exit code.
  if (const HRESULT* hr = std::get_if<HRESULT>(&result)) {
    return {ExitCode::kFailedToElevateMetainstaller,
            static_cast<uint32_t>(*hr)};
  }
  return {ExitCode::kChildProcessRan, std::get<uint32_t>(result)};
}

// Callers must be admin. The marker switch catches a child that is still admin, and COM stays
// initialized on this thread for the whole launch and wait.
MetainstallerResult HandleRunDeElevated(const base::CommandLine& command_line) {
  CHECK(SetupIsUserAnAdmin());
  if (command_line.HasSwitch(kExpectDeElevatedSwitch)) {
    VLOG(1) << "HandleRunDeElevated"
            << "Unexpected de-elevation loop! "
            << base::WideToUtf8(command_line.ToCommandLineText());
    return {ExitCode::kUnexpectedDeElevationLoop, 0};
  }
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);
  CHECK(com.Succeeded());
  base::CommandLine de_elevated = command_line;
  de_elevated.AppendSwitch(kExpectDeElevatedSwitch);
  std::variant<base::Process, DWORD> started = RunDeElevated(de_elevated);
  // Launch failures are Win32 codes, so they are mapped to HRESULTs the same way as the Windows
  // macro.
  if (const DWORD* error = std::get_if<DWORD>(&started)) {
    return {ExitCode::kFailedToDeElevateMetainstaller,
            Win32ErrorToHResult(*error)};
  }
  const base::Process& process = std::get<base::Process>(started);
  uint32_t exit_code = 0;
  // Blocks until the de-elevated child exits and passes its exit code on.
  if (!process.WaitForExit(&exit_code)) {
    return {ExitCode::kFailedToDeElevateMetainstaller,
            static_cast<uint32_t>(HResultFromLastError())};
  }
  return {ExitCode::kChildProcessRan, exit_code};
}

// A tag that is missing or fails to parse means no preference. The first app's setting wins over
// the runtime mode's, and if there are no apps and no runtime mode the optional stays empty and
// the answer is false.
bool TagPrefersUserScope(const base::CommandLine& command_line) {
  const TagParsingResult result = GetTagArgsForCommandLine(command_line);
  if (!result.tag_args || result.error != tagging::ErrorCode::kSuccess) {
    return false;
  }
  const tagging::TagArgs& args = *result.tag_args;
  std::optional<tagging::NeedsAdmin> needs_admin;
  if (!args.apps.empty()) {
    needs_admin = args.apps.front().needs_admin;
  } else if (args.runtime_mode) {
    needs_admin = args.runtime_mode->needs_admin;
  }
  return needs_admin == tagging::NeedsAdmin::kPrefers;
}

// Returns the child's exit code, or an HRESULT when the launch, the wait or the exit code read
// fails. If the shell starts something but gives no process handle, the result stays 0.
HResultOr<uint32_t> ShellExecuteAndWait(const std::wstring& path,
                                        const std::wstring& parameters,
                                        const std::wstring& verb) {
  VLOG(1) << "ShellExecuteAndWait"
          << ": path: " << base::WideToUtf8(path)
          << ", parameters:" << base::WideToUtf8(parameters)
          << ", verb:" << base::WideToUtf8(verb);
  CHECK(!path.empty());

  // A prompt shown without a foreground owner opens behind other windows.
  HWND owner = ::CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", nullptr,
                                 WS_POPUP | WS_VISIBLE, 0, 0, 0, 0, nullptr,
                                 nullptr, nullptr, nullptr);
  if (owner) {
    RECT work_area = {};
    RECT window = {};
    if (::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work_area, 0) &&
        ::GetWindowRect(owner, &window)) {
      // Centres the owner in the work area; for a 0..1920 area and a zero-width window, x = 960.
      const int x =
          work_area.left +
          (work_area.right - work_area.left - (window.right - window.left)) / 2;
      const int y =
          work_area.top +
          (work_area.bottom - work_area.top - (window.bottom - window.top)) / 2;
      ::SetWindowPos(owner, nullptr, x, y, 0, 0, SWP_NOZORDER | SWP_NOSIZE);
    }
    ::SetForegroundWindow(owner);
  }

  SHELLEXECUTEINFOW info = {};
  static_assert(sizeof(info) == 112);
  info.cbSize = sizeof(info);
  // NOCLOSEPROCESS hands back `hProcess` to wait on, NOASYNC finishes the launch before returning,
  // FLAG_NO_UI suppresses the shell's error dialogs, and NOZONECHECKS skips the zone check.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC |
               SEE_MASK_FLAG_NO_UI | SEE_MASK_NOZONECHECKS;
  info.hwnd = owner;
  info.lpVerb = verb.c_str();
  info.lpFile = path.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOW;

  HResultOr<uint32_t> result = uint32_t{0};
  if (!GetElevationQueries().shell_execute_ex(&info)) {
    const HRESULT hr = HResultFromError(::GetLastError());
    VLOG(1) << "ShellExecuteAndWait"
            << ": ::ShellExecuteEx failed: " << std::hex << hr;
    result = hr;
  } else if (!info.hProcess) {
    VLOG(1) << "ShellExecuteAndWait"
            << ": Started process, PID unknown";
  } else {
    // Closes the process handle on every path out of this block.
    base::win::ScopedWinHandle process(info.hProcess);
    const DWORD pid = ::GetProcessId(process.Get());
    VLOG(1) << "ShellExecuteAndWait"
            << ": Started process, PID: " << pid;
    // Lets the child bring its own windows to the front; a failure here is only logged.
    if (!::AllowSetForegroundWindow(pid)) {
      VLOG(1) << "ShellExecuteAndWait"
              << ": ::AllowSetForegroundWindow failed: " << ::GetLastError();
    }
    DWORD exit_code = 0;
    // The exit code is read only after the process has signalled, so it is never STILL_ACTIVE.
    if (::WaitForSingleObject(process.Get(), INFINITE) == WAIT_OBJECT_0 &&
        ::GetExitCodeProcess(process.Get(), &exit_code)) {
      result = static_cast<uint32_t>(exit_code);
    } else {
      result = HResultFromError(::GetLastError());
    }
  }
  // Destroyed only after the wait, so the prompt keeps an owner for its whole life.
  if (owner) ::DestroyWindow(owner);
  return result;
}

HResultOr<uint32_t> RunElevated(const std::wstring& path,
                                const std::wstring& parameters) {
  // The "runas" verb asks the shell to run the program elevated, showing the UAC prompt.
  return ShellExecuteAndWait(path, parameters, L"runas");
}

// Returns the started process or a Win32 error code. A non-admin just launches normally. Otherwise
// the target token is the shell's, taken from `shell_pid` or from the process owning the shell
// window. `CreateProcessWithTokenW` needs SeImpersonatePrivilege, so the privilege is enabled on
// our token and restored on every return.
std::variant<base::Process, DWORD> RunDeElevated(
    const base::CommandLine& command_line, std::optional<DWORD> shell_pid) {
  if (!SetupIsUserAnAdmin()) return LaunchOrdinary(command_line);

  DWORD pid = 0;
  if (shell_pid) {
    pid = *shell_pid;
  } else if (HWND shell = ::GetShellWindow()) {
    ::GetWindowThreadProcessId(shell, &pid);
  }
  // No shell process found, for example when there is no shell window, is reported as access
  // denied.
  if (pid == 0) return static_cast<DWORD>(ERROR_ACCESS_DENIED);

  {
    base::Process shell =
        base::Process::OpenById(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    std::optional<base::win::SecurityToken> token =
        shell.HasValidHandle()
            ? base::win::SecurityToken::FromProcess(shell.GetHandle(), false)
            : std::nullopt;
    // Without UAC the shell's token is as elevated as ours.
    if (!token || !token->IsSplitToken()) return LaunchOrdinary(command_line);
  }
  // A high or unknown shell level would give a child no lower than this process, so the function
  // refuses.
  const IntegrityLevel shell_level = GetProcessIntegrityLevel(pid);
  if (shell_level == IntegrityLevel::kUnknown ||
      shell_level == IntegrityLevel::kHigh) {
    return static_cast<DWORD>(ERROR_ACCESS_DENIED);
  }

  base::Process shell =
      base::Process::OpenById(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!shell.HasValidHandle()) return ::GetLastError();

  std::optional<base::win::SecurityToken> own =
      base::win::SecurityToken::FromCurrentProcess(false, MAXIMUM_ALLOWED);
  if (!own) return ::GetLastError();
  const base::win::SecurityToken::PrivilegeChange impersonate =
      own->SetPrivilege(SE_IMPERSONATE_NAME, true);
  if (!impersonate.succeeded) return ::GetLastError();
  // Declared after `own`, so the privilege is restored before `own` is destroyed.
  ScopedPrivilege restore(&*own, SE_IMPERSONATE_NAME, impersonate.was_enabled);

  std::optional<base::win::SecurityToken> shell_token =
      base::win::SecurityToken::FromProcess(shell.GetHandle(), false,
                                            TOKEN_DUPLICATE);
  if (!shell_token) return ::GetLastError();
  // `CreateProcessWithTokenW` takes a primary token, so the shell's token is duplicated as one
  // with the rights it needs.
  std::optional<base::win::SecurityToken> primary =
      shell_token->DuplicatePrimary(TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE |
                                    TOKEN_QUERY | TOKEN_ADJUST_DEFAULT |
                                    TOKEN_ADJUST_SESSIONID);
  if (!primary) return ::GetLastError();

  const std::wstring program = command_line.GetProgram().value();
  // Kept non-const because the call takes a writable command-line buffer.
  std::wstring text = command_line.ToCommandLineText();
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessWithTokenW(primary->get(), 0, program.c_str(),
                                 text.data(), 0, nullptr, nullptr, &startup,
                                 &info)) {
    return ::GetLastError();
  }
  ::CloseHandle(info.hThread);
  VLOG(1) << "RunDeElevated"
          << ": Started process, PID: " << info.dwProcessId;
  if (!::AllowSetForegroundWindow(info.dwProcessId)) {
    VLOG(1) << "RunDeElevated"
            << ": ::AllowSetForegroundWindow failed: " << ::GetLastError();
  }
  // The returned `base::Process` owns the process handle; the thread handle was closed above.
  return base::Process(info.hProcess);
}

// The bounds match the well-known mandatory RIDs: 0x2000 and 0x2100 are medium, and 0x3000 and
// 0x4000 are high.
IntegrityLevel IntegrityLevelFromRid(uint32_t rid) {
  if (rid < 0x1000) return IntegrityLevel::kUntrusted;
  if (rid < 0x2000) return IntegrityLevel::kLow;
  if (rid < 0x3000) return IntegrityLevel::kMedium;
  return IntegrityLevel::kHigh;
}

// Returns kUnknown when the process cannot be opened or its token cannot be read.
IntegrityLevel GetProcessIntegrityLevel(DWORD pid) {
  base::Process process =
      base::Process::OpenById(pid, PROCESS_QUERY_INFORMATION);
  if (!process.HasValidHandle()) return IntegrityLevel::kUnknown;
  std::optional<base::win::SecurityToken> token =
      base::win::SecurityToken::FromProcess(process.GetHandle(), false,
                                            TOKEN_QUERY_SOURCE);
  return GetTokenIntegrityLevel(token ? token->get() : nullptr);
}

IntegrityLevel GetTokenIntegrityLevel(HANDLE token) {
  if (!token) {
    PLOG(ERROR) << "AccessToken `token` is invalid";
    return IntegrityLevel::kUnknown;
  }
  // The first call only asks for the size; a size smaller than the label struct means the query
  // failed.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  if (size < sizeof(TOKEN_MANDATORY_LABEL)) {
    PLOG(ERROR) << "AccessToken `token` is invalid";
    return IntegrityLevel::kUnknown;
  }
  std::vector<uint8_t> buffer(size);
  if (!::GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size,
                             &size)) {
    PLOG(ERROR) << "AccessToken `token` is invalid";
    return IntegrityLevel::kUnknown;
  }
  const uint32_t rid = base::win::SecurityToken::IntegrityLevelOfLabel(
      reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid);
  // An unreadable label counts as high, the most careful answer.
  return IntegrityLevelFromRid(rid);
}

}  // namespace updater
