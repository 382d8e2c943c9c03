/*
 * Windows process and system helpers: naming and deleting services, a scoped named shutdown event,
 * and ending processes that run from a folder. They also track an OEM-install window in HKLM,
 * switch on process hardening, log memory and CPU details, compare OS versions and look up error
 * text. Registry access uses registry_util's keys and 32-bit view. The OEM helpers share the
 * OemInstallTime value under the Clients key: SetOemInstallState writes it, IsOemInstalling reads
 * it, and ResetOemInstallState deletes it once the 72-hour window has passed. No state is kept
 * between calls apart from the crash keys, which are allocated once.
 */
#include "updater/util/system_util.h"

#include <windows.h>

#include <objidl.h>
#include <wrl/client.h>

#include <algorithm>
#include <cwchar>
#include <set>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/logging.h"
#include "base/process/process.h"
#include "base/process/process_iterator.h"
#include "base/string_util.h"
#include "base/system/cpu.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "updater/util/named_lock.h"
#include "updater/util/registry_util.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

constexpr wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services";
constexpr wchar_t kShutdownEvent[] = L"{A0C1F415-D2CE-4ddc-9B48-14E56FD55162}";
constexpr wchar_t kImageStateKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";
constexpr wchar_t kOemInstallTime[] = L"OemInstallTime";
// 72 hours in microseconds: 72 × 3600 × 1,000,000.
constexpr base::TimeDelta kOemWindow =
    base::TimeDelta::FromMicroseconds(72LL * 3600 * 1000 * 1000);
constexpr int64_t kMicrosecondsPerMinute = 60LL * 1000 * 1000;

std::wstring RemoveWhitespace(const std::wstring& text) {
  std::wstring result;
  for (wchar_t c : text) {
    // Drops tab, vertical tab, form feed, space, newline and carriage return; an embedded NUL is
    // also dropped, because wcschr matches the set's own terminator.
    if (!std::wcschr(L"\t\v\f \n\r", c)) result += c;
  }
  return result;
}

std::string Hex(uint32_t value) {
  char text[16];
  // "%#x" prefixes 0x for non-zero values, so 5 gives "0x5", while 0 prints as plain "0".
  std::snprintf(text, sizeof(text), "%#x", value);
  return text;
}

// Accepts processes whose program lies below one folder.
class UnderFolderFilter : public base::ProcessEntryFilter {
 public:
  explicit UnderFolderFilter(const base::FilePath& folder) : folder_(folder) {}
  bool Accepts(const PROCESSENTRY32W& entry) const override {
    // Opens each candidate with limited query rights; a process that cannot be opened is rejected
    // rather than failing the scan.
    base::Process process = base::Process::OpenById(
        entry.th32ProcessID, PROCESS_QUERY_LIMITED_INFORMATION);
    if (!process.HasValidHandle()) return false;
    wchar_t path[MAX_PATH];
    DWORD size = MAX_PATH;
    // On success `size` becomes the number of characters written, without the terminator, so the
    // path is built from exactly that many; a path too long for MAX_PATH fails and the process is
    // rejected.
    if (!::QueryFullProcessImageNameW(process.GetHandle(), 0, path, &size)) {
      return false;
    }
    return folder_.IsParentOf(base::FilePath(std::wstring(path, size)));
  }

 private:
  const base::FilePath folder_;
};

}  // namespace

std::wstring GetServiceName(bool is_internal, const base::Version& version) {
  // Joins the prefix, "Service" or "InternalService" and the version, then strips all whitespace,
  // so an internal service at version 1.2.3 ends in "InternalService1.2.3" with no spaces.
  return RemoveWhitespace(std::wstring(L"TarveluneUpdater ") +
                          (is_internal ? L"InternalService" : L"Service") +
                          L" " + base::Utf8ToWide(version.GetString()));
}

void ForEachServiceWithPrefix(
    const std::wstring& service_prefix, const std::wstring& display_prefix,
    base::RepeatingCallback<void(const std::wstring&)> callback) {
  for (base::win::RegistryKeyIterator it(HKEY_LOCAL_MACHINE, kServicesKey,
                                         KEY_WOW64_32KEY);
       it.Valid(); it.Advance()) {
    const std::wstring name = it.Name();
    if (!name.starts_with(service_prefix)) continue;
    // With an empty display prefix, the name prefix alone decides; otherwise the service's
    // DisplayName must also start with display_prefix, and a service without a readable
    // DisplayName is skipped.
    if (display_prefix.empty()) {
      callback.Run(name);
      continue;
    }
    base::win::RegistryKey key(
        HKEY_LOCAL_MACHINE, (std::wstring(kServicesKey) + L"\\" + name).c_str(),
        AddWow6432Flag(KEY_READ));
    std::wstring display_name;
    if (!key.Valid() ||
        key.ReadValue(L"DisplayName", &display_name) != ERROR_SUCCESS) {
      continue;
    }
    const bool matches = display_name.starts_with(display_prefix);
    VLOG(1) << "ForEachServiceWithPrefix"
            << ": " << base::WideToUtf8(name)
            << " matches: " << base::WideToUtf8(service_prefix) << ": "
            << base::WideToUtf8(display_name) << ": " << matches << ": "
            << base::WideToUtf8(display_prefix);
    if (matches) callback.Run(name);
  }
}

