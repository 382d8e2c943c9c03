/*
 * Exercises the posting contracts with ManualTaskRunner, whose queue each test drains by hand. It
 * covers refused posts destroying their task at once, replies running and dying on the posting
 * sequence, results reaching the reply, cancelling delayed tasks through their handle, DeleteSoon
 * and ReleaseSoon destroying on the runner, nesting default handles, and a weak closure running
 * its holder once. Misuse cases run in a child process and must end it with a breakpoint
 * exception.
 */
#include "base/task/task_runner.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/cancelable_once_closure.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"
#include "base/test/child_process_test.h"
#include "gtest/gtest.h"

namespace base {

// Hands out a DelayedTaskAccess value so the tests can call PostCancelableDelayedTask.
class DelayedTaskAccessForTesting {
 public:
  static SequencedTaskRunner::DelayedTaskAccess Make() { return {}; }
};

namespace {

// Records, when destroyed, whether `runner` was running its tasks then.
class DestructionProbe {
 public:
  DestructionProbe(SequencedTaskRunner* runner, std::vector<bool>* log)
      : runner_(runner), log_(log) {}
  ~DestructionProbe() {
    // The logged value is true only when destruction happened while `runner` was running its
    // tasks, which the reply tests assert.
    log_->push_back(runner_->RunsTasksInCurrentSequence());
  }

 private:
  SequencedTaskRunner* runner_;
  std::vector<bool>* log_;
};

// The closure appends `what` to `log` when run, so the log records the order of execution.
OnceClosure Append(std::vector<std::string>* log, std::string what) {
  return BindOnce([](std::vector<std::string>* log,
                     std::string what) { log->push_back(std::move(what)); },
                  log, std::move(what));
}

TEST(TaskRunnerTest, RefusedPostDestroysTheTask) {
  auto runner = MakeRefCounted<ManualTaskRunner>();
  runner->StopAccepting();
  std::vector<bool> destroyed;
  auto probe = std::make_unique<DestructionProbe>(runner.get(), &destroyed);
  EXPECT_FALSE(runner->PostTask(
      FROM_HERE,
      BindOnce([](std::unique_ptr<DestructionProbe>) {}, std::move(probe))));
  // One entry shows the probe bound into the closure was destroyed during the refused PostTask
  // call itself.
  EXPECT_EQ(destroyed.size(), 1u);
}

TEST(TaskRunnerTest, ReplyRunsOnThePostingSequence) {
  auto origin = MakeRefCounted<ManualTaskRunner>();
  auto target = MakeRefCounted<ManualTaskRunner>();
  SingleThreadTaskRunner::CurrentDefaultHandle handle(origin);
  std::vector<std::string> log;
  ASSERT_TRUE(target->PostTaskAndReply(FROM_HERE, Append(&log, "task"),
                                       Append(&log, "reply")));
  // Nothing is on origin yet: the reply is posted there only after the task runs on target.
  EXPECT_EQ(origin->RunPendingTasks(), 0);
  EXPECT_EQ(target->RunPendingTasks(), 1);
  EXPECT_EQ(log, std::vector<std::string>{"task"});
  // The relay posted the reply to origin, the runner installed by the handle, so this drain runs
  // it.
  EXPECT_EQ(origin->RunPendingTasks(), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"task", "reply"}));
}

TEST(TaskRunnerTest, ReplyOfADroppedTaskDiesOnThePostingSequence) {
  auto origin = MakeRefCounted<ManualTaskRunner>();
  auto target = MakeRefCounted<ManualTaskRunner>();
  SingleThreadTaskRunner::CurrentDefaultHandle handle(origin);
  std::vector<bool> destroyed_on_origin;
  auto probe =
      std::make_unique<DestructionProbe>(origin.get(), &destroyed_on_origin);
  ASSERT_TRUE(target->PostTaskAndReply(
      FROM_HERE, BindOnce([] {}),
      BindOnce([](std::unique_ptr<DestructionProbe>) {}, std::move(probe))));
  // Dropping destroys the relay outside origin's tasks, so its destructor sends the unrun reply
  // home with DeleteSoon instead of destroying it here.
  target->DropPendingTasks();
  EXPECT_TRUE(destroyed_on_origin.empty());
  // The one task on origin is that DeleteSoon, which destroys the probe there and logs true.
  EXPECT_EQ(origin->RunPendingTasks(), 1);
  EXPECT_EQ(destroyed_on_origin, std::vector<bool>{true});
}

