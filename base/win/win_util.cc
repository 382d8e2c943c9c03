/*
 * Answers questions about the machine and the process: domain, device-management and Azure AD
 * membership, UAC, and whether win32k calls are allowed. It also holds small Windows helpers for
 * DPI awareness, user32 lookups, bounded wide-string formatting, GUID text and NT object queries.
 * Most answers are computed once into function-local statics, so the first caller pays for any
 * library load or query, and later callers on any thread read the cached value. Optional system
 * exports are found at run time through system libraries or ntdll rather than imported, and the
 * enterprise predicates join the cached checks with short-circuit ||.
 */
#include "base/win/win_util.h"

#include <cstdio>
#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/files/file_path.h"
#include "base/location.h"
#include "base/metrics/histogram_functions.h"
#include "base/native_library.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_restrictions.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "base/win/windows_version.h"

namespace base::win {
namespace {

constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007A);
constexpr LONG kStatusInvalidHandle = static_cast<LONG>(0xC0000008);
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr ULONG kObjectTypeInformation = 2;
constexpr ULONG kTypeInformationBufferSize = 168;
constexpr DWORD kOsDomainMember = 28;

// Null when the library cannot be pinned or lacks the export, so callers must test the pointer
// before calling it.
void* SystemLibraryFunction(const wchar_t* library, const char* name) {
  HMODULE module = PinSystemLibrary(library, nullptr);
  return module ? reinterpret_cast<void*>(::GetProcAddress(module, name))
                : nullptr;
}

bool QueryDomainMembership() {
  // shlwapi's IsOS is looked up: the base library does not import shlwapi.
  using IsOsFunction = BOOL(WINAPI*)(DWORD);
  auto is_os = reinterpret_cast<IsOsFunction>(
      SystemLibraryFunction(L"shlwapi.dll", "IsOS"));
  // A missing IsOS export counts as not a member.
  return is_os && is_os(kOsDomainMember);
}

bool QueryMdmRegistration() {
  static bool library_loaded = false;
  ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, &library_loaded);
  LoadedLibrary library =
      LoadedLibrary::FromPath(FilePath(L"MDMRegistration.dll"));
  using IsRegisteredFunction = HRESULT(WINAPI*)(BOOL*, DWORD, wchar_t*);
  auto is_registered = reinterpret_cast<IsRegisteredFunction>(
      library.GetFunctionPointer("IsDeviceRegisteredWithManagement"));
  // Without the DLL or its export, the device counts as unregistered.
  if (!is_registered) return false;
  BOOL registered = FALSE;
  // Registered only when the call succeeds and sets the flag; a failing HRESULT gives false
  // whatever the flag holds.
  return SUCCEEDED(is_registered(&registered, 0, nullptr)) && registered;
}

bool QueryAzureAdJoin() {
  // Timing starts before the library load, so the sample includes it.
  const TimeTicks start = TimeTicksNow();
  static bool library_loaded = false;
  ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, &library_loaded);
  LoadedLibrary library =
      LoadedLibrary::FromHandle(LoadSystemLibrary(L"netapi32.dll", nullptr));
  using GetJoinFunction = HRESULT(WINAPI*)(const wchar_t*, void**);
  using FreeJoinFunction = void(WINAPI*)(void*);
  auto get_join = reinterpret_cast<GetJoinFunction>(
      library.GetFunctionPointer("NetGetAadJoinInformation"));
  // This early return records no timing sample.
  if (!get_join) return false;
  auto free_join = reinterpret_cast<FreeJoinFunction>(
      library.GetFunctionPointer("NetFreeAadJoinInformation"));
  void* info = nullptr;
  const HRESULT hr = get_join(nullptr, &info);
  // Joined needs both a successful HRESULT and a non-null record; the record is freed whenever one
  // came back and the free export exists.
  const bool joined = SUCCEEDED(hr) && info;
  if (info && free_join) free_join(info);
  // Samples fall into 50 buckets between 1 ms and 10 s.
  RecordCustomTimesSample(
      "EnterpriseCheck.AzureADJoinStatusCheckTime", TimeTicksNow() - start,
      TimeDelta::FromMilliseconds(1), TimeDelta::FromSeconds(10), 50);
  return joined;
}

