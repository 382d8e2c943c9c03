#include "base/threading/thread.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/message_loop/io_watcher.h"
#include "base/message_loop/message_pump_win.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_thread.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_task_runner.h"
#include "base/test/run_threads.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class EventLog {
 public:
  void Add(const std::string& entry) {
    AutoLock hold(lock_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() {
    AutoLock hold(lock_);
    return entries_;
  }

 private:
  Lock lock_;
  std::vector<std::string> entries_;
};

class RecordingThread : public Thread {
 public:
  RecordingThread(EventLog* log, uint32_t* init_thread_id)
      : Thread("recording"), log_(log), init_thread_id_(init_thread_id) {}
  ~RecordingThread() override { Stop(); }

 protected:
  void Init() override {
    *init_thread_id_ = GetCallingThreadId();
    log_->Add(HasCurrentSingleThreadTaskRunner() ? "init with runner"
                                                 : "init without runner");
  }
  void CleanUp() override { log_->Add("cleanup"); }

 private:
  EventLog* log_;
  uint32_t* init_thread_id_;
};

TEST(ThreadTest, StopWithoutStartDoesNothing) {
  Thread thread("never");
  EXPECT_FALSE(thread.WaitUntilThreadStarted());
  EXPECT_EQ(thread.GetTaskRunner(), nullptr);
  thread.Stop();
  thread.StopSoon();
  thread.Stop();
}

TEST(ThreadTest, InitAndCleanUpRunOnTheNewThreadAroundItsTasks) {
  EventLog log;
  uint32_t init_thread_id = 0;
  RecordingThread thread(&log, &init_thread_id);
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.WaitUntilThreadStarted());
  EXPECT_TRUE(thread.IsRunning());
  uint32_t task_thread_id = 0;
  std::string task_thread_name;
  thread.GetTaskRunner()->PostTask(
      FROM_HERE, BindOnce(
                     [](EventLog* log, uint32_t* id, std::string* name) {
                       *id = GetCallingThreadId();
                       *name = GetCallingThreadName();
                       log->Add("task");
                     },
                     &log, &task_thread_id, &task_thread_name));
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(log.entries(),
            (std::vector<std::string>{"init with runner", "task", "cleanup"}));
  EXPECT_EQ(task_thread_id, init_thread_id);
  EXPECT_EQ(task_thread_id, thread.GetThreadId());
  EXPECT_NE(task_thread_id, GetCallingThreadId());
  EXPECT_EQ(task_thread_name, "recording");
}

TEST(ThreadTest, StopRunsReadyTasksAndDropsDelayedOnes) {
  Thread thread("stopper");
  ASSERT_TRUE(thread.Start());
  std::atomic<int> ran{0};
  std::atomic<int> delayed_ran{0};
  WaitableEvent release;
  RefPtr<SingleThreadTaskRunner> runner = thread.GetTaskRunner();
  // Holds the thread busy while the rest is queued behind it.
  runner->PostTask(
      FROM_HERE,
      BindOnce([](WaitableEvent* release) { release->Wait(); }, &release));
  for (int i = 0; i < 50; ++i) {
    runner->PostTask(FROM_HERE,
                     BindOnce([](std::atomic<int>* ran) { ++*ran; }, &ran));
  }
  runner->PostDelayedTask(
      FROM_HERE, BindOnce([](std::atomic<int>* ran) { ++*ran; }, &delayed_ran),
      TimeDelta::FromHours(1));
  thread.StopSoon();
  // Posted after the stop request, but ready before the loop goes idle.
  runner->PostTask(FROM_HERE,
                   BindOnce([](std::atomic<int>* ran) { ++*ran; }, &ran));
  release.Signal();
  thread.Stop();
  EXPECT_EQ(ran.load(), 51);
  EXPECT_EQ(delayed_ran.load(), 0);
  // The runner outlives the thread but refuses new work.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, OnceClosure(BindOnce([] {}))));
}

TEST(ThreadTest, DelayedTaskRunsAfterItsDelayOnTheThread) {
  Thread thread("delayed");
  ASSERT_TRUE(thread.Start());
  WaitableEvent done;
  const TimeTicks posted = TimeTicksNow();
  TimeTicks ran_at;
  thread.GetTaskRunner()->PostDelayedTask(
      FROM_HERE,
      BindOnce(
          [](WaitableEvent* done, TimeTicks* ran_at) {
            *ran_at = TimeTicksNow();
            done->Signal();
          },
          &done, &ran_at),
      TimeDelta::FromMilliseconds(30));
  done.Wait();
  EXPECT_GE(ran_at - posted, TimeDelta::FromMilliseconds(29));
}

// An overlapped pipe read, registered from a task on an I/O thread, whose
// completion arrives there.
class PipeReader : public IOHandler {
 public:
  explicit PipeReader(HANDLE pipe) : IOHandler(FROM_HERE), pipe_(pipe) {}

