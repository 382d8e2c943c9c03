#ifndef BASE_WIN_WINDOWS_VERSION_H_
#define BASE_WIN_WINDOWS_VERSION_H_

// The process-wide record of facts about Windows and the machine: version,
// update revision, edition, release name, processors, WOW64 situation. It
// is built once on first use (thread-safe) and never refreshed or freed.
// Any thread may read it.

#include <windows.h>

#include <cstdint>
#include <string>

namespace base::win {

// Windows releases in order; callers compare them with < and >.
enum class WindowsVersion : uint32_t {
  kPreXP = 0,
  kXP = 1,
  kServer2003 = 2,  // Also XP Pro x64.
  kVista = 3,
  kWin7 = 4,
  kWin8 = 5,
  kWin8_1 = 6,       // 6.3 and any later 6.x.
  kWin10 = 7,        // 10240 and earlier builds.
  kWin10Th2 = 8,     // 10586.
  kWin10Rs1 = 9,     // 14393.
  kWin10Rs2 = 10,    // 15063.
  kWin10Rs3 = 11,    // 16299.
  kWin10Rs4 = 12,    // 17134.
  kWin10Rs5 = 13,    // 17763.
  kWin10_19H1 = 14,  // 18362.
  kWin10_19H2 = 15,  // 18363.
  kWin10_20H1 = 16,  // 19041.
  kWin10_20H2 = 17,  // 19042.
  kWin10_21H1 = 18,  // 19043.
  kWin10_21H2 = 19,  // 19044.
  kWin10_22H2 = 20,  // 19045.
  kServer2022 = 21,  // 20348.
  kWin11 = 22,       // 22000.
  kWin11_22H2 = 23,  // 22621.
  kWin11_23H2 = 24,  // 22631.
  kWin11_24H2 = 25,  // 26100.
  kWinLast = 26,     // A major version this code does not know.
};
using Version = WindowsVersion;

enum class WindowsEdition : uint32_t {
  kHome = 0,
  kPro = 1,
  kServer = 2,
  kEnterprise = 3,
  kEducation = 4,
  kEducationPro = 5,
};

// What a WOW64 process emulates, and on what.
enum class Wow64GuestMachine : uint32_t {
  kNotWow64 = 0,
  kX86 = 1,
  kArm = 2,
  kOther = 3,
  kUnknown = 4,
};
enum class Wow64HostMachine : uint32_t {
  kArm64 = 0,
  kX64 = 1,
  kOther = 2,
  kUnknown = 3,
};

// The machine's native processor architecture.
enum class ProcessorArchitecture : uint32_t {
  kX86 = 0,
  kX64 = 1,
  kIA64 = 2,
  kArm64 = 3,
  kOther = 4,
};

class WindowsVersionInfo {
 public:
  struct VersionNumber {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
  };

  // What the record is computed from; the live values come from the
  // system, tests give their own.
  struct Sources {
    OSVERSIONINFOEXW os = {};
    DWORD product_type = 0;
    SYSTEM_INFO system = {};
    // Where "UBR", "DisplayVersion" and "ReleaseId" are read, with
    // KEY_QUERY_VALUE.
    HKEY registry_root = HKEY_LOCAL_MACHINE;
    const wchar_t* registry_path =
        L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  };

  static const WindowsVersionInfo& Instance();

  // A record from chosen sources; the WOW64 machines stay unknown.
  explicit WindowsVersionInfo(const Sources& sources);
  WindowsVersionInfo(const WindowsVersionInfo&) = delete;
  WindowsVersionInfo& operator=(const WindowsVersionInfo&) = delete;

  WindowsVersion version() const { return version_; }
  const VersionNumber& version_number() const { return version_number_; }
  // The update build revision; 0 when unknown.
  uint32_t patch() const { return patch_; }
  WindowsEdition edition() const { return edition_; }
  // Such as "22H2" or "2009"; empty when unknown.
  const std::string& release_id() const { return release_id_; }
  int number_of_processors() const { return number_of_processors_; }
  uint64_t allocation_granularity() const { return allocation_granularity_; }
  Wow64GuestMachine guest_machine() const { return guest_machine_; }
  Wow64HostMachine host_machine() const { return host_machine_; }
  uint32_t product_type() const { return product_type_; }

  bool RunsX86OnX64Host() const;
  bool RunsX86OnArm64Host() const;
  bool RunsWithoutWowOnArm64Host() const;

  // A Windows 10 build's release.
  static WindowsVersion VersionForBuild(uint32_t build);
  // The edition from what GetVersionEx and GetProductInfo report.
  static WindowsEdition EditionFor(uint32_t major, uint32_t minor,
                                   WORD suite_mask, BYTE product_type_of_os,
                                   WORD native_architecture,
                                   DWORD product_info);
  // The machines from IsWow64Process2's process and native machines.
  static void MachinesFromImageTypes(USHORT process_machine,
                                     USHORT native_machine,
                                     Wow64GuestMachine* guest,
                                     Wow64HostMachine* host);
  void set_machines_for_testing(Wow64GuestMachine guest,
                                Wow64HostMachine host) {
    guest_machine_ = guest;
    host_machine_ = host;
  }

 private:
  void ReadWow64Machines(HANDLE process);

  WindowsVersion version_ = WindowsVersion::kPreXP;
  VersionNumber version_number_ = {};
  uint32_t patch_ = 0;
  WindowsEdition edition_ = WindowsEdition::kHome;
  std::string release_id_;
  int number_of_processors_ = 0;
  uint64_t allocation_granularity_ = 0;
  Wow64GuestMachine guest_machine_ = Wow64GuestMachine::kUnknown;
  Wow64HostMachine host_machine_ = Wow64HostMachine::kUnknown;
  uint32_t product_type_ = 0;
};

// The version of a major.minor.build triple. An unknown major is logged and
// reported in a throttled dump, and gives kWinLast.
WindowsVersion MajorMinorBuildToVersion(uint32_t major, uint32_t minor,
                                        uint32_t build);

WindowsVersion GetWindowsVersion();

// From GetNativeSystemInfo, queried once per process.
ProcessorArchitecture GetNativeProcessorArchitecture();

}  // namespace base::win

#endif  // BASE_WIN_WINDOWS_VERSION_H_
