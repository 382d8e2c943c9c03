/*
 * Tests WaitableEventWatcher on a single-thread executor. The callback runs once, on the test
 * thread. Stopping before the signal drops the callback. The callback may start a new watch or
 * destroy its watcher.
 */
#include "base/synchronization/waitable_event_watcher.h"

#include <memory>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class WaitableEventWatcherTest : public testing::Test {
 protected:
  SingleThreadExecutor executor_;
};

TEST_F(WaitableEventWatcherTest, SignalledEventRunsTheCallbackOnceHere) {
  WaitableEvent event(WaitableEvent::ResetPolicy::kManual,
                      WaitableEvent::InitialState::kSignaled);
  WaitableEventWatcher watcher;
  RunLoop loop;
  int calls = 0;
  uint32_t thread_id = 0;
  ASSERT_TRUE(watcher.StartWatching(
      &event,
      BindOnce(
          [](WaitableEvent* expected, int* calls, uint32_t* thread_id,
             RunLoop* loop, WaitableEvent* signalled) {
            EXPECT_EQ(signalled, expected);
            ++*calls;
            *thread_id = GetCallingThreadId();
            loop->QuitWhenIdle();
          },
          &event, &calls, &thread_id, &loop),
      nullptr));
  loop.Run();
  EXPECT_EQ(calls, 1);
  // Ran on the test thread, not on a system wait thread.
  EXPECT_EQ(thread_id, GetCallingThreadId());
}

TEST_F(WaitableEventWatcherTest, StopBeforeTheSignalDropsTheCallback) {
  WaitableEvent event;
  WaitableEventWatcher watcher;
  bool called = false;
  ASSERT_TRUE(watcher.StartWatching(
      &event,
      BindOnce([](bool* called, WaitableEvent*) { *called = true; }, &called),
      nullptr));
  watcher.StopWatching();
  event.Signal();
  RunLoop loop;
  // The 30 ms delayed quit gives a callback that was wrongly posted time to run before the check.
  executor_.task_runner()->PostDelayedTask(FROM_HERE, loop.MakeQuitClosure(),
                                           TimeDelta::FromMilliseconds(30));
  loop.Run();
  EXPECT_FALSE(called);
}

// Watches an automatic-reset event again from inside its own callback.
class Rewatcher {
 public:
  Rewatcher(WaitableEvent* event, RunLoop* loop) : event_(event), loop_(loop) {}

  bool Start() {
    return watcher_.StartWatching(
        event_, BindOnce(&Rewatcher::OnSignalled, this), nullptr);
  }
  int signals() const { return signals_; }

 private:
  void OnSignalled(WaitableEvent* event) {
    // The second signal ends the test; the first one re-arms the watch.
    if (++signals_ == 2) {
      loop_->Quit();
      return;
    }
    // Starting again from inside the callback works because HandleSignaled has already cleared the
    // watcher's state and closed the old handle.
    EXPECT_TRUE(Start());
    event->Signal();
  }

  WaitableEvent* event_;
  RunLoop* loop_;
  WaitableEventWatcher watcher_;
  int signals_ = 0;
};

TEST_F(WaitableEventWatcherTest, StartingAgainFromTheCallbackWatchesAnew) {
  WaitableEvent event(WaitableEvent::ResetPolicy::kAutomatic,
                      WaitableEvent::InitialState::kNotSignaled);
  RunLoop loop;
  Rewatcher rewatcher(&event, &loop);
  ASSERT_TRUE(rewatcher.Start());
  event.Signal();
  loop.Run();
  EXPECT_EQ(rewatcher.signals(), 2);
}

TEST_F(WaitableEventWatcherTest, CallbackMayDestroyTheWatcher) {
  WaitableEvent event(WaitableEvent::ResetPolicy::kManual,
                      WaitableEvent::InitialState::kSignaled);
  auto watcher = std::make_unique<WaitableEventWatcher>();
  RunLoop loop;
  ASSERT_TRUE(watcher->StartWatching(
      &event,
      BindOnce(
          [](std::unique_ptr<WaitableEventWatcher>* watcher, RunLoop* loop,
             WaitableEvent*) {
            // Allowed because HandleSignaled runs the callback as its last step and touches no
            // member after it.
            watcher->reset();
            loop->Quit();
          },
          &watcher, &loop),
      nullptr));
  loop.Run();
  // The watcher was destroyed inside its own callback.
  EXPECT_EQ(watcher, nullptr);
}

}  // namespace
}  // namespace base
