/*
 * Checks the ARM branch codecs against hand-built instruction codes, then drives the scanners,
 * reader, writer and mixer over a 0x2000-byte image whose offsets map to RVAs from 0x10000. The
 * round-trip table pins the displacement limits and bit placement of each encoding, the refusal
 * table pins which inputs must leave a code untouched, and the target table pins the PC offset and
 * alignment each encoding applies. The fixture stores codes through StoreArmCode so that scanners
 * read them back in the same word and halfword order.
 */
#include "components/zucc/arm_utils.h"

#include <vector>

#include "components/zucc/test/log_capture.h"
#include "gtest/gtest.h"

namespace zucc {
namespace {

// The same encoding number names different encodings in the two tables, so the flag picks which
// one applies.
const ArmBranchCodec& Codec(bool a64, ArmBranchEncoding e) {
  return a64 ? GetAArch64Codec(e) : GetAArch32Codec(e);
}

// Each row: an instruction with a zero displacement, a displacement at or
// near an end of its range, and the instruction carrying it.
struct RoundTrip {
  const char* name;
  bool a64;
  ArmBranchEncoding encoding;
  uint32_t base;
  int32_t disp;
  uint32_t code;
};

// E.g. T8 min: -0x100 >> 1 leaves 0x80 in imm8, giving 0xD080; A24 BLX +2 leaves imm24 at 0 and
// sets H, giving 0xFB000000.
const RoundTrip kRoundTrips[] = {
    {"A24 B max", false, aarch32::kA24, 0xEA000000, 0x1FFFFFC, 0xEA7FFFFF},
    {"A24 B min", false, aarch32::kA24, 0xEA000000, -0x2000000, 0xEA800000},
    {"A24 BL -4", false, aarch32::kA24, 0xEB000000, -4, 0xEBFFFFFF},
    {"A24 BLX max", false, aarch32::kA24, 0xFA000000, 0x1FFFFFE, 0xFB7FFFFF},
    {"A24 BLX min", false, aarch32::kA24, 0xFA000000, -0x2000000, 0xFA800000},
    {"A24 BLX +2", false, aarch32::kA24, 0xFA000000, 2, 0xFB000000},
    {"T8 max", false, aarch32::kT8, 0xD000, 0xFE, 0xD07F},
    {"T8 min", false, aarch32::kT8, 0xD000, -0x100, 0xD080},
    {"T8 cond 0xE", false, aarch32::kT8, 0xDE00, -4, 0xDEFE},
    {"T11 max", false, aarch32::kT11, 0xE000, 0x7FE, 0xE3FF},
    {"T11 min", false, aarch32::kT11, 0xE000, -0x800, 0xE400},
    {"T20 max", false, aarch32::kT20, 0xF0008000, 0xFFFFE, 0xF03FAFFF},
    {"T20 min", false, aarch32::kT20, 0xF0008000, -0x100000, 0xF4008000},
    {"T20 cond 0xE", false, aarch32::kT20, 0xF3808000, 2, 0xF3808001},
    {"T24 BL max", false, aarch32::kT24, 0xF000F800, 0xFFFFFE, 0xF3FFD7FF},
    {"T24 BL min", false, aarch32::kT24, 0xF000F800, -0x1000000, 0xF400D000},
    {"T24 B +2", false, aarch32::kT24, 0xF000B800, 2, 0xF000B801},
    {"T24 BLX max", false, aarch32::kT24, 0xF000E800, 0xFFFFFC, 0xF3FFC7FE},
    {"T24 BLX min", false, aarch32::kT24, 0xF000E800, -0x1000000, 0xF400C000},
    {"Imm14 max", true, aarch64::kImm14, 0x36000000, 0x7FFC, 0x3603FFE0},
    {"Imm14 min", true, aarch64::kImm14, 0xB7000000, -0x8000, 0xB7040000},
    {"Imm19 B.cond max", true, aarch64::kImm19, 0x54000000, 0xFFFFC,
     0x547FFFE0},
    {"Imm19 CBZ min", true, aarch64::kImm19, 0xB4000000, -0x100000, 0xB4800000},
    {"Imm26 B max", true, aarch64::kImm26, 0x14000000, 0x7FFFFFC, 0x15FFFFFF},
    {"Imm26 BL min", true, aarch64::kImm26, 0x94000000, -0x8000000, 0x96000000},
    {"Imm26 B -4", true, aarch64::kImm26, 0x14000000, -4, 0x17FFFFFF},
};

TEST(ArmBranchCodecTest, RoundTripsAtRangeEnds) {
  for (const RoundTrip& r : kRoundTrips) {
    SCOPED_TRACE(r.name);
    const ArmBranchCodec& c = Codec(r.a64, r.encoding);
    uint32_t code = r.base;
    // Encoding into a zero-displacement base must give the expected code exactly, so no bits
    // outside the displacement fields move.
    ASSERT_TRUE(c.EncodeDisp(r.disp, &code));
    EXPECT_EQ(code, r.code);
    int32_t disp = 0;
    // A nonzero alignment shows each row's code is accepted as its own encoding.
    EXPECT_NE(c.DecodeDisp(r.code, &disp), 0u);
    EXPECT_EQ(disp, r.disp);
    // Re-encoding over a code that already holds the value must be stable, showing the old field
    // bits are cleared first.
    uint32_t again = r.code;
    ASSERT_TRUE(c.EncodeDisp(disp, &again));
    EXPECT_EQ(again, r.code);
    // An odd displacement never fits and leaves the code alone.
    uint32_t unchanged = r.code;
    // 1 is odd, so it fails the multiple check of every encoding, including the 2-aligned Thumb
    // ones.
    EXPECT_FALSE(c.EncodeDisp(1, &unchanged));
    EXPECT_EQ(unchanged, r.code);
  }
}

TEST(ArmBranchCodecTest, RefusesDisplacementsOutOfRange) {
  struct Case {
    bool a64;
    ArmBranchEncoding encoding;
    uint32_t code;
    int32_t disp;
  };
  // Each row is one step past an end of its range or off its multiple, e.g. T8 0x100 is one
  // halfword above its 0xFE maximum.
  const Case cases[] = {
      {false, aarch32::kA24, 0xEA000000, 0x2000000},
      {false, aarch32::kA24, 0xEA000000, -0x2000004},
      {false, aarch32::kA24, 0xEA000000, 2},  // B needs a multiple of 4
      {false, aarch32::kT8, 0xD000, 0x100},
      {false, aarch32::kT8, 0xD000, -0x102},
      {false, aarch32::kT11, 0xE000, 0x800},
      {false, aarch32::kT20, 0xF0008000, 0x100000},
      {false, aarch32::kT24, 0xF000F800, 0x1000000},
      {false, aarch32::kT24, 0xF000E800, 2},  // BLX needs a multiple of 4
      {true, aarch64::kImm14, 0x36000000, 0x8000},
      {true, aarch64::kImm19, 0x54000000, -0x100004},
      {true, aarch64::kImm26, 0x14000000, 0x8000000},
      // Codes of another kind.
      {false, aarch32::kT8, 0xDF00, 0},
      {false, aarch32::kT20, 0xF3C08000, 0},
      {true, aarch64::kImm19, 0x54000010, 0},
      {true, aarch64::kImm26, 0x34000000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << " " << c.disp);
    uint32_t code = c.code;
    EXPECT_FALSE(Codec(c.a64, c.encoding).EncodeDisp(c.disp, &code));
    // A refused encode must leave every bit of the code as it was.
    EXPECT_EQ(code, c.code);
  }
}

TEST(ArmBranchCodecTest, TargetsFromAddresses) {
  struct Case {
    bool a64;
    ArmBranchEncoding encoding;
    Rva instr;
    uint32_t code;
    bool ok;
    Rva target;
  };
  // Targets follow instr + PC offset + displacement, masked by the decoded alignment: T8 0xD0FE
  // holds -4, so 0x2000 + 4 - 4 = 0x2000; the T24 BLX at 0x3002 rounds 0x3006 down to 0x3004.
  const Case cases[] = {
      {false, aarch32::kA24, 0x1000, 0xEB000000, true, 0x1008},
      {false, aarch32::kA24, 0x1000, 0xFA000000, true, 0x1008},
      {false, aarch32::kA24, 0x1000, 0xFB000000, true, 0x100A},
      {false, aarch32::kA24, 0x1002, 0xEB000000, false, 0},
      {false, aarch32::kA24, 0x1002, 0xFA000000, false, 0},
      {false, aarch32::kT8, 0x2000, 0xD0FE, true, 0x2000},
      {false, aarch32::kT8, 0x2000, 0xDF00, false, 0},
      {false, aarch32::kT8, 0x2000, 0xDE00, true, 0x2004},
      {false, aarch32::kT11, 0x2222, 0xE7FE, true, 0x2222},
      {false, aarch32::kT11, 0x2221, 0xE7FE, false, 0},
      {false, aarch32::kT24, 0x3000, 0xF000F800, true, 0x3004},
      {false, aarch32::kT24, 0x3002, 0xF000E800, true, 0x3004},
      {false, aarch32::kT24, 0x3002, 0xF000E801, false, 0},
      {true, aarch64::kImm26, 0x4000, 0x94000000, true, 0x4000},
      {true, aarch64::kImm26, 0x4000, 0x17FFFFFF, true, 0x3FFC},
      {true, aarch64::kImm26, 0x4002, 0x14000000, false, 0},
      {true, aarch64::kImm19, 0x4000, 0x54000010, false, 0},
      {true, aarch64::kImm19, 0x4000, 0xB4000000, true, 0x4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << "@" << c.instr);
    // 0xDEAD checks that a refused read leaves the output untouched.
    Rva target = 0xDEAD;
    EXPECT_EQ(Codec(c.a64, c.encoding).ReadTarget(c.instr, c.code, &target),
              c.ok);
    EXPECT_EQ(target, c.ok ? c.target : 0xDEAD);
  }

  uint32_t code = 0xEA000000;  // B to a 2-aligned target: refused
  EXPECT_FALSE(
      GetAArch32Codec(aarch32::kA24).WriteTarget(0x1000, 0x100A, &code));
  EXPECT_EQ(code, 0xEA000000u);
  code = 0xFA000000;  // BLX to it: H set
  EXPECT_TRUE(
      GetAArch32Codec(aarch32::kA24).WriteTarget(0x1000, 0x100A, &code));
  EXPECT_EQ(code, 0xFB000000u);
  code = 0xE000;
  // The T11 PC is 0x104; 2046 is the largest even displacement and 2048 one step too far.
  EXPECT_TRUE(
      GetAArch32Codec(aarch32::kT11).WriteTarget(0x100, 0x104 + 2046, &code));
  EXPECT_FALSE(
      GetAArch32Codec(aarch32::kT11).WriteTarget(0x100, 0x104 + 2048, &code));
  code = 0xF000E801;  // BLX with H: refused by WriteTarget, fixed by Encode
  EXPECT_FALSE(
      GetAArch32Codec(aarch32::kT24).WriteTarget(0x3000, 0x3004, &code));
  EXPECT_TRUE(GetAArch32Codec(aarch32::kT24).EncodeDisp(0, &code));
  EXPECT_EQ(code, 0xF000E800u);
  code = 0x36000000;
  // 0x18000 is +0x8000 from 0x10000, one past the Imm14 maximum.
  EXPECT_FALSE(
      GetAArch64Codec(aarch64::kImm14).WriteTarget(0x10000, 0x18000, &code));
  // 0x8000 is -0x8000 away, the minimum, leaving 0x2000 in imm14 at bit 5, i.e. 0x36040000.
  EXPECT_TRUE(
      GetAArch64Codec(aarch64::kImm14).WriteTarget(0x10000, 0x8000, &code));
  EXPECT_EQ(code, 0x36040000u);
}

class ArmScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_.assign(0x2000, 0);
    // The single region maps offset 0 to RVA 0x10000, as expected targets such as 0x1100C rely on.
    ASSERT_EQ(translator_.Initialize({{0, 0x2000, 0x10000, 0x2000}}),
              RvaTranslator::kOk);
  }
  // Writes through StoreArmCode so the scanners' byte order applies.
  void Put32(size_t at, uint32_t v) {
    StoreArmCode({image_.data(), image_.size()}, static_cast<ImageOffset>(at),
                 ArmCodeForm::kWord, v);
  }
  void Put16(size_t at, uint16_t v) {
    StoreArmCode({image_.data(), image_.size()}, static_cast<ImageOffset>(at),
                 ArmCodeForm::kHalf, v);
  }
  // Scans [begin, end) of the image, collecting a candidate per successful Next, and requires the
  // candidate to be cleared once scanning stops.
  template <typename Scanner, typename... Mode>
  std::vector<ArmRel32Candidate> Scan(size_t begin, size_t end, Mode... mode) {
    ByteView view(image_.data(), image_.size());
    Scanner scanner(view, translator_, mode...);
    scanner.Begin(view.sub(begin, end - begin));
    std::vector<ArmRel32Candidate> found;
    while (scanner.Next()) found.push_back(scanner.candidate());
    EXPECT_EQ(scanner.candidate().location, kInvalidImageOffset);
    return found;
  }
  std::vector<uint8_t> image_;
  RvaTranslator translator_;
};

