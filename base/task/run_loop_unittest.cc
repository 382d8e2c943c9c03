/*
 * Exercises RunLoop against a test delegate that drains a ManualTaskRunner. The fixture registers
 * the delegate and installs the manual runner as the thread's current default, which the tests
 * rely on as each loop's origin runner; code in the test body counts as another sequence, while
 * tasks the runner runs count as on-sequence.
 */
#include "base/task/run_loop.h"

#include <memory>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Runs the thread's manual runner until told to quit. Application tasks run
// only when the loop allows them.
class SpinningDelegate : public RunLoop::Delegate {
 public:
  explicit SpinningDelegate(RefPtr<ManualTaskRunner> runner)
      : runner_(std::move(runner)) {}

  // Each Run records its application_tasks_allowed value and pushes its own quit flag, so Quit
  // during a nested Run ends only that Run.
  void Run(bool application_tasks_allowed, TimeDelta /*timeout*/) override {
    allowed_log.push_back(application_tasks_allowed);
    quit_stack_.push_back(false);
    while (!quit_stack_.back()) {
      // A pass that ran tasks loops again without asking about idleness, so quit-when-idle takes
      // effect only once a drain finds nothing to run.
      if (application_tasks_allowed && runner_->RunPendingTasks() > 0) {
        continue;
      }
      if (ShouldQuitWhenIdle()) break;
      YieldCallingThread();
    }
    quit_stack_.pop_back();
  }
  void Quit() override { quit_stack_.back() = true; }
  void EnsureWorkScheduled() override { ++ensure_work_scheduled_calls; }

  std::vector<bool> allowed_log;
  int ensure_work_scheduled_calls = 0;

 private:
  RefPtr<ManualTaskRunner> runner_;
  std::vector<bool> quit_stack_;
};

class RunLoopTest : public testing::Test {
 protected:
  // The previous test's delegate cleared the thread-local in its destructor, so registering again
  // passes the one-delegate check.
  RunLoopTest() { RunLoop::Delegate::RegisterForCurrentThread(&delegate_); }

  RefPtr<ManualTaskRunner> runner_ = MakeRefCounted<ManualTaskRunner>();
  SingleThreadTaskRunner::CurrentDefaultHandle handle_{runner_};
  SpinningDelegate delegate_{runner_};
};

TEST_F(RunLoopTest, QuitBeforeRunReturnsAtOnce) {
  RunLoop loop;
  loop.Quit();  // Not on the runner's sequence: posted.
  // Running the posted task calls Quit on-sequence; the loop is not running yet, so only
  // quit_called_ is set and the delegate is never entered.
  runner_->RunPendingTasks();
  loop.Run();
  EXPECT_TRUE(delegate_.allowed_log.empty());
  // A loop that returned stays quit.
  loop.Run();
  EXPECT_TRUE(delegate_.allowed_log.empty());
}

TEST_F(RunLoopTest, QuitClosureEndsTheLoop) {
  RunLoop loop;
  int ran = 0;
  runner_->PostTask(FROM_HERE, BindOnce([](int* ran) { ++*ran; }, &ran));
  // When the quit closure runs, the loop is innermost and running, so the delegate's flag is set;
  // the drain still finishes before the flag is seen.
  runner_->PostTask(FROM_HERE, loop.MakeQuitClosure());
  loop.Run();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(delegate_.allowed_log, std::vector<bool>{true});
  EXPECT_FALSE(loop.running());
}

TEST_F(RunLoopTest, NestedLoopsAllowApplicationTasksOnlyWhenNestable) {
  for (const RunLoopType type :
       {RunLoopType::kDefault, RunLoopType::kNestableTasksAllowed}) {
    delegate_.allowed_log.clear();
    RunLoop outer;
    // For kDefault the nested Run is told no application tasks, so the inner loop quits at its
    // first idle check and the outer quit closure runs in the outer drain; for
    // kNestableTasksAllowed the inner drain runs that closure, which only marks the outer loop,
    // and the inner loop's AfterRun then stops the outer one.
    runner_->PostTask(FROM_HERE, BindOnce(
                                     [](RunLoopType type) {
                                       RunLoop inner(type);
                                       inner.QuitWhenIdle();
                                       inner.Run();
                                     },
                                     type));
    runner_->PostTask(FROM_HERE, outer.MakeQuitClosure());
    outer.Run();
    EXPECT_EQ(
        delegate_.allowed_log,
        (std::vector<bool>{true, type == RunLoopType::kNestableTasksAllowed}));
  }
}

