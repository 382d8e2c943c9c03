/*
 * Checks the token rules: an invalid token equals nothing, not even another invalid one; each
 * thread keeps one lazily made token distinct from other threads'; and TaskScopes install a
 * sequence, a fresh task token and flags, then restore the outer values in reverse order,
 * including giving a tokenless thread its own token back.
 */
#include "base/threading/sequence_token.h"

#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(SequenceTokenTest, InvalidTokenEqualsNothing) {
  const SequenceToken invalid;
  EXPECT_FALSE(invalid.IsValid());
  // operator== requires validity, so two default tokens (both -1) compare unequal.
  EXPECT_FALSE(invalid == SequenceToken());
  const SequenceToken token = SequenceToken::Create();
  EXPECT_TRUE(token.IsValid());
  EXPECT_TRUE(token == token);
  // Each Create draws a new counter value.
  EXPECT_FALSE(token == SequenceToken::Create());
}

TEST(SequenceTokenTest, AThreadKeepsItsOwnToken) {
  const SequenceToken mine = SequenceToken::GetForCurrentThread();
  EXPECT_TRUE(mine.IsValid());
  EXPECT_TRUE(SequenceToken::GetForCurrentThread() == mine);

  SequenceToken other;
  // A new thread has no token; its first request takes a fresh one.
  std::thread([&] { other = SequenceToken::GetForCurrentThread(); }).join();
  EXPECT_TRUE(other.IsValid());
  EXPECT_FALSE(other == mine);
}

TEST(SequenceTokenTest, TaskScopesInstallAndRestore) {
  const SequenceToken outside = SequenceToken::GetForCurrentThread();
  // Outside any scope the task token is -1 and the flags keep their defaults.
  EXPECT_FALSE(TaskToken::GetForCurrentThread().IsValid());
  EXPECT_TRUE(CurrentSequenceIsSingleThreaded());
  EXPECT_FALSE(CurrentTaskIsRunningSynchronously());

  const SequenceToken sequence = SequenceToken::Create();
  {
    TaskScope task(sequence, /*is_single_threaded=*/false);
    EXPECT_TRUE(SequenceToken::GetForCurrentThread() == sequence);
    const TaskToken first_task = TaskToken::GetForCurrentThread();
    EXPECT_TRUE(first_task.IsValid());
    EXPECT_FALSE(CurrentSequenceIsSingleThreaded());
    {
      const SequenceToken inner_sequence = SequenceToken::Create();
      TaskScope inner(inner_sequence, /*is_single_threaded=*/true,
                      /*runs_synchronously=*/true);
      EXPECT_TRUE(SequenceToken::GetForCurrentThread() == inner_sequence);
      // The inner scope takes a new task token rather than inheriting the outer one.
      EXPECT_FALSE(TaskToken::GetForCurrentThread() == first_task);
      EXPECT_TRUE(CurrentSequenceIsSingleThreaded());
      EXPECT_TRUE(CurrentTaskIsRunningSynchronously());
    }
    EXPECT_TRUE(SequenceToken::GetForCurrentThread() == sequence);
    // The inner scope's destructor put back the outer task token and flags.
    EXPECT_TRUE(TaskToken::GetForCurrentThread() == first_task);
    EXPECT_FALSE(CurrentTaskIsRunningSynchronously());
  }
  // The thread's own token, fetched before the scopes, is what the outer scope saved and restored.
  EXPECT_TRUE(SequenceToken::GetForCurrentThread() == outside);
  EXPECT_FALSE(TaskToken::GetForCurrentThread().IsValid());
  EXPECT_TRUE(CurrentSequenceIsSingleThreaded());
}

TEST(SequenceTokenTest, TaskScopeGivesATokenlessThreadItsOwnTokenBack) {
  std::thread([] {
    const SequenceToken sequence = SequenceToken::Create();
    { TaskScope task(sequence, /*is_single_threaded=*/true); }
    // The thread took a token of its own when the scope began.
    const SequenceToken own = SequenceToken::GetForCurrentThread();
    EXPECT_TRUE(own.IsValid());
    EXPECT_FALSE(own == sequence);
    EXPECT_TRUE(SequenceToken::GetForCurrentThread() == own);
  }).join();
}

}  // namespace
}  // namespace base
