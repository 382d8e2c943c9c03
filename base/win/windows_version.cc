/*
 * Builds one process-wide record of the operating system and machine from four sources: the true
 * version numbers from ntdll (with GetVersionExW as fallback), GetProductInfo's product type, the
 * native SYSTEM_INFO, and registry values under CurrentVersion. Instance gathers these into a
 * Sources struct, passes it to the constructor, then fills in the WOW64 machines from the current
 * process. Tests can build records from their own Sources and call the static mapping helpers,
 * which depend only on their arguments. Version and edition come from the raw numbers through
 * table-like helpers, and an unrecognized major version is logged and sent in a throttled dump.
 */
#include "base/win/windows_version.h"

#include <string>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"

namespace base::win {
namespace {

const SYSTEM_INFO& NativeSystemInfo() {
  // Cached once per process and shared by Instance and GetNativeProcessorArchitecture, so
  // GetNativeSystemInfo runs only once.
  static const SYSTEM_INFO info = [] {
    SYSTEM_INFO result = {};
    ::GetNativeSystemInfo(&result);
    return result;
  }();
  return info;
}

using IsWow64Process2Function = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);

IsWow64Process2Function GetIsWow64Process2() {
  // Missing before Windows 10 1709 (and in some emulators): looked up, not
  // imported.
  static const auto function = reinterpret_cast<IsWow64Process2Function>(
      reinterpret_cast<void*>(::GetProcAddress(
          ::GetModuleHandleW(L"kernel32.dll"), "IsWow64Process2")));
  // Null where the export does not exist, which sends ReadWow64Machines to its older fallback.
  return function;
}

void ReportUnsupportedVersion(uint32_t major, uint32_t minor, uint32_t build) {
  LOG(ERROR) << "Unsupported version: " << major << "." << minor << "."
             << build;
  // Keys are allocated once per process; the scoped values below are set only for this dump and
  // cleared when the function returns.
  static debug::CrashKey* const major_key = debug::AllocateCrashKey(
      "WindowsVersion-major", debug::CrashKeySize::Size32);
  static debug::CrashKey* const minor_key = debug::AllocateCrashKey(
      "WindowsVersion-minor", debug::CrashKeySize::Size32);
  static debug::CrashKey* const build_key = debug::AllocateCrashKey(
      "WindowsVersion-build", debug::CrashKeySize::Size32);
  debug::ScopedCrashKey scoped_major(major_key, std::to_string(major));
  debug::ScopedCrashKey scoped_minor(minor_key, std::to_string(minor));
  debug::ScopedCrashKey scoped_build(build_key, std::to_string(build));
  // The one-day interval argument limits how often this dump is sent.
  debug::DumpWithoutCrashing(FROM_HERE, TimeDelta::FromDays(1));
}

}  // namespace

// Thresholds run from newest down, so the first match is the highest release not above build. Most
// tests use >=, but 19041 to 19044 and 18362 need exact matches: build 19040 skips them all and
// lands on kWin10_19H2 through the 18363 test, and build 18361 lands on kWin10Rs5.
WindowsVersion WindowsVersionInfo::VersionForBuild(uint32_t build) {
  if (build >= 26100) return WindowsVersion::kWin11_24H2;
  if (build >= 22631) return WindowsVersion::kWin11_23H2;
  if (build >= 22621) return WindowsVersion::kWin11_22H2;
  if (build >= 22000) return WindowsVersion::kWin11;
  if (build >= 20348) return WindowsVersion::kServer2022;
  if (build >= 19045) return WindowsVersion::kWin10_22H2;
  if (build == 19044) return WindowsVersion::kWin10_21H2;
  if (build == 19043) return WindowsVersion::kWin10_21H1;
  if (build == 19042) return WindowsVersion::kWin10_20H2;
  if (build == 19041) return WindowsVersion::kWin10_20H1;
  if (build >= 18363) return WindowsVersion::kWin10_19H2;
  if (build == 18362) return WindowsVersion::kWin10_19H1;
  if (build >= 17763) return WindowsVersion::kWin10Rs5;
  if (build >= 17134) return WindowsVersion::kWin10Rs4;
  if (build >= 16299) return WindowsVersion::kWin10Rs3;
  if (build >= 15063) return WindowsVersion::kWin10Rs2;
  if (build >= 14393) return WindowsVersion::kWin10Rs1;
  if (build >= 10586) return WindowsVersion::kWin10Th2;
  // Anything below 10586, including 10240, is the first Windows 10.
  return WindowsVersion::kWin10;
}