TEST_F(ArmScanTest, ArmAndAArch64StartOnWordBoundaries) {
  Put32(0x1000, 0xEA000000);  // before the region
  Put32(0x1004, 0xEB000000);
  Put32(0x1008, 0x94000000);
  // ARM mode skips 0x1002 to reach 0x1004; the BL there targets 0x11004 + 8 = 0x1100C, while
  // 0x94000000 is no A24 code.
  auto arm = Scan<Rel32ScannerAArch32>(0x1002, 0x100C,
                                       Rel32ScannerAArch32::Mode::kArm);
  ASSERT_EQ(arm.size(), 1u);
  EXPECT_EQ(arm[0].location, 0x1004u);
  EXPECT_EQ(arm[0].target, 0x1100Cu);
  // AArch64 mode also starts at 0x1004, but only 0x94000000 at 0x1008 matches, as Imm26.
  auto a64 = Scan<Rel32ScannerAArch64>(0x1002, 0x100C);
  ASSERT_EQ(a64.size(), 1u);
  EXPECT_EQ(a64[0].location, 0x1008u);
  EXPECT_EQ(a64[0].encoding, aarch64::kImm26);
}

TEST_F(ArmScanTest, Thumb2WalksInstructionByInstruction) {
  // A BL whose second halfword looks like a T11 branch, then a T8, then a
  // 32-bit non-branch whose second halfword is a T11 branch.
  Put16(0x101, 0);
  Put16(0x102, 0xF000);
  Put16(0x104, 0xF800);
  Put16(0x106, 0xD0FE);
  Put16(0x108, 0xE92D);  // push.w
  Put16(0x10A, 0xE7FE);
  Put16(0x10C, 0xE7FE);
  // 0x101 is skipped, and the BL's second halfword and the halfword after push.w are consumed with
  // their instructions, so 0x104 and 0x10A yield nothing.
  auto found = Scan<Rel32ScannerAArch32>(0x101, 0x10E,
                                         Rel32ScannerAArch32::Mode::kThumb2);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].location, 0x102u);
  EXPECT_EQ(found[0].encoding, aarch32::kT24);
  EXPECT_EQ(found[1].location, 0x106u);
  EXPECT_EQ(found[1].encoding, aarch32::kT8);
  EXPECT_EQ(found[2].location, 0x10Cu);
  EXPECT_EQ(found[2].encoding, aarch32::kT11);
}

