#ifndef UPDATER_WIN_INSTALLER_ELEVATION_H_
#define UPDATER_WIN_INSTALLER_ELEVATION_H_

// Relaunching the setup program with the rights its scope needs: elevated
// for a machine-wide install, with the desktop shell's token for a per-user
// install started by an elevated administrator. The relaunched copy carries
// a loop-guard switch so that it never relaunches itself again. Everything
// here blocks the calling (main) thread while the copy runs.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/command_line.h"
#include "base/process/process.h"
#include "base/win/access_token.h"
#include "updater/util/win_util.h"
#include "updater/win/installer/exit_code.h"

namespace updater {

// Switches added to a relaunched copy's command line.
inline constexpr char kExpectElevatedSwitch[] = "expect-elevated";
inline constexpr char kExpectDeElevatedSwitch[] = "expect-de-elevated";

// The facts and the one system call that the decisions rest on. Wine
// answers "elevated administrator, no shell window" to everything, so a
// test program links its own `GetElevationQueries()` to reach every branch.
struct ElevationQueries {
  bool (*is_user_an_admin)();
  bool (*is_uac_on)();
  BOOL (*shell_execute_ex)(SHELLEXECUTEINFOW* info);
};
// The system's answers.
const ElevationQueries& SystemElevationQueries();
// The answers the decisions use: the system's, from a file of its own
// (elevation_queries.cc) that test programs replace at link time.
const ElevationQueries& GetElevationQueries();
bool SetupIsUserAnAdmin();
bool SetupIsUacOn();

enum class IntegrityLevel {
  kUnknown = 0,
  kUntrusted = 1,
  kLow = 2,
  kMedium = 3,
  kHigh = 4,
};

// Runs the setup program again elevated with "expect-elevated" added and
// waits for it: kChildProcessRan with the copy's exit code, 73119 with the
// HRESULT when it could not be started (the user declined the prompt:
// HRESULT_FROM_WIN32(ERROR_CANCELLED)); 73113 when `command_line` already
// carries the guard, 73115 with "silent" (no prompt may be shown). The
// process must not be elevated.
MetainstallerResult HandleRunElevated(const base::CommandLine& command_line);

// Runs the setup program again with the shell's token and
// "expect-de-elevated" added and waits for it: kChildProcessRan with its
// exit code, 73120 with an HRESULT when it could not be started or waited
// for; 73114 when the guard is already there. The process must be
// elevated.
MetainstallerResult HandleRunDeElevated(const base::CommandLine& command_line);

// Whether the tag on `command_line` asks for "needsadmin=prefers" (its
// first app's, else its runtime mode's).
bool TagPrefersUserScope(const base::CommandLine& command_line);

// Starts `path` through the shell with `verb`, an owner window in front so
// that a prompt comes to the foreground, and waits for it without a limit:
// its exit code (0 when the shell gave no process), or the HRESULT of the
// failure.
HResultOr<uint32_t> ShellExecuteAndWait(const std::wstring& path,
                                        const std::wstring& parameters,
                                        const std::wstring& verb);
HResultOr<uint32_t> RunElevated(const std::wstring& path,
                                const std::wstring& parameters);

// Starts `command_line` with the token of the shell process (`shell_pid`,
// else the owner of the shell window); a process that is not elevated, or
// a user whose tokens UAC does not split, starts it the ordinary way. The
// Windows error on failure: ERROR_ACCESS_DENIED without a shell or when the
// shell itself runs at high integrity.
std::variant<base::Process, DWORD> RunDeElevated(
    const base::CommandLine& command_line,
    std::optional<DWORD> shell_pid = std::nullopt);

IntegrityLevel GetProcessIntegrityLevel(DWORD pid);
// kUnknown for a null token.
IntegrityLevel GetTokenIntegrityLevel(HANDLE token);
// The level of a label's last sub-authority.
IntegrityLevel IntegrityLevelFromRid(uint32_t rid);

}  // namespace updater

#endif  // UPDATER_WIN_INSTALLER_ELEVATION_H_
