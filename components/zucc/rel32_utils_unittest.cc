/*
 * Tests the rel32 scanners, reader and writer against one span that maps offset o to RVA 0x1000 +
 * o. The tests check which opcode forms become candidates, where scanning resumes after a refused
 * or accepted candidate, and how the region limits a scan.
 */
#include "components/zucc/rel32_utils.h"

#include <vector>

#include "gtest/gtest.h"

namespace zucc {
namespace {

// One span: offset o has RVA 0x1000 + o.
class Rel32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(translator_.Initialize({{0, 0x100, 0x1000, 0x100}}),
              RvaTranslator::kOk);
  }
  template <typename Scanner>
  std::vector<Rel32Candidate> Scan(std::vector<uint8_t> code, bool accept_all) {
    // The image is padded to 0x100 bytes while Begin limits the scan to size_ bytes, so a
    // candidate cut by the region's end is refused even though the image holds more bytes.
    code.resize(0x100, 0);
    code_ = code;
    ByteView view(code_.data(), code_.size());
    Scanner scanner(view, translator_);
    scanner.Begin(view.sub(0, size_));
    std::vector<Rel32Candidate> found;
    while (scanner.Next()) {
      found.push_back(scanner.candidate());
      if (accept_all) scanner.Accept();
    }
    return found;
  }
  std::vector<ImageOffset> Locations(const std::vector<Rel32Candidate>& c) {
    std::vector<ImageOffset> out;
    for (const auto& x : c) out.push_back(x.location);
    return out;
  }

  RvaTranslator translator_;
  std::vector<uint8_t> code_;
  size_t size_ = 0x100;
};

TEST_F(Rel32Test, X86Forms) {
  using L = std::vector<ImageOffset>;
  // Trace: 0F 90 fails the 0x80 test; 0F 85 at index 2 gives location 4 and target 0x1000 + 4 + 4
  // + 0x10 = 0x1018; accepting resumes at index 8, where E8 has only 2 bytes left.
  size_ = 10;
  // E8 with four bytes as the region's last 5 bytes; 0F 85; 0F 90 is none.
  auto found = Scan<Rel32ScannerX86>(
      {0x0F, 0x90, 0x0F, 0x85, 0x10, 0, 0, 0, 0xE8, 0}, true);
  EXPECT_EQ(Locations(found), (L{4}));
  EXPECT_EQ(found[0].target, 0x1000u + 4 + 4 + 0x10);
  EXPECT_FALSE(found[0].can_point_outside_section);
  size_ = 9;
  EXPECT_EQ(
      Locations(Scan<Rel32ScannerX86>({0, 0, 0, 0, 0xE8, 1, 2, 3, 4}, true)),
      (L{5}));
  size_ = 8;
  // E8 at index 4 has only 4 bytes left in an 8-byte region.
  EXPECT_TRUE(Scan<Rel32ScannerX86>({0, 0, 0, 0, 0xE8, 1, 2, 3}, true).empty());
}

TEST_F(Rel32Test, RefusedCandidateResumesOneByteOn) {
  using L = std::vector<ImageOffset>;
  size_ = 12;
  const std::vector<uint8_t> code = {0xE8, 0xE8, 0, 0, 0, 0xE9,
                                     0,    0,    0, 0, 0, 0};
  // Refused: E8 at 0 gives location 1, resuming at 1 gives 2, then E9 at 5 gives 6. Accepted:
  // after location 1, scanning resumes at 5, which skips the E8 at index 1.
  EXPECT_EQ(Locations(Scan<Rel32ScannerX86>(code, false)), (L{1, 2, 6}));
  EXPECT_EQ(Locations(Scan<Rel32ScannerX86>(code, true)), (L{1, 6}));
}

TEST_F(Rel32Test, X64Forms) {
  size_ = 40;
  auto found = Scan<Rel32ScannerX64>(
      {0x48, 0x8D, 0x05, 0xE0, 0xFF, 0xFF, 0xFF,  // lea rax,[rip-0x20]
       0xFF, 0x15, 0,    0,    0,    0,           // call [rip]
       0x8A, 0x05, 0,    0,    0,    0,           // not a candidate
       0x8C, 0x05, 0,    0,    0,    0,           // not a candidate
       0x8B, 0x0D, 0,    0,    0,    0,           // mov ecx,[rip]
       0xE8, 0,    0,    0,    0},
      true);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].location, 3u);
  // The 8D with ModRM 05 at index 1 is found past the 48 byte; 0x1007 - 0x20 = 0xFE7 lies below
  // the span's first RVA.
  EXPECT_EQ(found[0].target, 0x1003u + 4 - 0x20);  // wraps below
  EXPECT_TRUE(found[0].can_point_outside_section);
  EXPECT_EQ(found[1].location, 9u);
  EXPECT_TRUE(found[1].can_point_outside_section);
  // 8A and 8C are not matched opcodes; 8B with ModRM 0D passes the mask test because 0x0D & 0xC7
  // is 0x05.
  EXPECT_EQ(found[2].location, 27u);
  EXPECT_EQ(found[3].location, 32u);
  EXPECT_FALSE(found[3].can_point_outside_section);
}

TEST_F(Rel32Test, ReaderAndBoundedWriter) {
  std::vector<uint8_t> image(0x100, 0);
  MutableByteView out(image.data(), image.size());
  Rel32Writer writer(out, translator_);
  // Location RVA 0x1010 and target RVA 0x1004 give 0x1004 - 0x1014 = 0xFFFFFFF0, which is expected
  // low byte first.
  writer.Put({0x10, 0x04});  // displacement 0x04 - 0x14 = -0x10
  EXPECT_EQ(image[0x10], 0xF0);
  EXPECT_EQ(image[0x13], 0xFF);
  // A moved location whose 4 bytes pass the image's end is left alone.
  const std::vector<uint8_t> before = image;
  // 0xFD + 4 passes 0x100 by one byte.
  writer.Put({0xFD, 0x04});
  writer.Put({0x100, 0x04});
  EXPECT_EQ(image, before);

  OffsetList list{0x10};
  Rel32Reader reader({image.data(), image.size()}, 0, 0x100, list, translator_);
  auto ref = reader.Next();
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, (Reference{0x10, 0x04}));
  EXPECT_FALSE(reader.Next());
  Rel32Reader above({image.data(), image.size()}, 0x11, 0x100, list,
                    translator_);
  // lower_bound from 0x11 skips the only listed location.
  EXPECT_FALSE(above.Next());
}

}  // namespace
}  // namespace zucc
