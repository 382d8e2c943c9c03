/*
 * Tests that a SequenceBound posts its object's construction, calls and destruction to the given
 * task runner in posting order, that an empty or moved-from holder posts nothing on Reset, what
 * happens when the construction task is dropped or refused, and that the object's storage honours
 * over-alignment. A ManualTaskRunner holds posted tasks until RunPendingTasks, so each test can
 * check the owner side before anything runs. Recorder appends each step to a shared log that the
 * tests compare.
 */
#include "base/threading/sequence_bound.h"

#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class Recorder {
 public:
  // The argument is move-only, so SequenceBound must forward it by move into the posted
  // construction; the value is read through the pointer, so it must not be null.
  Recorder(std::vector<std::string>* log, std::unique_ptr<int> value)
      : log_(log), value_(*value) {
    log_->push_back("construct " + std::to_string(value_));
  }
  ~Recorder() { log_->push_back("destruct"); }
  void Call() { log_->push_back("call " + std::to_string(value_)); }

 private:
  std::vector<std::string>* log_;
  int value_;
};

// Over-aligned, to show that the storage honours the alignment.
struct alignas(64) Aligned {
  explicit Aligned(bool* constructed) { *constructed = true; }
  char bytes[64];
};

TEST(SequenceBoundTest, ConstructCallAndResetRunInPostingOrder) {
  auto runner = MakeRefCounted<ManualTaskRunner>();
  std::vector<std::string> log;
  // Construction is only posted here; the log stays empty until the runner runs it.
  SequenceBound<Recorder> bound(runner, &log, std::make_unique<int>(7));
  EXPECT_FALSE(bound.is_null());
  bound.PostTaskWithThisObject(
      BindOnce([](Recorder* recorder) { recorder->Call(); }));
  bound.Reset();
  EXPECT_TRUE(bound.is_null());
  EXPECT_TRUE(log.empty());  // Nothing ran on the owner's side.
  // One run executes the three posted tasks in order: construct, call, destruct.
  runner->RunPendingTasks();
  EXPECT_EQ(log,
            (std::vector<std::string>{"construct 7", "call 7", "destruct"}));
}

TEST(SequenceBoundTest, ResettingAnEmptyHolderPostsNothing) {
  auto runner = MakeRefCounted<ManualTaskRunner>();
  std::vector<std::string> log;
  SequenceBound<Recorder> empty;
  empty.Reset();
  SequenceBound<Recorder> moved_from(runner, &log, std::make_unique<int>(1));
  // Moving leaves moved_from null, so its Reset below posts nothing.
  SequenceBound<Recorder> target = std::move(moved_from);
  moved_from.Reset();
  EXPECT_EQ(runner->pending(), 1u);  // The construction only.
  target.Reset();
  runner->RunPendingTasks();
  EXPECT_EQ(log, (std::vector<std::string>{"construct 1", "destruct"}));
}

TEST(SequenceBoundTest, DestructionAfterADroppedConstructionOnlyFrees) {
  auto runner = MakeRefCounted<ManualTaskRunner>();
  std::vector<std::string> log;
  SequenceBound<Recorder> bound(runner, &log, std::make_unique<int>(2));
  // The construction task is discarded, so no Recorder ever exists; the later Reset still posts
  // one destruction task, which runs (count 1) but logs nothing.
  runner->DropPendingTasks();
  bound.Reset();
  EXPECT_EQ(runner->RunPendingTasks(), 1);
  EXPECT_TRUE(log.empty());
}

TEST(SequenceBoundTest, DroppedConstructionDestroysItsArgumentsOnly) {
  auto runner = MakeRefCounted<ManualTaskRunner>();
  // The runner refuses tasks, so neither Recorder's constructor nor its destructor runs and
  // nothing is logged.
  runner->StopAccepting();
  std::vector<std::string> log;
  { SequenceBound<Recorder> bound(runner, &log, std::make_unique<int>(3)); }
  EXPECT_TRUE(log.empty());
}

TEST(SequenceBoundTest, StorageIsAligned) {
  auto runner = MakeRefCounted<ManualTaskRunner>();
  bool constructed = false;
  SequenceBound<Aligned> bound(runner, &constructed);
  bound.PostTaskWithThisObject(BindOnce([](Aligned* object) {
    // The address handed to the task must be a multiple of 64, the alignment declared on Aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(object) % 64, 0u);
  }));
  runner->RunPendingTasks();
  EXPECT_TRUE(constructed);
  bound.Reset();
  // Reset posted exactly one task, the destruction.
  EXPECT_EQ(runner->RunPendingTasks(), 1);
}

}  // namespace
}  // namespace base
