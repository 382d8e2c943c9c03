/*
 * Checks, with an observer that records each notification, that nested blocking scopes report
 * begin and end once, report upgrades correctly and preserve the caller's error codes. Also checks
 * that the thread restriction flags nest and restore correctly.
 */
#include "base/threading/scoped_blocking_call.h"

#include <windows.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/threading/thread_restrictions.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Writes each notification as a string; OnBlockingEnd also overwrites both error codes, so that
// the tests can check they are restored.
class RecordingBlockingObserver : public BlockingObserver {
 public:
  void OnBlockingBegin(BlockingKind kind) override {
    calls.push_back(kind == BlockingKind::kMayBlock ? "begin may"
                                                    : "begin will");
  }
  void OnBlockingUpgrade() override { calls.push_back("upgrade"); }
  void OnBlockingEnd() override {
    calls.push_back("end");
    // An observer's own system calls clobber both error codes.
    ::SetLastError(ERROR_ACCESS_DENIED);
    errno = EACCES;
  }

  std::vector<std::string> calls;
};

class ScopedBlockingCallTest : public testing::Test {
 protected:
  void SetUp() override { SetCurrentThreadBlockingObserver(&observer_); }
  // Removing the observer keeps later tests on this thread from calling a destroyed fixture
  // member.
  void TearDown() override { SetCurrentThreadBlockingObserver(nullptr); }

  RecordingBlockingObserver observer_;
};

using Calls = std::vector<std::string>;

TEST_F(ScopedBlockingCallTest, NestedScopesTellTheObserverOnceAndUpgrade) {
  struct Case {
    const char* name;
    BlockingKind outer;
    BlockingKind inner;
    Calls expected;
  };
  // Only "will in may" adds an upgrade, because a will-block outer scope has nothing left to
  // upgrade.
  const Case kCases[] = {
      {"may in may",
       BlockingKind::kMayBlock,
       BlockingKind::kMayBlock,
       {"begin may", "end"}},
      {"will in may",
       BlockingKind::kMayBlock,
       BlockingKind::kWillBlock,
       {"begin may", "upgrade", "end"}},
      {"will in will",
       BlockingKind::kWillBlock,
       BlockingKind::kWillBlock,
       {"begin will", "end"}},
      {"may in will",
       BlockingKind::kWillBlock,
       BlockingKind::kMayBlock,
       {"begin will", "end"}},
  };
  for (const Case& c : kCases) {
    observer_.calls.clear();
    {
      ScopedBlockingCall outer(FROM_HERE, c.outer);
      { ScopedBlockingCallWithBaseSyncPrimitives inner(FROM_HERE, c.inner); }
      // Nothing ends until the outermost scope does.
      EXPECT_EQ(observer_.calls.back() == "end", false) << c.name;
    }
    EXPECT_EQ(observer_.calls, c.expected) << c.name;
  }
}

// Trace: outer gives "begin may"; will gives "upgrade"; may and will_again inherit will-block and
// report nothing; the second will, opened under outer alone, upgrades again. outer is still open
// at the check, so there is no "end".
TEST_F(ScopedBlockingCallTest, WillBlockStaysUpgradedThroughMayBlockLevels) {
  ScopedBlockingCall outer(FROM_HERE, BlockingKind::kMayBlock);
  {
    ScopedBlockingCall will(FROM_HERE, BlockingKind::kWillBlock);
    ScopedBlockingCall may(FROM_HERE, BlockingKind::kMayBlock);
    // Already will-block through the enclosing scope: no second upgrade.
    ScopedBlockingCall will_again(FROM_HERE, BlockingKind::kWillBlock);
  }
  // The will-block scope closed: a new one upgrades again.
  ScopedBlockingCall will(FROM_HERE, BlockingKind::kWillBlock);
  EXPECT_EQ(observer_.calls, (Calls{"begin may", "upgrade", "upgrade"}));
}

// The observer sets ERROR_ACCESS_DENIED and EACCES in OnBlockingEnd, yet the caller still sees the
// values it set inside the scope.
TEST_F(ScopedBlockingCallTest, ClosingKeepsTheCallersErrorCodes) {
  {
    ScopedBlockingCall call(FROM_HERE, BlockingKind::kMayBlock);
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    errno = ENOENT;
  }
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(observer_.calls, (Calls{"begin may", "end"}));
}

TEST_F(ScopedBlockingCallTest, ThreadsWithoutObserverAndDisallowedBlocking) {
  // A scope opened with no observer installed reports nothing, even to an observer installed after
  // it.
  SetCurrentThreadBlockingObserver(nullptr);
  { ScopedBlockingCall call(FROM_HERE, BlockingKind::kWillBlock); }
  SetCurrentThreadBlockingObserver(&observer_);
  EXPECT_TRUE(observer_.calls.empty());

  // The flag is bookkeeping only: the scope proceeds as usual.
  ThreadRestrictionRestorer disallow = DisallowBlockingForScope();
  { ScopedBlockingCall call(FROM_HERE, BlockingKind::kMayBlock); }
  EXPECT_EQ(observer_.calls, (Calls{"begin may", "end"}));
}

TEST(ThreadRestrictionsTest, ScopesNestAndRestore) {
  EXPECT_FALSE(GetCurrentThreadRestrictionFlags().blocking_disallowed);
  {
    ThreadRestrictionRestorer disallow = DisallowBlockingForScope();
    EXPECT_TRUE(GetCurrentThreadRestrictionFlags().blocking_disallowed);
    {
      ScopedAllowBlocking allow;
      EXPECT_FALSE(GetCurrentThreadRestrictionFlags().blocking_disallowed);
    }
    EXPECT_TRUE(GetCurrentThreadRestrictionFlags().blocking_disallowed);
  }
  EXPECT_FALSE(GetCurrentThreadRestrictionFlags().blocking_disallowed);

  {
    ThreadRestrictionRestorer disallow = DisallowSyncPrimitivesForScope();
    EXPECT_TRUE(GetCurrentThreadRestrictionFlags().sync_primitives_disallowed);
    {
      ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow;
      EXPECT_FALSE(
          GetCurrentThreadRestrictionFlags().sync_primitives_disallowed);
      ThreadRestrictionRestorer again = DisallowSyncPrimitivesForScope();
      ThreadRestrictionRestorer allow_again = AllowSyncPrimitivesForScope();
      EXPECT_FALSE(
          GetCurrentThreadRestrictionFlags().sync_primitives_disallowed);
      // Ended early by hand; its end then does nothing.
      RestoreThreadRestrictionFlag(allow_again);
      EXPECT_TRUE(
          GetCurrentThreadRestrictionFlags().sync_primitives_disallowed);
    }
    EXPECT_TRUE(GetCurrentThreadRestrictionFlags().sync_primitives_disallowed);
  }
  EXPECT_FALSE(GetCurrentThreadRestrictionFlags().sync_primitives_disallowed);

  {
    ThreadRestrictionRestorer disallow = DisallowSingletonsForScope();
    EXPECT_TRUE(GetCurrentThreadRestrictionFlags().singletons_disallowed);
  }
  EXPECT_FALSE(GetCurrentThreadRestrictionFlags().singletons_disallowed);
}

}  // namespace
}  // namespace base