TEST_F(ArmScanTest, ReaderWriterAndMixer) {
  // An Imm26 field of 0x10 words is +0x40, so offset 0x100 (RVA 0x10100) points to RVA 0x10140,
  // offset 0x140.
  Put32(0x100, 0x94000010);  // BL +0x40
  Put32(0x1FFC, 0x94000000);
  const ArmBranchCodec& bl = GetAArch64Codec(aarch64::kImm26);
  OffsetList list{0x100};
  ArmRel32Reader reader(bl, translator_, {image_.data(), image_.size()}, list,
                        0, 0x2000);
  EXPECT_EQ(reader.Next(), (Reference{0x100, 0x140}));
  EXPECT_FALSE(reader.Next());

  ArmRel32Writer writer(bl, {image_.data(), image_.size()}, translator_);
  // Retargeting to offset 0x80 needs 0x80 - 0x100 = -0x80, checked by decoding the stored code.
  writer.Put({0x100, 0x80});
  int32_t disp;
  uint32_t code;
  ASSERT_TRUE(FetchArmCode({image_.data(), image_.size()}, 0x100,
                           ArmCodeForm::kWord, &code));
  bl.DecodeDisp(code, &disp);
  EXPECT_EQ(disp, -0x80);
  const std::vector<uint8_t> before = image_;
  {
    test::ScopedErrorCapture capture;
    // The zero word is no Imm26 code, so WriteTarget refuses and the error names offset, code and
    // target RVA 0x10080.
    writer.Put({0x200, 0x80});  // not a branch
    EXPECT_TRUE(
        capture.Contains("Write error: 00000200: 00000000 <= 00010080."));
  }
  // Four bytes from 0x1FFE pass 0x2000, so the fetch fails and nothing is logged or written.
  writer.Put({0x1FFE, 0x80});  // moved past the end
  EXPECT_EQ(image_, before);

  std::vector<uint8_t> old_image(0x200, 0);
  StoreArmCode({old_image.data(), old_image.size()}, 0x10, ArmCodeForm::kWord,
               0x14000003);  // B +12
  ArmRel32Mixer mixer(bl, aarch64::kImm26, {old_image.data(), old_image.size()},
                      {image_.data(), image_.size()});
  // The old B +12 lends its displacement of 3 words to the new BL, keeping the BL opcode:
  // 0x94000003.
  ByteView mixed = mixer.Mix(0x10, 0x1FFC);
  ASSERT_EQ(mixed.size(), 4u);
  ASSERT_TRUE(FetchArmCode(mixed, 0, ArmCodeForm::kWord, &code));
  EXPECT_EQ(code, 0x94000003u);     // the new BL with the old displacement
  mixed = mixer.Mix(0x20, 0x1FFC);  // old code is no branch: new bytes
  ASSERT_TRUE(FetchArmCode(mixed, 0, ArmCodeForm::kWord, &code));
  EXPECT_EQ(code, 0x94000000u);
}

}  // namespace
}  // namespace zucc
