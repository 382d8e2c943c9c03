#ifndef BASE_SYSTEM_SYS_INFO_H_
#define BASE_SYSTEM_SYS_INFO_H_

// Facts about the machine: the operating system's name, version and
// architecture, processors, physical memory and disk space.
//
// Safe on any thread. Values that never change are computed once.

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"

namespace base {

// The logical processor count of the Windows version record.
int GetNumberOfProcessors();
// Logical processors on the cores of the lowest efficiency class; 0 when
// every core has the same class.
int GetNumberOfEfficientProcessors();

// Total physical memory in bytes, capped at 512 MiB when the process runs
// with "enable-low-end-device-mode".
int64_t GetAmountOfPhysicalMemory();

// Bytes available to the caller on the volume of `path`; none when the
// volume cannot be queried.
std::optional<int64_t> GetAmountOfFreeDiskSpace(const FilePath& path);
// Total bytes and bytes available to the caller on the volume of `path`.
std::optional<std::pair<int64_t, int64_t>> AmountOfDiskSpace(
    const FilePath& path);

// "Windows NT".
std::string GetOperatingSystemName();
// "major.minor.build" of the running Windows.
std::string GetOperatingSystemVersionText();
// The machine's native architecture: "x86", "x86_64", "ia64", "arm64", or
// empty for any other.
std::string GetOsArchitectureName();
// The virtual-memory allocation granularity.
uint64_t GetAllocationGranularity();
// The architecture this program is built for: "x86_64".
std::string GetProcessArchitectureName();
// The page size the memory-dump counters use: 4096.
int64_t GetPageSize();

namespace sys_info_internal {

// The lowest-class count from the efficiency class of each core and the
// processor mask of each core, paired in order; cores that only one list
// describes are ignored.
int CountEfficientProcessors(const std::vector<uint8_t>& efficiency_classes,
                             const std::vector<uint64_t>& core_masks);

// The text of a native processor architecture (the numbering of
// win::ProcessorArchitecture).
std::string OsArchitectureName(int architecture);

// An unsigned byte count clamped to the signed 64-bit range.
int64_t ClampDiskBytes(uint64_t bytes);

// `real_bytes`, capped for low-end device mode.
int64_t CapPhysicalMemory(int64_t real_bytes, bool low_end_device_mode);

}  // namespace sys_info_internal

}  // namespace base

#endif  // BASE_SYSTEM_SYS_INFO_H_
