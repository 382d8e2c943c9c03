// The sequence's synchronous-wait registry and the waiters over it, with
// real message pipes and events.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/sequence_sync_event_waiter.h"
#include "conduit/public/cpp/bindings/sync_event_waiter.h"
#include "conduit/public/cpp/bindings/sync_handle_waiter.h"
#include "conduit/public/cpp/bindings/sync_wait_registry.h"
#include "conduit/public/cpp/system/test/pipe_text.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

void WriteByte(SystemHandle pipe) {
  ASSERT_EQ(test::WriteText(MessagePipeHandle(pipe), "x"), kSystemResultOk);
}

// The registry and waiters need a running task (the sequence's slot map is
// installed only then): every test body runs as one.
class SyncWaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::test::EnsureProcessNode();
    ASSERT_EQ(CreateMessagePipe(nullptr, &a_, &b_), kSystemResultOk);
  }
  void TearDown() override {
    if (a_) CloseConduitHandle(a_);
    if (b_) CloseConduitHandle(b_);
  }

  void RunInTask(std::function<void()> body) {
    base::RunLoop loop;
    executor_.task_runner()->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](std::function<void()>* body, base::RepeatingClosure quit) {
              (*body)();
              quit.Run();
            },
            &body, loop.MakeQuitClosure()));
    loop.Run();
  }

  base::SingleThreadExecutor executor_;
  SystemHandle a_ = 0;
  SystemHandle b_ = 0;
};

TEST_F(SyncWaitsTest, RegistryIsPerSequenceAndPrivateElsewhere) {
  RunInTask([] {
    EXPECT_EQ(SyncWaitRegistry::Current(), SyncWaitRegistry::Current());
  });
  std::thread plain([] {
    EXPECT_NE(SyncWaitRegistry::Current(), SyncWaitRegistry::Current());
  });
  plain.join();
}

TEST_F(SyncWaitsTest, WaitServesRegisteredHandlesUntilAStopFlagIsSet) {
  RunInTask([this] {
    base::RefPtr<SyncWaitRegistry> registry = SyncWaitRegistry::Current();
    bool stop = true;
    const bool* flags[] = {&stop};
    EXPECT_TRUE(registry->Wait(flags, 1));  // At once.

    stop = false;
    std::vector<SystemResult> results;
    ASSERT_TRUE(
        registry->RegisterHandle(a_, kSystemSignalReadable,
                                 base::BindRepeating(
                                     [](std::vector<SystemResult>* results,
                                        bool* stop, SystemResult result) {
                                       results->push_back(result);
                                       *stop = true;
                                     },
                                     &results, &stop)));
    EXPECT_FALSE(registry->RegisterHandle(
        a_, kSystemSignalReadable, base::BindRepeating([](SystemResult) {})));
    EXPECT_FALSE(
        registry->RegisterHandle(kInvalidSystemHandle, kSystemSignalReadable,
                                 base::BindRepeating([](SystemResult) {})));
    std::thread writer([this] {
      ::Sleep(30);
      WriteByte(b_);
    });
    EXPECT_TRUE(registry->Wait(flags, 1));
    writer.join();
    EXPECT_EQ(results, std::vector<SystemResult>{kSystemResultOk});

    // A registered handle that is closed is served once more, with 1.
    stop = false;
    CloseConduitHandle(a_);
    a_ = 0;
    EXPECT_TRUE(registry->Wait(flags, 1));
    EXPECT_EQ(results.back(), kSystemResultCancelled);
    registry->UnregisterHandle(a_);
  });
}

TEST_F(SyncWaitsTest, EventClosuresRunAndSubscriptionsEndCleanly) {
  RunInTask([] {
    base::RefPtr<SyncWaitRegistry> registry = SyncWaitRegistry::Current();
    base::WaitableEvent event;
    bool stop = false;
    const bool* flags[] = {&stop};
    int other_runs = 0;
    std::unique_ptr<SyncEventSubscription> self;
    std::unique_ptr<SyncEventSubscription> other;
    // The only closure of its event ends its own subscription inside the
    // notification; the other, on the same event, is skipped from then on.
    self = registry->RegisterEvent(
        &event,
        base::BindRepeating(
            [](std::unique_ptr<SyncEventSubscription>* self, bool* stop) {
              self->reset();
              *stop = true;
            },
            &self, &stop));
    other = registry->RegisterEvent(
        &event, base::BindRepeating([](int* runs) { ++*runs; }, &other_runs));
    event.Signal();
    EXPECT_TRUE(registry->Wait(flags, 1));
    EXPECT_EQ(self, nullptr);
    EXPECT_EQ(other_runs, 1);
    other.reset();

    // Nothing of the event is left: a signalled event no longer wakes a
    // wait, which now ends only through its flag.
    base::WaitableEvent stopper;
    stop = false;
    auto stop_sub = registry->RegisterEvent(
        &stopper, base::BindRepeating([](bool* stop) { *stop = true; }, &stop));
    stopper.Signal();
    EXPECT_TRUE(registry->Wait(flags, 1));
    EXPECT_EQ(other_runs, 1);
  });
}

TEST_F(SyncWaitsTest, EventWaiterRegistersOnlyWhileAsked) {
  RunInTask([] {
    base::WaitableEvent event;
    bool stop = false;
    int runs = 0;
    SyncEventWaiter waiter(&event, base::BindRepeating(
                                       [](int* runs, bool* stop) {
                                         ++*runs;
                                         *stop = true;
                                       },
                                       &runs, &stop));
    const bool* flags[] = {&stop};
    event.Signal();
    EXPECT_TRUE(waiter.SyncWait(flags, 1));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(waiter.registered());
    waiter.AllowWakeDuringOtherWaits();
    stop = false;
    EXPECT_TRUE(waiter.SyncWait(flags, 1));
    EXPECT_TRUE(waiter.registered());
  });
}

