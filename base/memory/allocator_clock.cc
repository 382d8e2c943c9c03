/*
 * Probes the processor through a replaceable cpuid/xgetbv source and picks the allocator's tick
 * source once. AllocatorTicksNow calls through an atomic function pointer that starts at
 * InitialNow. The first call checks QueryPerformanceFrequency and the invariant-counter flag from
 * Construct, records the counter frequency, and swaps the pointer to QpcNow or RolloverNow. Later
 * calls then go straight to the chosen clock. ConstructFrom reads leaves 1 and 7 only when leaf 0
 * reports them.
 */
#include "base/memory/allocator_clock.h"

#include <windows.h>

#include <cpuid.h>
#include <mmsystem.h>
#include <string.h>

#include <atomic>

#include "base/time/time_win_internal.h"

namespace base::allocator {

namespace {

bool Bit(uint32_t word, int bit) { return (word >> bit) & 1; }

CpuidRegisters HardwareCpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidRegisters r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

uint64_t HardwareXgetbv0() {
  uint32_t eax;
  uint32_t edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

}  // namespace

AllocatorCpuInfo AllocatorCpuInfo::Construct() {
  return ConstructFrom({&HardwareCpuid, &HardwareXgetbv0});
}

AllocatorCpuInfo AllocatorCpuInfo::ConstructFrom(const CpuidSource& source) {
  AllocatorCpuInfo info;
  // Leaf 0 eax is the highest standard leaf: leaf 1 is read when it is at least 1, leaf 7 when it
  // is at least 7, so a value of 1 leaves leaf 7 unread.
  const uint32_t max_leaf = source.cpuid(0, 0).eax;
  CpuidRegisters leaf1;
  CpuidRegisters leaf7;
  if (max_leaf >= 1) {
    leaf1 = source.cpuid(1, 0);
    if (max_leaf >= 7) leaf7 = source.cpuid(7, 0);
    info.signature = leaf1.eax;
    // type is bits 12 and 13 of the signature and stepping its low four bits: 0x000906EA gives
    // type 0 and stepping 0xA.
    info.type = (leaf1.eax >> 12) & 3;
    info.stepping = leaf1.eax & 0xF;
  }
  info.has_mmx = Bit(leaf1.edx, 23);
  info.has_sse = Bit(leaf1.edx, 25);
  info.has_sse2 = Bit(leaf1.edx, 26);
  info.has_sse3 = Bit(leaf1.ecx, 0);
  info.has_ssse3 = Bit(leaf1.ecx, 9);
  info.has_sse41 = Bit(leaf1.ecx, 19);
  info.has_sse42 = Bit(leaf1.ecx, 20);
  info.has_popcnt = Bit(leaf1.ecx, 23);
  info.has_fma3 = Bit(leaf1.ecx, 12);
  info.has_pku = Bit(leaf7.ecx, 4);
  info.is_running_in_vm = Bit(leaf1.ecx, 31);
  // AVX counts only when ecx bits 26, 27 and 28 are all set and xgetbv reports XCR0 bits 1 and 2
  // both on: 0x7 & 6 equals 6 and passes, 0x1 does not; AVX2 further needs leaf 7 ebx bit 5.
  if (Bit(leaf1.ecx, 26) && Bit(leaf1.ecx, 27) && Bit(leaf1.ecx, 28)) {
    info.has_avx = (source.xgetbv0() & 6) == 6;
    info.has_avx2 = info.has_avx && Bit(leaf7.ebx, 5);
  }
  // Compared as signed values, as the allocator always has.
  const int32_t max_extended_leaf =
      static_cast<int32_t>(source.cpuid(0x80000000, 0).eax);
  // Both sides become negative int32 values: 0x80000008 gives -2147483640, above -2147483641, so
  // leaf 0x80000007 is read, while 0x80000006 is not; a reported 0 also passes.
  if (max_extended_leaf >= static_cast<int32_t>(0x80000007)) {
    info.has_invariant_tsc = Bit(source.cpuid(0x80000007, 0).edx, 8);
  }
  // A guest whose hypervisor leaf 0x40000000 spells "Microsoft Hv" across ebx, ecx and edx, in
  // that order, is treated as invariant even without the extended-leaf bit.
  if (!info.has_invariant_tsc && info.is_running_in_vm) {
    const CpuidRegisters hv = source.cpuid(0x40000000, 0);
    char signature[13] = {};
    memcpy(signature, &hv.ebx, 4);
    memcpy(signature + 4, &hv.ecx, 4);
    memcpy(signature + 8, &hv.edx, 4);
    if (memcmp(signature, "Microsoft Hv", 12) == 0) {
      info.has_invariant_tsc = true;
    }
  }
  return info;
}

namespace {

// Counter ticks per second, stored by InitialNow before the pointer switches to QpcNow; it stays 0
// when the rollover tick is chosen.
std::atomic<int64_t> g_qpc_frequency{0};

TimeTicks QpcNow() {
  LARGE_INTEGER count;
  QueryPerformanceCounter(&count);
  return TimeTicks::FromInternalValue(time_internal::QpcToMicroseconds(
      count.QuadPart, g_qpc_frequency.load(std::memory_order_relaxed)));
}

uint32_t MillisecondTick() { return static_cast<uint32_t>(timeGetTime()); }

// Constant-initialised: no allocation, usable before any constructor runs.
constinit time_internal::RolloverProtectedTicks g_rollover_ticks(
    &MillisecondTick);

TimeTicks RolloverNow() { return g_rollover_ticks.Now(); }

// Declared ahead so g_ticks_now can start out pointing at it.
TimeTicks InitialNow();

std::atomic<TimeTicks (*)()> g_ticks_now{&InitialNow};

TimeTicks InitialNow() {
  LARGE_INTEGER frequency;
  const bool use_qpc = QueryPerformanceFrequency(&frequency) &&
                       frequency.QuadPart > 0 &&
                       AllocatorCpuInfo::Construct().has_invariant_tsc;
  if (use_qpc) {
    g_qpc_frequency.store(frequency.QuadPart, std::memory_order_relaxed);
  }
  // Only a pointer still holding InitialNow is replaced, so concurrent first calls cannot
  // overwrite each other's choice, and each then calls whichever function won.
  TimeTicks (*expected)() = &InitialNow;
  g_ticks_now.compare_exchange_strong(expected,
                                      use_qpc ? &QpcNow : &RolloverNow);
  return g_ticks_now.load()();
}

}  // namespace

// The first call lands in InitialNow, which selects the clock and returns that clock's first
// reading.
TimeTicks AllocatorTicksNow() {
  return g_ticks_now.load(std::memory_order_relaxed)();
}

}  // namespace base::allocator