  void Start() {
    ASSERT_TRUE(IsCurrentThreadIOThread());
    // Through the pump's watcher, which only I/O threads have.
    IOWatcher* watcher =
        GetCurrentThreadSequenceManager()->GetMessagePump()->GetIOWatcher();
    ASSERT_NE(watcher, nullptr);
    ASSERT_TRUE(watcher->RegisterIOHandler(pipe_, this));
    const BOOL ok = ::ReadFile(pipe_, buffer_, sizeof(buffer_), nullptr,
                               context_.GetOverlapped());
    ASSERT_TRUE(ok || ::GetLastError() == ERROR_IO_PENDING);
  }

  void OnIOCompleted(IOContext* context, DWORD bytes, DWORD error) override {
    EXPECT_EQ(context, &context_);
    EXPECT_EQ(error, 0u);
    received = std::string(buffer_, bytes);
    thread_id = GetCallingThreadId();
    done.Signal();
  }

  std::string received;
  uint32_t thread_id = 0;
  WaitableEvent done;

 private:
  HANDLE pipe_;
  IOContext context_;
  char buffer_[64];
};

TEST(ThreadTest, IOThreadCompletesOverlappedPipeIO) {
  const std::wstring name = L"\\\\.\\pipe\\norv_io_thread_test_" +
                            std::to_wstring(::GetCurrentProcessId());
  win::ScopedWinHandle server(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(server.IsValid());
  win::ScopedWinHandle client(
      ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client.IsValid());

  Thread io_thread("ipc!");
  Thread::Options options;
  options.message_pump_type = MessagePumpType::kIo;
  ASSERT_TRUE(io_thread.StartWithOptions(std::move(options)));
  EXPECT_FALSE(IsCurrentThreadIOThread());

  PipeReader reader(server.Get());
  WaitableEvent started;
  io_thread.GetTaskRunner()->PostTask(
      FROM_HERE, BindOnce(
                     [](PipeReader* reader, WaitableEvent* started) {
                       reader->Start();
                       started->Signal();
                     },
                     &reader, &started));
  started.Wait();
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(client.Get(), "ping", 4, &written, nullptr));
  reader.done.Wait();
  EXPECT_EQ(reader.received, "ping");
  EXPECT_EQ(reader.thread_id, io_thread.GetThreadId());
  io_thread.Stop();
}

TEST(ThreadTest, CallerMadeDelegateAndPumpFactory) {
  Thread thread("factory");
  Thread::Options options;
  std::atomic<int> pumps_made{0};
  options.message_pump_factory = BindRepeating(
      [](std::atomic<int>* made) -> std::unique_ptr<MessagePump> {
        ++*made;
        return CreateMessagePump(MessagePumpType::kDefault);
      },
      &pumps_made);
  ASSERT_TRUE(thread.StartWithOptions(std::move(options)));
  thread.WaitUntilThreadStarted();
  thread.Stop();
  EXPECT_EQ(pumps_made.load(), 1);
}

// The report of a slow stop, kept by the log handler below.
Lock g_report_lock;
std::string g_slow_stop_report;

bool KeepSlowStopReport(logging::LogSeverity, const char*, int, size_t,
                        const std::string& line) {
  if (line.find("has waited") == std::string::npos) return false;
  AutoLock hold(g_report_lock);
  g_slow_stop_report = line;
  return false;  // The line still reaches the test's log.
}

// A stop held up by a busy thread tells, once it has waited 5 s, what the
// thread's executor knows of its wake-ups and queue, and then still joins.
TEST(ThreadTest, ASlowStopReportsTheThreadsWakeUpState) {
  logging::InstallLogMessageHandler(&KeepSlowStopReport);
  Thread thread("slow");
  ASSERT_TRUE(thread.Start());
  WaitableEvent release;
  thread.GetTaskRunner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](WaitableEvent* release) {
            EXPECT_TRUE(release->TimedWait(TimeDelta::FromSeconds(60)))
                << "the stop was never reported";
          },
          &release));
  thread.GetTaskRunner()->PostTask(FROM_HERE, BindOnce([] {}));
  std::thread releaser([&release] {
    for (int i = 0; i < 600; ++i) {
      {
        AutoLock hold(g_report_lock);
        if (!g_slow_stop_report.empty()) break;
      }
      ::Sleep(100);
    }
    release.Signal();
  });
  thread.Stop();
  releaser.join();
  logging::InstallLogMessageHandler(nullptr);
  AutoLock hold(g_report_lock);
  EXPECT_NE(g_slow_stop_report.find("stopping thread \"slow\""),
            std::string::npos)
      << g_slow_stop_report;
  // Busy in its first task; the rest waits in its queues.
  for (const char* part :
       {"wake-up gate: bound, in work batch", "; wake event ",
        " open; still the pump's event; refused signals 0; ",
        "default queue: ", ": incoming "}) {
    EXPECT_NE(g_slow_stop_report.find(part), std::string::npos)
        << part << " not in: " << g_slow_stop_report;
  }
}

