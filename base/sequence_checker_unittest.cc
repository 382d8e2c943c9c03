#include "base/sequence_checker.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/threading/sequence_token.h"
#include "base/threading/thread_local_storage.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Runs `body` on a new thread inside a task of `sequence`.
template <typename Body>
void RunInSequence(SequenceToken sequence, Body body) {
  std::thread([&] {
    TaskScope task(sequence, /*is_single_threaded=*/false);
    body();
  }).join();
}

TEST(SequenceBindingCheckerTest, SameSequenceOnAnyThreadPasses) {
  const SequenceToken sequence = SequenceToken::Create();
  std::optional<SequenceBindingChecker> checker;
  RunInSequence(sequence, [&] { checker.emplace(); });
  bool passed = false;
  RunInSequence(sequence, [&] { passed = checker->CalledOnBoundSequence(); });
  EXPECT_TRUE(passed);
  // The main thread is a sequence of its own.
  EXPECT_FALSE(checker->CalledOnBoundSequence());
}

TEST(SequenceBindingCheckerTest, DetachRebindsToTheNextCaller) {
  SequenceBindingChecker checker;
  EXPECT_TRUE(checker.CalledOnBoundSequence());
  const SequenceToken other = SequenceToken::Create();
  bool passed = true;
  RunInSequence(other, [&] { passed = checker.CalledOnBoundSequence(); });
  EXPECT_FALSE(passed);

  checker.Detach();
  RunInSequence(other, [&] { passed = checker.CalledOnBoundSequence(); });
  EXPECT_TRUE(passed);
  RunInSequence(other, [&] { passed = checker.CalledOnBoundSequence(); });
  EXPECT_TRUE(passed);
  EXPECT_FALSE(checker.CalledOnBoundSequence());
}

TEST(SequenceBindingCheckerTest, RaceForTheFirstCheckBindsOnce) {
  SequenceBindingChecker checker;
  checker.Detach();
  constexpr int kThreads = 8;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (checker.CalledOnBoundSequence()) {
        passed.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(passed.load(), 1);
}

// Set by the slot destructor below, on the ending thread.
bool g_passed_at_exit = false;

void CheckAtThreadExit(void* checker) {
  g_passed_at_exit =
      static_cast<SequenceBindingChecker*>(checker)->CalledOnBoundSequence();
}

TEST(SequenceBindingCheckerTest, PassesOnItsThreadWhileTheThreadEnds) {
  static ThreadLocalStorage::Slot* slot =
      new ThreadLocalStorage::Slot(&CheckAtThreadExit);
  const SequenceToken sequence = SequenceToken::Create();
  SequenceBindingChecker* checker = nullptr;
  std::thread([&] {
    {
      TaskScope task(sequence, /*is_single_threaded=*/false);
      checker = new SequenceBindingChecker();
    }
    // Outside the task the thread's own token differs from the bound one.
    EXPECT_FALSE(checker->CalledOnBoundSequence());
    slot->Set(checker);
  }).join();
  EXPECT_TRUE(g_passed_at_exit);

  // The binding to the sequence was dropped at that check.
  bool passed = true;
  RunInSequence(sequence, [&] { passed = checker->CalledOnBoundSequence(); });
  EXPECT_FALSE(passed);
  delete checker;
}

}  // namespace
}  // namespace base
