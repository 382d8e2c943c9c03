/*
 * Decodes the processor's identity and features from CPUID through a CpuidSource, so the same
 * decoding runs on the real instructions (Construct) or on fakes (ConstructFrom). Leaf 0 gives the
 * vendor and the highest basic leaf. Leaf 1 gives the signature and basic features, and leaf 7
 * gives the extended features. Extended leaves give the brand and the invariant-counter bit.
 * AVX-class features also depend on XCR0, read only when leaf 1 allows it. Leaves that are never
 * read stay zero, so their feature bits read false.
 */
#include "base/system/cpu.h"

#include <cpuid.h>
#include <string.h>

#include <string_view>

namespace base {

namespace {

CpuidRegisters HardwareCpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidRegisters r;
  // __cpuid_count from cpuid.h runs CPUID with the given leaf in EAX and sub-leaf in ECX.
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

uint64_t HardwareXgetbv0() {
  uint32_t eax;
  uint32_t edx;
  // With ECX set to 0, XGETBV reads XCR0 into EDX:EAX, which are joined into one 64-bit value.
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

bool Bit(uint32_t word, int bit) { return (word >> bit) & 1; }

// Copies the register's four bytes in memory order. On little-endian x86 this puts the characters
// in text order.
void CopyRegister(uint32_t value, char* out) { memcpy(out, &value, 4); }

}  // namespace

CpuInfo CpuInfo::Construct() {
  return ConstructFrom({&HardwareCpuid, &HardwareXgetbv0});
}

CpuInfo CpuInfo::ConstructFrom(const CpuidSource& source) {
  CpuInfo info;
  const CpuidRegisters leaf0 = source.cpuid(0, 0);
  const uint32_t max_leaf = leaf0.eax;
  // The vendor takes 12 characters from EBX, EDX and ECX, in that order, plus a NUL. ConstructFrom
  // always overwrites `vendor`, so "unknown" survives only in a default-constructed CpuInfo.
  char vendor[13] = {};
  CopyRegister(leaf0.ebx, vendor);
  CopyRegister(leaf0.edx, vendor + 4);
  CopyRegister(leaf0.ecx, vendor + 8);
  memcpy(info.vendor.data(), vendor, sizeof(vendor));

  // These stay zero when their leaves are beyond max_leaf, so every bit read from them below is
  // false.
  CpuidRegisters leaf1;
  CpuidRegisters leaf7;
  CpuidRegisters leaf7_1;
  if (max_leaf >= 1) {
    leaf1 = source.cpuid(1, 0);
    if (max_leaf >= 7) {
      leaf7 = source.cpuid(7, 0);
      // Leaf 7 sub-leaf 0 reports the highest sub-leaf in EAX, so sub-leaf 1 is read only when it
      // exists.
      if (leaf7.eax >= 1) leaf7_1 = source.cpuid(7, 1);
    }
    const uint32_t signature = leaf1.eax;
    info.signature = signature;
    info.type = (signature >> 12) & 3;
    info.stepping = signature & 0xF;
    const uint32_t base_family = (signature >> 8) & 0xF;
    const uint32_t base_model = (signature >> 4) & 0xF;
    const uint32_t extended_model = (signature >> 16) & 0xF;
    const uint32_t extended_family = (signature >> 20) & 0xFF;
    // Example: signature 0x00A20F10 has base family 15 and extended family 0xA, giving family
    // 0x19. Extended model 2 and base model 1 give model 0x21.
    if (base_family == 15) {
      info.family = 15 + extended_family;
      info.model = (extended_model * 16 + base_model) & 0xFF;
      info.extended_model = extended_model;
      info.extended_family = extended_family;
    } else if (base_family == 6 && std::string_view(vendor) == "GenuineIntel") {
      info.family = 6;
      info.model = (extended_model * 16 + base_model) & 0xFF;
      info.extended_model = extended_model;
      info.extended_family = 0;
    } else {
      // Example: 0x00010571 gives family 5 and model 7; its extended model 1 is ignored.
      info.family = base_family;
      info.model = base_model;
    }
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
  info.has_pclmul = Bit(leaf1.ecx, 1);
  info.has_aesni = Bit(leaf1.ecx, 25);
  info.has_pku = Bit(leaf7.ecx, 4);
  info.is_running_in_vm = Bit(leaf1.ecx, 31);

  // AVX needs the CPU's support (bit 28), XSAVE enabled by the OS (bit 27)
  // and the XMM and YMM state enabled in XCR0.
  if (Bit(leaf1.ecx, 26) && Bit(leaf1.ecx, 27) && Bit(leaf1.ecx, 28)) {
    const uint64_t xcr0 = source.xgetbv0();
    // XCR0 bits 1 and 2 are the SSE and AVX register state; both must be enabled.
    info.has_avx = (xcr0 & 6) == 6;
    if (info.has_avx) {
      info.has_avx2 = Bit(leaf7.ebx, 5);
      info.has_avx_vnni = Bit(leaf7_1.eax, 4);
      // The opmask and the upper ZMM state must be enabled as well.
      if ((xcr0 & 0xE0) == 0xE0) {
        info.has_avx512_f = Bit(leaf7.ebx, 16);
        info.has_avx512_bw = Bit(leaf7.ebx, 30);
        info.has_avx512_vnni = Bit(leaf7.ecx, 11);
      }
    }
  }

  // The extended range is always queried. Its EAX is the highest extended leaf, so 0x80000004 is
  // needed for the brand and 0x80000007 for the invariant-counter bit.
  const uint32_t max_extended_leaf = source.cpuid(0x80000000, 0).eax;
  if (max_extended_leaf > 0x80000003) {
    // Three leaves each give 16 bytes, for 48 characters plus a NUL.
    char brand[49] = {};
    for (uint32_t i = 0; i < 3; ++i) {
      const CpuidRegisters r = source.cpuid(0x80000002 + i, 0);
      CopyRegister(r.eax, brand + i * 16);
      CopyRegister(r.ebx, brand + i * 16 + 4);
      CopyRegister(r.ecx, brand + i * 16 + 8);
      CopyRegister(r.edx, brand + i * 16 + 12);
    }
    memcpy(info.brand.data(), brand, sizeof(brand));
  }
  if (max_extended_leaf > 0x80000006) {
    info.has_invariant_tsc = Bit(source.cpuid(0x80000007, 0).edx, 8);
  }

  // Hyper-V gives its guests a stable reference time even when the
  // processor does not advertise an invariant counter.
  if (!info.has_invariant_tsc && info.is_running_in_vm) {
    // The hypervisor leaf is read only when leaf 1 says a hypervisor is present. Its 12-character
    // signature comes from EBX, ECX and EDX.
    const CpuidRegisters hv = source.cpuid(0x40000000, 0);
    char signature[13] = {};
    CopyRegister(hv.ebx, signature);
    CopyRegister(hv.ecx, signature + 4);
    CopyRegister(hv.edx, signature + 8);
    if (std::string_view(signature) == "Microsoft Hv") {
      info.has_invariant_tsc = true;
    }
  }
  return info;
}

}  // namespace base