// Several threads each start and stop many threads, every stop racing the
// stopped thread's decision to sleep: a delayed task keeps the pump's wait
// finite, and the last post lands just as the thread runs out of work.
// Every ready task must run and every stop must end (a stop that waits 5 s
// logs the thread's wake-up state; RunThreads ends a hung run).
TEST(ThreadStressTest, StopsRacingTheThreadsSleepAllEnd) {
  constexpr int kDrivers = 4;
  constexpr int kRounds = 150;
  std::atomic<int> ran{0};
  test::RunThreads(kDrivers, [&ran](int driver) {
    test::StressNumbers numbers(0x9e3779b9u * static_cast<uint32_t>(driver));
    auto count = [](std::atomic<int>* ran) { ++*ran; };
    for (int round = 0; round < kRounds; ++round) {
      Thread thread("stress");
      ASSERT_TRUE(thread.Start());
      // Half the rounds post before the thread has bound its pump.
      if (numbers.Next(2)) thread.WaitUntilThreadStarted();
      RefPtr<SingleThreadTaskRunner> runner = thread.GetTaskRunner();
      runner->PostDelayedTask(
          FROM_HERE, BindOnce([] {}),
          TimeDelta::FromMilliseconds(1 + numbers.Next(20)));
      runner->PostTask(FROM_HERE, BindOnce(count, &ran));
      // Lets the thread run out of work and head for its wait.
      if (const uint32_t pause = numbers.Next(4)) ::Sleep(pause - 1);
      runner->PostTask(FROM_HERE, BindOnce(count, &ran));
      thread.Stop();
    }
  });
  EXPECT_EQ(ran.load(), 2 * kDrivers * kRounds);
}

// As above, but no delayed task anywhere: the stopped thread sleeps with no
// time-out, so a wake-up lost between the posts and its sleep is never made
// up for by a timer. Half the rounds let the thread finish its first task
// and sleep before the last post and the stop's own post arrive. A lost
// wake-up ends the process after RunThreads' limit instead of hanging.
TEST(ThreadStressTest, StopsRightAfterPostsToAThreadWithoutTimersAllEnd) {
  constexpr int kDrivers = 4;
  constexpr int kRounds = 200;
  std::atomic<int> ran{0};
  test::RunThreads(kDrivers, [&ran](int driver) {
    test::StressNumbers numbers(0x2545f491u *
                                static_cast<uint32_t>(driver + 1));
    for (int round = 0; round < kRounds; ++round) {
      Thread thread("stress");
      ASSERT_TRUE(thread.Start());
      thread.WaitUntilThreadStarted();
      RefPtr<SingleThreadTaskRunner> runner = thread.GetTaskRunner();
      WaitableEvent first_ran;
      runner->PostTask(FROM_HERE,
                       BindOnce(
                           [](std::atomic<int>* ran, WaitableEvent* first_ran) {
                             ++*ran;
                             first_ran->Signal();
                           },
                           &ran, &first_ran));
      if (numbers.Next(2)) first_ran.Wait(FROM_HERE);
      if (const uint32_t pause = numbers.Next(4)) ::Sleep(pause - 1);
      runner->PostTask(FROM_HERE,
                       BindOnce([](std::atomic<int>* ran) { ++*ran; }, &ran));
      thread.Stop();
    }
  });
  EXPECT_EQ(ran.load(), 2 * kDrivers * kRounds);
}

// A thread that lives on, as a program's threads do, posted to from several
// threads at once, each post landing while the thread runs out of work or
// sleeps with no time-out: every post must wake it within 10 s. RunThreads
// bounds the run, the stop included.
TEST(ThreadStressTest, PostsToALongLivedThreadWithoutTimersAllRun) {
  constexpr int kPosters = 3;
  constexpr int kRounds = 2000;
  std::atomic<int> late{0};
  test::RunThreads(1, [&late](int) {
    Thread thread("long-lived");
    ASSERT_TRUE(thread.Start());
    RefPtr<SingleThreadTaskRunner> runner = thread.GetTaskRunner();
    test::RunThreads(kPosters, [&](int poster) {
      test::StressNumbers numbers(0x68e31da4u *
                                  static_cast<uint32_t>(poster + 1));
      for (int round = 0; round < kRounds; ++round) {
        WaitableEvent ran;
        runner->PostTask(
            FROM_HERE,
            BindOnce([](WaitableEvent* ran) { ran->Signal(); }, &ran));
        // Sometimes a second post finds the first still queued.
        if (numbers.Next(2)) runner->PostTask(FROM_HERE, BindOnce([] {}));
        if (!ran.TimedWait(TimeDelta::FromSeconds(10))) {
          ++late;
          // The task still refers to `ran`.
          ran.Wait(FROM_HERE);
        }
        if (const uint32_t pause = numbers.Next(3)) ::Sleep(pause - 1);
      }
    });
    thread.Stop();
  });
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace base