TEST_F(SyncWaitsTest, WaiterDestroyedDuringItsOwnWaitEndsItWithFalse) {
  RunInTask([] {
    base::WaitableEvent event;
    bool stop = false;
    auto waiter =
        std::make_unique<SyncEventWaiter>(&event, base::RepeatingClosure());
    auto killer = std::make_unique<SyncEventWaiter>(
        &event,
        base::BindRepeating(
            [](std::unique_ptr<SyncEventWaiter>* waiter) { waiter->reset(); },
            &waiter));
    killer->AllowWakeDuringOtherWaits();
    event.Signal();
    const bool* flags[] = {&stop};
    EXPECT_FALSE(waiter->SyncWait(flags, 1));
  });
}

TEST_F(SyncWaitsTest, HandleWaiterIsServedByAnyWaitOfItsSequence) {
  RunInTask([this] {
    bool stop = false;
    SyncHandleWaiter waiter(
        a_, kSystemSignalReadable,
        base::BindRepeating([](bool* stop, SystemResult) { *stop = true; },
                            &stop));
    waiter.AddRegistrationRequest();
    EXPECT_TRUE(waiter.registered());
    WriteByte(b_);
    base::WaitableEvent unrelated;
    SyncEventWaiter other(&unrelated, base::RepeatingClosure());
    const bool* flags[] = {&stop};
    EXPECT_TRUE(other.SyncWait(flags, 1));
  });
}

// Two waiters of one sequence share one event: the waiter whose wait is on
// top is served; another is served only when allowed to wake during other
// waits.
TEST_F(SyncWaitsTest, SequenceWaitersServeTheTopWaiterAndThoseAllowedToWake) {
  RunInTask([] {
    std::vector<int> calls;
    bool stop = false;
    SequenceSyncEventWaiter top(base::BindRepeating(
        [](std::vector<int>* calls, bool* stop) {
          calls->push_back(1);
          *stop = true;
        },
        &calls, &stop));
    SequenceSyncEventWaiter other(base::BindRepeating(
        [](std::vector<int>* calls) { calls->push_back(2); }, &calls));

    other.SignalEvent();
    top.SignalEvent();
    top.SignalEvent();  // Twice is harmless.
    EXPECT_TRUE(top.SyncWait(&stop));
    EXPECT_EQ(calls, std::vector<int>{1});

    // `other` was dropped unserved; signalled again and allowed to wake.
    calls.clear();
    stop = false;
    other.AllowWakeDuringOtherWaits();
    other.SignalEvent();
    top.SignalEvent();
    EXPECT_TRUE(top.SyncWait(&stop));
    // Served in address order, both of them.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));

    // Reset before the wait: not served.
    calls.clear();
    stop = false;
    other.SignalEvent();
    other.ResetEvent();
    top.SignalEvent();
    EXPECT_TRUE(top.SyncWait(&stop));
    EXPECT_EQ(calls, std::vector<int>{1});
  });
}

// A waiter's callback starts the wait of another waiter: that one is on top
// meanwhile (a signal of the outer waiter is not served inside it), and the
// outer one is on top again afterwards.
TEST_F(SyncWaitsTest, NestedSequenceWaitsRestoreTheOuterTopWaiter) {
  RunInTask([] {
    bool outer_stop = false;
    bool inner_stop = false;
    std::vector<int> calls;
    std::unique_ptr<SequenceSyncEventWaiter> inner;
    std::unique_ptr<SequenceSyncEventWaiter> outer;
    outer = std::make_unique<SequenceSyncEventWaiter>(base::BindRepeating(
        [](std::vector<int>* calls, bool* outer_stop, bool* inner_stop,
           std::unique_ptr<SequenceSyncEventWaiter>* inner,
           std::unique_ptr<SequenceSyncEventWaiter>* outer) {
          calls->push_back(1);
          if (calls->size() > 1) {
            *outer_stop = true;
            return;
          }
          (*inner)->SignalEvent();
          EXPECT_TRUE((*inner)->SyncWait(inner_stop));
          (*outer)->SignalEvent();
        },
        &calls, &outer_stop, &inner_stop, &inner, &outer));
    inner = std::make_unique<SequenceSyncEventWaiter>(base::BindRepeating(
        [](std::vector<int>* calls, bool* inner_stop,
           std::unique_ptr<SequenceSyncEventWaiter>* outer) {
          calls->push_back(2);
          (*outer)->SignalEvent();  // Dropped: not on top, may not wake.
          *inner_stop = true;
        },
        &calls, &inner_stop, &outer));
    outer->SignalEvent();
    EXPECT_TRUE(outer->SyncWait(&outer_stop));
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 1}));
  });
}

TEST_F(SyncWaitsTest, LastSequenceWaiterDestroyedInItsCallbackEndsTheWait) {
  RunInTask([] {
    bool stop = false;
    std::unique_ptr<SequenceSyncEventWaiter> waiter;
    waiter = std::make_unique<SequenceSyncEventWaiter>(base::BindRepeating(
        [](std::unique_ptr<SequenceSyncEventWaiter>* waiter) {
          waiter->reset();
        },
        &waiter));
    waiter->SignalEvent();
    SequenceSyncEventWaiter* raw = waiter.get();
    EXPECT_FALSE(raw->SyncWait(&stop));
    EXPECT_EQ(waiter, nullptr);
    // A new waiter starts a fresh shared state.
    bool stop2 = false;
    SequenceSyncEventWaiter fresh(
        base::BindRepeating([](bool* stop) { *stop = true; }, &stop2));
    fresh.SignalEvent();
    EXPECT_TRUE(fresh.SyncWait(&stop2));
  });
}

}  // namespace
}  // namespace conduit
