// Misuse of the threading primitives ends the process: each case runs in a
// child process of the test binary and must end with the breakpoint trap of
// a failed check.

#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/synchronization/lock_sampling.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/child_process_test.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_local_storage.h"
#include "gtest/gtest.h"

namespace base {
namespace {

ThreadLocalStorage::Slot* g_restless_slot = nullptr;
int g_restless_value = 0;
int g_restless_calls = 0;
void SetAgain(void*) {
  ++g_restless_calls;
  g_restless_slot->Set(&g_restless_value);
}

TEST(ThreadingMisuseTest, Child) {
  if (!test::IsChildRun()) {
    GTEST_SKIP() << "runs only as a child";
  }
  const std::wstring which = test::ChildArgument();
  if (which == L"slots") {
    for (int i = 0; i <= ThreadLocalStorage::kSlotCount; ++i) {
      new ThreadLocalStorage::Slot();
    }
  } else if (which == L"destructor-passes") {
    g_restless_slot = new ThreadLocalStorage::Slot(&SetAgain);
    std::thread([] { g_restless_slot->Set(&g_restless_value); }).join();
    // Wine's loader swallows exceptions raised inside TLS callbacks, so
    // there the failed check only ends the thread's detach: report how many
    // passes ran.
    ::ExitProcess(static_cast<UINT>(g_restless_calls));
  } else if (which == L"wait-many") {
    std::vector<std::unique_ptr<WaitableEvent>> owned;
    std::vector<WaitableEvent*> events;
    for (size_t i = 0; i <= WaitableEvent::kMaxWaitObjects; ++i) {
      owned.push_back(std::make_unique<WaitableEvent>(
          WaitableEvent::ResetPolicy::kManual,
          WaitableEvent::InitialState::kSignaled));
      events.push_back(owned.back().get());
    }
    WaitableEvent::WaitMany(events.data(), events.size());
  } else if (which == L"second-sampling-thread") {
    std::thread([] { RegisterLockSamplingThread(); }).join();
    RegisterLockSamplingThread();
  } else if (which == L"thread-type") {
    SetCurrentThreadType(static_cast<ThreadType>(6));
  }
  // Reaching here fails the case: a normal exit is not the trap.
}

TEST(ThreadingMisuseTest, RestlessSlotDestructorsStopAfter257Passes) {
  const DWORD code =
      test::RunChildTest("ThreadingMisuseTest.Child", L"destructor-passes");
  EXPECT_TRUE(code == 257 || code == static_cast<DWORD>(EXCEPTION_BREAKPOINT))
      << code;
}

TEST(ThreadingMisuseTest, EndsTheProcess) {
  for (const wchar_t* which :
       {L"slots", L"wait-many", L"second-sampling-thread", L"thread-type"}) {
    EXPECT_EQ(test::RunChildTest("ThreadingMisuseTest.Child", which),
              static_cast<DWORD>(EXCEPTION_BREAKPOINT))
        << std::string(which, which + wcslen(which));
  }
}

}  // namespace
}  // namespace base
