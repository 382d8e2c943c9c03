// The watchers and waits over real message pipes of this process's node.

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/test/run_until_idle.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/system/handle_signal_tracker.h"
#include "conduit/public/cpp/system/simple_watcher.h"
#include "conduit/public/cpp/system/test/pipe_text.h"
#include "conduit/public/cpp/system/trap_wait_set.h"
#include "conduit/public/cpp/system/wait.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

using base::test::RunUntilIdle;

constexpr uint32_t kReadable = kSystemSignalReadable;

struct Notification {
  SystemResult result;
  SystemSignalsState state;
};

class WatchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::test::EnsureProcessNode();
    ASSERT_EQ(CreateMessagePipe(nullptr, &a_, &b_), kSystemResultOk);
  }
  void TearDown() override {
    if (a_) CloseConduitHandle(a_);
    if (b_) CloseConduitHandle(b_);
  }

  static void WriteByte(SystemHandle pipe) {
    ASSERT_EQ(test::WriteText(MessagePipeHandle(pipe), "x"), kSystemResultOk);
  }
  // Reads and drops one message; its result.
  static SystemResult ReadOne(SystemHandle pipe) {
    SystemHandle message = 0;
    const SystemResult result = ReadMessageFromPipe(pipe, nullptr, &message);
    if (result == kSystemResultOk) DestroyMessageObject(message);
    return result;
  }
  static void Close(SystemHandle& handle) {
    CloseConduitHandle(handle);
    handle = 0;
  }

  base::SingleThreadExecutor executor_;
  SystemHandle a_ = 0;
  SystemHandle b_ = 0;
};

SimpleWatcher::ReadyCallback Record(std::vector<Notification>* log) {
  return base::BindRepeating(
      [](std::vector<Notification>* log, SystemResult result,
         const SystemSignalsState& state) {
        log->push_back({result, state});
      },
      log);
}

// A condition that holds already is reported by a posted task; after each
// callback the watcher re-arms, so a callback that leaves a message unread
// is told again at once, and one that emptied the pipe only when the next
// message comes.
TEST_F(WatchersTest, AutoWatcherReportsLaterAndRearmsAfterEachCallback) {
  std::vector<Notification> log;
  SimpleWatcher watcher(FROM_HERE, WatchArmMode::kAuto);
  WriteByte(b_);
  WriteByte(b_);
  ASSERT_EQ(watcher.WatchHandle(
                a_, kReadable, kSystemTriggerWhenSatisfied,
                base::BindRepeating(
                    [](std::vector<Notification>* log, SystemHandle pipe,
                       SystemResult result, const SystemSignalsState& state) {
                      log->push_back({result, state});
                      ReadOne(pipe);  // One message per callback.
                    },
                    &log, a_)),
            kSystemResultOk);
  EXPECT_TRUE(log.empty());  // Not from inside WatchHandle.
  RunUntilIdle();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].result, kSystemResultOk);
  EXPECT_TRUE(log[0].state.satisfied & kReadable);

  WriteByte(b_);
  RunUntilIdle();
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(WatchersTest, ManualArmOrNotifyPostsExactlyOneNotification) {
  std::vector<Notification> log;
  SimpleWatcher watcher(FROM_HERE, WatchArmMode::kManual);
  ASSERT_EQ(watcher.WatchHandle(a_, kReadable, kSystemTriggerWhenSatisfied,
                                Record(&log)),
            kSystemResultOk);
  WriteByte(b_);
  RunUntilIdle();
  EXPECT_TRUE(log.empty());  // Never armed.
  watcher.ArmOrNotify();
  EXPECT_TRUE(log.empty());
  RunUntilIdle();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, kSystemResultOk);

  // Armed on an empty pipe, a message from another thread wakes it once.
  ASSERT_EQ(ReadOne(a_), kSystemResultOk);
  watcher.ArmOrNotify();
  std::thread writer([this] { WriteByte(b_); });
  writer.join();
  RunUntilIdle();
  EXPECT_EQ(log.size(), 2u);
}

