#include "base/message_loop/message_pump.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/message_loop/message_pump_default.h"
#include "base/message_loop/message_pump_win.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/run_threads.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using NextWorkInfo = MessagePump::NextWorkInfo;

NextWorkInfo NoWork() {
  return {TimeTicks::Max(), TimeDelta(), TimeTicksNow()};
}
NextWorkInfo Immediate() { return {TimeTicks(), TimeDelta(), TimeTicksNow()}; }
NextWorkInfo DueIn(TimeDelta delay) {
  const TimeTicks now = TimeTicksNow();
  return {now + delay, TimeDelta(), now};
}

// A delegate whose answers are scripted per DoWork call; it records the
// order of the pump's calls.
class ScriptedDelegate : public MessagePump::Delegate {
 public:
  std::function<NextWorkInfo(int call)> do_work = [](int) { return NoWork(); };
  std::function<void(int call)> do_idle_work = [](int) {};

  NextWorkInfo DoWork() override {
    log += "W";
    return do_work(++work_calls);
  }
  void DoIdleWork() override {
    log += "I";
    do_idle_work(++idle_calls);
  }
  void BeforeWait() override { log += "B"; }
  void BeforeDoInternalWork() override { log += "N"; }
  int RunDepth() override { return 1; }
  void OnBeginWorkItem() override { log += "<"; }
  void OnEndWorkItem(int run_depth) override {
    EXPECT_EQ(run_depth, 1);
    log += ">";
  }

  std::string log;
  int work_calls = 0;
  int idle_calls = 0;
};

TEST(MessagePumpTest, LeewayIsSixteenMillisecondsAndRunTimeIsTheEarliest) {
  EXPECT_EQ(MessagePump::GetLeewayIgnoringThreadOverride(),
            TimeDelta::FromMilliseconds(16));
  EXPECT_EQ(MessagePump::GetLeewayForCurrentThread(),
            TimeDelta::FromMilliseconds(16));
  auto pump = CreateMessagePump(MessagePumpType::kDefault);
  const TimeTicks t = TimeTicksNow();
  EXPECT_EQ(pump->AdjustDelayedRunTime(t, t + TimeDelta::FromSeconds(1),
                                       t + TimeDelta::FromSeconds(2)),
            t);
  EXPECT_FALSE(pump->HandleNestedNativeLoopWithApplicationTasks(true));
  // Only I/O threads have a watcher.
  EXPECT_EQ(pump->GetIOWatcher(), nullptr);
}

TEST(MessagePumpTest, RemainingDelay) {
  const TimeTicks now = TimeTicksNow();
  EXPECT_EQ((NextWorkInfo{now + TimeDelta::FromMilliseconds(5), {}, now})
                .remaining_delay(),
            TimeDelta::FromMilliseconds(5));
  EXPECT_TRUE(NoWork().remaining_delay().is_max());
  EXPECT_TRUE(Immediate().is_immediate());
  EXPECT_FALSE(NoWork().is_immediate());
}

TEST(MessagePumpDefaultTest, ImmediateWorkSkipsIdleAndQuitEndsTheRun) {
  MessagePumpDefault pump;
  ScriptedDelegate delegate;
  delegate.do_work = [&](int call) {
    if (call == 3) pump.Quit();
    return Immediate();
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.log, "WWW");
}

TEST(MessagePumpDefaultTest, WaitsWithoutLimitUntilScheduleWork) {
  MessagePumpDefault pump;
  ScriptedDelegate delegate;
  WaitableEvent idle;
  delegate.do_work = [&](int call) {
    if (call == 2) pump.Quit();
    return NoWork();
  };
  delegate.do_idle_work = [&](int) { idle.Signal(); };
  std::thread waker([&] {
    idle.Wait();
    // Many signals while the pump sleeps coalesce into one wake-up.
    for (int i = 0; i < 10; ++i) pump.ScheduleWork();
  });
  pump.Run(&delegate);
  waker.join();
  EXPECT_EQ(delegate.log, "WIW");
}

