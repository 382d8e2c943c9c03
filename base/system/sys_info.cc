/*
 * Implements the Windows queries for system facts. The arithmetic lives in sys_info_internal
 * helpers, which tests call with fixed inputs, while the public functions gather raw OS data and
 * pass it through them. The efficient-processor count joins two OS queries in core order:
 * efficiency classes from GetLogicalProcessorInformationEx and processor masks from
 * GetLogicalProcessorInformation. That count is computed once and cached.
 */
#include "base/system/sys_info.h"

#include <stdio.h>
#include <windows.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include "base/check.h"
#include "base/command_line.h"
#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/windows_version.h"

namespace base {

namespace sys_info_internal {

int CountEfficientProcessors(const std::vector<uint8_t>& efficiency_classes,
                             const std::vector<uint64_t>& core_masks) {
  // An empty list counts as no efficient cores, whatever the masks are.
  if (efficiency_classes.empty()) return 0;
  const auto [lowest, highest] =
      std::minmax_element(efficiency_classes.begin(), efficiency_classes.end());
  // When every core has the same class, no core counts as efficient.
  if (*lowest == *highest) return 0;
  // With several processor groups the older call reports only the current
  // group: pair only the cores both lists describe.
  const size_t cores = std::min(efficiency_classes.size(), core_masks.size());
  int count = 0;
  for (size_t i = 0; i < cores; ++i) {
    // Each core adds the logical processors in its mask. For example, classes {1, 1, 0, 0} with
    // masks {0x3, 0xC, 0x10, 0x20} give popcount(0x10) + popcount(0x20) = 2.
    if (efficiency_classes[i] == *lowest) count += std::popcount(core_masks[i]);
  }
  return count;
}

std::string OsArchitectureName(int architecture) {
  switch (architecture) {
    case 0:
      return "x86";
    case 1:
      return "x86_64";
    case 2:
      return "ia64";
    case 3:
      return "arm64";
    default:
      return std::string();
  }
}

int64_t ClampDiskBytes(uint64_t bytes) {
  constexpr uint64_t kMaxBytes = std::numeric_limits<int64_t>::max();
  // Values above INT64_MAX saturate; for example, ~0 becomes INT64_MAX.
  return static_cast<int64_t>(std::min(bytes, kMaxBytes));
}

int64_t CapPhysicalMemory(int64_t real_bytes, bool low_end_device_mode) {
  // 512 MiB, or 536870912 bytes. Smaller totals pass through unchanged.
  constexpr int64_t kLowEndMemoryBytes = 512 * 1024 * 1024;
  return low_end_device_mode ? std::min(real_bytes, kLowEndMemoryBytes)
                             : real_bytes;
}

}  // namespace sys_info_internal

namespace {

std::vector<uint8_t> CoreEfficiencyClasses() {
  std::vector<uint8_t> buffer(5120);
  DWORD length = static_cast<DWORD>(buffer.size());
  auto* records =
      reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
  // On failure, `length` holds the size the call needs, and the buffer is grown to it for one
  // retry. Any failure triggers the retry, and a second failure returns an empty list.
  if (!GetLogicalProcessorInformationEx(RelationProcessorCore, records,
                                        &length)) {
    buffer.resize(length);
    records = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(
        buffer.data());
    if (!GetLogicalProcessorInformationEx(RelationProcessorCore, records,
                                          &length)) {
      return {};
    }
  }
  std::vector<uint8_t> classes;
  // Records are of variable size; each gives its own.
  for (DWORD offset = 0; offset + sizeof(DWORD) * 2 <= length;) {
    const auto* record =
        reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(
            buffer.data() + offset);
    // A zero size would never advance the offset, and an overlong size would read past the
    // returned data, so either ends the walk.
    if (record->Size == 0 || offset + record->Size > length) break;
    // The efficiency class is the byte after the flags.
    classes.push_back(record->Processor.Reserved[0]);
    offset += record->Size;
  }
  return classes;
}

std::vector<uint64_t> CoreMasks() {
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(64);
  DWORD length = static_cast<DWORD>(records.size() * sizeof(records[0]));
  if (!GetLogicalProcessorInformation(records.data(), &length)) {
    // `length` is in bytes; one extra record rounds up any remainder.
    records.resize(length / sizeof(records[0]) + 1);
    if (!GetLogicalProcessorInformation(records.data(), &length)) return {};
  }
  std::vector<uint64_t> masks;
  // Only RelationProcessorCore records are kept, in OS order, so that they pair by index with the
  // efficiency classes.
  const size_t count = length / sizeof(records[0]);
  for (size_t i = 0; i < count && i < records.size(); ++i) {
    if (records[i].Relationship == RelationProcessorCore) {
      masks.push_back(records[i].ProcessorMask);
    }
  }
  return masks;
}

}  // namespace

int GetNumberOfProcessors() {
  return win::WindowsVersionInfo::Instance().number_of_processors();
}

int GetNumberOfEfficientProcessors() {
  // The static initializer runs once, and later calls return the cached value. When there are no
  // classes, CoreMasks is never called.
  static const int count = [] {
    const std::vector<uint8_t> classes = CoreEfficiencyClasses();
    if (classes.empty()) return 0;
    return sys_info_internal::CountEfficientProcessors(classes, CoreMasks());
  }();
  return count;
}

int64_t GetAmountOfPhysicalMemory() {
  MEMORYSTATUSEX status = {};
  // The structure's size must be set before the call, and a failed query stops the process.
  status.dwLength = sizeof(status);
  CHECK(GlobalMemoryStatusEx(&status));
  const CommandLine* command_line = CommandLine::ForCurrentProcess();
  // A missing command line counts as no low-end mode.
  const bool low_end =
      command_line && command_line->HasSwitch("enable-low-end-device-mode");
  return sys_info_internal::CapPhysicalMemory(
      static_cast<int64_t>(status.ullTotalPhys), low_end);
}

std::optional<std::pair<int64_t, int64_t>> AmountOfDiskSpace(
    const FilePath& path) {
  // Querying a volume can block, for example on a network share.
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  ULARGE_INTEGER available;
  ULARGE_INTEGER total;
  if (!GetDiskFreeSpaceExW(path.value().c_str(), &available, &total, nullptr)) {
    // A path with no queryable volume, such as a missing drive, yields nothing.
    return std::nullopt;
  }
  // Volumes beyond 8 EiB do not exist; such a figure is worth a report.
  constexpr uint64_t kMaxBytes = std::numeric_limits<int64_t>::max();
  DUMP_WILL_BE_CHECK(total.QuadPart <= kMaxBytes);
  DUMP_WILL_BE_CHECK(available.QuadPart <= kMaxBytes);
  // After the report, oversized figures are still clamped rather than wrapped negative.
  return std::make_pair(sys_info_internal::ClampDiskBytes(total.QuadPart),
                        sys_info_internal::ClampDiskBytes(available.QuadPart));
}

std::optional<int64_t> GetAmountOfFreeDiskSpace(const FilePath& path) {
  const auto space = AmountOfDiskSpace(path);
  if (!space) return std::nullopt;
  // `second` is the caller's available bytes, not the volume's total.
  return space->second;
}

std::string GetOperatingSystemName() { return "Windows NT"; }

std::string GetOperatingSystemVersionText() {
  const auto& number = win::WindowsVersionInfo::Instance().version_number();
  // 48 bytes easily hold three decimal ints; snprintf would truncate otherwise.
  char text[48];
  snprintf(text, sizeof(text), "%d.%d.%d", static_cast<int>(number.major),
           static_cast<int>(number.minor), static_cast<int>(number.build));
  return text;
}

std::string GetOsArchitectureName() {
  // The enum's numeric value is passed as is, so it must match the case numbers in
  // OsArchitectureName.
  return sys_info_internal::OsArchitectureName(
      static_cast<int>(win::GetNativeProcessorArchitecture()));
}

uint64_t GetAllocationGranularity() {
  return win::WindowsVersionInfo::Instance().allocation_granularity();
}

std::string GetProcessArchitectureName() { return "x86_64"; }

int64_t GetPageSize() { return 4096; }

}  // namespace base
