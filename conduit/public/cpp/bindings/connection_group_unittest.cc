#include "conduit/public/cpp/bindings/connection_group.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/test/run_until_idle.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

using base::test::RunUntilIdle;

class ConnectionGroupTest : public testing::Test {
 protected:
  ConnectionGroupRef MakeGroup(int* notifications) {
    return ConnectionGroup::Create(
        base::BindRepeating([](int* count) { ++*count; }, notifications),
        executor_.task_runner());
  }

  base::SingleThreadExecutor executor_;
};

TEST_F(ConnectionGroupTest, NotifiesOnlyWhenTheLastStrongReferenceGoes) {
  int notifications = 0;
  ConnectionGroupRef weak = MakeGroup(&notifications);
  EXPECT_EQ(weak.kind(), ConnectionGroupRef::Kind::kWeak);
  EXPECT_TRUE(weak.HasZeroRefs());

  ConnectionGroupRef first(weak);  // A copy of a weak reference is strong.
  ConnectionGroupRef second = first;
  EXPECT_EQ(first.kind(), ConnectionGroupRef::Kind::kStrong);
  EXPECT_EQ(weak.group()->strong_refs(), 2u);

  // Moving transfers the count instead of adding to it.
  ConnectionGroupRef moved = std::move(second);
  EXPECT_FALSE(second);
  EXPECT_EQ(weak.group()->strong_refs(), 2u);

  first.reset();
  RunUntilIdle();
  EXPECT_EQ(notifications, 0);

  moved.reset();
  EXPECT_EQ(notifications, 0);  // Posted, not run at once.
  RunUntilIdle();
  EXPECT_EQ(notifications, 1);
  EXPECT_TRUE(weak.HasZeroRefs());

  // Weak references never count and never notify.
  ConnectionGroupRef another_weak = weak.WeakCopy();
  another_weak.reset();
  weak.reset();
  RunUntilIdle();
  EXPECT_EQ(notifications, 1);
}

TEST_F(ConnectionGroupTest, CopyAssignmentReleasesTheTargetFirst) {
  int old_notifications = 0;
  int new_notifications = 0;
  ConnectionGroupRef old_group = MakeGroup(&old_notifications);
  ConnectionGroupRef new_group = MakeGroup(&new_notifications);
  ConnectionGroupRef holder(old_group);
  holder = new_group;
  EXPECT_EQ(old_group.group()->strong_refs(), 0u);
  EXPECT_EQ(new_group.group()->strong_refs(), 1u);
  RunUntilIdle();
  EXPECT_EQ(old_notifications, 1);
  EXPECT_EQ(new_notifications, 0);
}

TEST_F(ConnectionGroupTest, ParentIsStoredByAPostedTaskAndOutlivesItsRefs) {
  int parent_notifications = 0;
  int child_notifications = 0;
  ConnectionGroupRef parent = MakeGroup(&parent_notifications);
  ConnectionGroupRef child = MakeGroup(&child_notifications);

  // The child keeps a strong reference to the parent, as a connector does
  // with its previous group when a new one replaces it.
  ConnectionGroupRef strong_parent(parent);
  child.SetParentGroup(std::move(strong_parent));
  EXPECT_FALSE(strong_parent);
  EXPECT_EQ(parent.group()->strong_refs(), 1u);
  RunUntilIdle();
  EXPECT_EQ(parent.group()->strong_refs(), 1u);
  EXPECT_EQ(parent_notifications, 0);

  // The last reference to the child frees it, and with it the parent's
  // strong reference.
  child.reset();
  RunUntilIdle();
  EXPECT_EQ(parent_notifications, 1);
  EXPECT_TRUE(parent.HasZeroRefs());
}

}  // namespace
}  // namespace conduit