class CountingNestingObserver : public RunLoop::NestingObserver {
 public:
  void OnBeginNestedRunLoop() override { ++begins; }
  void OnExitNestedRunLoop() override { ++exits; }
  int begins = 0;
  int exits = 0;
};

TEST_F(RunLoopTest, QuittingAnOuterLoopWaitsForTheInnerOne) {
  CountingNestingObserver observer;
  RunLoop::AddNestingObserverOnCurrentThread(&observer);
  RunLoop outer;
  bool inner_returned = false;
  runner_->PostTask(
      FROM_HERE,
      BindOnce(
          [](RunLoop* outer, bool* inner_returned, ManualTaskRunner* runner) {
            RunLoop inner(RunLoopType::kNestableTasksAllowed);
            // Runs inside the inner loop.
            runner->PostTask(
                FROM_HERE,
                BindOnce(
                    [](RunLoop* outer, RunLoop* inner) {
                      EXPECT_TRUE(RunLoop::IsNestedOnCurrentThread());
                      outer->Quit();
                      // The inner loop
                      // is still running.
                      EXPECT_TRUE(inner->running());
                      inner->Quit();
                    },
                    outer, &inner));
            inner.Run();
            *inner_returned = true;
          },
          &outer, &inner_returned, runner_.get()));
  outer.Run();
  EXPECT_TRUE(inner_returned);
  EXPECT_EQ(delegate_.allowed_log, (std::vector<bool>{true, true}));
  // One call: only the nested nestable loop asks the delegate to schedule work.
  EXPECT_EQ(delegate_.ensure_work_scheduled_calls, 1);
  EXPECT_EQ(observer.begins, 1);
  EXPECT_EQ(observer.exits, 1);
  RunLoop::RemoveNestingObserverOnCurrentThread(&observer);
}

TEST_F(RunLoopTest, QuitWhenIdleReturnsOnceNoTaskIsReady) {
  RunLoop loop;
  int ran = 0;
  for (int i = 0; i < 3; ++i) {
    runner_->PostTask(FROM_HERE, BindOnce([](int* ran) { ++*ran; }, &ran));
  }
  // All three counted tasks run, because the delegate asks ShouldQuitWhenIdle only after a drain
  // that ran nothing.
  loop.MakeQuitWhenIdleClosure().Run();  // Posted: runs first.
  loop.Run();
  EXPECT_EQ(ran, 3);
}

TEST_F(RunLoopTest, QuitClosureFromAnotherThreadIsPostedAndHarmlessLater) {
  RepeatingClosure quit;
  {
    RunLoop loop;
    quit = loop.MakeQuitClosure();
    std::thread other([&] { quit.Run(); });
    other.join();
    // The other thread is not draining the runner, so the proxy posted the weak quit instead of
    // running it.
    EXPECT_EQ(runner_->pending(), 1u);
    loop.Run();
  }
  // The loop is gone: running the closure again does nothing.
  std::thread other([&] { quit.Run(); });
  other.join();
  // The task posted after the loop was destroyed still runs, but its weak pointer is null.
  EXPECT_EQ(runner_->RunPendingTasks(), 1);
}

TEST_F(RunLoopTest, ProxyRunsOnTheSequenceOrPosts) {
  int ran = 0;
  ProxyToTaskRunner(runner_, BindOnce([](int* ran) { ++*ran; }, &ran));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(runner_->pending(), 1u);
  runner_->PostTask(FROM_HERE,
                    BindOnce(
                        [](RefPtr<SingleThreadTaskRunner> runner, int* ran) {
                          // Here the runner is draining, so the proxy runs the closure inline.
                          ProxyToTaskRunner(
                              runner, BindOnce([](int* ran) { ++*ran; }, ran));
                          EXPECT_EQ(*ran, 2);  // Ran at once.
                        },
                        RefPtr<SingleThreadTaskRunner>(runner_), &ran));
  runner_->RunPendingTasks();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace base