WindowsVersion MajorMinorBuildToVersion(uint32_t major, uint32_t minor,
                                        uint32_t build) {
  // Windows 11 reports 10.0 today; a true major 11 is still Windows 11.
  if (major == 11) return WindowsVersion::kWin11;
  if (major == 10) return WindowsVersionInfo::VersionForBuild(build);
  if (major == 6) {
    // 6.3 and any later minor map to kWin8_1.
    switch (minor) {
      case 0:
        return WindowsVersion::kVista;
      case 1:
        return WindowsVersion::kWin7;
      case 2:
        return WindowsVersion::kWin8;
      default:
        return WindowsVersion::kWin8_1;
    }
  }
  // 5.0 and lower minors are kPreXP, and 5.2 and higher minors are kServer2003.
  if (major == 5) {
    if (minor == 1) return WindowsVersion::kXP;
    if (minor >= 2) return WindowsVersion::kServer2003;
    return WindowsVersion::kPreXP;
  }
  if (major < 5) return WindowsVersion::kPreXP;
  // Reached for majors 7 to 9 and 12 or more: for example, 12.0.1 logs "12.0.1", dumps, and sorts
  // after every known release as kWinLast.
  ReportUnsupportedVersion(major, minor, build);
  return WindowsVersion::kWinLast;
}

WindowsEdition WindowsVersionInfo::EditionFor(uint32_t major, uint32_t minor,
                                              WORD suite_mask,
                                              BYTE product_type_of_os,
                                              WORD native_architecture,
                                              DWORD product_info) {
  // On XP, the personal suite bit separates Home from Pro.
  if (major == 5 && minor == 1) {
    return (suite_mask & VER_SUITE_PERSONAL) ? WindowsEdition::kHome
                                             : WindowsEdition::kPro;
  }
  if (major == 5 && minor == 2) {
    // A 5.2 workstation on an AMD64 machine counts as Pro; a Home Server suite counts as Home;
    // other 5.2 systems are Server.
    if (product_type_of_os == VER_NT_WORKSTATION &&
        native_architecture == PROCESSOR_ARCHITECTURE_AMD64) {
      return WindowsEdition::kPro;
    }
    if (suite_mask & VER_SUITE_WH_SERVER) return WindowsEdition::kHome;
    return WindowsEdition::kServer;
  }
  // Majors other than 6 and 10, including 11 and everything at 5.0 or below, default to Home.
  if (major != 6 && major != 10) return WindowsEdition::kHome;
  // product_info values not listed, including the 0 stored when GetProductInfo fails, fall to
  // Home.
  switch (product_info) {
    case 1:   // Ultimate.
    case 48:  // Professional.
      return WindowsEdition::kPro;
    case 4:
    case 6:
    case 16:
    case 27:
    case 70:
    case 72:
    case 84:
    case 125:
    case 126:
    case 129:
    case 130:
    case 140:
    case 141:
    case 175:
    case 188:
    case 191:
      return WindowsEdition::kEnterprise;
    case 7:
    case 8:
    case 9:
    case 10:
    case 12:
    case 13:
    case 14:
    case 15:
    case 17:
    case 18:
    case 25:
      return WindowsEdition::kServer;
    case 121:
    case 122:
      return WindowsEdition::kEducation;
    case 164:
    case 165:
      return WindowsEdition::kEducationPro;
    default:
      return WindowsEdition::kHome;
  }
}

void WindowsVersionInfo::MachinesFromImageTypes(USHORT process_machine,
                                                USHORT native_machine,
                                                Wow64GuestMachine* guest,
                                                Wow64HostMachine* host) {
  // IsWow64Process2 reports IMAGE_FILE_MACHINE_UNKNOWN as the process machine when the process is
  // not under WOW64.
  switch (process_machine) {
    case IMAGE_FILE_MACHINE_UNKNOWN:
      *guest = Wow64GuestMachine::kNotWow64;
      break;
    case IMAGE_FILE_MACHINE_I386:
      *guest = Wow64GuestMachine::kX86;
      break;
    case 0x01C0:  // ARM
    case 0x01C2:  // Thumb
    case 0x01C4:  // ARMv7 (Thumb-2)
      *guest = Wow64GuestMachine::kArm;
      break;
    default:
      *guest = Wow64GuestMachine::kOther;
      break;
  }
  // The native machine alone decides the host, whether or not the process runs under WOW64.
  switch (native_machine) {
    case 0xAA64:
      *host = Wow64HostMachine::kArm64;
      break;
    case IMAGE_FILE_MACHINE_AMD64:
      *host = Wow64HostMachine::kX64;
      break;
    default:
      *host = Wow64HostMachine::kOther;
      break;
  }
}

void WindowsVersionInfo::ReadWow64Machines(HANDLE process) {
  // When IsWow64Process2 exists, its answer is final: on failure the machines stay kUnknown and
  // the older call is not tried.
  if (IsWow64Process2Function is_wow64_process2 = GetIsWow64Process2()) {
    USHORT process_machine = 0;
    USHORT native_machine = 0;
    if (is_wow64_process2(process, &process_machine, &native_machine)) {
      MachinesFromImageTypes(process_machine, native_machine, &guest_machine_,
                             &host_machine_);
    }
    return;
  }
  BOOL wow64 = FALSE;
  // Failure leaves both machines kUnknown.
  if (!::IsWow64Process(process, &wow64)) return;
  // IsWow64Process only says yes or no, so a yes is taken to mean x86 on an x64 host, and a no
  // leaves the host kUnknown.
  if (wow64) {
    guest_machine_ = Wow64GuestMachine::kX86;
    host_machine_ = Wow64HostMachine::kX64;
  } else {
    guest_machine_ = Wow64GuestMachine::kNotWow64;
  }
}

