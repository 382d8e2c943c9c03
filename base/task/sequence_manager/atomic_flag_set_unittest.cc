/*
 * Tests the flag set through callbacks that append their id to ran_, so each Collect returns the
 * ids run by one RunActiveCallbacks call, in order.
 */
#include "base/task/sequence_manager/atomic_flag_set.h"

#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base::sequence_manager::internal {
namespace {

class AtomicFlagSetTest : public testing::Test {
 protected:
  AtomicFlagSet::AtomicFlag Add(int id) {
    return set_.AddFlag(BindRepeating(
        [](std::vector<int>* ran, int id) { ran->push_back(id); }, &ran_, id));
  }
  std::vector<int> Collect() {
    ran_.clear();
    set_.RunActiveCallbacks();
    return ran_;
  }

  AtomicFlagSet set_{AssociatedThreadId::CreateBound()};
  std::vector<int> ran_;
};

// Raising a flag twice runs it once, and a flag lowered before collection does not run. Slots run
// in order, so 1 comes before 3 even though 3 was raised first. Collection lowers all flags, so
// the second Collect is empty.
TEST_F(AtomicFlagSetTest, RaisedFlagsRunOnceEach) {
  AtomicFlagSet::AtomicFlag a = Add(1);
  AtomicFlagSet::AtomicFlag b = Add(2);
  AtomicFlagSet::AtomicFlag c = Add(3);
  c.SetActive(true);
  a.SetActive(true);
  a.SetActive(true);
  b.SetActive(true);
  b.SetActive(false);  // Lowered again before collection.
  EXPECT_EQ(Collect(), (std::vector<int>{1, 3}));
  EXPECT_EQ(Collect(), std::vector<int>{});
}

// Sixty-five flags fill the first group with ids 0 to 63 and start a second group; being at the
// head of the list, that group makes 64 run first.
TEST_F(AtomicFlagSetTest, GroupsOf64NewestFirst) {
  std::vector<AtomicFlagSet::AtomicFlag> flags;
  for (int i = 0; i < 65; ++i) flags.push_back(Add(i));
  flags[0].SetActive(true);
  flags[63].SetActive(true);
  flags[64].SetActive(true);  // The first flag of the second group.
  EXPECT_EQ(Collect(), (std::vector<int>{64, 0, 63}));

  // Emptying the first group frees it; the survivor still works, and a new
  // flag fills the freed room without disturbing it.
  for (int i = 0; i < 64; ++i) flags[i].ReleaseAtomicFlag();
  flags[64].SetActive(true);
  EXPECT_EQ(Collect(), std::vector<int>{64});
  // The surviving group still has free slots, so id 100 takes its slot 1 and runs after 64 in slot
  // order.
  AtomicFlagSet::AtomicFlag again = Add(100);
  again.SetActive(true);
  flags[64].SetActive(true);
  EXPECT_EQ(Collect(), (std::vector<int>{64, 100}));
}

TEST_F(AtomicFlagSetTest, ReleasedFlagNeverRuns) {
  AtomicFlagSet::AtomicFlag a = Add(1);
  a.SetActive(true);
  { AtomicFlagSet::AtomicFlag moved = std::move(a); }
  EXPECT_EQ(Collect(), std::vector<int>{});
}

}  // namespace
}  // namespace base::sequence_manager::internal
