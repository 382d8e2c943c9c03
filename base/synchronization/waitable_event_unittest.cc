/*
 * Tests WaitableEvent: how manual and automatic reset treat polls and waits, the ceiling
 * conversion from TimeDelta to system milliseconds, adopting a handle, WaitMany's choice of index,
 * and which waits a thread's BlockingObserver sees. Stress tests pass signals among many threads
 * through automatic-reset events, where a lost or doubled signal shows up as a wrong count or a
 * hang.
 */
#include "base/synchronization/waitable_event.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/test/run_threads.h"
#include "base/threading/scoped_blocking_call.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ResetPolicy = WaitableEvent::ResetPolicy;
using InitialState = WaitableEvent::InitialState;

TimeDelta Ms(int64_t ms) { return TimeDelta::FromMilliseconds(ms); }

TEST(WaitableEventTest, ManualResetStaysSignalled) {
  WaitableEvent event(ResetPolicy::kManual, InitialState::kSignaled);
  EXPECT_TRUE(event.IsSignaled());
  // A manual-reset poll leaves the event signalled.
  EXPECT_TRUE(event.IsSignaled());
  EXPECT_TRUE(event.TimedWait(Ms(10)));
  // Returns at once and leaves the event signalled.
  event.Wait();
  event.Reset();
  EXPECT_FALSE(event.IsSignaled());
  EXPECT_FALSE(event.TimedWait(Ms(1)));
  event.Signal();
  // TimeDelta::Max is the unlimited wait; it returns true because the event is already signalled.
  EXPECT_TRUE(event.TimedWait(TimeDelta::Max()));
}

TEST(WaitableEventTest, AutomaticResetConsumesOneSignal) {
  WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kSignaled);
  EXPECT_TRUE(event.IsSignaled());
  // The first poll consumed the automatic-reset signal.
  EXPECT_FALSE(event.IsSignaled());
  event.Signal();
  EXPECT_TRUE(event.TimedWait(Ms(10)));
  // The 10 ms wait took the signal given by Signal.
  EXPECT_FALSE(event.TimedWait(Ms(1)));
}

TEST(WaitableEventTest, ZeroAndNegativeDeltasOnlyPoll) {
  // TimeDelta::Min, the most negative delta, must also only poll.
  for (const TimeDelta delta : {TimeDelta(), Ms(-5), TimeDelta::Min()}) {
    WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kNotSignaled);
    EXPECT_FALSE(event.TimedWait(delta));
    event.Signal();
    EXPECT_TRUE(event.TimedWait(delta));
    // The poll consumed the signal.
    EXPECT_FALSE(event.IsSignaled());
  }
}

TEST(WaitableEventTest, TimedWaitLastsAtLeastTheDelta) {
  WaitableEvent event;
  // 1 µs and 1,500 µs are not whole milliseconds. With the ceiling they become 1 ms and 2 ms, so
  // the wait cannot end before the delta.
  for (const TimeDelta delta : {TimeDelta::FromMicroseconds(1),
                                TimeDelta::FromMicroseconds(1500), Ms(30)}) {
    const TimeTicks start = PlatformTicksNow();
    EXPECT_FALSE(event.TimedWait(delta));
    EXPECT_GE(PlatformTicksNow() - start, delta);
  }
}

TEST(WaitableEventTest, WaitMillisecondsAreTheCeiling) {
  struct Case {
    TimeDelta remaining;
    DWORD expected;
  };
  // 4,294,967,294 ms still fits as a finite wait. 4,294,967,295 is the value of INFINITE itself,
  // and 2^40 ms does not fit in 32 bits, so both map to INFINITE.
  const Case kCases[] = {
      {TimeDelta::FromMicroseconds(1), 1},
      {TimeDelta::FromMilliseconds(1), 1},
      {TimeDelta::FromMicroseconds(1500), 2},
      {Ms(4294967294LL), 4294967294u},
      {Ms(4294967295LL), INFINITE},
      {Ms(int64_t{1} << 40), INFINITE},
      {TimeDelta::Max(), INFINITE},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(internal::ToWaitMilliseconds(c.remaining), c.expected)
        << c.remaining.InMicroseconds();
  }
}

