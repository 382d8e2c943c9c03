/*
 * Checks the allocator's cpu probe against a table-driven fake cpuid, and checks that the
 * allocator clock advances. Leaves missing from the table return value-initialised registers.
 * g_leaves is shared global state, so each probe test clears it first.
 */
#include "base/memory/allocator_clock.h"

#include <string.h>
#include <windows.h>

#include <map>
#include <utility>

#include "gtest/gtest.h"

namespace base::allocator {
namespace {

std::map<std::pair<uint32_t, uint32_t>, CpuidRegisters> g_leaves;

CpuidRegisters FakeCpuid(uint32_t leaf, uint32_t subleaf) {
  auto it = g_leaves.find({leaf, subleaf});
  return it == g_leaves.end() ? CpuidRegisters() : it->second;
}

// The fake xgetbv reports 0x7, so XCR0 bits 1 and 2 are both set and AVX depends only on the cpuid
// bits.
constexpr CpuidSource kFake = {&FakeCpuid, [] { return uint64_t{0x7}; }};

// Copies four characters into a register value in memory order, the same order ConstructFrom
// copies them back out of ebx, ecx and edx.
uint32_t Chars(const char* four) {
  uint32_t value;
  memcpy(&value, four, 4);
  return value;
}

TEST(AllocatorCpuInfoTest, ReducedProbe) {
  g_leaves.clear();
  g_leaves[{0, 0}] = {7, 0, 0, 0};
  const uint32_t avx_bits = (1u << 26) | (1u << 27) | (1u << 28);
  // Registers are given as eax, ebx, ecx, edx: ecx carries the three AVX prerequisite bits plus
  // bit 23 for popcnt, and edx carries bit 26 for SSE2.
  g_leaves[{1, 0}] = {0x000906EA, 0, avx_bits | (1u << 23), 1u << 26};
  g_leaves[{7, 0}] = {0, 1u << 5, 1u << 4, 0};
  AllocatorCpuInfo info = AllocatorCpuInfo::ConstructFrom(kFake);
  EXPECT_EQ(info.signature, 0x000906EAu);
  EXPECT_EQ(info.stepping, 0xAu);
  EXPECT_TRUE(info.has_sse2);
  EXPECT_TRUE(info.has_popcnt);
  EXPECT_TRUE(info.has_avx);
  EXPECT_TRUE(info.has_avx2);
  EXPECT_TRUE(info.has_pku);

  // Without the OS's YMM state there is no AVX2 either.
  info = AllocatorCpuInfo::ConstructFrom(
      {&FakeCpuid, [] { return uint64_t{0x1}; }});
  EXPECT_FALSE(info.has_avx);
  EXPECT_FALSE(info.has_avx2);
}

TEST(AllocatorCpuInfoTest, InvariantCounterRules) {
  g_leaves.clear();
  // A highest standard leaf of 1 keeps leaf 7 unread here.
  g_leaves[{0, 0}] = {1, 0, 0, 0};
  g_leaves[{1, 0}] = {0x000906EA, 0, 0, 0};
  g_leaves[{0x80000007, 0}] = {0, 0, 0, 1u << 8};
  // The highest extended leaf is compared as a signed value: 0 passes, so
  // the leaf is read, unlike in the full probe.
  g_leaves[{0x80000000, 0}] = {0, 0, 0, 0};
  EXPECT_TRUE(AllocatorCpuInfo::ConstructFrom(kFake).has_invariant_tsc);
  EXPECT_FALSE(CpuInfo::ConstructFrom(kFake).has_invariant_tsc);
  g_leaves[{0x80000000, 0}] = {0x80000006, 0, 0, 0};
  EXPECT_FALSE(AllocatorCpuInfo::ConstructFrom(kFake).has_invariant_tsc);
  g_leaves[{0x80000000, 0}] = {0x80000008, 0, 0, 0};
  EXPECT_TRUE(AllocatorCpuInfo::ConstructFrom(kFake).has_invariant_tsc);

  // A Hyper-V guest counts as invariant.
  g_leaves.erase({0x80000007, 0});
  // This replaces all of ecx with bit 31 alone, the in-VM flag. The extended limit stays
  // 0x80000008, so leaf 0x80000007 is still read but now returns zeros, and the hypervisor
  // signature decides.
  g_leaves[{1, 0}].ecx = 1u << 31;
  g_leaves[{0x40000000, 0}] = {0, Chars("Micr"), Chars("osof"), Chars("t Hv")};
  EXPECT_TRUE(AllocatorCpuInfo::ConstructFrom(kFake).has_invariant_tsc);
}

TEST(AllocatorClockTest, MovesForward) {
  const TimeTicks first = AllocatorTicksNow();
  EXPECT_FALSE(first.is_null());
  // Sleeping 20 ms gives even the millisecond rollover clock time to advance.
  Sleep(20);
  EXPECT_GT(AllocatorTicksNow(), first);
}

}  // namespace
}  // namespace base::allocator
