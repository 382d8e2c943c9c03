/*
 * Drives the manager through a ThreadPoolImpl started in SetUp with a counting observer and joined
 * in TearDown. Each test posts tasks to runners and waits on events with a fixed timeout, then
 * checks which thread ran them, by id or by the name CreateRunner gave it, or checks the order of
 * recorded events. The COM tests also inspect the apartment type and feed window messages to the
 * worker to check how it alternates them with pool tasks.
 */
#include "base/task/thread_pool/pooled_single_thread_task_runner_manager.h"

#include <windows.h>

#include <objbase.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Bounds every wait, so a task that never runs fails the test rather than hanging it.
constexpr TimeDelta kTestTimeout = TimeDelta::FromSeconds(30);

OnceClosure SignalTaskFor(WaitableEvent* event) {
  return BindOnce([](WaitableEvent* e) { e->Signal(); }, event);
}

struct ThreadFacts {
  uint32_t id = 0;
  std::string name;
};

// Runs a task on `runner` and answers the thread it ran on.
ThreadFacts RunOn(SingleThreadTaskRunner* runner) {
  // If the wait times out, the returned facts keep id 0 and an empty name.
  ThreadFacts facts;
  WaitableEvent done;
  EXPECT_TRUE(runner->PostTask(FROM_HERE,
                               BindOnce(
                                   [](ThreadFacts* facts, WaitableEvent* done) {
                                     facts->id = GetCallingThreadId();
                                     facts->name = GetCallingThreadName();
                                     done->Signal();
                                   },
                                   &facts, &done)));
  EXPECT_TRUE(done.TimedWait(kTestTimeout));
  return facts;
}

// Counts worker exits; the auto-reset event lets each exit wake a single wait.
class CountingObserver : public WorkerThreadObserver {
 public:
  void OnWorkerThreadMainEntry() override {}
  void OnWorkerThreadMainExit() override {
    ++exits_;
    exited_.Signal();
  }
  std::atomic<int> exits_{0};
  WaitableEvent exited_{WaitableEvent::ResetPolicy::kAutomatic};
};

class SingleThreadRunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_unique<ThreadPoolImpl>("Test");
    pool_->Start(ThreadPoolInitParams(2), &observer_);
  }

  void TearDown() override {
    // Joining first also releases the shared workers, before the pool is destroyed.
    pool_->JoinForTesting();
    pool_.reset();
  }

  RefPtr<SingleThreadTaskRunner> Shared(const TaskTraits& traits) {
    return pool_->CreateSingleThreadTaskRunner(
        traits, SingleThreadTaskRunnerThreadMode::kShared);
  }

  CountingObserver observer_;
  std::unique_ptr<ThreadPoolImpl> pool_;
};

TEST_F(SingleThreadRunnerTest, SharedRunnersShareAThreadPerShutdownClass) {
  // Worker numbers follow creation order: `a` makes worker 0 and `b` reuses it, the
  // continue-on-shutdown runner makes worker 1 in the other shutdown class, and the dedicated COM
  // runner makes worker 2 in the blocking environment.
  RefPtr<SingleThreadTaskRunner> a = Shared(TaskTraits());
  RefPtr<SingleThreadTaskRunner> b = Shared(TaskTraits());
  RefPtr<SingleThreadTaskRunner> continue_on_shutdown =
      Shared(TaskTraits().WithShutdownBehavior(
          TaskShutdownBehavior::kContinueOnShutdown));
  RefPtr<SingleThreadTaskRunner> dedicated = pool_->CreateComStaTaskRunner(
      TaskTraits().WithMayBlock(),
      SingleThreadTaskRunnerThreadMode::kDedicated);
  const ThreadFacts on_a = RunOn(a.get());
  EXPECT_EQ(on_a.name, "ThreadPoolSingleThreadSharedForeground0");
  EXPECT_EQ(RunOn(b.get()).id, on_a.id);
  const ThreadFacts on_continue = RunOn(continue_on_shutdown.get());
  EXPECT_NE(on_continue.id, on_a.id);
  EXPECT_EQ(on_continue.name, "ThreadPoolSingleThreadSharedForeground1");
  EXPECT_EQ(RunOn(dedicated.get()).name,
            "ThreadPoolSingleThreadCOMSTAForegroundBlocking2");
}