bool QueryWin32kAllowed() {
  PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY policy = {};
  // If the policy cannot be read, win32k is assumed allowed; otherwise a set low bit in Flags
  // means not allowed.
  if (!::GetProcessMitigationPolicy(::GetCurrentProcess(),
                                    ProcessSystemCallDisablePolicy, &policy,
                                    sizeof(policy))) {
    return true;
  }
  return (policy.Flags & 1) == 0;
}

}  // namespace

namespace internal {

bool ReadUacEnabled(HKEY root, const wchar_t* path) {
  // The registry read may block; this scope permits it on threads that otherwise forbid blocking.
  ScopedAllowBlocking allow_blocking(FROM_HERE);
  RegistryKey key(root, path, KEY_READ);
  DWORD enable_lua = 0;
  // An unopened key or an absent value reads as UAC on; only an explicit 0 turns it off.
  if (key.ReadValueDW(L"EnableLUA", &enable_lua) != ERROR_SUCCESS) return true;
  return enable_lua != 0;
}

}  // namespace internal

bool AreWin32kCallsAllowed() {
  // The function-local static runs the query once, thread-safely, on the first call.
  static const bool allowed = QueryWin32kAllowed();
  return allowed;
}

bool IsUacEnabled() {
  return internal::ReadUacEnabled(
      HKEY_LOCAL_MACHINE,
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System");
}

bool IsDomainMember() {
  static const bool member = QueryDomainMembership();
  return member;
}

bool IsMdmRegistered() {
  // The edition is tested before the static, so on a home edition the MDM library is never loaded.
  if (WindowsVersionInfo::Instance().edition() == WindowsEdition::kHome)
    return false;
  static const bool registered = QueryMdmRegistration();
  return registered;
}

bool IsAzureAdJoined() {
  static const bool joined = QueryAzureAdJoin();
  return joined;
}

bool IsDomainOrMdmManaged() { return IsDomainMember() || IsMdmRegistered(); }

bool IsDomainOrAzureAdJoined() { return IsDomainMember() || IsAzureAdJoined(); }

bool IsEnterpriseManagedDevice() {
  // IsDomainMember may run in both halves, but its answer is cached, so only the first evaluation
  // queries the system.
  return IsDomainOrMdmManaged() || IsDomainOrAzureAdJoined();
}

void OptIntoPerMonitorDpi() {
  // Without win32k, no DPI interface is touched.
  if (!AreWin32kCallsAllowed()) return;

  using SetContextFunction = BOOL(WINAPI*)(HANDLE);
  // Both lookups are cached statics, so a missing export is searched for only once per process.
  static const auto set_context = reinterpret_cast<SetContextFunction>(
      LookUpUser32Function("SetProcessDpiAwarenessContext"));
  // The context API is used when it exists and accepts the value; otherwise control falls through
  // to shcore.
  if (set_context &&
      set_context(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)))) {
    return;
  }

  // Windows 8.1 has only the per-monitor awareness of shcore.
  using SetAwarenessFunction = HRESULT(WINAPI*)(int);
  static const auto set_awareness = reinterpret_cast<SetAwarenessFunction>(
      SystemLibraryFunction(L"shcore.dll", "SetProcessDpiAwareness"));
  // A missing export or any result other than S_OK leaves the process as it was.
  if (!set_awareness ||
      set_awareness(/*PROCESS_PER_MONITOR_DPI_AWARE=*/2) != S_OK) {
    return;
  }
  ::SetProcessDPIAware();
}

void* LookUpUser32Function(const char* name, DWORD* load_error) {
  struct Pin {
    HMODULE module;
    DWORD error;
  };
  // The load and its error are captured once, so every later call after a failed load reports the
  // same stored error.
  static const Pin pin = [] {
    Pin result = {nullptr, ERROR_SUCCESS};
    result.module = PinSystemLibrary(L"user32.dll", &result.error);
    return result;
  }();
  if (!pin.module) {
    if (load_error) *load_error = pin.error;
    return nullptr;
  }
  return reinterpret_cast<void*>(::GetProcAddress(pin.module, name));
}

