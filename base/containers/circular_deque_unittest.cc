#include "base/containers/circular_deque.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(CircularDequeTest, GrowsByTheQuarterRuleAndKeepsOrder) {
  CircularDeque<std::unique_ptr<int>> deque;
  EXPECT_EQ(deque.capacity(), 0u);
  EXPECT_TRUE(deque.empty());
  // Capacity after each push: 3 for the first three, then the needed size
  // wins over capacity + capacity / 4 until that quarter is at least one.
  const size_t expected[] = {3, 3, 3, 4, 5, 6, 7, 8, 10, 10, 12, 12};
  for (int i = 0; i < 12; ++i) {
    deque.PushBack(std::make_unique<int>(i));
    EXPECT_EQ(deque.capacity(), expected[i]) << "push " << i;
  }
  ASSERT_EQ(deque.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(*deque[i], i);
  EXPECT_EQ(*deque.front(), 0);
  EXPECT_EQ(*deque.back(), 11);
}

TEST(CircularDequeTest, ShrinksOnlyWhenMoreThanHalfIsUnused) {
  CircularDeque<int> deque;
  for (int i = 0; i < 12; ++i) deque.PushBack(int{i});
  ASSERT_EQ(deque.capacity(), 12u);
  for (int i = 0; i < 5; ++i) deque.PopFront();
  // 7 elements in capacity 12: 5 unused < 7, no shrink.
  EXPECT_EQ(deque.capacity(), 12u);
  deque.PopFront();
  // 6 elements: 6 unused is not smaller than 6, shrink to 6 + 6 / 4.
  EXPECT_EQ(deque.capacity(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(deque[i], 6 + i);
  while (deque.size() > 0) deque.PopFront();
  EXPECT_EQ(deque.capacity(), 3u);
}

TEST(CircularDequeTest, WrapsAtFullCapacityWithoutReallocating) {
  CircularDeque<int> deque;
  for (int i = 0; i < 3; ++i) deque.PushBack(int{i});
  const int* slot0 = &deque[0];
  int next = 3;
  for (int round = 0; round < 10; ++round) {
    deque.PopFront();
    deque.PushBack(int{next++});
    ASSERT_EQ(deque.capacity(), 3u);
    EXPECT_EQ(deque.front(), next - 3);
    EXPECT_EQ(deque.back(), next - 1);
  }
  // The storage stayed the same block.
  bool same_block = false;
  for (size_t i = 0; i < deque.size(); ++i) {
    same_block |= (&deque[i] >= slot0 && &deque[i] < slot0 + 4);
  }
  EXPECT_TRUE(same_block);
}

// Records the order in which elements are destroyed.
struct Tracked {
  Tracked(int v, std::vector<int>* log) : value(v), log(log) {}
  Tracked(Tracked&& other) noexcept : value(other.value), log(other.log) {
    other.log = nullptr;
  }
  ~Tracked() {
    if (log) log->push_back(value);
  }
  int value;
  std::vector<int>* log;
};

TEST(CircularDequeTest, DestroysAWrappedRangeTailFirst) {
  std::vector<int> log;
  {
    CircularDeque<Tracked> deque;
    for (int i = 0; i < 3; ++i) deque.EmplaceBack(i, &log);
    // Slots 0..2 hold 0,1,2; pop two and push two so that the contents wrap:
    // slot 2 holds 2, slot 3 holds 3, slot 0 holds 4.
    deque.PopFront();
    deque.PopFront();
    deque.EmplaceBack(3, &log);
    deque.EmplaceBack(4, &log);
    ASSERT_EQ(deque.capacity(), 3u);
    log.clear();
  }
  EXPECT_EQ(log, (std::vector<int>{2, 3, 4}));
}

TEST(CircularDequeTest, MoveLeavesTheSourceEmpty) {
  CircularDeque<std::string> a;
  a.PushBack("x");
  CircularDeque<std::string> b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.capacity(), 0u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b.front(), "x");
  a = std::move(b);
  EXPECT_EQ(a.front(), "x");
}

}  // namespace
}  // namespace base
