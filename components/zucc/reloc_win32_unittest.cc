#include "components/zucc/reloc_win32.h"

#include <cstring>
#include <vector>

#include "components/zucc/test/log_capture.h"
#include "components/zucc/test/pe_builder.h"
#include "gtest/gtest.h"

namespace zucc {
namespace {

using test::PutAt;
using Blocks = std::vector<std::vector<uint16_t>>;

// A table at offset 0x100 of a 0x400-byte image whose offsets equal RVAs.
struct Table {
  explicit Table(Blocks blocks, std::vector<uint32_t> pages = {0x000, 0x200}) {
    image.assign(0x400, 0);
    uint32_t at = 0x100;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const uint32_t size = 8 + 2 * static_cast<uint32_t>(blocks[i].size());
      PutAt<uint32_t>(image, at, pages[i]);
      PutAt<uint32_t>(image, at + 4, size);
      for (size_t j = 0; j < blocks[i].size(); ++j) {
        PutAt<uint16_t>(image, at + 8 + 2 * j, blocks[i][j]);
      }
      at += size;
    }
    region = {0x100, at - 0x100};
    EXPECT_EQ(translator.Initialize({{0, 0x400, 0, 0x400}}),
              RvaTranslator::kOk);
  }
  ByteView view() const { return {image.data(), image.size()}; }
  std::vector<Reference> Read(ImageOffset lower, ImageOffset upper) {
    std::vector<Reference> refs;
    if (!FindPeRelocBlocks(view(), region, blocks)) return refs;
    PeRelocReader reader(
        PeRelocUnitReader(view(), region, blocks, lower, upper),
        kPeRelocTypeHighLow, 0x400 - 3, translator);
    while (auto r = reader.Next()) refs.push_back(*r);
    return refs;
  }

  std::vector<uint8_t> image;
  ImageRegion region;
  RvaTranslator translator;
  std::vector<ImageOffset> blocks;
};

TEST(PeRelocTest, WalksBlocksWithinBounds) {
  // Block 1 (0x100): two entries and padding; block 2 (0x110): none;
  // block 3 (0x118): an entry and one of another type.
  Table t({{0x3010, 0x3020, 0x0000, 0x0000}, {}, {0x3030, 0xA040}},
          {0x000, 0x100, 0x200});
  using R = std::vector<Reference>;
  EXPECT_EQ(t.Read(0, 0x400),
            (R{{0x108, 0x010}, {0x10A, 0x020}, {0x120, 0x230}}));
  EXPECT_EQ(t.blocks, (std::vector<ImageOffset>{0x100, 0x110, 0x118}));
}

TEST(PeRelocTest, BoundsCutEntries) {
  Table t({{0x3010, 0x3020, 0x3030, 0x3040}, {0x3050, 0x3060}});
  using R = std::vector<Reference>;
  // A lower bound inside an entry skips it; an upper bound inside one
  // excludes it; the walk crosses into the next block.
  EXPECT_EQ(t.Read(0x109, 0x10F), (R{{0x10A, 0x20}, {0x10C, 0x30}}));
  EXPECT_EQ(t.Read(0x10E, 0x400),
            (R{{0x10E, 0x40}, {0x118, 0x250}, {0x11A, 0x260}}));
}

TEST(PeRelocTest, MalformedTablesYieldNothing) {
  {
    Table t(Blocks{{0x3010}});  // block size 10: not a multiple of 4
    EXPECT_TRUE(t.Read(0, 0x400).empty());
  }
  {
    Table t(Blocks{{0x3010, 0x3020}});
    t.region.size += 4;  // four trailing bytes
    EXPECT_TRUE(t.Read(0, 0x400).empty());
  }
  {
    Table t(Blocks{{0x3010, 0x3020}});
    PutAt<uint32_t>(t.image, 0x104, 0x1000);  // larger than the region
    EXPECT_TRUE(t.Read(0, 0x400).empty());
  }
}

TEST(PeRelocTest, WriterRewritesOrRefuses) {
  Table t({{0x3010, 0x3020}, {0x3050, 0x3060}});
  ASSERT_TRUE(FindPeRelocBlocks(t.view(), t.region, t.blocks));
  MutableByteView out(t.image.data(), t.image.size());
  PeRelocWriter writer(kPeRelocTypeHighLow, out, t.region, t.blocks,
                       t.translator);
  writer.Put({0x10A, 0x03F0});
  uint16_t entry;
  std::memcpy(&entry, &t.image[0x10A], 2);
  EXPECT_EQ(entry, 0x33F0);

  const std::vector<uint8_t> before = t.image;
  {
    test::ScopedErrorCapture capture;
    writer.Put({0x114, 0x050});  // below the page of 0x200
    EXPECT_TRUE(capture.Contains("Invalid RVA at 00000114."));
  }
  // Locations moved outside the table or to the image's last byte.
  writer.Put({0x0FE, 0x20});
  writer.Put({0x3FF, 0x20});
  writer.Put({0x400, 0x20});
  EXPECT_EQ(t.image, before);
}

}  // namespace
}  // namespace zucc