TEST(WaitableEventTest, LongFiniteWaitEndsWhenSignalled) {
  WaitableEvent event;
  std::thread signaller([&] { event.Signal(); });
  // A finite span too long for 32 bits, yet the wait still ends as soon as the other thread
  // signals.
  EXPECT_TRUE(event.TimedWait(Ms(int64_t{1} << 40)));
  signaller.join();
}

TEST(WaitableEventTest, AdoptsAHandle) {
  HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(handle, nullptr);
  // The event owns the handle from here on and closes it, so the test does not.
  WaitableEvent event{win::ScopedWinHandle(handle)};
  EXPECT_EQ(event.handle(), handle);
  ::SetEvent(handle);
  // The event sees a SetEvent made directly on the raw handle.
  EXPECT_TRUE(event.IsSignaled());
}

TEST(WaitableEventTest, WaitManyPicksTheLowestSignalledIndex) {
  std::vector<std::unique_ptr<WaitableEvent>> owned;
  std::vector<WaitableEvent*> events;
  for (int i = 0; i < 5; ++i) {
    owned.push_back(std::make_unique<WaitableEvent>());
    events.push_back(owned.back().get());
  }
  // Index 3 is signalled first, yet the lowest signalled index, 1, wins.
  events[3]->Signal();
  events[1]->Signal();
  EXPECT_EQ(WaitableEvent::WaitMany(events.data(), events.size()), 1u);
  // These are manual-reset events, so WaitMany leaves them signalled, and each must be reset
  // before the next call.
  events[1]->Reset();
  EXPECT_EQ(WaitableEvent::WaitMany(events.data(), events.size()), 3u);
  events[3]->Reset();

  // No event is signalled now, so WaitMany blocks until this thread signals index 4.
  std::thread signaller([&] { events[4]->Signal(); });
  EXPECT_EQ(WaitableEvent::WaitMany(events.data(), events.size()), 4u);
  signaller.join();
}

class RecordingObserver : public BlockingObserver {
 public:
  void OnBlockingBegin(BlockingKind kind) override {
    calls.push_back(kind == BlockingKind::kMayBlock ? "may" : "will");
  }
  void OnBlockingUpgrade() override { calls.push_back("upgrade"); }
  void OnBlockingEnd() override { calls.push_back("end"); }
  std::vector<std::string> calls;
};

TEST(WaitableEventTest, OnlyRealWaitsAreAnnouncedAsBlocking) {
  RecordingObserver observer;
  SetCurrentThreadBlockingObserver(&observer);
  using Calls = std::vector<std::string>;

  WaitableEvent event(ResetPolicy::kManual, InitialState::kSignaled);
  event.Wait();
  // No begin or end calls, because waiting on an already signalled event does no blocking
  // accounting.
  EXPECT_TRUE(observer.calls.empty());  // Already signalled.

  event.Reset();
  EXPECT_FALSE(event.TimedWait(Ms(1)));
  // A real TimedWait is announced as a will-block call, with its end.
  EXPECT_EQ(observer.calls, (Calls{"will", "end"}));

  observer.calls.clear();
  WaitableEvent* one[] = {&event};
  event.Signal();
  WaitableEvent::WaitMany(one, 1);
  // WaitMany is announced as may-block, even though its one event is already signalled.
  EXPECT_EQ(observer.calls, (Calls{"may", "end"}));

  observer.calls.clear();
  WaitableEvent idle;
  idle.declare_only_used_while_idle();
  EXPECT_FALSE(idle.TimedWait(Ms(1)));
  EXPECT_TRUE(observer.calls.empty());

  // Detaches the observer before it goes out of scope.
  SetCurrentThreadBlockingObserver(nullptr);
}

using test::RunThreads;

