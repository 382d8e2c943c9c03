/*
 * Tests CommandActionHandler against a helper program next to the test binary. The helper's exit
 * code and run time are set through environment variables that it inherits. Each test starts a
 * global thread pool of two workers for the handler's task. The reply runs on this test's
 * single-thread executor, while a RunLoop waits until the callback quits it.
 */
#include "updater/win/action_handler.h"

#include <windows.h>

#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

struct ActionAnswer {
  bool succeeded = false;
  // The -1 defaults make an answer that the callback never filled differ from every expected
  // value.
  int error_code = -1;
  int extra_code1 = -1;
  bool operator==(const ActionAnswer&) const = default;
};

class CommandActionHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    base::CreateGlobalThreadPool("ActionHandler");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(2), nullptr);
    base::FilePath folder;
    ASSERT_TRUE(base::PathService::Get(base::PathKey::ExecutableDir, &folder));
    child_ = folder.AppendComponent(L"app_command_test_child.exe");
    ASSERT_TRUE(base::PathExists(child_));
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"NORV_TEST_CHILD_EXIT", nullptr);
    ::SetEnvironmentVariableW(L"NORV_TEST_CHILD_SLEEP_MS", nullptr);
    // Flushing and joining before the pool is unset lets a pending RunAction task finish before
    // the next test creates a new pool.
    base::GetGlobalThreadPool()->FlushForTesting();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
  }

  // Runs `action` and waits on this sequence for the answer.
  ActionAnswer Handle(update_client::ActionHandler& handler,
                      const base::FilePath& action,
                      const std::string& session_id) {
    ActionAnswer answer;
    base::RunLoop run_loop;
    handler.Handle(action, session_id,
                   base::BindOnce(
                       [](ActionAnswer* answer, base::OnceClosure quit,
                          bool succeeded, int error_code, int extra_code1) {
                         *answer = {succeeded, error_code, extra_code1};
                         std::move(quit).Run();
                       },
                       &answer, base::OnceClosure(run_loop.MakeQuitClosure())));
    run_loop.Run();
    return answer;
  }

  base::SingleThreadExecutor executor_;
  base::FilePath child_;
};

TEST_F(CommandActionHandlerTest, AnswersWithTheExitCodeOfAProgramThatEnded) {
  base::RefPtr<update_client::ActionHandler> handler =
      MakeCommandActionHandler();
  // No arguments reach the program: its default exit code is their count.
  EXPECT_EQ(Handle(*handler, child_, "{session}"), (ActionAnswer{true, 0, 0}));
  ::SetEnvironmentVariableW(L"NORV_TEST_CHILD_EXIT", L"3");
  // The child inherits NORV_TEST_CHILD_EXIT, so its exit code 3 comes back unchanged with
  // succeeded true.
  EXPECT_EQ(Handle(*handler, child_, ""), (ActionAnswer{true, 3, 0}));
  // A program that cannot be launched gives (false, 0, 0), the same answer as one that outlives
  // the limit.
  EXPECT_EQ(Handle(*handler, child_.DirName().AppendComponent(L"missing.exe"),
                   "{session}"),
            (ActionAnswer{false, 0, 0}));
}

TEST_F(CommandActionHandlerTest, AProgramPastTheLimitIsNotAnEnd) {
  ::SetEnvironmentVariableW(L"NORV_TEST_CHILD_SLEEP_MS", L"5000");
  base::RefPtr<update_client::ActionHandler> handler =
      base::MakeRefCounted<CommandActionHandler>(
          base::TimeDelta::FromMilliseconds(300));
  // The child sleeps 5000 ms, far past the 300 ms limit, so the wait times out and the answer
  // keeps the defaults.
  EXPECT_EQ(Handle(*handler, child_, "{session}"), (ActionAnswer{false, 0, 0}));
}

}  // namespace
}  // namespace updater