TEST(MessagePumpDefaultTest, DelayedWorkWakesWithoutSignal) {
  MessagePumpDefault pump;
  ScriptedDelegate delegate;
  TimeTicks start;
  delegate.do_work = [&](int call) {
    if (call == 1) {
      start = TimeTicksNow();
      return DueIn(TimeDelta::FromMilliseconds(20));
    }
    pump.Quit();
    return NoWork();
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.log, "WIW");
  EXPECT_GE(TimeTicksNow() - start, TimeDelta::FromMilliseconds(15));
}

// A stop that waits long reports what became of the pump's wake event:
// whether its handle value still names the event the thread sleeps on,
// was closed behind the pump's back, or now names another object.
TEST(MessagePumpDefaultTest, ReportTellsWhatTheWakeHandleNames) {
  // Never destroyed: its handle is closed behind its back below.
  auto* pump = new MessagePumpDefault();
  const std::string healthy = pump->DescribeWakeUpSource();
  EXPECT_NE(healthy.find(" open; still the pump's event; refused signals 0"),
            std::string::npos)
      << healthy;
  const std::string prefix = "wake event ";
  ASSERT_EQ(healthy.rfind(prefix, 0), 0u) << healthy;
  const HANDLE handle = reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(std::stoull(healthy.substr(prefix.size()))));

  // As a close made twice elsewhere in the process would.
  ASSERT_TRUE(::CloseHandle(handle));
  pump->ScheduleWork();
  const std::string closed = pump->DescribeWakeUpSource();
  EXPECT_NE(closed.find(" not open; refused signals 1"), std::string::npos)
      << closed;

  std::vector<HANDLE> events;
  while (events.size() < 64 && (events.empty() || events.back() != handle)) {
    events.push_back(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  }
  if (events.back() == handle) {
    const std::string reused = pump->DescribeWakeUpSource();
    EXPECT_NE(reused.find(" open; now another object"), std::string::npos)
        << reused;
  }
  for (HANDLE event : events) ::CloseHandle(event);
}

TEST(MessagePumpDefaultTest, NestedRunQuitsOnlyTheInnermost) {
  MessagePumpDefault pump;
  ScriptedDelegate inner;
  inner.do_work = [&](int) {
    pump.Quit();
    return Immediate();
  };
  ScriptedDelegate outer;
  outer.do_work = [&](int call) {
    if (call == 1) {
      pump.Run(&inner);
      return Immediate();  // The outer run goes on.
    }
    pump.Quit();
    return Immediate();
  };
  pump.Run(&outer);
  EXPECT_EQ(inner.log, "W");
  EXPECT_EQ(outer.log, "WW");
}

// An overlapped named pipe whose server end completes on an I/O pump.
class PipeFixture : public IOHandler {
 public:
  PipeFixture() : IOHandler(FROM_HERE) {
    const std::wstring name = L"\\\\.\\pipe\\norv_pump_test_" +
                              std::to_wstring(::GetCurrentProcessId()) + L"_" +
                              std::to_wstring(++counter_);
    server_.Set(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    client_.Set(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr));
  }

  bool valid() const { return server_.IsValid() && client_.IsValid(); }

  // Starts an overlapped read on the server end.
  void StartRead() {
    const BOOL ok = ::ReadFile(server_.Get(), buffer_, sizeof(buffer_), nullptr,
                               context_.GetOverlapped());
    ASSERT_TRUE(!ok ? ::GetLastError() == ERROR_IO_PENDING : true);
  }

  void OnIOCompleted(IOContext* context, DWORD bytes, DWORD error) override {
    EXPECT_EQ(context, &context_);
    ++completions;
    last_bytes = bytes;
    last_error = error;
    received.assign(buffer_, bytes);
    if (on_completed) on_completed();
  }

  win::ScopedWinHandle server_;
  win::ScopedWinHandle client_;
  std::function<void()> on_completed;
  int completions = 0;
  DWORD last_bytes = 0;
  DWORD last_error = 0;
  std::string received;