bool DeleteService(const std::wstring& service_name) {
  SC_HANDLE manager = ::OpenSCManagerW(
      nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return false;
  bool result = true;
  // A service that cannot be opened leaves `result` true; only a failed delete other than "already
  // marked for deletion" clears it.
  if (SC_HANDLE service =
          ::OpenServiceW(manager, service_name.c_str(), DELETE)) {
    if (!::DeleteService(service) &&
        ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
      result = false;
    }
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
  // The value named after the service under HKLM's update key is removed last, and a failure there
  // returns false whatever happened to the service.
  if (!DeleteRegistryValue(HKEY_LOCAL_MACHINE, kUpdateKey, service_name)) {
    return false;
  }
  VLOG(1) << "DeleteService"
          << ": " << base::WideToUtf8(service_name) << ": " << result;
  return result;
}

ScopedShutdownSignal::ScopedShutdownSignal(base::win::ScopedWinHandle event)
    : event_(std::move(event)) {}

// Resets the manual-reset event when the signal goes away, so waiters that check later see no
// shutdown; a default-constructed signal holds no handle and does nothing.
ScopedShutdownSignal::~ScopedShutdownSignal() {
  if (event_.IsValid()) ::ResetEvent(event_.Get());
}

// Creates or opens the scope's named event, with the scope's security descriptor when there is
// one, and sets it. Because the event is manual-reset it stays signalled for every waiter until
// the returned object is destroyed, so the caller must keep that object alive while shutdown
// should be announced.
ScopedShutdownSignal SignalShutdownEvent(UpdaterScope scope) {
  NamedObjectAttributes attributes;
  GetNamedObjectAttributes(kShutdownEvent, scope, attributes);
  base::win::ScopedWinHandle event(::CreateEventW(
      attributes.descriptor ? &attributes.security_attributes : nullptr,
      /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, attributes.name.c_str()));
  if (!event.IsValid()) {
    VLOG(1) << "SignalShutdownEvent"
            << "Could not create the shutdown event: "
            << Hex(static_cast<uint32_t>(HResultFromLastError()));
    // On failure an empty signal is returned, so its destructor has nothing to reset.
    return ScopedShutdownSignal();
  }
  ::SetEvent(event.Get());
  return ScopedShutdownSignal(std::move(event));
}

void CleanUpProcessesUnderPath(const base::FilePath& folder,
                               base::TimeDelta wait) {
  const UnderFolderFilter filter(folder);
  // Distinct executable names are gathered first because WaitThenTerminateNamedProcesses works per
  // name; the filter is passed again so that only the processes under the folder are ended.
  std::set<std::wstring> names;
  base::ProcessEntryIterator processes(&filter);
  while (const PROCESSENTRY32W* entry = processes.NextMatchingEntry()) {
    names.insert(entry->szExeFile);
  }
  // One deadline is shared by all names: each name waits only for the time left, clamped to zero,
  // so if the first name uses the whole wait the rest are terminated at once.
  const base::TimeTicks deadline = base::TimeTicksNow() + wait;
  for (const std::wstring& name : names) {
    const base::TimeDelta left =
        std::max(deadline - base::TimeTicksNow(), base::TimeDelta());
    // The exit code is all ones, 0xFFFFFFFF.
    base::WaitThenTerminateNamedProcesses(name, left, static_cast<uint32_t>(-1),
                                          &filter);
  }
}

bool IsOemAuditImageState() {
  base::win::RegistryKey key(HKEY_LOCAL_MACHINE, kImageStateKey,
                             KEY_QUERY_VALUE);
  std::wstring state;
  if (!key.Valid() || key.ReadValue(L"ImageState", &state) != ERROR_SUCCESS) {
    return false;
  }
  // Compares case-insensitively against the three listed image states; a missing key or value
  // means none of them.
  const std::string lower = base::ToLowerAscii(base::WideToUtf8(state));
  return lower == "image_state_undeployable" ||
         lower == "image_state_generalize_reseal_to_audit" ||
         lower == "image_state_specialize_reseal_to_audit";
}

bool SetOemInstallState() {
  // Requires both an administrator user and one of those image states; otherwise nothing is
  // written.
  if (!IsUserAdmin() || !IsOemAuditImageState()) return false;
  const base::Time now = base::TimeNow();
  VLOG(1) << "OEM install time set: " << now;
  // Stores whole minutes since the Windows epoch, clamped into the int32 range before the DWORD
  // cast; a time 100 minutes after the epoch is stored as 100.
  const int64_t minutes = std::clamp<int64_t>(
      now.ToDeltaSinceWindowsEpoch().InMicroseconds() / kMicrosecondsPerMinute,
      INT32_MIN, INT32_MAX);
  base::win::RegistryKey key;
  return key.Create(HKEY_LOCAL_MACHINE, kClientsKey,
                    AddWow6432Flag(KEY_SET_VALUE)) == ERROR_SUCCESS &&
         key.WriteValueDW(kOemInstallTime, static_cast<DWORD>(minutes)) ==
             ERROR_SUCCESS;
}

bool ResetOemInstallState() {
  VLOG(1) << "OEM install reset at time: " << base::TimeNow();
  return DeleteRegistryValue(HKEY_LOCAL_MACHINE, kClientsKey, kOemInstallTime);
}

bool IsOemInstalling() {
  base::win::RegistryKey key(HKEY_LOCAL_MACHINE, kClientsKey,
                             AddWow6432Flag(KEY_QUERY_VALUE));
  DWORD minutes = 0;
  if (!key.Valid() ||
      key.ReadValueDW(kOemInstallTime, &minutes) != ERROR_SUCCESS) {
    VLOG(2) << "OemInstallTime not found";
    return false;
  }
  const base::Time now = base::TimeNow();
  // Turns the stored minutes back into a time by multiplying by 60,000,000, so 100 becomes
  // 6,000,000,000 microseconds after the epoch.
  const base::Time oem_time = base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(minutes * kMicrosecondsPerMinute));
  const base::TimeDelta in_oem_mode = now - oem_time;
  const bool installing = in_oem_mode < kOemWindow;
  // A stamp 71 hours old still counts as installing; at 72 hours or more the value is deleted, so
  // later calls return false at the first read.
  if (!installing) ResetOemInstallState();
  VLOG(1) << "now: " << now << ", OEM install time: " << oem_time
          << ", time_in_oem_mode: " << in_oem_mode.InSeconds()
          << ", is_oem_installing: " << installing;
  return installing;
}

bool RestrictDllSearchToSystem32() {
  // Limits the process's default DLL search to the system folder; the Win32 BOOL result becomes
  // the bool returned.
  return ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool EnableProcessHeapMetadataProtection() {
  // Makes heap corruption in the process heap end the process; a failure is logged as an HRESULT
  // and reported as false.
  if (!::HeapSetInformation(::GetProcessHeap(),
                            HeapEnableTerminationOnCorruption, nullptr, 0)) {
    LOG(ERROR) << "EnableProcessHeapMetadataProtection"
               << ": Failed to enable heap metadata protection: "
               << Hex(static_cast<uint32_t>(HResultFromLastError()));
    return false;
  }
  return true;
}

HRESULT SetComFatalExceptionPolicy() {
  Microsoft::WRL::ComPtr<IGlobalOptions> options;
  // A failed creation of the in-process COM global options object is returned as its HRESULT;
  // otherwise COM is told not to handle exceptions in the calls it dispatches.
  HRESULT hr = ::CoCreateInstance(CLSID_GlobalOptions, nullptr,
                                  CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&options));
  if (FAILED(hr)) return hr;
  return options->Set(COMGLB_EXCEPTION_HANDLING, COMGLB_EXCEPTION_DONOT_HANDLE);
}

void CheckCommitHeadroom() {
  // Logs page-file room, available and total, in MiB (shift by 20), and physical memory as whole
  // GiB plus one (shift by 30, then add one).
  const auto log_status = [] {
    MEMORYSTATUSEX status = {};
    status.dwLength = sizeof(status);
    if (!::GlobalMemoryStatusEx(&status)) {
      VLOG(1) << "n/a";
      return;
    }
    VLOG(1) << "available: " << (status.ullAvailPageFile >> 20)
            << "M, total: " << (status.ullTotalPageFile >> 20)
            << "M, phys: " << ((status.ullTotalPhys >> 30) + 1) << "G";
  };
  log_status();
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  if (!::GlobalMemoryStatusEx(&status)) {
    VLOG(1) << "Can't memory stat: " << Hex(::GetLastError());
    return;
  }
  // Acts only when 9,999,999 bytes of commit or fewer remain; it then tries up to 25 times, 50 ms
  // apart, to commit one 10,000,000-byte block and release it at once.
  if (status.ullAvailPageFile > 9'999'999) return;
  constexpr size_t kBlock = 10'000'000;
  bool succeeded = false;
  for (int i = 0; i < 25 && !succeeded; ++i) {
    if (void* block = ::VirtualAlloc(nullptr, kBlock, MEM_RESERVE | MEM_COMMIT,
                                     PAGE_READWRITE)) {
      ::VirtualFree(block, 0, MEM_RELEASE);
      succeeded = true;
      break;
    }
    const DWORD error = ::GetLastError();
    // Retries only on the listed commit errors; any other error ends the loop at once.
    if (error != ERROR_NOT_ENOUGH_MEMORY && error != ERROR_COMMITMENT_MINIMUM &&
        error != 1454 && error != ERROR_COMMITMENT_LIMIT) {
      break;
    }
    ::Sleep(50);
  }
  if (!succeeded) {
    VLOG(1) << "Allocation failed: " << kBlock / 1024 << "K, "
            << Hex(::GetLastError());
  }
  // The second log shows the memory state after the attempt.
  log_status();
}

void SetProcessorCrashKeys() {
  // The crash-key storage has no class below 32 bytes; "false" needs six.
  constexpr auto kSize = base::debug::CrashKeySize::Size32;
  // Function-local statics allocate each key once per process; later calls only overwrite the
  // values.
  static base::debug::CrashKey* const aesni =
      base::debug::AllocateCrashKey("aesni", kSize);
  static base::debug::CrashKey* const avx512f =
      base::debug::AllocateCrashKey("avx512f", kSize);
  static base::debug::CrashKey* const invm =
      base::debug::AllocateCrashKey("invm", kSize);
  const base::CpuInfo cpu = base::CpuInfo::Construct();
  const auto text = [](bool value) { return value ? "true" : "false"; };
  base::debug::SetCrashKey(aesni, text(cpu.has_aesni));
  base::debug::SetCrashKey(avx512f, text(cpu.has_avx512_f));
  base::debug::SetCrashKey(invm, text(cpu.is_running_in_vm));
}

std::optional<OSVERSIONINFOEXW> GetOSVersion() {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  // Looks up RtlGetVersion in ntdll at run time; it returns 0 on success, so a missing export or a
  // non-zero status gives std::nullopt.
  const auto get_version =
      reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!get_version || get_version(&info) != 0) return std::nullopt;
  return info;
}