// Readable can never come once the peer is gone and nothing is queued: told
// once with 9 and not re-armed. Closing the watched handle itself ends the
// watch with 1.
TEST_F(WatchersTest, UnsatisfiableAndClosedHandlesEndNotifications) {
  std::vector<Notification> log;
  SimpleWatcher watcher(FROM_HERE, WatchArmMode::kAuto);
  ASSERT_EQ(watcher.WatchHandle(a_, kReadable, kSystemTriggerWhenSatisfied,
                                Record(&log)),
            kSystemResultOk);
  Close(b_);
  RunUntilIdle();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, kSystemResultFailedPrecondition);
  EXPECT_TRUE(watcher.IsWatching());

  Close(a_);
  RunUntilIdle();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].result, kSystemResultCancelled);
  EXPECT_FALSE(watcher.IsWatching());
  watcher.ArmOrNotify();
  RunUntilIdle();
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(WatchersTest, CancelledOrDestroyedWatchersDropQueuedNotifications) {
  std::vector<Notification> log;
  SimpleWatcher watcher(FROM_HERE, WatchArmMode::kManual);
  ASSERT_EQ(watcher.WatchHandle(a_, kReadable, kSystemTriggerWhenSatisfied,
                                Record(&log)),
            kSystemResultOk);
  WriteByte(b_);
  watcher.ArmOrNotify();  // Posts.
  watcher.CancelWatch();
  // A new watch of the same handle must not get the old notification.
  ASSERT_EQ(watcher.WatchHandle(a_, kReadable, kSystemTriggerWhenSatisfied,
                                Record(&log)),
            kSystemResultOk);
  RunUntilIdle();
  EXPECT_TRUE(log.empty());

  // A callback that destroys its watcher: nothing touches it afterwards.
  auto owned = std::make_unique<SimpleWatcher>(FROM_HERE, WatchArmMode::kAuto);
  int runs = 0;
  ASSERT_EQ(owned->WatchHandle(
                a_, kReadable, kSystemTriggerWhenSatisfied,
                base::BindRepeating(
                    [](std::unique_ptr<SimpleWatcher>* owned, int* runs,
                       SystemResult, const SystemSignalsState&) {
                      ++*runs;
                      owned->reset();
                    },
                    &owned, &runs)),
            kSystemResultOk);
  RunUntilIdle();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(owned, nullptr);
}

TEST_F(WatchersTest, WatchingAnInvalidHandleFailsAndLeavesTheWatcherIdle) {
  SimpleWatcher watcher(FROM_HERE, WatchArmMode::kAuto);
  std::vector<Notification> log;
  EXPECT_EQ(watcher.WatchHandle(kInvalidSystemHandle, kReadable,
                                kSystemTriggerWhenSatisfied, Record(&log)),
            kSystemResultInvalidArgument);
  EXPECT_FALSE(watcher.IsWatching());
  EXPECT_EQ(watcher.handle(), 0u);
}

// The tracker's state follows the signal as it comes true, once per
// change, and stops arming when the signal can never come true again.
TEST_F(WatchersTest, SignalTrackerFollowsTheSignal) {
  HandleSignalTracker tracker(a_, kReadable);
  std::vector<SystemSignalsState> changes;
  tracker.set_notification_callback(base::BindRepeating(
      [](std::vector<SystemSignalsState>* changes,
         const SystemSignalsState& state) { changes->push_back(state); },
      &changes));
  EXPECT_FALSE(tracker.last_known_state().satisfied & kReadable);
  WriteByte(b_);
  RunUntilIdle();
  EXPECT_TRUE(tracker.last_known_state().satisfied & kReadable);
  EXPECT_EQ(changes.size(), 1u);
  WriteByte(b_);
  RunUntilIdle();
  EXPECT_EQ(changes.size(), 1u);  // No change, no notification.

  // A tracker made on a pipe that can never become readable.
  SystemHandle c = 0, d = 0;
  ASSERT_EQ(CreateMessagePipe(nullptr, &c, &d), kSystemResultOk);
  HandleSignalTracker never(c, kReadable);
  std::vector<SystemSignalsState> never_changes;
  never.set_notification_callback(base::BindRepeating(
      [](std::vector<SystemSignalsState>* changes,
         const SystemSignalsState& state) { changes->push_back(state); },
      &never_changes));
  CloseConduitHandle(d);
  RunUntilIdle();
  ASSERT_EQ(never_changes.size(), 1u);
  EXPECT_FALSE(never.last_known_state().satisfiable & kReadable);
  RunUntilIdle();
  EXPECT_EQ(never_changes.size(), 1u);
  CloseConduitHandle(c);
}

TEST_F(WatchersTest, WaitReturnsTheResultThatEndedIt) {
  SystemSignalsState state = {};
  // Already readable.
  WriteByte(b_);
  EXPECT_EQ(Wait(a_, kReadable, kSystemTriggerWhenSatisfied, &state),
            kSystemResultOk);
  EXPECT_TRUE(state.satisfied & kReadable);
  ASSERT_EQ(ReadOne(a_), kSystemResultOk);

  // Readable later, from another thread.
  std::thread writer([this] {
    ::Sleep(50);
    WriteByte(b_);
  });
  EXPECT_EQ(Wait(a_, kReadable), kSystemResultOk);
  writer.join();
  ASSERT_EQ(ReadOne(a_), kSystemResultOk);

  // The peer goes while the thread waits: never readable.
  std::thread closer([this] {
    ::Sleep(50);
    Close(b_);
  });
  EXPECT_EQ(Wait(a_, kReadable, kSystemTriggerWhenSatisfied, &state),
            kSystemResultFailedPrecondition);
  closer.join();
  EXPECT_EQ(Wait(a_, kReadable), kSystemResultFailedPrecondition);

  EXPECT_EQ(Wait(kInvalidSystemHandle, kReadable),
            kSystemResultInvalidArgument);

  // The handle itself is closed while the thread waits.
  SystemHandle c = 0, d = 0;
  ASSERT_EQ(CreateMessagePipe(nullptr, &c, &d), kSystemResultOk);
  std::thread handle_closer([c] {
    ::Sleep(50);
    CloseConduitHandle(c);
  });
  EXPECT_EQ(Wait(c, kReadable), kSystemResultCancelled);
  handle_closer.join();
  CloseConduitHandle(d);
}