TEST(WaitableEventStressTest, AutomaticResetPassesEachSignalToOneWaiter) {
  // A token passed around a ring of threads by automatic-reset events: each
  // signal must wake exactly one waiter, or the count goes wrong or hangs.
  constexpr int kThreads = 16;
  constexpr int kRounds = 500;
  std::vector<std::unique_ptr<WaitableEvent>> turn;
  for (int i = 0; i < kThreads; ++i) {
    turn.push_back(std::make_unique<WaitableEvent>(ResetPolicy::kAutomatic,
                                                   InitialState::kNotSignaled));
  }
  int64_t passes = 0;  // Touched only by the thread holding the token.
  // Gives the token to thread 0; without this every thread waits forever.
  turn[0]->Signal();
  RunThreads(kThreads, [&](int i) {
    for (int round = 0; round < kRounds; ++round) {
      turn[i]->Wait();
      ++passes;
      // Thread 15 passes to (15 + 1) % 16 = 0. Its final pass leaves turn[0] signalled with nobody
      // waiting, which no wait then sees.
      turn[(i + 1) % kThreads]->Signal();
    }
  });
  // 16 × 500 = 8,000 passes.
  EXPECT_EQ(passes, int64_t{kThreads} * kRounds);
}

TEST(WaitableEventStressTest, PairsPingPongAndAGateReleasesEveryone) {
  // 16 pairs bounce signals over automatic-reset events at the same time;
  // each side waits for the other's answer, so no signal can be lost to
  // coalescing and every wait must end.
  constexpr int kPairs = 16;
  constexpr int kRounds = 400;
  std::vector<std::unique_ptr<WaitableEvent>> ping;
  std::vector<std::unique_ptr<WaitableEvent>> pong;
  for (int i = 0; i < kPairs; ++i) {
    ping.push_back(std::make_unique<WaitableEvent>(ResetPolicy::kAutomatic,
                                                   InitialState::kNotSignaled));
    pong.push_back(std::make_unique<WaitableEvent>(ResetPolicy::kAutomatic,
                                                   InitialState::kNotSignaled));
  }
  // A manual-reset gate that every thread passes once the last one arrives.
  WaitableEvent gate;
  std::atomic<int> arrived{0};
  std::atomic<int> answers{0};
  RunThreads(2 * kPairs, [&](int i) {
    // fetch_add returns the earlier count, so only the 32nd arrival sees 31 + 1 = 32 and opens the
    // gate.
    if (arrived.fetch_add(1) + 1 == 2 * kPairs) {
      gate.Signal();
    }
    gate.Wait();
    // Threads 2p and 2p + 1 form pair p: the even one pings, the odd one answers.
    const int pair = i / 2;
    for (int n = 0; n < kRounds; ++n) {
      if (i % 2 == 0) {
        ping[pair]->Signal();
        pong[pair]->Wait();
      } else {
        ping[pair]->Wait();
        answers.fetch_add(1);
        pong[pair]->Signal();
      }
    }
  });
  // 16 × 400 = 6,400 answers.
  EXPECT_EQ(answers.load(), kPairs * kRounds);
}

TEST(WaitableEventStressTest, WaitManyOverSixtyFourEvents) {
  constexpr int kEvents = WaitableEvent::kMaxWaitObjects;
  std::vector<std::unique_ptr<WaitableEvent>> owned;
  std::vector<WaitableEvent*> events;
  for (int i = 0; i < kEvents; ++i) {
    owned.push_back(std::make_unique<WaitableEvent>(
        ResetPolicy::kAutomatic, InitialState::kNotSignaled));
    events.push_back(owned.back().get());
  }
  std::vector<int> seen(kEvents, 0);
  WaitableEvent start;
  std::vector<std::thread> signallers;
  for (int i = 0; i < kEvents; ++i) {
    signallers.emplace_back([&, i] {
      // All 64 signallers start together, so signals can arrive while WaitMany is running.
      start.Wait();
      events[i]->Signal();
    });
  }
  start.Signal();
  for (int n = 0; n < kEvents; ++n) {
    // Each call returns one index and consumes that automatic-reset event; 64 calls should see
    // every index once.
    ++seen[WaitableEvent::WaitMany(events.data(), events.size())];
  }
  for (auto& thread : signallers) {
    thread.join();
  }
  // Each automatic-reset event was signalled once and consumed once.
  EXPECT_EQ(seen, std::vector<int>(kEvents, 1));
}

}  // namespace
}  // namespace base