TEST_F(SingleThreadRunnerTest, TraitsPickTheWorkerEnvironment) {
  struct Case {
    TaskTraits traits;
    const char* expected_prefix;
  };
  const Case kCases[] = {
      {TaskTraits().WithPriority(TaskPriority::kBestEffort),
       "ThreadPoolSingleThreadSharedBackground"},
      {TaskTraits().WithPriority(TaskPriority::kBestEffort).WithMayBlock(),
       "ThreadPoolSingleThreadSharedBackgroundBlocking"},
      // No utility environment without the utility group.
      {TaskTraits().WithPriority(TaskPriority::kUserVisible),
       "ThreadPoolSingleThreadSharedForeground"},
      {TaskTraits().WithBaseSyncPrimitives(),
       "ThreadPoolSingleThreadSharedForegroundBlocking"},
  };
  for (const Case& c : kCases) {
    // Each case creates a new runner; the worker number varies because workers accumulate across
    // cases.
    const std::string name = RunOn(Shared(c.traits).get()).name;
    // The name ends in the worker's number.
    const std::string prefix = c.expected_prefix;
    ASSERT_GT(name.size(), prefix.size()) << name;
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    // The digit check tells "Background" apart from "BackgroundBlocking", since one is a prefix of
    // the other.
    EXPECT_TRUE(name[prefix.size()] >= '0' && name[prefix.size()] <= '9')
        << name;
  }
}

TEST_F(SingleThreadRunnerTest, BelongsOnlyToItsOwnThread) {
  RefPtr<SingleThreadTaskRunner> runner = Shared(TaskTraits());
  // The test thread is not the worker, so the answer is false here.
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
  std::atomic<bool> inside{false};
  WaitableEvent done;
  runner->PostTask(FROM_HERE,
                   BindOnce(
                       [](RefPtr<SingleThreadTaskRunner> runner,
                          std::atomic<bool>* inside, WaitableEvent* done) {
                         *inside = runner->BelongsToCurrentThread() &&
                                   GetCurrentSingleThreadTaskRunner() == runner;
                         done->Signal();
                       },
                       runner, &inside, &done));
  ASSERT_TRUE(done.TimedWait(kTestTimeout));
  EXPECT_TRUE(inside.load());
  EXPECT_FALSE(runner->BelongsToCurrentThread());
}

TEST_F(SingleThreadRunnerTest, DelayedTasksRunInOrderOnTheThread) {
  RefPtr<SingleThreadTaskRunner> runner = pool_->CreateSingleThreadTaskRunner(
      TaskTraits(), SingleThreadTaskRunnerThreadMode::kDedicated);
  Lock lock;
  std::vector<int> order;
  WaitableEvent done;
  auto record = [](Lock* lock, std::vector<int>* order, int i) {
    AutoLock auto_lock(*lock);
    order->push_back(i);
  };
  // The 30 ms task is posted before the immediate one yet must run after it; the signal at 60 ms
  // follows both.
  runner->PostDelayedTask(FROM_HERE, BindOnce(record, &lock, &order, 2),
                          TimeDelta::FromMilliseconds(30));
  runner->PostTask(FROM_HERE, BindOnce(record, &lock, &order, 1));
  runner->PostDelayedTask(FROM_HERE, SignalTaskFor(&done),
                          TimeDelta::FromMilliseconds(60));
  ASSERT_TRUE(done.TimedWait(kTestTimeout));
  AutoLock auto_lock(lock);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(SingleThreadRunnerTest, OnlyADedicatedRunnerTakesItsThreadAlong) {
  PooledSingleThreadTaskRunnerManager* manager =
      pool_->single_thread_manager_for_testing();
  RefPtr<SingleThreadTaskRunner> shared = Shared(TaskTraits());
  RefPtr<SingleThreadTaskRunner> dedicated =
      pool_->CreateSingleThreadTaskRunner(
          TaskTraits(), SingleThreadTaskRunnerThreadMode::kDedicated);
  RunOn(shared.get());
  RunOn(dedicated.get());
  // One shared worker plus one dedicated worker.
  EXPECT_EQ(manager->num_workers_for_testing(), 2u);
  dedicated = nullptr;
  // Dropping the dedicated runner unregisters and cleans up its worker, which exits and signals
  // the observer.
  ASSERT_TRUE(observer_.exited_.TimedWait(kTestTimeout));
  EXPECT_EQ(manager->num_workers_for_testing(), 1u);
  shared = nullptr;
  // The shared worker stays registered after its last runner goes; only the join releases it.
  EXPECT_EQ(manager->num_workers_for_testing(), 1u);
  EXPECT_EQ(observer_.exits_.load(), 1);
}

TEST_F(SingleThreadRunnerTest, ComRunnerIsInASingleThreadedApartment) {
  RefPtr<SingleThreadTaskRunner> runner = pool_->CreateComStaTaskRunner(
      TaskTraits(), SingleThreadTaskRunnerThreadMode::kShared);
  // Starts as MTA so an untouched value fails; a failed query sets APTTYPE_CURRENT, which also
  // fails.
  APTTYPE type = APTTYPE_MTA;
  WaitableEvent done;
  runner->PostTask(FROM_HERE,
                   BindOnce(
                       [](APTTYPE* type, WaitableEvent* done) {
                         APTTYPEQUALIFIER qualifier;
                         if (FAILED(::CoGetApartmentType(type, &qualifier))) {
                           *type = APTTYPE_CURRENT;
                         }
                         done->Signal();
                       },
                       &type, &done));
  ASSERT_TRUE(done.TimedWait(kTestTimeout));
  EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA) << type;
}

