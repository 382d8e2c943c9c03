/*
 * Exercises the named locks across processes. The parent takes a lock and runs this same test
 * program as a child, which runs one NamedLockChild test and reports through its exit code: 10
 * when it got the lock and 20 when it did not. The argument "kind:scope" picks either the setup
 * mutex or this test's own lock, and either user (1) or system (2) scope. Further tests check
 * waiting, a lock left by a holder that ended, naming, and per-thread ownership.
 */
#include "updater/util/named_lock.h"

#include <windows.h>

#include <string>
#include <thread>

#include "base/test/child_process_test.h"
#include "base/utf_string_conversions.h"
#include "build_version.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// A zero wait tries once and returns at once.
constexpr base::TimeDelta kNoWait;
constexpr base::TimeDelta kForever = base::TimeDelta::Max();

// A lock of this test's own: the preferences lock is taken by other test
// programs that run in the same prefix at the same time.
constexpr char kTestLockName[] = "{NamedLockTest-6F1C2A7E}";

// The child's argument names the lock and the scope: "test:1", "setup:2".
std::string ChildLockName() {
  const std::string arg = base::WideToUtf8(base::test::ChildArgument());
  return arg.starts_with("setup") ? GetSetupMutexName()
                                  : std::string(kTestLockName);
}
UpdaterScope ChildScope() {
  return base::test::ChildArgument().ends_with(L"2") ? UpdaterScope::kSystem
                                                     : UpdaterScope::kUser;
}

// Exit code 10 when the lock was free at once, 20 when it was not.
TEST(NamedLockChild, TryAcquire) {
  // Outside a child run these tests do nothing, so the normal test run skips them.
  if (!base::test::IsChildRun()) GTEST_SKIP();
  auto lock = AcquireNamedLock(ChildLockName(), ChildScope(), kNoWait);
  ::ExitProcess(lock ? 10 : 20);
}

// Waits without limit; 10 once the lock is held.
TEST(NamedLockChild, Wait) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  auto lock = AcquireNamedLock(ChildLockName(), ChildScope(), kForever);
  ::ExitProcess(lock ? 10 : 20);
}

// Takes the lock and ends without releasing it.
TEST(NamedLockChild, AbandonHeld) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  auto lock = AcquireNamedLock(ChildLockName(), ChildScope(), kNoWait);
  if (!lock) ::ExitProcess(20);
  // release() gives up the pointer without unlocking, so the process ends still holding the mutex
  // and leaves it abandoned.
  lock.release();
  ::ExitProcess(10);
}

TEST(NamedLockTest, HeldLockExcludesAnotherProcessOfTheSameScope) {
  // For each of the four kind and scope pairs, the child fails (20) while this process holds the
  // lock, and succeeds (10) once the inner block has dropped it.
  for (const wchar_t* arg : {L"test:1", L"test:2", L"setup:1", L"setup:2"}) {
    SCOPED_TRACE(base::WideToUtf8(arg));
    const std::string name = base::WideToUtf8(arg).starts_with("setup")
                                 ? GetSetupMutexName()
                                 : std::string(kTestLockName);
    const UpdaterScope scope = std::wstring(arg).ends_with(L"2")
                                   ? UpdaterScope::kSystem
                                   : UpdaterScope::kUser;
    {
      auto lock = AcquireNamedLock(name, scope, kNoWait);
      ASSERT_TRUE(lock);
      EXPECT_EQ(base::test::RunChildTest("NamedLockChild.TryAcquire", arg),
                20u);
    }
    EXPECT_EQ(base::test::RunChildTest("NamedLockChild.TryAcquire", arg), 10u);
  }
}

TEST(NamedLockTest, ScopesDoNotShareALock) {
  // A system-scope lock with the same base name does not block the user-scope child, because the
  // user-scope name carries the SID.
  auto lock = AcquireNamedLock(kTestLockName, UpdaterScope::kSystem, kNoWait);
  ASSERT_TRUE(lock);
  EXPECT_EQ(base::test::RunChildTest("NamedLockChild.TryAcquire", L"test:1"),
            10u);
}

TEST(NamedLockTest, WaiterGetsTheLockOnceReleased) {
  auto lock = AcquireNamedLock(kTestLockName, UpdaterScope::kUser, kNoWait);
  ASSERT_TRUE(lock);
  DWORD child_code = 0;
  // The child waits without limit in another process. The 500 ms pause gives it time to start
  // waiting before reset() releases the lock.
  std::thread child([&] {
    child_code = base::test::RunChildTest("NamedLockChild.Wait", L"test:1");
  });
  ::Sleep(500);
  lock.reset();
  child.join();
  EXPECT_EQ(child_code, 10u);
}

TEST(NamedLockTest, LockOfAHolderThatEndedIsTaken) {
  // The child takes the lock and exits while holding it, yet the acquire below still succeeds.
  ASSERT_EQ(base::test::RunChildTest("NamedLockChild.AbandonHeld", L"test:1"),
            10u);
  EXPECT_TRUE(AcquireNamedLock(kTestLockName, UpdaterScope::kUser, kNoWait));
}

TEST(NamedLockTest, NamesFollowTheScope) {
  std::wstring sid;
  ASSERT_EQ(GetCurrentProcessUser(nullptr, nullptr, &sid), S_OK);
  EXPECT_TRUE(sid.starts_with(L"S-1-"));

  NamedObjectAttributes system;
  GetNamedObjectAttributes(L"{X}", UpdaterScope::kSystem, system);
  EXPECT_EQ(system.name, L"Global\\G{X}");
  ASSERT_TRUE(system.descriptor);
  EXPECT_EQ(system.security_attributes.nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_EQ(system.security_attributes.lpSecurityDescriptor,
            &system.absolute_descriptor);

  NamedObjectAttributes user;
  GetNamedObjectAttributes(L"{X}", UpdaterScope::kUser, user);
  // The user-scope name is the system-scope name followed by the SID.
  EXPECT_EQ(user.name, L"Global\\G{X}" + sid);
  ASSERT_TRUE(user.descriptor);
  EXPECT_EQ(user.descriptor->owner().has_value(), true);

  EXPECT_EQ(GetSetupMutexName(),
            std::string("{25569F82-3B67-4185-8127-88E4CF803680}.") +
                NORV_BUILD_VERSION);
}

// A Windows mutex is owned by a thread and counts nested acquisitions. The same thread therefore
// takes it again at once, while another thread cannot take it without waiting.
TEST(NamedLockTest, MutexBelongsToItsThreadAndNestsThere) {
  auto first =
      AcquireNamedLock("{named-lock-nesting}", UpdaterScope::kUser, kNoWait);
  ASSERT_TRUE(first);
  auto second =
      AcquireNamedLock("{named-lock-nesting}", UpdaterScope::kUser, kNoWait);
  EXPECT_TRUE(second);
  bool other_thread_got_it = true;
  std::thread([&] {
    other_thread_got_it =
        AcquireNamedLock("{named-lock-nesting}", UpdaterScope::kUser,
                         kNoWait) != nullptr;
  }).join();
  EXPECT_FALSE(other_thread_got_it);
}

}  // namespace
}  // namespace updater
