#include "base/win/windows_version.h"

#include <windows.h>

namespace base::win {
namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

}  // namespace

const WindowsVersionInfo& WindowsVersionInfo::Instance() {
  static const WindowsVersionInfo* const instance = new WindowsVersionInfo();
  return *instance;
}

WindowsVersionInfo::WindowsVersionInfo() {
  // GetVersionEx answers what the manifest claims; ntdll tells the truth.
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  auto* rtl_get_version =
      reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (rtl_get_version && rtl_get_version(&info) == 0) {
    version_number_ = {info.dwMajorVersion, info.dwMinorVersion,
                       info.dwBuildNumber};
  }
  version_ = VersionForBuild(version_number_.build);

  SYSTEM_INFO system_info = {};
  ::GetNativeSystemInfo(&system_info);
  number_of_processors_ = static_cast<int>(system_info.dwNumberOfProcessors);
  allocation_granularity_ = system_info.dwAllocationGranularity;
}

Version WindowsVersionInfo::VersionForBuild(uint32_t build) {
  if (build > 26099) return Version::kWin11_24H2;
  if (build > 22630) return Version::kWin11_23H2;
  if (build > 22620) return Version::kWin11_22H2;
  if (build > 21999) return Version::kWin11;
  if (build > 20347) return Version::kServer2022;
  if (build > 19044) return Version::kWin10_22H2;
  if (build == 19044) return Version::kWin10_21H2;
  if (build > 19042) return Version::kWin10_21H1;
  if (build == 19042) return Version::kWin10_20H2;
  if (build > 19040) return Version::kWin10_20H1;
  if (build > 18362) return Version::kWin10_19H2;
  if (build == 18362) return Version::kWin10_19H1;
  if (build > 17762) return Version::kWin10Rs5;
  if (build > 17133) return Version::kWin10Rs4;
  if (build > 16298) return Version::kWin10Rs3;
  if (build > 15062) return Version::kWin10Rs2;
  if (build > 14392) return Version::kWin10Rs1;
  if (build < 10586) return Version::kWin10;
  return Version::kWin10Th2;
}

Version GetWindowsVersion() { return WindowsVersionInfo::Instance().version(); }

ProcessorArchitecture GetNativeProcessorArchitecture() {
  static const ProcessorArchitecture architecture = [] {
    SYSTEM_INFO info = {};
    ::GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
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
  }();
  return architecture;
}

}  // namespace base::win
