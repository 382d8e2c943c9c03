/*
 * Checks RvaTranslator and its two cached lookups against hand-built span lists. Real RVAs map to
 * file offsets and back, and dangling RVAs map to fake offsets equal to fake_offset_begin plus the
 * RVA. Malformed lists return their status and leave the earlier tables in place.
 */
#include "components/zucc/rva_translator.h"

#include <vector>

#include "gtest/gtest.h"

namespace zucc {
namespace {

TEST(RvaTranslatorTest, TranslatesRealAndDanglingBothWays) {
  RvaTranslator t;
  // One span: file 0x400..0x600 holds RVAs 0x1000..0x1200 and RVAs 0x1200..0x2000 are dangling, so
  // fake offsets start at the real end, 0x600.
  ASSERT_EQ(t.Initialize({{0x400, 0x200, 0x1000, 0x1000}}), RvaTranslator::kOk);
  EXPECT_EQ(t.fake_offset_begin(), 0x600u);
  EXPECT_EQ(t.RvaToOffset(0x1100), 0x500u);
  // 0x1800 is past the span's file bytes, so it maps to 0x600 + 0x1800 = 0x1E00.
  EXPECT_EQ(t.RvaToOffset(0x1800), 0x1E00u);
  EXPECT_EQ(t.OffsetToRva(0x1E00), 0x1800u);
  EXPECT_EQ(t.OffsetToRva(0x500), 0x1100u);
  EXPECT_EQ(t.OffsetToRva(0x700), kInvalidRva);  // stands for RVA 0x100
  EXPECT_EQ(t.OffsetToRva(0x300), kInvalidRva);
  // RVA 0x1100 has file bytes, so its would-be fake offset is refused in reverse.
  EXPECT_EQ(t.OffsetToRva(0x600 + 0x1100), kInvalidRva);  // not dangling
  EXPECT_EQ(t.RvaToOffset(0x2000), kInvalidImageOffset);
  EXPECT_EQ(t.RvaToOffset(0xFFF), kInvalidImageOffset);

  RvaToOffsetLookup to_offset(t);
  OffsetToRvaLookup to_rva(t);
  // 0x1FFF is the span's last dangling RVA and 0x2000 its end.
  EXPECT_TRUE(to_offset.IsValid(0x1FFF));
  EXPECT_FALSE(to_offset.IsValid(0x2000));
  EXPECT_FALSE(to_offset.IsValid(kInvalidRva));
  EXPECT_EQ(to_offset.Convert(0x1100), 0x500u);
  EXPECT_EQ(to_offset.Convert(0x1800), 0x1E00u);
  EXPECT_EQ(to_offset.Convert(0x5000), kInvalidImageOffset);
  // 0x5FF is the last real offset: 0x1000 + (0x5FF - 0x400) = 0x11FF.
  EXPECT_EQ(to_rva.Convert(0x5FF), 0x11FFu);
  EXPECT_EQ(to_rva.Convert(0x1E00), 0x1800u);
  EXPECT_EQ(to_rva.Convert(0x3FF), kInvalidRva);
}

TEST(RvaTranslatorTest, EmptyListAndRawSizeCut) {
  RvaTranslator empty;
  ASSERT_EQ(empty.Initialize({}), RvaTranslator::kOk);
  EXPECT_EQ(empty.OffsetToRva(0), kInvalidRva);
  EXPECT_EQ(empty.RvaToOffset(0), kInvalidImageOffset);

  RvaTranslator cut;
  // The raw size is 0x400 but the span has only 0x100 RVAs, so the real range is cut to
  // 0x400..0x500, which also sets fake_offset_begin.
  ASSERT_EQ(cut.Initialize({{0x400, 0x400, 0x1000, 0x100}}),
            RvaTranslator::kOk);
  EXPECT_EQ(cut.fake_offset_begin(), 0x500u);
  EXPECT_EQ(cut.OffsetToRva(0x4FF), 0x10FFu);
  EXPECT_EQ(cut.OffsetToRva(0x500), kInvalidRva);
}

TEST(RvaTranslatorTest, MergesTouchingSpansWithTheSameShift) {
  RvaTranslator merged;
  // Both spans sit 0xC00 below their RVAs and touch at RVA 0x1200, so 0x13FF, in the second span,
  // maps to 0x600 + 0x1FF = 0x7FF.
  ASSERT_EQ(merged.Initialize(
                {{0x600, 0x200, 0x1200, 0x200}, {0x400, 0x200, 0x1000, 0x200}}),
            RvaTranslator::kOk);
  EXPECT_EQ(merged.RvaToOffset(0x13FF), 0x7FFu);
  // Opposite file order: two spans, both still translate.
  RvaTranslator apart;
  ASSERT_EQ(apart.Initialize(
                {{0x600, 0x200, 0x1000, 0x200}, {0x400, 0x200, 0x1200, 0x200}}),
            RvaTranslator::kOk);
  EXPECT_EQ(apart.RvaToOffset(0x1000), 0x600u);
  EXPECT_EQ(apart.RvaToOffset(0x1200), 0x400u);
}

TEST(RvaTranslatorTest, RefusesMalformedSpanLists) {
  struct Case {
    const char* name;
    std::vector<RvaSpan> spans;
    RvaTranslator::Status status;
  };
  // Both overflow cases end at 0x80000000, past the bound. In the dangling case the second span's
  // real RVAs 0x1100..0x1200 lie over the first span's dangling part. The last case puts fake
  // offsets for RVAs near 0x7FFFFFFF above the bound.
  const Case cases[] = {
      {"offset overflow", {{0x7FFFFFFF, 1, 0, 1}}, RvaTranslator::kOverflow},
      {"rva size overflow",
       {{0, 1, 0x10, 0x7FFFFFF0}},
       RvaTranslator::kOverflow},
      {"rva overlap, other shift",
       {{0x400, 0x200, 0x1000, 0x200}, {0x800, 0x200, 0x1100, 0x200}},
       RvaTranslator::kBadOverlap},
      {"same shift, dangling inside overlap",
       {{0x400, 0x100, 0x1000, 0x200}, {0x480, 0x180, 0x1080, 0x180}},
       RvaTranslator::kBadDanglingOverlap},
      {"empty offset range inside another",
       {{0x400, 0x200, 0x1000, 0x200}, {0x500, 0, 0x3000, 0x100}},
       RvaTranslator::kBadOverlap},
      {"fake offsets too large",
       {{0, 0x10, 0x7FFFFF00, 0xFF}},
       RvaTranslator::kFakeOffsetTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RvaTranslator t;
    // The identity span gives a known table, and RVA 4 still mapping to 4 after the refused call
    // shows that table survived.
    ASSERT_EQ(t.Initialize({{0, 0x10, 0, 0x10}}), RvaTranslator::kOk);
    EXPECT_EQ(t.Initialize(c.spans), c.status);
    // A failed call keeps the earlier tables.
    EXPECT_EQ(t.RvaToOffset(4), 4u);
  }
}

}  // namespace
}  // namespace zucc