bool OSVersionSatisfies(const OSVERSIONINFOEXW& version, BYTE oper) {
  // CHECK stops the process if no comparison operator is given.
  CHECK(oper != 0);
  constexpr DWORD kFourParts = VER_MAJORVERSION | VER_MINORVERSION |
                               VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
  const auto four_parts_mask = [](BYTE op) {
    ULONGLONG mask = 0;
    mask = ::VerSetConditionMask(mask, VER_MAJORVERSION, op);
    mask = ::VerSetConditionMask(mask, VER_MINORVERSION, op);
    mask = ::VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, op);
    mask = ::VerSetConditionMask(mask, VER_SERVICEPACKMINOR, op);
    return mask;
  };
  // A mutable copy, because VerifyVersionInfoW takes a non-const pointer.
  OSVERSIONINFOEXW copy = version;
  // VerifyVersionInfoW tests the running system against `version`. When major, minor and both
  // service-pack numbers are equal, only the build number is compared with `oper`; otherwise those
  // four parts are compared and the build is ignored. For example, with VER_GREATER_EQUAL and a
  // 10.0 `version` on a 10.0 system, the answer rests on the build alone.
  if (::VerifyVersionInfoW(&copy, kFourParts, four_parts_mask(VER_EQUAL))) {
    return ::VerifyVersionInfoW(
        &copy, VER_BUILDNUMBER,
        ::VerSetConditionMask(0, VER_BUILDNUMBER, oper));
  }
  return ::VerifyVersionInfoW(&copy, kFourParts, four_parts_mask(oper));
}

std::wstring DescribeSystemError(uint32_t error) {
  // HRESULTs in the 0x8007xxxx range are reduced to their low 16 bits, so 0x80070005 becomes 5 and
  // is looked up in the system message table.
  if (error >= 0x80070000u && error <= 0x8007FFFFu) error &= 0xFFFF;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  HMODULE source = nullptr;
  // Codes 12000 to 12193 are also looked up in winhttp.dll's messages when that DLL is already
  // loaded; otherwise only the system table is searched.
  if (error >= 12000 && error <= 12193) {
    source = ::GetModuleHandleW(L"winhttp.dll");
    if (source) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER, FormatMessageW allocates the text and stores its address
  // through the cast pointer, which is why `buffer` is freed with LocalFree on both paths.
  const DWORD length = ::FormatMessageW(
      flags, source, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length && buffer) {
    std::wstring text(buffer, length);
    ::LocalFree(buffer);
    return text;
  }
  if (buffer) ::LocalFree(buffer);
  // With no message found, the hex form is returned, e.g. "0x5".
  return base::Utf8ToWide(Hex(error));
}

}  // namespace updater
