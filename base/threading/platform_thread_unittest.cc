/*
 * Tests the Windows thread layer. It checks how each ThreadType maps to a Windows priority, and
 * that setting the type in effect again leaves the system alone. It checks that created threads
 * are registered with their name and stack top only while they run, and that names reach
 * GetThreadDescription. It also covers non-joinable threads with their type and singleton
 * restriction, minimum sleep lengths, and nested and remotely raised boost scopes. Most cases run
 * on a fresh std::thread, so the types they set end with that thread and never reach the test
 * runner's main thread.
 */
#include "base/threading/platform_thread.h"

#include <windows.h>

#include <functional>
#include <string>
#include <thread>

#include "base/synchronization/waitable_event.h"
#include "base/threading/stack_top_registry.h"
#include "base/threading/thread_registry.h"
#include "base/threading/thread_restrictions.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ThreadTypeTest, TypesMapToWindowsPriorities) {
  struct Case {
    ThreadType type;
    int priority;
  };
  // kBackground is left out of the table and is checked afterwards only as lower than
  // THREAD_PRIORITY_BELOW_NORMAL.
  const Case kCases[] = {
      {ThreadType::kUtility, THREAD_PRIORITY_BELOW_NORMAL},
      {ThreadType::kDefault, THREAD_PRIORITY_NORMAL},
      {ThreadType::kPresentation, THREAD_PRIORITY_ABOVE_NORMAL},
      {ThreadType::kAudioProcessing, THREAD_PRIORITY_HIGHEST},
      {ThreadType::kRealtimeAudio, THREAD_PRIORITY_TIME_CRITICAL},
  };
  std::thread([&] {
    EXPECT_EQ(GetCurrentThreadType(), ThreadType::kDefault);
    for (const Case& c : kCases) {
      SetCurrentThreadType(c.type);
      EXPECT_EQ(GetCurrentThreadType(), c.type);
      EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), c.priority)
          << static_cast<int>(c.type);
    }
    SetCurrentThreadType(ThreadType::kBackground);
    EXPECT_LT(::GetThreadPriority(::GetCurrentThread()),
              THREAD_PRIORITY_BELOW_NORMAL);
  }).join();
}

// The priority is changed behind the layer's back. Setting kUtility again must leave it at NORMAL,
// which shows that the second call made no system call once the stored type matched.
TEST(ThreadTypeTest, SettingTheTypeInEffectTouchesNothing) {
  std::thread([] {
    SetCurrentThreadType(ThreadType::kUtility);
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    SetCurrentThreadType(ThreadType::kUtility);
    EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()),
              THREAD_PRIORITY_NORMAL);
  }).join();
}

}  // namespace
}  // namespace base

namespace base {
namespace {

int Priority() { return ::GetThreadPriority(::GetCurrentThread()); }

// Adapts a lambda to ThreadEntryDelegate. It must outlive the thread, which calls RunThreadBody
// through the pointer.
class FunctionDelegate : public ThreadEntryDelegate {
 public:
  explicit FunctionDelegate(std::function<void()> body)
      : body_(std::move(body)) {}
  void RunThreadBody() override { body_(); }

 private:
  std::function<void()> body_;
};

TEST(PlatformThreadTest, JoinableThreadIsRegisteredWhileItRuns) {
  // Runs once with the default stack size (0) and once with 256 KiB. The values are captured
  // inside the thread because after Join the registries must already have dropped it.
  for (const size_t stack_size : {size_t{0}, size_t{256 * 1024}}) {
    uint32_t id = 0;
    std::string name_inside;
    bool stack_known = false;
    ThreadRestrictionFlags flags = {};
    FunctionDelegate delegate([&] {
      id = GetCallingThreadId();
      SetCallingThreadName("joinable worker");
      name_inside = GetCallingThreadName();
      stack_known = StackTopRegistry::Get().GetStackTop(id) != nullptr;
      flags = GetCurrentThreadRestrictionFlags();
    });
    PlatformThreadHandle handle = nullptr;
    ASSERT_TRUE(CreatePlatformThread(stack_size, &delegate, &handle));
    Join(handle);
    EXPECT_EQ(name_inside, "joinable worker");
    EXPECT_TRUE(stack_known);
    // A joinable thread keeps singletons allowed, unlike a non-joinable one.
    EXPECT_FALSE(flags.singletons_disallowed);
    // Unregistered at its end.
    EXPECT_EQ(ThreadRegistry::Get().GetName(id), "");
    EXPECT_EQ(StackTopRegistry::Get().GetStackTop(id), nullptr);
  }
}

// GetThreadDescription is looked up at run time, and the test skips where it is missing. The UTF-8
// name must arrive as the matching UTF-16 text.
TEST(PlatformThreadTest, NamesReachTheSystem) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void (*)()>(::GetProcAddress(
          ::GetModuleHandleW(L"Kernel32.dll"), "GetThreadDescription")));
  if (!get_description) {
    GTEST_SKIP() << "no GetThreadDescription";
  }
  std::wstring description;
  FunctionDelegate delegate([&] {
    SetCallingThreadName("n\xC3\xA4me");
    PWSTR text = nullptr;
    if (SUCCEEDED(get_description(::GetCurrentThread(), &text))) {
      description = text;
      ::LocalFree(text);
    }
  });
  PlatformThreadHandle handle = nullptr;
  ASSERT_TRUE(CreatePlatformThread(0, &delegate, &handle));
  Join(handle);
  EXPECT_EQ(description, L"n\u00E4me");
}