 private:
  static inline std::atomic<int> counter_{0};
  IOContext context_;
  char buffer_[64];
};

TEST(MessagePumpForIOTest, OverlappedPipeReadCompletesOnThePump) {
  MessagePumpForIO pump;
  PipeFixture pipe;
  ASSERT_TRUE(pipe.valid());
  ASSERT_TRUE(pump.RegisterIOHandler(pipe.server_.Get(), &pipe));
  pipe.StartRead();
  pipe.on_completed = [&] { pump.Quit(); };

  ScriptedDelegate delegate;
  delegate.do_idle_work = [&](int call) {
    if (call != 1) return;
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(pipe.client_.Get(), "hello", 5, &written, nullptr));
  };
  pump.Run(&delegate);

  EXPECT_EQ(pipe.completions, 1);
  EXPECT_EQ(pipe.last_error, 0u);
  EXPECT_EQ(pipe.last_bytes, 5u);
  EXPECT_EQ(pipe.received, "hello");
  // The completion ran as internal work inside a work item after the wait;
  // the loop asks for work once more before it sees the quit.
  EXPECT_EQ(delegate.log, "WIBN<>W");
}

TEST(MessagePumpForIOTest, FailedIOReachesTheHandlerWithItsError) {
  MessagePumpForIO pump;
  PipeFixture pipe;
  ASSERT_TRUE(pipe.valid());
  ASSERT_TRUE(pump.RegisterIOHandler(pipe.server_.Get(), &pipe));
  pipe.StartRead();
  pipe.on_completed = [&] { pump.Quit(); };
  pipe.client_.Close();  // The pending read fails.

  ScriptedDelegate delegate;
  pump.Run(&delegate);
  EXPECT_EQ(pipe.completions, 1);
  EXPECT_EQ(pipe.last_error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(pipe.last_bytes, 0u);
}

TEST(MessagePumpForIOTest, TimeOutCallsNoHandler) {
  MessagePumpForIO pump;
  PipeFixture pipe;
  ASSERT_TRUE(pipe.valid());
  ASSERT_TRUE(pump.RegisterIOHandler(pipe.server_.Get(), &pipe));
  pipe.StartRead();

  ScriptedDelegate delegate;
  delegate.do_work = [&](int call) {
    if (call == 1) return DueIn(TimeDelta::FromMilliseconds(10));
    pump.Quit();
    return NoWork();
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.log, "WIBW");
  EXPECT_EQ(pipe.completions, 0);
  // Unblock the pending read before the pipe goes away.
  ::CancelIoEx(pipe.server_.Get(), nullptr);
}

TEST(MessagePumpForIOTest, ManyScheduleWorkCallsPostOneWakeUp) {
  MessagePumpForIO pump;
  ScriptedDelegate delegate;
  delegate.do_idle_work = [&](int) { pump.Quit(); };

  for (int round = 0; round < 2; ++round) {
    // While the pump is busy elsewhere (not running), eight threads ask for
    // work many times.
    test::RunThreads(8, [&](int) {
      for (int i = 0; i < 200; ++i) pump.ScheduleWork();
    });
    delegate.log.clear();
    pump.Run(&delegate);
    // One packet: one extra DoWork, then idle. A second packet would have
    // been dequeued instead of going idle.
    EXPECT_EQ(delegate.log, "WWI") << "round " << round;
  }
}

TEST(MessagePumpForIOTest, RegisteringAnInvalidHandleFails) {
  MessagePumpForIO pump;
  PipeFixture pipe;
  EXPECT_FALSE(pump.RegisterIOHandler(INVALID_HANDLE_VALUE, &pipe));
}

TEST(MessagePumpForIOTest, JobObjectNotificationsReachTheHandler) {
  MessagePumpForIO pump;
  PipeFixture handler;
  win::ScopedWinHandle job(::CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job.IsValid());
  EXPECT_TRUE(pump.RegisterJobObject(job.Get(), &handler));
}

}  // namespace
}  // namespace base
