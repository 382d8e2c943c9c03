#ifndef UPDATER_UTIL_WIN_UTIL_H_
#define UPDATER_UTIL_WIN_UTIL_H_

// Who runs the updater and on whose behalf: administrator and UAC tests,
// the caller of a COM call, the user against the scope, the logged-on
// user's token, another process's command line, and starting a program
// unelevated through the desktop shell. No system error stops the process;
// each becomes false, no value or an HRESULT.
//
// The security decisions read their facts through `GetSecurityQueries()`,
// which a test program links in its own form to drive every branch (Wine
// always answers "elevated administrator").

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/win/access_token.h"
#include "updater/util/updater_scope.h"

namespace updater {

// A value or the HRESULT of its failure.
template <typename T>
using HResultOr = std::variant<T, HRESULT>;

// The facts the decisions below rest on.
struct SecurityQueries {
  bool (*is_user_admin)();
  bool (*is_uac_on)();
};
// The system's answers.
const SecurityQueries& SystemSecurityQueries();
// The answers the decisions use: the system's, from a file of its own
// (security_queries.cc) that test programs replace at link time.
const SecurityQueries& GetSecurityQueries();

// The last Win32 error as an HRESULT; E_FAIL when there is none.
HRESULT HResultFromLastError();

// Split by CommandLineToArgvW; none (logged) when no argument comes back.
std::optional<std::vector<std::wstring>> CommandLineToArgv(
    const std::wstring& command_line);

// Whether the process runs as an administrator.
bool IsUserAdmin();

// True when this token is one half of a UAC pair, or when an explorer
// process runs at medium integrity or lower.
bool IsUACOn();
// The decision behind IsUACOn: the own token's elevation type (none when it
// cannot be read) and the integrity levels of the explorer processes
// (kUnknownIntegrity for one whose label cannot be read).
bool IsUACOnFromFacts(std::optional<DWORD> own_elevation_type,
                      const std::vector<uint32_t>& explorer_integrity_levels);

// A system-scope updater needs an administrator; a user-scope one must not
// run as an administrator that UAC could give an unelevated token.
bool IsUserIncompatibleWithScope(UpdaterScope scope);

// Whether the caller of the current COM call is an administrator; without
// an incoming call, whether this process is.
HResultOr<bool> IsCOMCallerAdmin();

// The COM call context's view of the process that made the call. mingw-w64
// and Wine declare neither the interface nor its id: the id is a build
// setting (see `CallingProcessInfoIid`).
struct ICallingProcessInfo : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE
  OpenCallerProcessHandle(DWORD desired_access, HANDLE* process) = 0;
};

// The interface id of `ICallingProcessInfo` the build names, or none when it
// names none.
std::optional<IID> CallingProcessInfoIid();

// Logs at verbose level 2, after `operation`, the process id and command
// line of the caller of the COM call this thread serves, or why they cannot
// be had. Logs nothing when the build names no id for the interface. Never
// fails its caller.
void LogComCallerProcess(std::string_view operation);
// The part of `LogComCallerProcess` after asking the call context:
// `query_result` is the query's HRESULT and `info` what it gave (null when
// it failed).
void LogCallerProcessInfo(std::string_view operation, HRESULT query_result,
                          ICallingProcessInfo* info);

// The start-up log's line on the user's elevation.
std::string DescribeUacState();

struct ShellLaunchOptions {
  // Empty for the default verb.
  std::wstring verb;
  // Empty for the current folder.
  std::wstring start_folder;
  bool hide = false;
};

// Starts `program` through the desktop shell, which runs as the logged-on
// user unelevated. The calling thread must have COM initialised. Nobody
// waits for the program.
HRESULT ShellExecuteUnelevated(const std::wstring& program,
                               const std::wstring& parameters,
                               const ShellLaunchOptions& options);

// Runs `command_line` unelevated: through the shell for an elevated
// administrator with UAC on, else as a child process. The command line
// comes from an app's registration: E_INVALIDARG when it is empty or its
// first argument is not an absolute path, so that it can only run the
// program it names.
HRESULT RunDeElevatedCommandLine(const std::wstring& command_line);

// Whether the session is in the active state; false without an id.
bool IsSessionActive(std::optional<DWORD> session_id);
// The console session when active, else the first active session.
std::optional<DWORD> GetActiveSessionId();
// The first EXPLORER.EXE of the active session.
std::optional<DWORD> GetExplorerPidInActiveSession();
// The token of the active session's shell, for impersonating its user.
std::optional<base::win::SecurityToken> GetLoggedOnUserToken();

// The command line of process `pid` (not 0), at most 2048 UTF-16 units.
HResultOr<std::wstring> GetProcessCommandLine(DWORD pid);

// `sddl` (empty for an empty DACL) with an entry granting `access_mask` to
// the effective token's user merged in; none on any failure.
std::optional<std::wstring> AddUserAceToSddl(const std::wstring& sddl,
                                             uint32_t access_mask,
                                             uint32_t inheritance);

}  // namespace updater

#endif  // UPDATER_UTIL_WIN_UTIL_H_
