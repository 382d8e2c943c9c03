/*
 * Answers who the process runs as and on whose behalf, and starts programs or reads other
 * processes for that purpose. The admin, scope, COM-caller fallback, state description and
 * de-elevated launch decisions read their facts through GetSecurityQueries, and
 * SystemSecurityQueries supplies the real ones from IsUserAnAdmin and IsUACOn. The lookups are
 * chained: the active session finds an explorer, and that explorer gives the logged-on user's
 * token. LogComCallerProcess asks the COM call context and hands the answer to
 * LogCallerProcessInfo, which reads the caller's command line through GetProcessCommandLine.
 */
#include "updater/util/win_util.h"

#include <windows.h>

#include <objidl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winternl.h>
#include <wrl/client.h>
#include <wtsapi32.h>

#include <algorithm>
#include <cstring>

#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/process/process_iterator.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"
#include "base/win/desktop_shell.h"
#include "base/win/security_descriptor.h"
#include "base/win/win_util.h"

namespace updater {
namespace {

// Wraps the shell call in the plain function-pointer signature that SecurityQueries needs.
bool SystemIsUserAdmin() { return ::IsUserAnAdmin(); }

std::string HexHResult(HRESULT hr) {
  char text[16];
  // %#lx adds a 0x prefix, so E_ACCESSDENIED prints as 0x80070005. The 16 chars hold those 10 plus
  // the terminator.
  std::snprintf(text, sizeof(text), "%#lx", static_cast<unsigned long>(hr));
  return text;
}

// Only explorers this process can open and whose token it can read are counted. The rest are
// skipped, so the list may be shorter than the number of explorers, or empty.
std::vector<uint32_t> ExplorerIntegrityLevels() {
  std::vector<uint32_t> levels;
  base::NamedProcessIterator explorers(L"EXPLORER.EXE");
  while (const PROCESSENTRY32W* entry = explorers.NextMatchingEntry()) {
    base::Process process = base::Process::OpenById(entry->th32ProcessID,
                                                    PROCESS_QUERY_INFORMATION);
    if (!process.HasValidHandle()) continue;
    std::optional<base::win::SecurityToken> token =
        base::win::SecurityToken::FromProcess(
            process.GetHandle(), /*impersonation=*/false, TOKEN_QUERY_SOURCE);
    if (!token) continue;
    levels.push_back(token->IntegrityLevel());
  }
  return levels;
}

// Frees what the session functions return.
struct WtsMemory {
  // Frees only when a session call filled data, so an early failure leaves nothing to free.
  ~WtsMemory() {
    if (data) ::WTSFreeMemory(data);
  }
  void* data = nullptr;
};

// The documented x64 layout of the process environment block and its
// parameters.
constexpr size_t kPebParametersOffset = 0x20;
// One read copies this many bytes of the parameters block. It must reach past the command-line
// field: 0x70 plus its 16 bytes is 0x80, which is 128.
constexpr size_t kParametersSize = 128;
constexpr size_t kCommandLineOffset = 0x70;
// Caps the command-line read at 4096 bytes, which is 2048 UTF-16 units, whatever length the other
// process records.
constexpr size_t kMaxCommandLineBytes = 4096;

// Returns false when ReadProcessMemory fails. *read is written only on success.
bool ReadRemote(HANDLE process, uint64_t address, void* buffer, size_t size,
                SIZE_T* read = nullptr) {
  SIZE_T bytes_read = 0;
  if (!::ReadProcessMemory(process, reinterpret_cast<const void*>(address),
                           buffer, size, &bytes_read)) {
    return false;
  }
  if (read) *read = bytes_read;
  return true;
}

}  // namespace

const SecurityQueries& SystemSecurityQueries() {
  // Static constexpr, so every caller gets the same object for the life of the process.
  static constexpr SecurityQueries kSystemQueries = {&SystemIsUserAdmin,
                                                     &IsUACOn};
  return kSystemQueries;
}

HRESULT HResultFromLastError() {
  const DWORD error = ::GetLastError();
  // With no error recorded, E_FAIL keeps a failure from reading as S_OK.
  if (error == 0) return E_FAIL;
  // A value that is already negative as an HRESULT, such as E_INVALIDARG stored as the last error,
  // passes through unchanged.
  if (static_cast<HRESULT>(error) < 0) return static_cast<HRESULT>(error);
  // Otherwise the low 16 bits go into the Win32 facility with the failure bit set, so
  // ERROR_ACCESS_DENIED (5) becomes 0x80070005.
  return static_cast<HRESULT>(0x80070000u | (error & 0xFFFF));
}

std::optional<std::vector<std::wstring>> CommandLineToArgv(
    const std::wstring& command_line) {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(command_line.c_str(), &count);
  // A null array or a count below 1 gives no value. The array is freed in both cases because
  // CommandLineToArgvW allocates it with LocalAlloc.
  if (!argv || count < 1) {
    LOG(ERROR) << "CommandLineToArgv"
               << "!argv || num_args < 1: " << count;
    if (argv) ::LocalFree(argv);
    return std::nullopt;
  }
  // Copies the strings before freeing the array they point into.
  std::vector<std::wstring> args(argv, argv + count);
  ::LocalFree(argv);
  return args;
}

bool IsUserAdmin() { return GetSecurityQueries().is_user_admin(); }

bool IsUACOnFromFacts(std::optional<DWORD> own_elevation_type,
                      const std::vector<uint32_t>& explorer_integrity_levels) {
  // A split elevation type (full or limited) means UAC made a token pair, and that settles the
  // answer without looking at any explorer.
  if (own_elevation_type &&
      base::win::SecurityToken::IsSplitElevationType(*own_elevation_type)) {
    return true;
  }
  // Otherwise any explorer at medium integrity or below means UAC is on. kUnknownIntegrity is
  // skipped, so an unreadable label never counts: {high, unknown} gives false and {high, medium}
  // gives true.
  return std::any_of(
      explorer_integrity_levels.begin(), explorer_integrity_levels.end(),
      [](uint32_t level) {
        return level != base::win::SecurityToken::kUnknownIntegrity &&
               level <= base::win::SecurityToken::kMediumIntegrity;
      });
}

bool IsUACOn() {
  std::optional<DWORD> elevation_type;
  if (std::optional<base::win::SecurityToken> token =
          base::win::SecurityToken::FromCurrentProcess()) {
    // If GetTokenInformation fails, elevation_type stays empty rather than taking this default.
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    DWORD size = 0;
    if (::GetTokenInformation(token->get(), TokenElevationType, &type,
                              sizeof(type), &size)) {
      elevation_type = static_cast<DWORD>(type);
    }
  }
  // The explorer walk is needed only when the own token does not tell.
  if (IsUACOnFromFacts(elevation_type, {})) return true;
  return IsUACOnFromFacts(elevation_type, ExplorerIntegrityLevels());
}

bool IsUserIncompatibleWithScope(UpdaterScope scope) {
  const SecurityQueries& queries = GetSecurityQueries();
  // System scope only needs an administrator; the UAC state plays no part.
  if (scope == UpdaterScope::kSystem) return !queries.is_user_admin();
  // User scope is refused only to an administrator with UAC on. An administrator with UAC off is
  // compatible.
  return queries.is_user_admin() && queries.is_uac_on();
}

HResultOr<bool> IsCOMCallerAdmin() {
  Microsoft::WRL::ComPtr<IServerSecurity> security;
  HRESULT hr = ::CoGetCallContext(IID_PPV_ARGS(&security));
  if (SUCCEEDED(hr)) {
    // Aborts if the thread is already impersonating, so the guard below only ever undoes the
    // impersonation begun here.
    CHECK(!security->IsImpersonating());
    hr = security->ImpersonateClient();
    // Dropping the pointer on failure leaves no object to revert.
    if (FAILED(hr)) security.Reset();
  }
  if (FAILED(hr)) {
    // RPC_E_CALL_COMPLETE means there is no incoming call, so the answer is about this process
    // through the security queries. Any other error goes back to the caller.
    if (hr == RPC_E_CALL_COMPLETE) return GetSecurityQueries().is_user_admin();
    return hr;
  }
  // Reverts the impersonation on every return path below, and aborts if reverting fails.
  struct Revert {
    ~Revert() { CHECK(SUCCEEDED(security->RevertToSelf())); }
    IServerSecurity* security;
  } revert{security.Get()};

  std::optional<base::win::SecurityToken> token =
      base::win::SecurityToken::FromCurrentThread(
          /*open_as_self=*/true, TOKEN_QUERY | TOKEN_DUPLICATE);
  if (!token) {
    const HRESULT error = HResultFromLastError();
    LOG(ERROR) << "AccessToken::FromCurrentThread failed: "
               << HexHResult(error);
    return error;
  }
  // The answer is whether the impersonated client's token is a member of the built-in
  // Administrators group.
  return token->IsMember(base::win::WellKnownSidKind::kBuiltinAdministrators);
}

std::string DescribeUacState() {
  const SecurityQueries& queries = GetSecurityQueries();
  // Both facts are read once, so IsElevatedWithUACOn always agrees with the IsUserAdmin and
  // IsUACOn printed beside it. std::to_string prints the bools as 1 or 0.
  const bool is_admin = queries.is_user_admin();
  const bool uac_on = queries.is_uac_on();
  std::string text = "IsUserAdmin: " + std::to_string(is_admin) + ", ";
  if (std::optional<base::win::SecurityToken> token =
          base::win::SecurityToken::FromCurrentProcess()) {
    // This part appears only when the process token opens. It is 1 for the unelevated half of a
    // split token.
    text += "IsUserNonElevatedAdmin: " +
            std::to_string(token->IsSplitToken() && !token->IsElevated()) +
            ", ";
  }
  text += "IsUACOn: " + std::to_string(uac_on) +
          ", IsElevatedWithUACOn: " + std::to_string(is_admin && uac_on) +
          ", LUA: " + std::to_string(base::win::IsUacEnabled());
  return text;
}

HRESULT ShellExecuteUnelevated(const std::wstring& program,
                               const std::wstring& parameters,
                               const ShellLaunchOptions& options) {
  base::win::DesktopShellLaunchOptions shell_options;
  shell_options.verb = options.verb;
  shell_options.start_folder = options.start_folder;
  shell_options.hidden = options.hide;
  // The options are passed through field by field, and the shell call's HRESULT is returned as is.
  return base::win::RunThroughDesktopShell(base::FilePath(program), parameters,
                                           shell_options);
}

HRESULT RunDeElevatedCommandLine(const std::wstring& command_line) {
  // CommandLineToArgvW answers an empty text with this program's own path.
  if (command_line.find_first_not_of(L" \t") == std::wstring::npos) {
    return E_INVALIDARG;
  }
  std::optional<std::vector<std::wstring>> args =
      CommandLineToArgv(command_line);
  // Fails only when CommandLineToArgv returns no arguments.
  if (!args) return E_INVALIDARG;
  // An unquoted or relative program could resolve to another file (the
  // search path, "C:\Program.exe" for "C:\Program Files\x.exe").
  const base::FilePath program((*args)[0]);
  if (!program.IsAbsolute()) return E_INVALIDARG;
  // The remaining arguments are quoted one by one and joined with single spaces, so "a b" stays a
  // single argument in the rebuilt text.
  std::wstring parameters;
  for (size_t i = 1; i < args->size(); ++i) {
    if (i > 1) parameters += L' ';
    parameters += base::QuoteArgumentForCommandLine((*args)[i]);
  }

  const SecurityQueries& queries = GetSecurityQueries();
  // Only an elevated administrator with UAC on needs the shell to shed elevation. The program's
  // own folder becomes its start folder.
  if (queries.is_user_admin() && queries.is_uac_on()) {
    ShellLaunchOptions options;
    options.start_folder = program.DirName().value();
    return ShellExecuteUnelevated(program.value(), parameters, options);
  }
  std::wstring text = base::QuoteArgumentForCommandLine(program.value());
  if (!parameters.empty()) text += L" " + parameters;
  base::Process process =
      base::LaunchProcess(text, base::ProcessLaunchOptions());
  // S_OK only means that the process started; nothing waits for it.
  return process.HasValidHandle() ? S_OK : HResultFromLastError();
}

bool IsSessionActive(std::optional<DWORD> session_id) {
  if (!session_id) return false;
  WtsMemory buffer;
  DWORD size = 0;
  if (!::WTSQuerySessionInformationW(
          WTS_CURRENT_SERVER_HANDLE, *session_id, WTSConnectState,
          reinterpret_cast<LPWSTR*>(&buffer.data), &size)) {
    return false;
  }
  // WTSConnectState comes back as a single 32-bit state value, and any other size aborts.
  CHECK(size == sizeof(int32_t));
  return *static_cast<int32_t*>(buffer.data) == WTSActive;
}

std::optional<DWORD> GetActiveSessionId() {
  const DWORD console = ::WTSGetActiveConsoleSessionId();
  // 0xFFFFFFFF is what WTSGetActiveConsoleSessionId gives when no session is attached to the
  // console. An active console session wins; otherwise the first active session in enumeration
  // order is used.
  if (console != 0xFFFFFFFF && IsSessionActive(console)) return console;
  WtsMemory buffer;
  DWORD count = 0;
  if (!::WTSEnumerateSessionsW(
          WTS_CURRENT_SERVER_HANDLE, 0, 1,
          reinterpret_cast<WTS_SESSION_INFOW**>(&buffer.data), &count)) {
    return std::nullopt;
  }
  const auto* sessions = static_cast<const WTS_SESSION_INFOW*>(buffer.data);
  for (DWORD i = 0; i < count; ++i) {
    if (sessions[i].State == WTSActive) return sessions[i].SessionId;
  }
  return std::nullopt;
}

std::optional<DWORD> GetExplorerPidInActiveSession() {
  const std::optional<DWORD> session = GetActiveSessionId();
  if (!session) return std::nullopt;
  base::NamedProcessIterator explorers(L"EXPLORER.EXE");
  while (const PROCESSENTRY32W* entry = explorers.NextMatchingEntry()) {
    DWORD process_session = 0;
    // An entry whose session cannot be read is skipped, and the first explorer in the session
    // wins.
    if (::ProcessIdToSessionId(entry->th32ProcessID, &process_session) &&
        process_session == *session) {
      return entry->th32ProcessID;
    }
  }
  return std::nullopt;
}

std::optional<base::win::SecurityToken> GetLoggedOnUserToken() {
  const std::optional<DWORD> pid = GetExplorerPidInActiveSession();
  if (!pid) return std::nullopt;
  base::Process process =
      base::Process::OpenById(*pid, PROCESS_QUERY_INFORMATION);
  if (!process.HasValidHandle()) return std::nullopt;
  // The token is opened for assign-primary, duplicate and impersonate access, as the callers' use
  // of the user's token needs.
  return base::win::SecurityToken::FromProcess(
      process.GetHandle(), /*impersonation=*/false,
      TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE);
}

std::optional<IID> CallingProcessInfoIid() {
  const std::wstring_view text = NORV_CALLING_PROCESS_INFO_IID;
  // An empty build setting turns logging off instead of being an error.
  if (text.empty()) return std::nullopt;
  IID iid;
  // A non-empty id that does not parse aborts the process.
  CHECK(SUCCEEDED(::IIDFromString(std::wstring(text).c_str(), &iid)))
      << "the build names an interface id that does not parse";
  return iid;
}

void LogComCallerProcess(std::string_view operation) {
  // Parsed once per process, on first use.
  static const std::optional<IID> iid = CallingProcessInfoIid();
  if (!iid) return;
  Microsoft::WRL::ComPtr<ICallingProcessInfo> info;
  const HRESULT hr =
      ::CoGetCallContext(*iid, reinterpret_cast<void**>(info.GetAddressOf()));
  // On failure info is passed as null, so LogCallerProcessInfo logs the query's HRESULT.
  LogCallerProcessInfo(operation, hr, SUCCEEDED(hr) ? info.Get() : nullptr);
}

void LogCallerProcessInfo(std::string_view operation, HRESULT query_result,
                          ICallingProcessInfo* info) {
  if (FAILED(query_result) || !info) {
    VLOG(2) << operation << ": Unable to get ICallingProcessInfo interface: "
            << HexHResult(query_result);
    return;
  }
  HANDLE raw = nullptr;
  const HRESULT hr =
      info->OpenCallerProcessHandle(PROCESS_QUERY_LIMITED_INFORMATION, &raw);
  if (FAILED(hr)) {
    VLOG(2) << operation
            << ": ICallingProcessInfo::OpenCallerProcessHandle failed: "
            << HexHResult(hr);
    return;
  }
  if (!raw || raw == INVALID_HANDLE_VALUE) {
    VLOG(2) << operation
            << ": ICallingProcessInfo::OpenCallerProcessHandle returned an "
               "invalid handle";
    return;
  }
  // The Process object takes the handle and closes it on return.
  const base::Process caller(raw);
  const DWORD pid = ::GetProcessId(caller.GetHandle());
  std::wstring command_line;
  // GetProcessId gives 0 on failure, and GetProcessCommandLine requires a non-zero pid. In that
  // case, and when reading fails, the line is still logged with an empty command line.
  if (pid != 0) {
    HResultOr<std::wstring> text = GetProcessCommandLine(pid);
    if (auto* value = std::get_if<std::wstring>(&text))
      command_line = std::move(*value);
  }
  VLOG(2) << operation << ": COM client for this COM server has PID: " << pid
          << ", and has command line: " << base::WideToUtf8(command_line);
}

HResultOr<std::wstring> GetProcessCommandLine(DWORD pid) {
  CHECK(pid != 0);
  base::Process process =
      base::Process::OpenById(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (!process.HasValidHandle()) return HResultFromLastError();

  using QueryFunction =
      NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  // NtQueryInformationProcess is looked up at run time from ntdll.
  const auto query =
      reinterpret_cast<QueryFunction>(reinterpret_cast<void*>(::GetProcAddress(
          ::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  PROCESS_BASIC_INFORMATION info = {};
  // A negative NTSTATUS, a missing function or a null PEB address all give E_FAIL instead of a
  // last-error code.
  if (!query ||
      query(process.GetHandle(), ProcessBasicInformation, &info, sizeof(info),
            nullptr) < 0 ||
      !info.PebBaseAddress) {
    return E_FAIL;
  }
  uint64_t parameters_address = 0;
  uint8_t parameters[kParametersSize];
  // Two reads: first the pointer to the parameters block stored at PEB+0x20, then the first 128
  // bytes of that block.
  if (!ReadRemote(process.GetHandle(),
                  reinterpret_cast<uint64_t>(info.PebBaseAddress) +
                      kPebParametersOffset,
                  &parameters_address, sizeof(parameters_address)) ||
      !ReadRemote(process.GetHandle(), parameters_address, parameters,
                  sizeof(parameters))) {
    return HResultFromLastError();
  }
  uint16_t maximum_length = 0;
  uint64_t buffer_address = 0;
  // The command line is a UNICODE_STRING at offset 0x70, with MaximumLength at +2 and the Buffer
  // pointer at +8.
  std::memcpy(&maximum_length, parameters + kCommandLineOffset + 2,
              sizeof(maximum_length));
  std::memcpy(&buffer_address, parameters + kCommandLineOffset + 8,
              sizeof(buffer_address));
  // Units allocated are min(MaximumLength, 4096) divided by 2, so a 300-byte maximum gives 150
  // units.
  std::vector<wchar_t> text(
      std::min<size_t>(maximum_length, kMaxCommandLineBytes) / sizeof(wchar_t));
  SIZE_T read = 0;
  if (!ReadRemote(process.GetHandle(), buffer_address, text.data(),
                  text.size() * sizeof(wchar_t), &read)) {
    return HResultFromLastError();
  }
  // Only the units actually read are kept, and one trailing null is dropped.
  std::wstring result(text.data(), read / sizeof(wchar_t));
  if (!result.empty() && result.back() == L'\0') result.pop_back();
  return result;
}

std::optional<std::wstring> AddUserAceToSddl(const std::wstring& sddl,
                                             uint32_t access_mask,
                                             uint32_t inheritance) {
  std::optional<base::win::SecurityToken> token =
      base::win::SecurityToken::FromEffective();
  if (!token) {
    VLOG(2) << "Failed to get effective token: " << ::GetLastError();
    return std::nullopt;
  }
  std::optional<base::win::SecurityDescriptor> descriptor =
      base::win::SecurityDescriptor::FromSddl(sddl.empty() ? L"D:" : sddl);
  if (!descriptor) return std::nullopt;
  if (!descriptor->SetDaclEntryForTokenUser(
          *token, base::win::AclEntryMode::kGrant, access_mask, inheritance)) {
    VLOG(2) << "Failed to add ACE: " << ::GetLastError();
    return std::nullopt;
  }
  // The DACL is always written out, while owner, group and SACL are written only when the input
  // had them, so O:BA survives.
  SECURITY_INFORMATION parts = DACL_SECURITY_INFORMATION;
  if (descriptor->owner()) parts |= OWNER_SECURITY_INFORMATION;
  if (descriptor->group()) parts |= GROUP_SECURITY_INFORMATION;
  if (descriptor->sacl()) parts |= SACL_SECURITY_INFORMATION;
  return descriptor->ToSddl(parts);
}

}  // namespace updater
