#include "base/functional/closure_list.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ClosureListTest, RunsSubscribedClosuresInOrderUntilTheirSubscriptionEnds) {
  ClosureList list;
  std::vector<int> runs;
  ClosureList::Subscription first =
      list.Add(BindRepeating([&runs] { runs.push_back(1); }));
  ClosureList::Subscription second =
      list.Add(BindRepeating([&runs] { runs.push_back(2); }));
  list.Notify();
  first.Reset();
  list.Notify();
  EXPECT_EQ(runs, (std::vector<int>{1, 2, 2}));
  EXPECT_TRUE(list.HasClosures());
  second = ClosureList::Subscription();
  EXPECT_FALSE(list.HasClosures());
}

// A closure that ends its own subscription and another's while the list
// notifies: the other is skipped, nothing runs on freed state, and both
// nodes are gone afterwards.
TEST(ClosureListTest, SubscriptionsEndedDuringNotificationAreSkippedAndPruned) {
  ClosureList list;
  std::optional<ClosureList::Subscription> self;
  std::optional<ClosureList::Subscription> later;
  int later_runs = 0;
  self = list.Add(BindRepeating([&] {
    self.reset();
    later.reset();
  }));
  later = list.Add(BindRepeating([&later_runs] { ++later_runs; }));
  list.Notify();
  EXPECT_EQ(later_runs, 0);
  EXPECT_FALSE(list.HasClosures());
}

TEST(ClosureListTest, SubscriptionMayOutliveItsList) {
  auto list = std::make_unique<ClosureList>();
  ClosureList::Subscription subscription = list->Add(BindRepeating([] {}));
  list.reset();
  subscription.Reset();  // Nothing to cancel any more.
}

}  // namespace
}  // namespace base
