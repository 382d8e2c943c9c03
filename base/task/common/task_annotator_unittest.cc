/*
 * Builds real parent-child chains by annotating and running tasks from inside running tasks, then
 * inspects the innermost record's backtrace, overflow flag and IPC fields. Also checks that
 * RunTask exposes the running task and consumes its closure, and that long-task trackers nest and
 * record IPC details.
 */
#include "base/task/common/task_annotator.h"

#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Posts a chain of `depth` tasks, each from inside the previous one, and
// answers the innermost task's record (unrun) and the post sites.
struct Chain {
  std::vector<const void*> post_sites;
  PoolTask innermost;
};

void PostNested(const TaskAnnotator& annotator, int depth, Chain* chain) {
  // Each depth builds its Location with a different line, 100 + depth.
  Location site = Location::Current("PostNested", __FILE__, 100 + depth);
  if (depth == 0) {
    // The innermost task is annotated while its parent runs but is never run, so its closure stays
    // set.
    chain->innermost =
        PoolTask(site, BindOnce([] {}), TimeTicks(), TimeDelta());
    annotator.AnnotatePost("Test", chain->innermost);
    return;
  }
  PoolTask task(site,
                BindOnce(&PostNested, std::cref(annotator), depth - 1, chain),
                TimeTicks(), TimeDelta());
  annotator.AnnotatePost("Test", task);
  // Inserted at the front, so the sites of deeper levels end up before those of shallower ones.
  chain->post_sites.insert(chain->post_sites.begin(), site.program_counter());
  // Running the task makes it current, so the recursive post inside picks it up as the parent.
  annotator.RunTask(task);
}

TEST(TaskAnnotatorTest, BacktraceHoldsTheNewestAncestors) {
  TaskAnnotator annotator;
  {
    Chain chain;
    PostNested(annotator, 2, &chain);
    // Sites are recorded outermost last: entries 0 and 1 are the parents.
    EXPECT_EQ(chain.innermost.task_backtrace[0], chain.post_sites.back());
    EXPECT_NE(chain.innermost.task_backtrace[0], nullptr);
    EXPECT_NE(chain.innermost.task_backtrace[1], nullptr);
    // Depth 2 gives the innermost task two ancestors, which fill only slots 0 and 1.
    EXPECT_EQ(chain.innermost.task_backtrace[2], nullptr);
    EXPECT_FALSE(chain.innermost.task_backtrace_overflow);
  }
  {
    Chain chain;
    PostNested(annotator, 6, &chain);
    // Depth 6 gives six ancestors, more than the four slots. The newest four fill the array, and
    // the overflow flag passes down from the level that first dropped one.
    for (const void* entry : chain.innermost.task_backtrace) {
      EXPECT_NE(entry, nullptr);
    }
    EXPECT_TRUE(chain.innermost.task_backtrace_overflow);
  }
  // Every RunTask restored its predecessor, which leaves no current task.
  EXPECT_EQ(TaskAnnotator::CurrentTaskForThread(), nullptr);
}

// Annotates `task` from inside a running task while `interface_name` is
// the current IPC context.
void AnnotateInsideTask(const TaskAnnotator& annotator, PoolTask& task,
                        const char* interface_name) {
  PoolTask parent(FROM_HERE,
                  BindOnce(
                      [](const TaskAnnotator* annotator, PoolTask* task,
                         const char* interface_name) {
                        // The context lives only for the annotation and is popped when the
                        // parent's closure returns.
                        ScopedIpcContext context(interface_name);
                        annotator->AnnotatePost("Test", *task);
                      },
                      &annotator, &task, interface_name),
                  TimeTicks(), TimeDelta());
  annotator.RunTask(parent);
}

TEST(TaskAnnotatorTest, PostsCopyTheIpcContextOnce) {
  TaskAnnotator annotator;
  PoolTask task(FROM_HERE, BindOnce([] {}), TimeTicks(), TimeDelta());
  AnnotateInsideTask(annotator, task, "conduit.Updater");
  EXPECT_STREQ(task.ipc_interface_name, "conduit.Updater");
  // Pushing a context resets the hash to 0, and nothing sets it here.
  EXPECT_EQ(task.ipc_hash, 0u);
  EXPECT_EQ(CurrentIpcContext(), nullptr);
  const void* first_parent = task.task_backtrace[0];
  EXPECT_NE(first_parent, nullptr);

  // An annotated task keeps its context.
  AnnotateInsideTask(annotator, task, "conduit.Other");
  // The second post runs under a new parent and a new context, yet the filled first slot makes
  // AnnotatePost return before copying either.
  EXPECT_EQ(task.task_backtrace[0], first_parent);
  EXPECT_STREQ(task.ipc_interface_name, "conduit.Updater");
}

TEST(TaskAnnotatorTest, RunTaskConsumesTheClosure) {
  TaskAnnotator annotator;
  const PoolTask* seen = nullptr;
  PoolTask task(FROM_HERE,
                BindOnce(
                    [](const PoolTask** seen) {
                      *seen = TaskAnnotator::CurrentTaskForThread();
                    },
                    &seen),
                TimeTicks(), TimeDelta());
  annotator.RunTask(task);
  // CurrentTaskForThread pointed at the record while its closure ran.
  EXPECT_EQ(seen, &task);
  EXPECT_FALSE(task.task);
}

uint32_t MethodInfo() { return 0x1234; }

TEST(LongTaskTrackerTest, NestsAndRecordsIpcDetails) {
  TaskAnnotator annotator;
  PoolTask task(FROM_HERE, BindOnce([] {}), TimeTicks(), TimeDelta());
  {
    LongTaskTracker outer(DefaultTickClockInstance(), task, &annotator,
                          TimeTicksNow());
    {
      LongTaskTracker inner(DefaultTickClockInstance(), task, &annotator,
                            TimeTicksNow());
      EXPECT_EQ(LongTaskTracker::GetCurrent(), &inner);
      // The method-info function is called at once, and its 0x1234 becomes the hash.
      inner.SetIpcDetails("conduit.Updater", true, &MethodInfo);
      EXPECT_EQ(inner.ipc_hash(), 0x1234u);
      EXPECT_TRUE(inner.is_response());
    }
    EXPECT_EQ(LongTaskTracker::GetCurrent(), &outer);
  }
  EXPECT_EQ(LongTaskTracker::GetCurrent(), nullptr);
  // 3999 microseconds is just under the 4 ms threshold; exactly 4 ms counts as long.
  EXPECT_FALSE(LongTaskTracker::IsLongTask(TimeDelta::FromMicroseconds(3999)));
  EXPECT_TRUE(LongTaskTracker::IsLongTask(TimeDelta::FromMilliseconds(4)));
}

}  // namespace
}  // namespace base