// The events of the alternation test, in the order the COM worker ran them.
struct EventLog {
  Lock lock;
  std::vector<std::string> events;
  void Add(std::string event) {
    AutoLock auto_lock(lock);
    events.push_back(std::move(event));
  }
};

// Global because the window procedure has no other way to reach the test's log; set for the test's
// duration.
EventLog* g_event_log = nullptr;
// A message in the WM_APP range, which Windows leaves to applications.
constexpr UINT kTestMessage = WM_APP + 7;

LRESULT CALLBACK TestWindowProc(HWND window, UINT message, WPARAM wparam,
                                LPARAM lparam) {
  // Logs the message with its wparam, so "message1" and "message2" tell the posts apart.
  if (message == kTestMessage) {
    g_event_log->Add("message" + std::to_string(wparam));
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

TEST_F(SingleThreadRunnerTest, ComWorkerAlternatesMessagesAndTasks) {
  EventLog log;
  g_event_log = &log;
  RefPtr<SingleThreadTaskRunner> runner = pool_->CreateComStaTaskRunner(
      TaskTraits(), SingleThreadTaskRunnerThreadMode::kDedicated);
  // The process id in the class name keeps it distinct for each test process.
  const std::wstring class_name =
      L"NorvPoolTestWindow" + std::to_wstring(::GetCurrentProcessId());
  HWND window = nullptr;
  WaitableEvent done;
  runner->PostTask(
      FROM_HERE,
      BindOnce(
          [](RefPtr<SingleThreadTaskRunner> runner, const std::wstring& name,
             HWND* window, EventLog* log, WaitableEvent* done) {
            WNDCLASSEXW window_class = {};
            window_class.cbSize = sizeof(window_class);
            // The window is created inside the task, so it belongs to the worker thread and its
            // messages arrive in that worker's queue.
            window_class.lpfnWndProc = &TestWindowProc;
            window_class.hInstance = ::GetModuleHandleW(nullptr);
            window_class.lpszClassName = name.c_str();
            ::RegisterClassExW(&window_class);
            *window = ::CreateWindowExW(0, name.c_str(), L"", 0, 0, 0, 0, 0,
                                        HWND_MESSAGE, nullptr,
                                        window_class.hInstance, nullptr);
            // Whatever the system queued so far is not part of the test.
            MSG stray;
            while (::PeekMessageW(&stray, nullptr, 0, 0, PM_REMOVE)) {
              ::DispatchMessageW(&stray);
            }
            // Each message is posted before its task. The COM delegate's alternation then runs
            // message1, task1, message2, task2, as the expectation below checks.
            for (int i = 1; i <= 2; ++i) {
              ::PostMessageW(*window, kTestMessage, i, 0);
              runner->PostTask(
                  FROM_HERE,
                  BindOnce([](EventLog* log,
                              int i) { log->Add("task" + std::to_string(i)); },
                           log, i));
            }
            // Posted last, so the window is destroyed and `done` signalled only after both pairs
            // have run.
            runner->PostTask(FROM_HERE,
                             BindOnce(
                                 [](HWND window, WaitableEvent* done) {
                                   ::DestroyWindow(window);
                                   done->Signal();
                                 },
                                 *window, done));
          },
          runner, class_name, &window, &log, &done));
  ASSERT_TRUE(done.TimedWait(kTestTimeout));
  ASSERT_NE(window, nullptr);
  AutoLock auto_lock(log.lock);
  EXPECT_EQ(log.events, (std::vector<std::string>{"message1", "task1",
                                                  "message2", "task2"}));
  // Cleared so no later code reaches this test's stack-allocated log.
  g_event_log = nullptr;
}

}  // namespace
}  // namespace base
