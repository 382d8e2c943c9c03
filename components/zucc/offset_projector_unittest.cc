#include "components/zucc/offset_projector.h"

#include <vector>

#include "components/zucc/disassembler.h"
#include "components/zucc/patch_reader.h"
#include "components/zucc/test/patch_writer.h"
#include "gtest/gtest.h"

namespace zucc {
namespace {

using Eqs = std::vector<Equivalence>;

TEST(OffsetProjectorTest, PruneAndSortBySource) {
  struct Case {
    Eqs in;
    Eqs out;
  } cases[] = {
      // The longer second one reaps the first.
      {{{0, 100, 10}, {5, 200, 20}}, {{0, 100, 5}, {5, 200, 20}}},
      // Contained: cut to nothing and removed.
      {{{0, 100, 10}, {5, 200, 3}}, {{0, 100, 10}}},
      // Overhanging but shorter: cut to start at the first one's end.
      {{{0, 100, 10}, {5, 200, 8}}, {{0, 100, 10}, {10, 205, 3}}},
      // Equal source and length: the lower destination keeps the bytes.
      {{{0, 100, 10}, {0, 50, 10}}, {{0, 50, 10}}},
      // Sorted by source; empty ones dropped.
      {{{30, 0, 5}, {10, 7, 0}, {0, 9, 4}}, {{0, 9, 4}, {30, 0, 5}}},
      // A reaper empties everything between.
      {{{0, 0, 10}, {2, 20, 3}, {4, 30, 2}, {6, 40, 30}},
       {{0, 0, 6}, {6, 40, 30}}},
  };
  for (const Case& c : cases) {
    Eqs eqs = c.in;
    OffsetProjector::PruneAndSortBySource(eqs);
    EXPECT_EQ(eqs, c.out) << testing::PrintToString(c.in.size());
  }
}

TEST(OffsetProjectorTest, ProjectTarget) {
  // P covers old [0, 10) at new 100; Q covers old [20, 30) at new 200.
  const OffsetProjector projector(Eqs{{0, 100, 10}, {20, 200, 10}}, 40, 300);
  struct Case {
    ImageOffset in;
    ImageOffset out;
  } cases[] = {
      {3, 103},
      {14, 114},  // nearer to P's last byte
      {15, 195},  // a tie between the two goes to Q here: 5 is not below 5
      {25, 205},
      {35, 215},
      {40, 300},  // the old end maps to the new end
      {0x7FFFFFF0, 0x7FFFFFFE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(projector.ProjectTarget(c.in), c.out) << c.in;
  }
  // Clamped into the new element at both ends.
  const OffsetProjector low(Eqs{{10, 0, 5}}, 20, 50);
  EXPECT_EQ(low.ProjectTarget(2), 0u);
  const OffsetProjector high(Eqs{{0, 45, 5}}, 20, 50);
  EXPECT_EQ(high.ProjectTarget(15), 49u);
}

TEST(OffsetProjectorTest, ProjectCovered) {
  const OffsetProjector projector(Eqs{{0, 100, 10}, {20, 200, 10}}, 40, 300);
  std::vector<ImageOffset> offsets = {0, 9, 10, 19, 20, 29, 30};
  projector.ProjectCovered(offsets);
  EXPECT_EQ(offsets, (std::vector<ImageOffset>{100, 109, 200, 209}));
}

TEST(TargetTableTest, NearestKey) {
  TargetTable empty;
  EXPECT_EQ(empty.NearestKey(7), 0u);
  EXPECT_FALSE(empty.IsValidKey(0));

  test::Bytes targets;
  test::AppendVarUInt(targets, 10);
  test::AppendVarUInt(targets, 9);  // 20
  ExtraTargetStream stream({targets.data(), targets.size()});
  TargetTable table;
  table.AddExtraTargets(stream);
  ASSERT_EQ(table.targets(), (std::vector<ImageOffset>{10, 20}));
  EXPECT_EQ(table.NearestKey(15), 0u);
  EXPECT_EQ(table.NearestKey(16), 1u);
  EXPECT_EQ(table.NearestKey(5), 0u);
  EXPECT_EQ(table.NearestKey(25), 1u);
}

class FixedReader : public ReferenceReader {
 public:
  explicit FixedReader(std::vector<Reference> refs) : refs_(std::move(refs)) {}
  std::optional<Reference> Next() override {
    if (next_ == refs_.size()) return std::nullopt;
    return refs_[next_++];
  }

 private:
  std::vector<Reference> refs_;
  size_t next_ = 0;
};

TEST(TargetTableTest, ProjectionDropsUncoveredAndExtrasDeduplicate) {
  FixedReader reader({{0, 25}, {4, 5}, {8, 5}, {12, 15}});
  TargetTable table;
  table.AddFromReader(reader);
  EXPECT_EQ(table.targets(), (std::vector<ImageOffset>{5, 15, 25}));

  // Only [0, 10) and [20, 30) are covered: 15 disappears.
  const OffsetProjector projector(Eqs{{20, 0, 10}, {0, 50, 10}}, 40, 300);
  table.ProjectThrough(projector);
  EXPECT_EQ(table.targets(), (std::vector<ImageOffset>{5, 55}));

  test::Bytes extra;
  test::AppendVarUInt(extra, 5);  // 5 again
  test::AppendVarUInt(extra, 1);  // 7
  ExtraTargetStream stream({extra.data(), extra.size()});
  table.AddExtraTargets(stream);
  EXPECT_EQ(table.targets(), (std::vector<ImageOffset>{5, 7, 55}));
}

}  // namespace
}  // namespace zucc