HRESULT FormatWideStringSafeV(wchar_t* buffer, size_t capacity,
                              const wchar_t* format, va_list arguments) {
  // Zero capacity returns before any write, because there is no room even for a terminator.
  if (capacity == 0) return E_INVALIDARG;
  if (capacity >= 0x80000000u) {
    buffer[0] = L'\0';
    return E_INVALIDARG;
  }
  // One slot is held back so the terminator always fits. For the GUID's 39-slot buffer, limit is
  // 38; the 38 characters written give written == limit, which is S_OK.
  const size_t limit = capacity - 1;
  const int written = ::_vsnwprintf(buffer, limit, format, arguments);
  // _vsnwprintf leaves no terminator when the output fills or exceeds the count, so the last slot
  // is set unconditionally.
  buffer[limit] = L'\0';
  // A negative count means the output was cut at limit; the truncated, terminated text stays in
  // buffer.
  if (written < 0 || static_cast<size_t>(written) > limit)
    return kInsufficientBuffer;
  return S_OK;
}

HRESULT FormatWideStringSafe(wchar_t* buffer, size_t capacity,
                             const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const HRESULT hr = FormatWideStringSafeV(buffer, capacity, format, arguments);
  va_end(arguments);
  return hr;
}

std::wstring GuidToWideString(const GUID& guid) {
  // 38 characters plus the terminator; a shorter buffer would fail the CHECK below.
  wchar_t text[39];
  const HRESULT hr = FormatWideStringSafe(
      text, std::size(text),
      L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
      guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
      guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
      guid.Data4[7]);
  CHECK(SUCCEEDED(hr));
  return text;
}

std::variant<std::wstring, LONG> GetObjectTypeName(HANDLE handle) {
  const auto low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  // Null and handles whose low 32 bits are 0xFFFFFFF4 or above are refused without calling into
  // ntdll.
  if (!handle || low >= 0xFFFFFFF4u) return kStatusInvalidHandle;

  using NtQueryObjectFunction =
      LONG(NTAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  static const auto query_object =
      reinterpret_cast<NtQueryObjectFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  // The export is looked up once; if it were missing, this would crash rather than return a
  // status.
  CHECK(query_object);

  // UNICODE_STRING first, then the rest of the type record; the name
  // follows in the same buffer. Aligned for the pointer inside.
  alignas(8) uint8_t buffer[kTypeInformationBufferSize] = {};
  ULONG needed = 0;
  const LONG status = query_object(handle, kObjectTypeInformation, buffer,
                                   sizeof(buffer), &needed);
  // NTSTATUS values are negative on failure. Only a length mismatch is reported, with the size
  // ntdll asked for in a crash key and a dump given a one-day interval; every failure status is
  // still returned.
  if (status < 0) {
    if (status == kStatusInfoLengthMismatch) {
      static debug::CrashKey* const key = debug::AllocateCrashKey(
          "NtQueryObject-type_info_length", debug::CrashKeySize::Size32);
      debug::ScopedCrashKey scoped(key, std::to_string(needed));
      debug::DumpWithoutCrashing(FROM_HERE, TimeDelta::FromDays(1));
    }
    return status;
  }
  struct CountedString {
    USHORT length;
    USHORT maximum_length;
    const wchar_t* text;
  };
  const auto* name = reinterpret_cast<const CountedString*>(buffer);
  // A null text pointer yields an empty name rather than a status.
  if (!name->text) return std::wstring();
  // length counts bytes, not characters: 8 bytes give the four characters of "File".
  return std::wstring(name->text, name->length / sizeof(wchar_t));
}

LONG ReadLastNtStatus() {
  using RtlGetLastNtStatusFunction = LONG(NTAPI*)();
  static const auto get_status = reinterpret_cast<RtlGetLastNtStatusFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"),
                                               "RtlGetLastNtStatus")));
  // Crashes if ntdll lacks the export instead of returning a made-up status.
  CHECK(get_status);
  return get_status();
}

}  // namespace base::win
