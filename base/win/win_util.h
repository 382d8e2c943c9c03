#ifndef BASE_WIN_WIN_UTIL_H_
#define BASE_WIN_WIN_UTIL_H_

// One-question facts about the machine and the process, and a few small
// Windows helpers. Facts marked "cached" are computed by the first caller
// and kept for the life of the process; any thread may ask.

#include <windows.h>

#include <cstdarg>
#include <string>
#include <variant>

namespace base::win {

// False only when the process's mitigation policy forbids calls into the
// user-interface library (win32k). Cached.
bool AreWin32kCallsAllowed();

// True unless "EnableLUA" under the system policies reads as 0: an absent
// or unreadable value means UAC is on. Reads the registry on every call.
bool IsUacEnabled();

// Membership of an Active Directory domain. Cached.
bool IsDomainMember();
// Registration with a device-management service; always false on a home
// edition. Cached otherwise.
bool IsMdmRegistered();
// Joined to Azure Active Directory. Cached.
bool IsAzureAdJoined();
// Each of these stops at the first true answer, so later checks (and the
// libraries they load) are skipped.
bool IsDomainOrMdmManaged();
bool IsDomainOrAzureAdJoined();
bool IsEnterpriseManagedDevice();

// Makes the process aware of per-monitor DPI, with the best interface the
// system has; nothing when win32k calls are not allowed. Call before the
// first window is shown.
void OptIntoPerMonitorDpi();

// The export of user32.dll, which is loaded from the system folder and
// pinned once per process. Null when user32.dll could not be loaded (with
// the load error in `load_error` when given) or lacks the export.
void* LookUpUser32Function(const char* name, DWORD* load_error = nullptr);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, 38 characters.
std::wstring GuidToWideString(const GUID& guid);

// StringCchPrintfW's contract: always terminated when `capacity` > 0;
// E_INVALIDARG for a capacity of 0 or of 2^31 or more,
// STRSAFE_E_INSUFFICIENT_BUFFER with the truncated text when it did not
// fit, else S_OK.
HRESULT FormatWideStringSafe(wchar_t* buffer, size_t capacity,
                             const wchar_t* format, ...);
HRESULT FormatWideStringSafeV(wchar_t* buffer, size_t capacity,
                              const wchar_t* format, va_list arguments);

// The object-type name of `handle` ("File", "Event", "Section"...), or the
// NTSTATUS of the failed query. Pseudo-handles and null answer
// STATUS_INVALID_HANDLE without a query.
std::variant<std::wstring, LONG> GetObjectTypeName(HANDLE handle);

// The calling thread's last NTSTATUS.
LONG ReadLastNtStatus();

namespace internal {

// IsUacEnabled over a chosen key.
bool ReadUacEnabled(HKEY root, const wchar_t* path);

}  // namespace internal

}  // namespace base::win

#endif  // BASE_WIN_WIN_UTIL_H_