TEST(PlatformThreadTest, NonJoinableThreadRunsWithItsType) {
  // Static: the thread still runs for a moment after it signals.
  static WaitableEvent done;
  static ThreadRestrictionFlags flags = {};
  static ThreadType type = ThreadType::kDefault;
  static int priority = 0;
  // The body copies its results out before Signal, so reading them after done.Wait() sees the
  // thread's values.
  static FunctionDelegate delegate([] {
    flags = GetCurrentThreadRestrictionFlags();
    type = GetCurrentThreadType();
    priority = Priority();
    done.Signal();
  });
  ASSERT_TRUE(
      CreateNonJoinableThreadWithType(0, &delegate, ThreadType::kUtility));
  done.Wait();
  // Non-joinable threads disallow singletons, and kUtility maps to THREAD_PRIORITY_BELOW_NORMAL.
  EXPECT_TRUE(flags.singletons_disallowed);
  EXPECT_EQ(type, ThreadType::kUtility);
  EXPECT_EQ(priority, THREAD_PRIORITY_BELOW_NORMAL);
}

TEST(PlatformThreadTest, BackgroundThreadEndsAtDefaultPriority) {
  FunctionDelegate delegate([] {});
  PlatformThreadHandle handle = nullptr;
  ASSERT_TRUE(
      CreatePlatformThread(0, &delegate, &handle, ThreadType::kBackground));
  // A duplicate handle keeps the thread object readable after Join closes the original, so the
  // priority the background thread ended with can still be read.
  HANDLE watch = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), handle,
                                ::GetCurrentProcess(), &watch, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  Join(handle);
  EXPECT_EQ(::GetThreadPriority(watch), THREAD_PRIORITY_NORMAL);
  ::CloseHandle(watch);
}

TEST(PlatformThreadTest, SleepLastsAtLeastTheDuration) {
  // Zero and negative durations must return at once. 1 µs is below the millisecond unit of the
  // system's sleep and must still not return early.
  for (const TimeDelta duration :
       {TimeDelta(), TimeDelta::FromMilliseconds(-3),
        TimeDelta::FromMicroseconds(1), TimeDelta::FromMilliseconds(20)}) {
    const TimeTicks start = PlatformTicksNow();
    SleepForDuration(duration);
    EXPECT_GE(PlatformTicksNow() - start, duration);
  }
}

TEST(ScopedRaiseThreadTypeTest, NestedBoostsRaiseAndRestore) {
  std::thread([] {
    // Starting from kUtility, outer raises to NORMAL and inner to ABOVE_NORMAL. lower asks for
    // kDefault, which is not above inner, so nothing changes. Each scope's end restores the level
    // before it, down to BELOW_NORMAL.
    SetCurrentThreadType(ThreadType::kUtility);
    {
      ScopedRaiseThreadType outer(ThreadType::kDefault);
      EXPECT_EQ(Priority(), THREAD_PRIORITY_NORMAL);
      {
        ScopedRaiseThreadType inner(ThreadType::kPresentation);
        EXPECT_EQ(Priority(), THREAD_PRIORITY_ABOVE_NORMAL);
        {
          // Not above the enclosing boost: nothing changes.
          ScopedRaiseThreadType lower(ThreadType::kDefault);
          EXPECT_EQ(Priority(), THREAD_PRIORITY_ABOVE_NORMAL);
        }
        EXPECT_EQ(Priority(), THREAD_PRIORITY_ABOVE_NORMAL);
      }
      EXPECT_EQ(Priority(), THREAD_PRIORITY_NORMAL);
    }
    EXPECT_EQ(Priority(), THREAD_PRIORITY_BELOW_NORMAL);
  }).join();
}

TEST(ScopedRaiseThreadTypeTest, RaisableScopeIsBoostedFromAnotherThread) {
  std::thread([] {
    SetCurrentThreadType(ThreadType::kUtility);
    {
      // Created unengaged, so the thread stays at BELOW_NORMAL until another thread raises it
      // through the real handle the scope keeps.
      ScopedRaisableThreadType raisable;
      EXPECT_EQ(Priority(), THREAD_PRIORITY_BELOW_NORMAL);
      std::thread([&] {
        raisable.RaiseThreadType(ThreadType::kDefault);
      }).join();
      EXPECT_EQ(Priority(), THREAD_PRIORITY_NORMAL);
    }
    EXPECT_EQ(Priority(), THREAD_PRIORITY_BELOW_NORMAL);
  }).join();
}

TEST(ScopedRaiseThreadTypeTest, LibraryLoadScopeBoostsOnlyLowThreads) {
  std::thread([] {
    // `loaded` starts false, so the first scope acts. A kDefault thread needs no boost, yet the
    // end of the scope still sets the flag.
    bool loaded = false;
    {
      // A default thread is not boosted.
      ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE, &loaded);
      EXPECT_EQ(Priority(), THREAD_PRIORITY_NORMAL);
    }
    EXPECT_TRUE(loaded);

    SetCurrentThreadType(ThreadType::kBackground);
    // Saved so that the restore after the next scope can be compared with whatever value
    // background mode gave.
    const int background = Priority();
    {
      // A null flag always allows the boost, so the background thread runs at NORMAL inside the
      // scope.
      ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE, nullptr);
      EXPECT_EQ(Priority(), THREAD_PRIORITY_NORMAL);
    }
    EXPECT_EQ(Priority(), background);
    {
      // Already loaded: nothing changes.
      ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE, &loaded);
      EXPECT_EQ(Priority(), background);
    }
  }).join();
}

}  // namespace
}  // namespace base
