#ifndef BASE_WIN_WINDOWS_VERSION_H_
#define BASE_WIN_WINDOWS_VERSION_H_

// The process-wide record of facts about Windows and the machine, built
// once on first use (thread-safe) and never refreshed.

#include <cstdint>

namespace base::win {

// Windows 10 and 11 releases, by build number.
enum class Version {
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
};

// The machine's native processor architecture.
enum class ProcessorArchitecture {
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

  static const WindowsVersionInfo& Instance();

  WindowsVersionInfo(const WindowsVersionInfo&) = delete;
  WindowsVersionInfo& operator=(const WindowsVersionInfo&) = delete;

  Version version() const { return version_; }
  const VersionNumber& version_number() const { return version_number_; }
  int number_of_processors() const { return number_of_processors_; }
  uint64_t allocation_granularity() const { return allocation_granularity_; }

  // The enumerator of a build number.
  static Version VersionForBuild(uint32_t build);

 private:
  WindowsVersionInfo();

  VersionNumber version_number_ = {};
  Version version_ = Version::kWin10;
  int number_of_processors_ = 0;
  uint64_t allocation_granularity_ = 0;
};

Version GetWindowsVersion();

// From GetNativeSystemInfo, queried once per process.
ProcessorArchitecture GetNativeProcessorArchitecture();

}  // namespace base::win

#endif  // BASE_WIN_WINDOWS_VERSION_H_
