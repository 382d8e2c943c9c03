/*
 * Exercises the abs32 helpers: converting stored 4- and 8-byte addresses to RVAs and back, reading
 * and writing them through a translator that maps offsets 0..0x40 to RVAs 0x1000..0x1040, pruning
 * location lists, and walking the runs a region leaves between 4-byte bodies.
 */
#include "components/zucc/abs32_utils.h"

#include <vector>

#include "components/zucc/test/pe_builder.h"
#include "gtest/gtest.h"

namespace zucc {
namespace {

using test::PutAt;

// Copies a vector into the deque-based OffsetList so expectations can be written as brace lists.
OffsetList List(std::vector<ImageOffset> v) { return {v.begin(), v.end()}; }

TEST(AbsAddressTest, ConvertsBothWidths) {
  std::vector<uint8_t> image(16, 0);
  PutAt<uint32_t>(image, 0, 0x401000);
  PutAt<uint32_t>(image, 4, 0x3FF000);
  AbsAddress a4(kAddressSize4, 0x400000);
  ASSERT_TRUE(a4.Load(0, {image.data(), image.size()}));
  EXPECT_EQ(a4.ToRva(), 0x1000u);
  ASSERT_TRUE(a4.Load(4, {image.data(), image.size()}));
  // 0x3FF000 lies below the 0x400000 base, so no RVA results even though the load succeeded.
  EXPECT_EQ(a4.ToRva(), kInvalidRva);
  // Offset 13 plus 4 bytes reaches 17, past the 16-byte image.
  EXPECT_FALSE(a4.Load(13, {image.data(), image.size()}));

  PutAt<uint64_t>(image, 8, 0x140001000ull);
  AbsAddress a8(kAddressSize8, 0x140000000ull);
  ASSERT_TRUE(a8.Load(8, {image.data(), image.size()}));
  EXPECT_EQ(a8.ToRva(), 0x1000u);
  EXPECT_FALSE(a8.Load(9, {image.data(), image.size()}));

  // A 32-bit address that wraps is refused; the value stays.
  AbsAddress high(kAddressSize4, 0xFFFFF000u);
  // 0xFFFFF000 + 0x2000 needs more than 32 bits, so a 4-byte address cannot hold it.
  EXPECT_FALSE(high.SetFromRva(0x2000));
  EXPECT_EQ(high.value(), 0xFFFFF000u);
  EXPECT_FALSE(high.SetFromRva(kRvaBound));
}

TEST(Abs32Test, ReadsAndWritesThroughTheTranslator) {
  RvaTranslator t;
  ASSERT_EQ(t.Initialize({{0, 0x40, 0x1000, 0x40}}), RvaTranslator::kOk);
  std::vector<uint8_t> image(0x40, 0);
  PutAt<uint32_t>(image, 0x00, 0x401010);
  PutAt<uint32_t>(image, 0x08, 0x409999);  // untranslatable
  PutAt<uint32_t>(image, 0x10, 0x401020);
  PutAt<uint16_t>(image, 0x3E, 0x1010);  // body past the end
  ByteView view(image.data(), image.size());
  const AbsAddress address(kAddressSize4, 0x400000);

  OffsetList all = List({0x00, 0x08, 0x10, 0x3E});
  Abs32Reader reader(Abs32LocationWalker(view, address, all, 0, 0x40), t);
  std::vector<Reference> refs;
  while (auto r = reader.Next()) refs.push_back(*r);
  // 0x08 points outside the translator and 0x3E has only two bytes left, so only two references
  // come out; 0x401010 becomes RVA 0x1010 and then offset 0x10.
  EXPECT_EQ(refs, (std::vector<Reference>{{0x00, 0x10}, {0x10, 0x20}}));

  EXPECT_EQ(DropUntranslatableAbs32(view, address, t, all), 2u);
  EXPECT_EQ(all, List({0x00, 0x10}));

  // The writer leaves alone a location whose body would pass the end.
  MutableByteView out(image.data(), image.size());
  Abs32Writer writer(out, address, t);
  writer.Put({0x00, 0x30});
  // Target offset 0x30 is RVA 0x1030, stored as 0x401030, whose low byte is 0x30.
  EXPECT_EQ(image[0], 0x30);
  const std::vector<uint8_t> before = image;
  // 0x3D + 4 = 0x41 passes the 0x40 end, and 0x40 has no byte at all.
  writer.Put({0x3D, 0x30});
  writer.Put({0x40, 0x30});
  EXPECT_EQ(image, before);
}

TEST(Abs32Test, DropsOverlappingBodies) {
  OffsetList list = List({0x100, 0x102, 0x104, 0x108, 0x108});
  // 0x102 starts inside the body of 0x100 and the second 0x108 repeats the one kept, so two go.
  EXPECT_EQ(DropOverlappingAbs32(4, list), 2u);
  EXPECT_EQ(list, List({0x100, 0x104, 0x108}));
  OffsetList one = List({5});
  EXPECT_EQ(DropOverlappingAbs32(4, one), 0u);
}

std::vector<std::pair<size_t, size_t>> Gaps(ByteView image, ByteView region,
                                            const OffsetList& list) {
  Abs32GapWalker walker(image, region, list, 4);
  std::vector<std::pair<size_t, size_t>> gaps;
  while (walker.Next()) {
    // Each gap is recorded as [begin, end) offsets from the image start.
    gaps.emplace_back(walker.gap().data() - image.data(),
                      walker.gap().end() - image.data());
  }
  return gaps;
}

TEST(Abs32GapWalkerTest, SkipsBodies) {
  std::vector<uint8_t> image(0x2000);
  ByteView view(image.data(), image.size());
  ByteView region = view.sub(0x1000, 0x100);
  using G = std::vector<std::pair<size_t, size_t>>;
  // The body at 0x0FFE reaches into the region until 0x1002 and the one at 0x10FE runs past the
  // region end, so both clip the gaps they border.
  EXPECT_EQ(Gaps(view, region, List({0x0FFE, 0x1010, 0x10FE})),
            (G{{0x1002, 0x1010}, {0x1014, 0x10FE}}));
  EXPECT_EQ(Gaps(view, region, List({})), (G{{0x1000, 0x1100}}));
  OffsetList covering;
  for (ImageOffset o = 0x1000; o < 0x1100; o += 4) covering.push_back(o);
  // Bodies every 4 bytes leave no non-empty run, so nothing is yielded.
  EXPECT_EQ(Gaps(view, region, covering), G{});
}

}  // namespace
}  // namespace zucc