WindowsVersionInfo::WindowsVersionInfo(const Sources& sources) {
  version_number_ = {sources.os.dwMajorVersion, sources.os.dwMinorVersion,
                     sources.os.dwBuildNumber};
  product_type_ = sources.product_type;

  // A key that fails to open leaves patch_ at 0 and release_id_ empty.
  RegistryKey key(sources.registry_root, sources.registry_path,
                  KEY_QUERY_VALUE);
  if (key.Valid()) {
    DWORD ubr = 0;
    if (key.ReadValueDW(L"UBR", &ubr) == ERROR_SUCCESS) patch_ = ubr;
    std::wstring release;
    // DisplayVersion is preferred; if it is absent or empty, ReleaseId is tried, and a failed read
    // of that is cleared so the text stays empty.
    if (key.ReadValue(L"DisplayVersion", &release) != ERROR_SUCCESS ||
        release.empty()) {
      release.clear();
      if (key.ReadValue(L"ReleaseId", &release) != ERROR_SUCCESS)
        release.clear();
    }
    release_id_ = WideToUtf8(release);
  }

  version_ = MajorMinorBuildToVersion(
      version_number_.major, version_number_.minor, version_number_.build);
  number_of_processors_ = static_cast<int>(sources.system.dwNumberOfProcessors);
  allocation_granularity_ = sources.system.dwAllocationGranularity;
  // wProductType from the version record and GetProductInfo's type are separate inputs to
  // EditionFor.
  edition_ = EditionFor(version_number_.major, version_number_.minor,
                        sources.os.wSuiteMask, sources.os.wProductType,
                        sources.system.wProcessorArchitecture, product_type_);
}

const WindowsVersionInfo& WindowsVersionInfo::Instance() {
  // Built once, thread-safely, and never deleted, so references handed out stay valid until the
  // process exits.
  static const WindowsVersionInfo* const instance = [] {
    Sources sources;
    sources.os.dwOSVersionInfoSize = sizeof(sources.os);
    // GetVersionExW answers what the program's manifest claims to support
    // (6.2 for a program without one); ntdll answers the truth in the same
    // record.
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    const auto rtl_get_version = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void*>(::GetProcAddress(
            ::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    // A missing RtlGetVersion or a nonzero status falls back to GetVersionExW, which writes into
    // the same record.
    if (!rtl_get_version || rtl_get_version(&sources.os) != 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&sources.os));
#pragma GCC diagnostic pop
    }
    // Service-pack numbers are passed as 0; on failure the type is forced to 0, which EditionFor
    // maps to Home.
    if (!::GetProductInfo(sources.os.dwMajorVersion, sources.os.dwMinorVersion,
                          0, 0, &sources.product_type)) {
      sources.product_type = 0;
    }
    sources.system = NativeSystemInfo();
    auto* info = new WindowsVersionInfo(sources);
    // The WOW64 machines are read only here, so records built directly from Sources keep them
    // kUnknown.
    info->ReadWow64Machines(::GetCurrentProcess());
    return info;
  }();
  return *instance;
}

// This and the two predicates below are false while either machine is still kUnknown.
bool WindowsVersionInfo::RunsX86OnX64Host() const {
  return guest_machine_ == Wow64GuestMachine::kX86 &&
         host_machine_ == Wow64HostMachine::kX64;
}

bool WindowsVersionInfo::RunsX86OnArm64Host() const {
  return guest_machine_ == Wow64GuestMachine::kX86 &&
         host_machine_ == Wow64HostMachine::kArm64;
}

// A native ARM64 process: not under WOW64, on an ARM64 host.
bool WindowsVersionInfo::RunsWithoutWowOnArm64Host() const {
  return guest_machine_ == Wow64GuestMachine::kNotWow64 &&
         host_machine_ == Wow64HostMachine::kArm64;
}

WindowsVersion GetWindowsVersion() {
  return WindowsVersionInfo::Instance().version();
}

ProcessorArchitecture GetNativeProcessorArchitecture() {
  // Architectures other than the four listed, including unrecognized values, give kOther.
  switch (NativeSystemInfo().wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      return ProcessorArchitecture::kX86;
    case PROCESSOR_ARCHITECTURE_AMD64:
      return ProcessorArchitecture::kX64;
    case PROCESSOR_ARCHITECTURE_IA64:
      return ProcessorArchitecture::kIA64;
    case PROCESSOR_ARCHITECTURE_ARM64:
      return ProcessorArchitecture::kArm64;
    default:
      return ProcessorArchitecture::kOther;
  }
}

}  // namespace base::win