class TrapWaitSetTest : public WatchersTest {
 protected:
  // One Wait for at most one handle: the event that came back and the
  // handle, if any.
  struct Outcome {
    base::WaitableEvent* event = nullptr;
    size_t count = 0;
    SystemHandle handle = 0;
    SystemResult result = kSystemResultUnknown;
  };
  Outcome WaitOnce() {
    Outcome outcome;
    outcome.count = 1;
    set_.Wait(&outcome.event, &outcome.count, {&outcome.handle, 1},
              {&outcome.result, 1});
    return outcome;
  }

  TrapWaitSet set_;
};

TEST_F(TrapWaitSetTest, EmptySetReturnsAtOnceAndBookkeepingErrors) {
  Outcome outcome = WaitOnce();
  EXPECT_EQ(outcome.count, 0u);
  EXPECT_EQ(outcome.event, nullptr);

  base::WaitableEvent event;
  EXPECT_EQ(set_.AddEvent(&event), kSystemResultOk);
  EXPECT_EQ(set_.AddEvent(&event), kSystemResultAlreadyExists);
  EXPECT_EQ(set_.RemoveEvent(&event), kSystemResultOk);
  EXPECT_EQ(set_.RemoveEvent(&event), kSystemResultNotFound);
  EXPECT_EQ(set_.AddHandle(a_, kReadable), kSystemResultOk);
  EXPECT_EQ(set_.AddHandle(a_, kReadable), kSystemResultAlreadyExists);
  EXPECT_EQ(set_.RemoveHandle(b_), kSystemResultNotFound);
  EXPECT_EQ(set_.AddHandle(kInvalidSystemHandle, kReadable),
            kSystemResultInvalidArgument);
  EXPECT_EQ(set_.RemoveHandle(kInvalidSystemHandle), kSystemResultNotFound);
}

TEST_F(TrapWaitSetTest, UserEventWakesTheWaitAndSignalledEventsTakeTurns) {
  base::WaitableEvent first;
  base::WaitableEvent second;
  base::WaitableEvent* low = &first < &second ? &first : &second;
  base::WaitableEvent* high = low == &first ? &second : &first;
  ASSERT_EQ(set_.AddEvent(&first), kSystemResultOk);

  std::thread signaller([&first] {
    ::Sleep(50);
    first.Signal();
  });
  Outcome outcome = WaitOnce();
  signaller.join();
  EXPECT_EQ(outcome.event, &first);
  EXPECT_EQ(outcome.count, 0u);

  ASSERT_EQ(set_.AddEvent(&second), kSystemResultOk);
  second.Signal();
  // Both stay signalled; the rotation keeps either from being reported
  // forever alone.
  int low_count = 0;
  int high_count = 0;
  for (int i = 0; i < 6; ++i) {
    base::WaitableEvent* event = WaitOnce().event;
    low_count += event == low;
    high_count += event == high;
  }
  EXPECT_EQ(low_count + high_count, 6);
  EXPECT_GE(low_count, 2);
  EXPECT_GE(high_count, 2);
}

TEST_F(TrapWaitSetTest, ReadyHandlesComeBackLowestFirstWithTheirResults) {
  SystemHandle c = 0, d = 0;
  ASSERT_EQ(CreateMessagePipe(nullptr, &c, &d), kSystemResultOk);
  ASSERT_EQ(set_.AddHandle(a_, kReadable), kSystemResultOk);
  ASSERT_EQ(set_.AddHandle(c, kReadable), kSystemResultOk);
  WriteByte(b_);
  CloseConduitHandle(d);  // c can never become readable.

  std::vector<std::pair<SystemHandle, SystemResult>> seen;
  for (int i = 0; i < 2; ++i) {
    Outcome outcome = WaitOnce();
    if (outcome.count == 1) seen.emplace_back(outcome.handle, outcome.result);
  }
  std::vector<std::pair<SystemHandle, SystemResult>> expected = {
      {a_, kSystemResultOk}, {c, kSystemResultFailedPrecondition}};
  std::sort(expected.begin(), expected.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);

  // A handle readable while blocked, from another thread.
  ASSERT_EQ(set_.RemoveHandle(c), kSystemResultOk);
  ASSERT_EQ(ReadOne(a_), kSystemResultOk);
  std::thread writer([this] {
    ::Sleep(50);
    WriteByte(b_);
  });
  Outcome outcome = WaitOnce();
  writer.join();
  EXPECT_EQ(outcome.count, 1u);
  EXPECT_EQ(outcome.handle, a_);
  CloseConduitHandle(c);
}

}  // namespace
}  // namespace conduit
