/*
 * Tests the Windows system queries in two ways. The sys_info_internal helpers get fixed inputs
 * with known results. The public functions run live on the test machine, with loose checks or
 * values that this machine is expected to have.
 */
#include "base/system/sys_info.h"

#include <windows.h>

#include <limits>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(SysInfoTest, EfficientProcessorCount) {
  using sys_info_internal::CountEfficientProcessors;
  // All cores of one class.
  EXPECT_EQ(CountEfficientProcessors({0, 0, 0}, {0x3, 0xC, 0x30}), 0);
  // An empty class list gives 0 even when masks are present.
  EXPECT_EQ(CountEfficientProcessors({}, {0x3}), 0);
  // Two performance cores with two threads each, two efficient cores.
  EXPECT_EQ(CountEfficientProcessors({1, 1, 0, 0}, {0x3, 0xC, 0x10, 0x20}), 2);
  // Only the cores that both lists describe count.
  EXPECT_EQ(CountEfficientProcessors({1, 0, 0}, {0x1, 0x2}), 1);
  // Without masks no core is paired, so nothing counts.
  EXPECT_EQ(CountEfficientProcessors({1, 0}, {}), 0);
}

TEST(SysInfoTest, PhysicalMemory) {
  using sys_info_internal::CapPhysicalMemory;
  constexpr int64_t k16GiB = int64_t{16} << 30;
  // 536870912 bytes is the 512 MiB cap.
  EXPECT_EQ(CapPhysicalMemory(k16GiB, true), 536870912);
  EXPECT_EQ(CapPhysicalMemory(k16GiB, false), k16GiB);
  // A total below the cap passes through unchanged.
  EXPECT_EQ(CapPhysicalMemory(256 << 20, true), 256 << 20);
  EXPECT_GT(GetAmountOfPhysicalMemory(), 0);
  EXPECT_GE(GetNumberOfEfficientProcessors(), 0);
}

TEST(SysInfoTest, DiskSpace) {
  wchar_t windows[MAX_PATH];
  // The Windows directory lies on a volume that can always be queried.
  ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  const auto space = AmountOfDiskSpace(FilePath(windows));
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->first, 0);
  // Available space can never exceed the volume's total.
  EXPECT_GE(space->first, space->second);
  EXPECT_EQ(GetAmountOfFreeDiskSpace(FilePath(windows)).has_value(), true);
  EXPECT_FALSE(
      AmountOfDiskSpace(FilePath(L"Q:\\no\\such\\volume")).has_value());
  // All bits set saturates at the signed maximum rather than wrapping negative.
  EXPECT_EQ(sys_info_internal::ClampDiskBytes(~uint64_t{0}),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(sys_info_internal::ClampDiskBytes(5), 5);
}

TEST(SysInfoTest, OperatingSystem) {
  using sys_info_internal::OsArchitectureName;
  EXPECT_EQ(OsArchitectureName(0), "x86");
  EXPECT_EQ(OsArchitectureName(1), "x86_64");
  EXPECT_EQ(OsArchitectureName(2), "ia64");
  EXPECT_EQ(OsArchitectureName(3), "arm64");
  EXPECT_EQ(OsArchitectureName(4), "");
  // The test expects a 64-bit x86 host.
  EXPECT_EQ(GetOsArchitectureName(), "x86_64");
  // The test prefix reports Windows 10.
  EXPECT_TRUE(GetOperatingSystemVersionText().starts_with("10.0."))
      << GetOperatingSystemVersionText();
  EXPECT_GE(GetNumberOfProcessors(), 1);
  // Expects a 64 KiB allocation granularity.
  EXPECT_EQ(GetAllocationGranularity(), 65536u);
}

TEST(SysInfoTest, FixedTexts) {
  EXPECT_EQ(GetOperatingSystemName(), "Windows NT");
  EXPECT_EQ(GetProcessArchitectureName(), "x86_64");
  EXPECT_EQ(GetPageSize(), 4096);
}

}  // namespace
}  // namespace base