TEST(TaskRunnerTest, RefusedPostAndReplyWithoutDefaultIsQuiet) {
  auto target = MakeRefCounted<ManualTaskRunner>();
  target->StopAccepting();
  // With no current sequenced runner, a refused post returns false rather than failing the CHECK.
  ASSERT_FALSE(HasCurrentSequencedTaskRunner());
  EXPECT_FALSE(
      target->PostTaskAndReply(FROM_HERE, BindOnce([] {}), BindOnce([] {})));
}

TEST(TaskRunnerTest, ReplyWithResult) {
  auto origin = MakeRefCounted<ManualTaskRunner>();
  SingleThreadTaskRunner::CurrentDefaultHandle handle(origin);
  std::unique_ptr<int> got;
  ASSERT_TRUE(PostTaskAndReplyWithResult(
      origin.get(), FROM_HERE,
      OnceCallback<std::unique_ptr<int>()>(
          BindOnce([] { return std::make_unique<int>(7); })),
      OnceCallback<void(std::unique_ptr<int>)>(
          BindOnce([](std::unique_ptr<int>* out,
                      std::unique_ptr<int> value) { *out = std::move(value); },
                   &got))));
  // The task and its reply both go to origin, so the count of 2 is the task plus the reply it
  // posted.
  EXPECT_EQ(origin->RunPendingTasks(), 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
}

TEST(SequencedTaskRunnerTest, CancelableTaskHandle) {
  auto runner = MakeRefCounted<ManualTaskRunner>();
  int runs = 0;
  auto count = [](int* runs) { ++*runs; };

  // Cancelled before its time: never runs; a second cancel is harmless.
  DelayedTaskHandle cancelled = runner->PostCancelableDelayedTask(
      DelayedTaskAccessForTesting::Make(), FROM_HERE, BindOnce(count, &runs),
      TimeDelta::FromMilliseconds(5));
  EXPECT_TRUE(cancelled.IsValid());
  cancelled.CancelTask();
  cancelled.CancelTask();
  EXPECT_FALSE(cancelled.IsValid());

  // Destroying the handle also keeps the task from running.
  {
    DelayedTaskHandle dropped = runner->PostCancelableDelayedTask(
        DelayedTaskAccessForTesting::Make(), FROM_HERE, BindOnce(count, &runs),
        TimeDelta());
  }

  // A running task already sees its handle invalid.
  DelayedTaskHandle running;
  bool valid_inside = true;
  // The closure reads `running` through a pointer; the handle is assigned after this call returns,
  // before the task runs.
  running = runner->PostCancelableDelayedTask(
      DelayedTaskAccessForTesting::Make(), FROM_HERE,
      BindOnce([](DelayedTaskHandle* handle,
                  bool* valid) { *valid = handle->IsValid(); },
               &running, &valid_inside),
      TimeDelta());
  EXPECT_TRUE(running.IsValid());
  // The count of 3 includes the two cancelled tasks, yet `runs` stays 0 because neither reached
  // its closure; the third task only records validity.
  EXPECT_EQ(runner->RunPendingTasks(), 3);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(valid_inside);
  EXPECT_FALSE(running.IsValid());
}

TEST(SequencedTaskRunnerTest, DeleteSoonPostsNonNestable) {
  auto runner = MakeRefCounted<ManualTaskRunner>();
  std::vector<bool> destroyed;
  EXPECT_TRUE(runner->DeleteSoon(
      FROM_HERE, std::make_unique<DestructionProbe>(runner.get(), &destroyed)));
  // front_is_nestable reads the first queued entry, which here is the deletion.
  EXPECT_FALSE(runner->front_is_nestable());
  runner->RunPendingTasks();
  EXPECT_EQ(destroyed, std::vector<bool>{true});

  // ReleaseSoon drops the reference on the runner's sequence.
  bool released_destroyed = false;
  struct Counted {
    void AddRef() const { ++count; }
    void Release() const {
      if (--count == 0) delete this;
    }
    ~Counted() { *flag = true; }
    mutable int count = 0;
    bool* flag;
  };
  RefPtr<Counted> counted(new Counted{0, &released_destroyed});
  // The reference moves into the posted task, so the object is not destroyed until the runner runs
  // that task.
  EXPECT_TRUE(runner->ReleaseSoon(FROM_HERE, std::move(counted)));
  EXPECT_FALSE(released_destroyed);
  runner->RunPendingTasks();
  EXPECT_TRUE(released_destroyed);
}

TEST(CurrentDefaultHandleTest, NestingAndOverride) {
  auto first = MakeRefCounted<ManualTaskRunner>();
  auto second = MakeRefCounted<ManualTaskRunner>();
  EXPECT_FALSE(HasCurrentSingleThreadTaskRunner());
  {
    // A handle with a null runner counts as no current default.
    SequencedTaskRunner::CurrentDefaultHandle empty(nullptr);
    EXPECT_FALSE(HasCurrentSequencedTaskRunner());
    // A checked handle over one with a null runner is fine.
    SingleThreadTaskRunner::CurrentDefaultHandle outer(first);
    EXPECT_EQ(GetCurrentSequencedTaskRunner().get(), first.get());
    {
      // MayAlreadyExist skips the check that would otherwise fire over `outer`'s non-null runner.
      SingleThreadTaskRunner::CurrentDefaultHandle inner(
          second,
          SingleThreadTaskRunner::CurrentDefaultHandle::MayAlreadyExist());
      EXPECT_EQ(GetCurrentSingleThreadTaskRunner().get(), second.get());
      EXPECT_EQ(GetCurrentSequencedTaskRunner().get(), second.get());
    }
    // Leaving the inner scope restores both defaults to `first`.
    EXPECT_EQ(GetCurrentSingleThreadTaskRunner().get(), first.get());
    EXPECT_EQ(GetCurrentSequencedTaskRunner().get(), first.get());
  }
  EXPECT_FALSE(HasCurrentSequencedTaskRunner());
}

TEST(CancelableOnceClosureTest, FirstOfTwoClosuresWins) {
  int runs = 0;
  CancelableOnceClosure holder(BindOnce([](int* runs) { ++*runs; }, &runs));
  // Two weak closures share one holder; whichever runs first consumes the callback, and the later
  // run does nothing.
  OnceClosure a = MakeWeakRunOnceClosure(holder);
  OnceClosure b = MakeWeakRunOnceClosure(holder);
  std::move(b).Run();
  std::move(a).Run();
  EXPECT_EQ(runs, 1);
  // Once the callback is consumed, the holder yields a null closure.
  EXPECT_TRUE(MakeWeakRunOnceClosure(holder).is_null());

  holder.Reset(BindOnce([](int* runs) { ++*runs; }, &runs));
  OnceClosure cancelled = MakeWeakRunOnceClosure(holder);
  holder.Cancel();
  std::move(cancelled).Run();
  EXPECT_EQ(runs, 1);

  OnceClosure orphan;
  {
    CancelableOnceClosure gone(BindOnce([](int* runs) { ++*runs; }, &runs));
    orphan = MakeWeakRunOnceClosure(gone);
  }
  // The holder died with its scope, so the orphaned closure runs as a no-op.
  std::move(orphan).Run();
  EXPECT_EQ(runs, 1);
}

TEST(TaskRunnerMisuseTest, Child) {
  // Only the child process spawned by EndsTheProcess gets past this line; its argument picks the
  // misuse.
  if (!test::IsChildRun()) GTEST_SKIP() << "runs only as a child";
  const std::wstring which = test::ChildArgument();
  auto runner = MakeRefCounted<ManualTaskRunner>();
  if (which == L"reply-without-default") {
    runner->PostTaskAndReply(FROM_HERE, BindOnce([] {}), BindOnce([] {}));
  } else if (which == L"get-without-default") {
    GetCurrentSequencedTaskRunner();
  } else if (which == L"checked-over-existing") {
    // The second plain handle, placed over a non-null one, is expected to fail its existence
    // check.
    SequencedTaskRunner::CurrentDefaultHandle outer(runner);
    SequencedTaskRunner::CurrentDefaultHandle inner(runner);
  }
  // Reaching here fails the case: a normal exit is not the trap.
}

TEST(TaskRunnerMisuseTest, EndsTheProcess) {
  for (const wchar_t* which : {L"reply-without-default", L"get-without-default",
                               L"checked-over-existing"}) {
    // Each misuse must end the child with EXCEPTION_BREAKPOINT; on failure the case name is
    // printed.
    EXPECT_EQ(test::RunChildTest("TaskRunnerMisuseTest.Child", which),
              static_cast<DWORD>(EXCEPTION_BREAKPOINT))
        << std::string(which, which + wcslen(which));
  }
}

}  // namespace
}  // namespace base
