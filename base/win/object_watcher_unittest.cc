/*
 * Drives ObjectWatcher with a manual-reset event and a ManualTaskRunner installed as the current
 * default runner. A signal posted by a system wait thread therefore sits in the runner until the
 * test runs its tasks. Each test waits for that post and then checks three things: delivery, that
 * a stopped or destroyed watcher drops the post, and that the delegate may destroy the watcher.
 */
#include "base/win/object_watcher.h"

#include <windows.h>

#include <memory>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "base/task/sequenced_task_runner.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

class RecordingDelegate : public SignalDelegate {
 public:
  void HandleSignaled(HANDLE object) override {
    signaled.push_back(object);
    // Resetting the watcher here works because Deliver stops a one-shot wait before it calls the
    // delegate.
    if (watcher_to_destroy) watcher_to_destroy->reset();
  }

  std::vector<HANDLE> signaled;
  std::unique_ptr<ObjectWatcher>* watcher_to_destroy = nullptr;
};

class ObjectWatcherTest : public testing::Test {
 protected:
  // current_ follows runner_ in declaration order, so it is built from a runner that already
  // exists. The event is manual-reset and starts unsignalled; once set, it stays signalled for
  // later waits.
  ObjectWatcherTest()
      : runner_(MakeRefCounted<ManualTaskRunner>()),
        current_(runner_),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  // The wait thread posts on its own time: wait for the post, for up to a
  // minute.
  bool WaitForPost() {
    // 60000 tries with a 1 ms sleep each make up the minute.
    for (int i = 0; i < 60000; ++i) {
      if (runner_->pending() > 0) return true;
      ::Sleep(1);
    }
    return false;
  }

  RefPtr<ManualTaskRunner> runner_;
  SequencedTaskRunner::CurrentDefaultHandle current_;
  ScopedWinHandle event_;
  RecordingDelegate delegate_;
};

TEST_F(ObjectWatcherTest, SignalledObjectIsDeliveredOnceOnTheSequence) {
  ::SetEvent(event_.Get());
  ObjectWatcher watcher;
  ASSERT_TRUE(watcher.WatchOnce(event_.Get(), &delegate_));
  EXPECT_TRUE(watcher.IsWatching());
  EXPECT_EQ(event_.Get(), watcher.GetWatchedObject());
  ASSERT_TRUE(WaitForPost());
  // Nothing runs until the sequence runs its tasks.
  EXPECT_TRUE(delegate_.signaled.empty());
  EXPECT_EQ(1, runner_->RunPendingTasks());
  EXPECT_EQ(std::vector<HANDLE>{event_.Get()}, delegate_.signaled);
  EXPECT_FALSE(watcher.IsWatching());
  EXPECT_EQ(nullptr, watcher.GetWatchedObject());

  // Idle again: a new wait may start.
  ASSERT_TRUE(watcher.WatchOnce(event_.Get(), &delegate_));
  ASSERT_TRUE(WaitForPost());
  runner_->RunPendingTasks();
  EXPECT_EQ(2u, delegate_.signaled.size());
}

TEST_F(ObjectWatcherTest, PostedSignalIsDroppedWithTheWatcher) {
  ::SetEvent(event_.Get());
  auto watcher = std::make_unique<ObjectWatcher>();
  ASSERT_TRUE(watcher->WatchOnce(event_.Get(), &delegate_));
  ASSERT_TRUE(WaitForPost());
  // Destruction stops the wait and invalidates the weak pointers, so the posted task does nothing.
  watcher.reset();
  runner_->RunPendingTasks();
  EXPECT_TRUE(delegate_.signaled.empty());
}

TEST_F(ObjectWatcherTest, StopWatching) {
  ObjectWatcher watcher;
  EXPECT_FALSE(watcher.StopWatching());

  ASSERT_TRUE(watcher.WatchOnce(event_.Get(), &delegate_));
  EXPECT_TRUE(watcher.StopWatching());
  EXPECT_FALSE(watcher.IsWatching());
  EXPECT_FALSE(watcher.StopWatching());
  // The cancelled wait never reports the signal.
  ::SetEvent(event_.Get());
  runner_->RunPendingTasks();
  EXPECT_TRUE(delegate_.signaled.empty());

  // Stopped after the signal was posted: dropped as well.
  ASSERT_TRUE(watcher.WatchOnce(event_.Get(), &delegate_));
  ASSERT_TRUE(WaitForPost());
  EXPECT_TRUE(watcher.StopWatching());
  runner_->RunPendingTasks();
  EXPECT_TRUE(delegate_.signaled.empty());
}

TEST_F(ObjectWatcherTest, DelegateMayDestroyTheWatcher) {
  auto watcher = std::make_unique<ObjectWatcher>();
  delegate_.watcher_to_destroy = &watcher;
  ASSERT_TRUE(watcher->WatchOnce(event_.Get(), &delegate_));
  ::SetEvent(event_.Get());
  ASSERT_TRUE(WaitForPost());
  runner_->RunPendingTasks();
  EXPECT_EQ(1u, delegate_.signaled.size());
  EXPECT_EQ(nullptr, watcher);
}

TEST(ObjectWatcherDeathTest, NeedsASequence) {
  ScopedWinHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  RecordingDelegate delegate;
  ObjectWatcher watcher;
  // This test has no fixture, so no sequenced runner is current and WatchOnce is expected to end
  // the process.
  EXPECT_DEATH(watcher.WatchOnce(event.Get(), &delegate), "");
}

}  // namespace
}  // namespace base::win
