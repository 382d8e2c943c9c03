/*
 * Tests CpuInfo::ConstructFrom against a fake processor held in globals: a map from (leaf,
 * sub-leaf) to registers, and an XCR0 value. Each test fills in only the leaves it needs, and
 * every other leaf reads as zero. The fixture clears both globals before each test, so no leaf
 * leaks between tests. One test also runs Construct on the real processor.
 */
#include "base/system/cpu.h"

#include <string.h>

#include <map>
#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace base {
namespace {

// A fake processor: CPUID answers by (leaf, sub-leaf), zeros elsewhere.
std::map<std::pair<uint32_t, uint32_t>, CpuidRegisters> g_leaves;
// Returned by the XGETBV fake, which changes between constructions within one test.
uint64_t g_xcr0 = 0;

CpuidRegisters FakeCpuid(uint32_t leaf, uint32_t subleaf) {
  auto it = g_leaves.find({leaf, subleaf});
  return it == g_leaves.end() ? CpuidRegisters() : it->second;
}

CpuInfo ConstructFake() {
  // A capture-free lambda converts to the plain function pointer that CpuidSource needs, which is
  // why it reads XCR0 from a global.
  return CpuInfo::ConstructFrom({&FakeCpuid, [] { return g_xcr0; }});
}

// Packs four characters into a register in memory order, matching how CopyRegister unpacks them.
// At least four bytes must be readable.
uint32_t Chars(const char* four) {
  uint32_t value;
  memcpy(&value, four, 4);
  return value;
}

void SetVendor(const char* twelve, uint32_t max_leaf) {
  // The registers are in {eax, ebx, ecx, edx} order, so characters 4–7 go in EDX and 8–11 in ECX.
  // This mirrors the EBX, EDX, ECX order in which the vendor is read back.
  g_leaves[{0, 0}] = {max_leaf, Chars(twelve), Chars(twelve + 8),
                      Chars(twelve + 4)};
}

class CpuInfoTest : public testing::Test {
 protected:
  void SetUp() override {
    g_leaves.clear();
    g_xcr0 = 0;
  }
};

TEST_F(CpuInfoTest, FamilyAndModelRules) {
  struct Case {
    const char* vendor;
    uint32_t signature;
    uint32_t family, model, extended_model, extended_family;
  };
  const Case cases[] = {
      // Intel family 6 with an extended model.
      {"GenuineIntel", 0x000906EA, 6, 0x9E, 9, 0},
      // Another vendor's family 6 keeps the base model.
      {"AuthenticAMD", 0x000906EA, 6, 0xE, 0, 0},
      // Family 15 adds the extended family.
      {"AuthenticAMD", 0x00A20F10, 0x19, 0x21, 2, 0xA},
      // Other families ignore the extended fields.
      {"GenuineIntel", 0x00010571, 5, 7, 0, 0},
  };
  for (const Case& c : cases) {
    // A highest leaf of 1 keeps leaf 7 unread, so only leaf 0 and leaf 1 matter here.
    SetVendor(c.vendor, 1);
    g_leaves[{1, 0}] = {c.signature, 0, 0, 0};
    const CpuInfo info = ConstructFake();
    EXPECT_EQ(info.signature, c.signature);
    EXPECT_EQ(info.family, c.family) << c.signature;
    EXPECT_EQ(info.model, c.model) << c.signature;
    EXPECT_EQ(info.extended_model, c.extended_model) << c.signature;
    EXPECT_EQ(info.extended_family, c.extended_family) << c.signature;
    EXPECT_EQ(info.stepping, c.signature & 0xF);
    // The vendor buffer includes the NUL copied from leaf 0, so it compares as a C string.
    EXPECT_STREQ(info.vendor.data(), c.vendor);
  }
}

TEST_F(CpuInfoTest, NothingReadGivesDefaults) {
  // With every leaf zero, max_leaf is 0 and the extended leaf is 0. Nothing past leaf 0 is
  // decoded, and the vendor becomes empty.
  const CpuInfo info = CpuInfo::ConstructFrom(
      {[](uint32_t, uint32_t) { return CpuidRegisters(); },
       [] { return uint64_t{0}; }});
  EXPECT_EQ(info.family, 0u);
  EXPECT_FALSE(info.has_sse2);
  EXPECT_STREQ(info.brand.data(), "");
  EXPECT_EQ(CpuInfo().vendor.data(), std::string("unknown"));
}

TEST_F(CpuInfoTest, AvxNeedsTheOsToEnableTheRegisterState) {
  SetVendor("GenuineIntel", 7);
  const uint32_t avx_bits = (1u << 26) | (1u << 27) | (1u << 28);
  // ECX sets the AVX prerequisites plus bit 12 (FMA) and bit 25 (AES-NI). EDX sets MMX, SSE and
  // SSE2.
  g_leaves[{1, 0}] = {0x000906EA, 0, avx_bits | (1u << 12) | (1u << 25),
                      (1u << 23) | (1u << 25) | (1u << 26)};
  // EAX of 1 makes sub-leaf 1 readable. EBX sets AVX2, AVX-512F and AVX-512BW, and ECX sets
  // AVX-512 VNNI.
  g_leaves[{7, 0}] = {1, (1u << 5) | (1u << 16) | (1u << 30), 1u << 11, 0};
  g_leaves[{7, 1}] = {1u << 4, 0, 0, 0};

  // Without bits 1 and 2 of XCR0, the AVX gate fails even though the CPUID bits are set.
  g_xcr0 = 0x1;  // YMM state not enabled.
  CpuInfo info = ConstructFake();
  EXPECT_TRUE(info.has_sse2);
  EXPECT_TRUE(info.has_fma3);
  EXPECT_TRUE(info.has_aesni);
  EXPECT_FALSE(info.has_avx);
  EXPECT_FALSE(info.has_avx2);
  EXPECT_FALSE(info.has_avx_vnni);
  EXPECT_FALSE(info.has_avx512_f);

  g_xcr0 = 0x7;  // YMM but no AVX-512 state.
  info = ConstructFake();
  EXPECT_TRUE(info.has_avx);
  EXPECT_TRUE(info.has_avx2);
  EXPECT_TRUE(info.has_avx_vnni);
  EXPECT_FALSE(info.has_avx512_f);

  // Bits 5 to 7 add the opmask and upper ZMM state, which opens the AVX-512 gate.
  g_xcr0 = 0xE7;
  info = ConstructFake();
  EXPECT_TRUE(info.has_avx512_f);
  EXPECT_TRUE(info.has_avx512_bw);
  EXPECT_TRUE(info.has_avx512_vnni);
}

TEST_F(CpuInfoTest, InvariantCounterAndHyperV) {
  SetVendor("GenuineIntel", 1);
  // ECX bit 31 marks a hypervisor.
  g_leaves[{1, 0}] = {0x000906EA, 0, 1u << 31, 0};
  // A highest extended leaf of 0x80000008 makes both the brand leaves and 0x80000007 readable;
  // 0x80000007 still reads as zero here.
  g_leaves[{0x80000000, 0}] = {0x80000008, 0, 0, 0};
  g_leaves[{0x80000002, 0}] = {Chars("Fake"), Chars(" CPU"), Chars(" @ 1"),
                               Chars("GHz\0")};
  EXPECT_FALSE(ConstructFake().has_invariant_tsc);
  // Leaves 0x80000003 and 0x80000004 read as zero, so the brand ends after the first 16 bytes.
  EXPECT_STREQ(ConstructFake().brand.data(), "Fake CPU @ 1GHz");

  g_leaves[{0x40000000, 0}] = {0, Chars("Micr"), Chars("osof"), Chars("t Hv")};
  CpuInfo info = ConstructFake();
  EXPECT_TRUE(info.is_running_in_vm);
  EXPECT_TRUE(info.has_invariant_tsc);

  g_leaves[{1, 0}].ecx = 0;  // Not under a hypervisor: signature ignored.
  EXPECT_FALSE(ConstructFake().has_invariant_tsc);
  // The processor's own invariant-counter bit works without any hypervisor.
  g_leaves[{0x80000007, 0}] = {0, 0, 0, 1u << 8};
  EXPECT_TRUE(ConstructFake().has_invariant_tsc);
}

TEST_F(CpuInfoTest, RealProcessorIsReadable) {
  const CpuInfo info = CpuInfo::Construct();
  // Every x86-64 processor has SSE2.
  EXPECT_TRUE(info.has_sse2);
  // A real processor always has leaf 1, so the signature is non-zero.
  EXPECT_NE(info.signature, 0u);
}

}  // namespace
}  // namespace base
