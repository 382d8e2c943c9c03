#ifndef BASE_SYSTEM_CPU_H_
#define BASE_SYSTEM_CPU_H_

// The processor's identity and instruction-set features, read with CPUID.
//
// CpuInfo is a plain value filled once by Construct(); every feature is
// false and every number 0 until read. The AVX-dependent features are only
// reported when the OS has enabled the matching register state (XGETBV).

#include <stdint.h>

#include <array>

namespace base {

struct CpuidRegisters {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// The two instructions a probe needs; replaced by fakes in tests.
struct CpuidSource {
  CpuidRegisters (*cpuid)(uint32_t leaf, uint32_t subleaf);
  // XGETBV of extended control register 0 (only called when the processor
  // reports OSXSAVE and AVX).
  uint64_t (*xgetbv0)();
};

struct CpuInfo {
  // Reads the processor this code runs on.
  static CpuInfo Construct();
  // Reads through the given source.
  static CpuInfo ConstructFrom(const CpuidSource& source);

  uint32_t signature = 0;
  uint32_t type = 0;
  uint32_t family = 0;
  uint32_t model = 0;
  uint32_t stepping = 0;
  uint32_t extended_model = 0;
  uint32_t extended_family = 0;
  bool has_mmx = false;
  bool has_sse = false;
  bool has_sse2 = false;
  bool has_sse3 = false;
  bool has_ssse3 = false;
  bool has_sse41 = false;
  bool has_sse42 = false;
  bool has_popcnt = false;
  bool has_avx = false;
  bool has_fma3 = false;
  bool has_avx2 = false;
  bool has_avx_vnni = false;
  bool has_avx512_f = false;
  bool has_avx512_bw = false;
  bool has_avx512_vnni = false;
  bool has_pclmul = false;
  bool has_aesni = false;
  bool has_pku = false;
  bool has_invariant_tsc = false;
  bool is_running_in_vm = false;
  std::array<char, 13> vendor = {'u', 'n', 'k', 'n', 'o', 'w', 'n'};
  std::array<char, 49> brand = {};
};

}  // namespace base

#endif  // BASE_SYSTEM_CPU_H_
