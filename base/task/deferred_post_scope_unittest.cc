/*
 * Checks that posts held under nested scopes reach the runner only when the outermost scope
 * closes, in posting order, and that posting goes straight through once no scope is open.
 */
#include "base/task/deferred_post_scope.h"

#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(DeferredPostScopeTest, OutermostScopePostsInOrder) {
  auto runner = MakeRefCounted<ManualTaskRunner>();
  std::vector<int> ran;
  auto post = [&](int id) {
    DeferredPostScope::PostOrDefer(
        runner, FROM_HERE,
        BindOnce([](std::vector<int>* ran, int id) { ran->push_back(id); },
                 &ran, id),
        TimeDelta());
  };
  {
    DeferredPostScope outer;
    post(1);
    {
      DeferredPostScope inner;
      post(2);
    }
    // Closing the inner scope posted nothing: post 2 waits in the outer scope's list.
    EXPECT_EQ(runner->pending(), 0u);
    post(3);
  }
  EXPECT_FALSE(DeferredPostScope::IsActive());
  EXPECT_EQ(runner->RunPendingTasks(), 3);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  post(4);  // No scope: posted at once.
  EXPECT_EQ(runner->pending(), 1u);
}

}  // namespace
}  // namespace base
